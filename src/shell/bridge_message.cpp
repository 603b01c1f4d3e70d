/*
 * Turns a page's JSON text into one of three message kinds, or into the refusal text for the page.
 * Checks run in the order depth, syntax, kind, the kind's own members, attached text, and the
 * first that fails ends the parse through refuse(), so no half-filled message gets out. The
 * attached text comes last because it goes into args, which the kind's branch has to fill first.
 */
#include "shell/bridge_message.hpp"

namespace tessivane::shell {

bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped whatever it is, so an escaped quote does not
      // end the string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A closer with nothing open is ignored: were depth to fall to -3 on "]]]", three more
      // levels than the limit would pass.
      --depth;
    }
  }
  return true;
}

namespace {
ParsedMessage refuse(std::string why) { return ParsedMessage{std::nullopt, std::move(why)}; }

// A member of the wrong type reads as absent.
std::string text_member(const Json& msg, const char* key) {
  auto it = msg.find(key);
  return (it != msg.end() && it->is_string()) ? it->get<std::string>() : std::string();
}
Json object_member(const Json& msg, const char* key) {
  auto it = msg.find(key);
  return (it != msg.end() && it->is_object()) ? *it : Json::object();
}
}  // namespace

ParsedMessage parse_bridge_message(std::string_view text, std::optional<std::string> attached) {
  if (!nesting_within(text, kMaxMessageDepth)) return refuse("malformed call");
  // With exceptions off, bad JSON gives a discarded value, which is no object and so is refused
  // just below.
  Json msg = Json::parse(text.begin(), text.end(), nullptr, false);
  if (!msg.is_object()) return refuse("malformed call");
  auto kind = msg.find("kind");
  if (kind == msg.end() || !kind->is_string()) return refuse("malformed call");
  BridgeMessage out;
  const std::string& k = kind->get_ref<const std::string&>();
  if (k == "invoke") {
    out.kind = BridgeMessage::Kind::Invoke;
    // A missing name stays empty and is not refused here, unlike a missing event name.
    out.name = text_member(msg, "name");
    out.args = object_member(msg, "args");
  } else if (k == "emit") {
    out.kind = BridgeMessage::Kind::Emit;
    auto event = msg.find("event");
    if (event == msg.end() || !event->is_string()) return refuse("an event needs a name");
    out.event = event->get<std::string>();
    auto target = msg.find("target");
    if (target != msg.end() && target->is_string()) out.target = target->get<std::string>();
    auto payload = msg.find("payload");
    if (payload != msg.end()) out.payload = *payload;
  } else if (k == "shell") {
    out.kind = BridgeMessage::Kind::Shell;
    out.op = text_member(msg, "op");
    out.args = object_member(msg, "args");
  } else {
    return refuse("malformed call");
  }
  auto attach = msg.find("attach");
  // Both or neither: an "attach" without a text is refused, and so is a text without an "attach".
  if ((attach != msg.end()) != attached.has_value()) return refuse("malformed call");
  if (attached) {
    if (out.kind == BridgeMessage::Kind::Emit || !attach->is_string()) return refuse("malformed call");
    const std::string& member = attach->get_ref<const std::string&>();
    // The text never replaces a member the page sent: args {"a": 1} with attach "a" is refused.
    if (member.empty() || out.args.contains(member)) return refuse("malformed call");
    out.args[member] = std::move(*attached);
  }
  return ParsedMessage{std::move(out), {}};
}

}  // namespace tessivane::shell

// The page bridge's message parsing: the three kinds, the answers for what is
// malformed, and the depth bound that keeps a hostile page's nesting from any
// recursive copy or dump.
#include <gtest/gtest.h>

#include "shell/bridge_message.hpp"

namespace tessivane::shell {
namespace {

std::string nested(int levels, const std::string& inner = "") {
  return std::string(static_cast<size_t>(levels), '[') + inner + std::string(static_cast<size_t>(levels), ']');
}

TEST(BridgeMessage, ReadsEachKind) {
  auto inv = parse_bridge_message(R"({"kind":"invoke","name":"log_js","args":{"level":"warn"}})");
  ASSERT_TRUE(inv.message);
  EXPECT_EQ(inv.message->kind, BridgeMessage::Kind::Invoke);
  EXPECT_EQ(inv.message->name, "log_js");
  EXPECT_EQ(inv.message->args, Json({{"level", "warn"}}));

  auto ev = parse_bridge_message(R"({"kind":"emit","event":"qvx:x","target":"box","payload":[1,{"a":2}]})");
  ASSERT_TRUE(ev.message);
  EXPECT_EQ(ev.message->event, "qvx:x");
  EXPECT_EQ(ev.message->target.value_or(""), "box");
  EXPECT_EQ(ev.message->payload.dump(), R"([1,{"a":2}])");

  auto sh = parse_bridge_message(R"({"kind":"shell","op":"window:show","args":[1]})");
  ASSERT_TRUE(sh.message);
  EXPECT_EQ(sh.message->op, "window:show");
  EXPECT_TRUE(sh.message->args.is_object());  // not an object reads as none
}

TEST(BridgeMessage, RefusesWhatIsMalformed) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"", "malformed call"},
      {"not json", "malformed call"},
      {"[1,2]", "malformed call"},
      {R"({"kind":7})", "malformed call"},
      {R"({"kind":"other"})", "malformed call"},
      {R"({"kind":"emit","payload":1})", "an event needs a name"},
      {R"({"kind":"invoke","args":)" + nested(257) + "}", "malformed call"},
      {R"({"kind":"invoke","args":{"x":)" + nested(70000) + "}}", "malformed call"},
      {nested(70000), "malformed call"},
      {std::string(70000, '{'), "malformed call"},
  };
  for (const auto& c : cases) {
    auto r = parse_bridge_message(c.text);
    EXPECT_FALSE(r.message) << c.text.substr(0, 60);
    EXPECT_EQ(r.error, c.error) << c.text.substr(0, 60);
  }
}

// A text sent beside its message fills the args member that "attach" names,
// as it is, NUL characters and quotes included.
TEST(BridgeMessage, AttachedTextFillsTheNamedMember) {
  const std::string text("a\"b\\c\0d", 8);
  auto sh = parse_bridge_message(R"({"kind":"shell","op":"http:fetch","args":{"rid":1,"part":0},"attach":"text"})", text);
  ASSERT_TRUE(sh.message);
  EXPECT_EQ(sh.message->args["text"], text);
  EXPECT_EQ(sh.message->args["rid"], 1);
  auto inv = parse_bridge_message(R"({"kind":"invoke","name":"n","attach":"body"})", std::string("x"));
  ASSERT_TRUE(inv.message);
  EXPECT_EQ(inv.message->args["body"], "x");

  struct Case {
    std::string text;
    std::optional<std::string> attached;
  };
  const Case refused[] = {
      {R"({"kind":"shell","op":"o","args":{},"attach":"text"})", std::nullopt},  // named, nothing beside
      {R"({"kind":"shell","op":"o","args":{}})", std::string("x")},             // beside, not named
      {R"({"kind":"shell","op":"o","args":{},"attach":7})", std::string("x")},
      {R"({"kind":"shell","op":"o","args":{},"attach":""})", std::string("x")},
      {R"({"kind":"shell","op":"o","args":{"text":"y"},"attach":"text"})", std::string("x")},
      {R"({"kind":"emit","event":"e","attach":"text"})", std::string("x")},
  };
  for (const auto& c : refused) {
    auto r = parse_bridge_message(c.text, c.attached);
    EXPECT_FALSE(r.message) << c.text;
    EXPECT_EQ(r.error, "malformed call") << c.text;
  }
}

TEST(BridgeMessage, DepthCountsOnlyBracketsOutsideStrings) {
  // 255 levels inside the message's own object: at the bound, accepted.
  auto at_bound = parse_bridge_message(R"({"kind":"invoke","name":"n","args":{"x":)" + nested(254) + "}}");
  ASSERT_TRUE(at_bound.message);
  // Brackets in a string are text.
  std::string many = R"({"kind":"invoke","name":")" + std::string(100000, '[') + R"(\"]"})";
  auto in_text = parse_bridge_message(many);
  ASSERT_TRUE(in_text.message);
  EXPECT_EQ(in_text.message->name.size(), 100002u);
  EXPECT_TRUE(nesting_within("]]]][[", 2));
  EXPECT_FALSE(nesting_within("]]]][[[", 2));
}

}  // namespace
}  // namespace tessivane::shell

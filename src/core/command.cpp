/*
 * Turns the JSON arguments of a call into typed values and runs the command with them. run_command
 * has decode_args walk the command's argument table, and decode_arg converts each value; the first
 * refusal becomes the error answer and the command function is not called. Otherwise the function
 * runs at once or inside a job, and its answer goes out through the request's reply. The decoded
 * list holds one entry per table row, so a command body reads its arguments by table index.
 */
#include "core/command.hpp"

#include <limits>

namespace tessivane {
namespace {

using shell::Json;
using A = ArgType;

// How the JSON reader names what it found, for the mismatch reasons.
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    // dump adds the quotes and escapes, so the reason shows the string as JSON text.
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::object: return "map";
    case Json::value_t::array: return "sequence";
    default: return "value";
  }
}
std::string mismatch(const Json& v, const char* expected) {
  return "invalid type: " + describe(v) + ", expected " + expected;
}
std::string out_of_range(const Json& v, const char* expected) {
  return "invalid value: " + describe(v) + ", expected " + expected;
}

// Integer decoding shared by the integer argument kinds and LiveRect fields.
template <class T>
std::variant<T, std::string> decode_integer(const Json& v, const char* expected) {
  // This test must come first, because is_number_integer is true for unsigned values as well. Read
  // as int64, a value above 2^63 - 1 would turn negative.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return out_of_range(v, expected);
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto s = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // The sign is tested before the cast below: -1 would become 2^64 - 1, which a 64-bit
      // unsigned target would accept.
      if (s < 0) return out_of_range(v, expected);
      if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return out_of_range(v, expected);
    } else {
      if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return out_of_range(v, expected);
    }
    return static_cast<T>(s);
  }
  // Floating-point values end here too, so 3.0 is refused even though it is a whole number.
  return mismatch(v, expected);
}

// Moves a decoded integer into the ArgValue alternative of exactly type T. The accessors in Args
// ask for one exact alternative, so the T chosen in decode_arg has to agree with the accessor the
// command body uses.
template <class T>
std::variant<ArgValue, std::string> widen(std::variant<T, std::string> r) {
  if (auto* e = std::get_if<std::string>(&r)) return *e;
  return ArgValue(std::get<T>(r));
}

std::variant<LiveRect, std::string> decode_live_rect(const Json& v) {
  std::int32_t f[4];
  if (v.is_array()) {
    if (v.size() != 4) return "invalid length " + std::to_string(v.size()) + ", expected an array of four integers";
    for (size_t i = 0; i < 4; ++i) {
      auto r = decode_integer<std::int32_t>(v[i], "i32");
      if (auto* e = std::get_if<std::string>(&r)) return *e;
      f[i] = std::get<std::int32_t>(r);
    }
  } else if (v.is_object()) {
    // A member given twice cannot reach this point: the page sends its
    // arguments as serialised script objects, whose keys are unique, and the
    // JSON reader keeps one value per key.
    static const char* const keys[] = {"x", "y", "w", "h"};
    // The fields are looked up in this fixed order, so if both x and w are missing the reason
    // names x. Other members are ignored.
    for (size_t i = 0; i < 4; ++i) {
      auto it = v.find(keys[i]);
      if (it == v.end()) return std::string("missing field `") + keys[i] + "`";
      auto r = decode_integer<std::int32_t>(*it, "i32");
      if (auto* e = std::get_if<std::string>(&r)) return *e;
      f[i] = std::get<std::int32_t>(r);
    }
  } else {
    return mismatch(v, "a rectangle as {x, y, w, h} or [x, y, w, h]");
  }
  return LiveRect{f[0], f[1], f[2], f[3]};
}

// A command body never lets an exception cross the command boundary.
shell::Answer run_guarded(CommandFn fn, const CommandContext& ctx, const Args& args) {
  // The exception's text becomes an error answer, so run_command has something to send even when
  // the body throws.
  try {
    return fn(ctx, args);
  } catch (const std::exception& e) {
    return shell::answer_error(e.what());
  } catch (...) {
    return shell::answer_error("the command failed");
  }
}

}  // namespace

std::optional<std::string> Args::opt_str(size_t i) const {
  // get_if gives null for monostate and for any other alternative, so an argument of another type
  // reads as not given, where str() would throw. An index past the end throws from at().
  if (auto* s = std::get_if<std::string>(&values.at(i))) return *s;
  return std::nullopt;
}
std::optional<bool> Args::opt_flag(size_t i) const {
  if (auto* b = std::get_if<bool>(&values.at(i))) return *b;
  return std::nullopt;
}
std::optional<std::uint64_t> Args::opt_u64(size_t i) const {
  if (auto* u = std::get_if<std::uint64_t>(&values.at(i))) return *u;
  return std::nullopt;
}
std::optional<std::vector<LiveRect>> Args::opt_rects(size_t i) const {
  if (auto* r = std::get_if<std::vector<LiveRect>>(&values.at(i))) return *r;
  return std::nullopt;
}

std::variant<std::vector<LiveRect>, std::string> decode_live_rects(const Json& value) {
  if (!value.is_array()) return mismatch(value, "a sequence of rectangles");
  std::vector<LiveRect> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto r = decode_live_rect(item);
    // One bad rectangle refuses the whole list. An empty array is accepted and gives an empty
    // list, which is not the same as an argument left out.
    if (auto* e = std::get_if<std::string>(&r)) return *e;
    out.push_back(std::get<LiveRect>(r));
  }
  return out;
}

std::variant<ArgValue, std::string> decode_arg(ArgType type, const Json* value) {
  // For the optional kinds a missing key and an explicit null mean the same. The required kinds do
  // not use this: they treat a null pointer as JSON null, which then fails as a type mismatch.
  const bool absent = value == nullptr || value->is_null();
  switch (type) {
    case A::String:
      if (value && value->is_string()) return ArgValue(value->get<std::string>());
      return mismatch(value ? *value : Json(), "a string");
    case A::OptString:
      if (absent) return ArgValue();
      if (value->is_string()) return ArgValue(value->get<std::string>());
      return mismatch(*value, "a string");
    case A::Bool:
      if (value && value->is_boolean()) return ArgValue(value->get<bool>());
      return mismatch(value ? *value : Json(), "a boolean");
    case A::OptBool:
      if (absent) return ArgValue();
      if (value->is_boolean()) return ArgValue(value->get<bool>());
      return mismatch(*value, "a boolean");
    case A::OptU64:
      if (absent) return ArgValue();
      return widen(decode_integer<std::uint64_t>(*value, "u64"));
    case A::I32: return widen(decode_integer<std::int32_t>(value ? *value : Json(), "i32"));
    case A::U32: return widen(decode_integer<std::uint32_t>(value ? *value : Json(), "u32"));
    case A::Handle: return widen(decode_integer<std::int64_t>(value ? *value : Json(), "isize"));
    case A::OptLiveRects: {
      if (absent) return ArgValue();
      auto r = decode_live_rects(*value);
      if (auto* e = std::get_if<std::string>(&r)) return *e;
      return ArgValue(std::move(std::get<std::vector<LiveRect>>(r)));
    }
  }
  return std::string("unknown argument type");
}

std::variant<Args, std::string> decode_args(const CommandDef& def, const Json& args) {
  Args out;
  for (const auto& spec : def.args) {
    // Stays null when the arguments are not an object, so the first required key is then reported
    // as missing. A command with an empty table accepts any JSON here.
    const Json* value = nullptr;
    if (args.is_object()) {
      auto it = args.find(spec.key);
      if (it != args.end()) value = &*it;
    }
    const bool required = spec.type == A::String || spec.type == A::Bool || spec.type == A::I32 ||
                          spec.type == A::U32 || spec.type == A::Handle;
    std::string head = std::string("invalid args `") + spec.key + "` for command `" + def.name + "`: ";
    // Only an absent key is answered here; a required key given as null goes on to decode_arg and
    // is refused as "invalid type: null".
    if (!value && required)
      return head + "command " + def.name + " missing required key " + spec.key;
    auto r = decode_arg(spec.type, value);
    if (auto* e = std::get_if<std::string>(&r)) return head + *e;
    // An optional argument left out still adds its monostate entry; skipping it would shift the
    // index of each later argument.
    out.values.push_back(std::move(std::get<ArgValue>(r)));
  }
  return out;
}

void run_command(const CommandDef& def, shell::CommandRequest& request) {
  // Decoding happens on the calling thread whatever def.runs says, so bad arguments are answered
  // at once and no job is started for them.
  auto decoded = decode_args(def, request.args);
  if (auto* e = std::get_if<std::string>(&decoded)) {
    shell::reply_send(request.reply, shell::answer_error(*e));
    return;
  }
  CommandContext ctx{request.window};
  if (def.runs != Runs::EventLoop) {
    // The job may run after this call has returned, so it holds the function, context, arguments
    // and reply itself and refers to neither def nor request.
    auto job = [fn = def.fn, ctx, args = std::move(std::get<Args>(decoded)), reply = request.reply] {
      shell::reply_send(reply, run_guarded(fn, ctx, args));
    };
    if (def.runs == Runs::Task) shell::spawn_task(std::move(job));
    else shell::run_in_order(std::move(job));
    return;
  }
  shell::reply_send(request.reply, run_guarded(def.fn, ctx, std::get<Args>(decoded)));
}

}  // namespace tessivane

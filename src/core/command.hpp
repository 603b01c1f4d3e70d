// Commands: what a command is, how its arguments decode and how one runs.
// Every subsystem writes its commands against this; the table that names
// them all sits at the top, in main/dispatch.hpp.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/state.hpp"
#include "shell/shell.hpp"

namespace tessivane {

enum class ArgType { String, OptString, Bool, OptBool, OptU64, I32, U32, Handle, OptLiveRects };

struct ArgSpec {
  const char* key;
  ArgType type;
};

// One decoded argument; monostate for an optional argument that was not given.
using ArgValue = std::variant<std::monostate, std::string, bool, std::uint64_t, std::int32_t, std::uint32_t,
                              std::int64_t, std::vector<LiveRect>>;

// The decoded arguments of one call, in the table's order.
struct Args {
  std::vector<ArgValue> values;
  const std::string& str(size_t i) const { return std::get<std::string>(values.at(i)); }
  std::optional<std::string> opt_str(size_t i) const;
  bool flag(size_t i) const { return std::get<bool>(values.at(i)); }
  std::optional<bool> opt_flag(size_t i) const;
  std::optional<std::uint64_t> opt_u64(size_t i) const;
  std::int32_t i32(size_t i) const { return std::get<std::int32_t>(values.at(i)); }
  std::uint32_t u32(size_t i) const { return std::get<std::uint32_t>(values.at(i)); }
  std::int64_t handle(size_t i) const { return std::get<std::int64_t>(values.at(i)); }
  std::optional<std::vector<LiveRect>> opt_rects(size_t i) const;
};

struct CommandContext {
  std::string window;  // label of the calling window
};

using CommandFn = shell::Answer (*)(const CommandContext&, const Args&);

// EventLoop: run and answered on the event loop. Task: on a thread of its
// own, answered when it ends. InOrder: on the ordered worker, off the loop,
// one at a time and answered in the order the calls came.
enum class Runs { EventLoop, Task, InOrder };

struct CommandDef {
  const char* name;
  std::vector<ArgSpec> args;
  Runs runs;
  CommandFn fn;  // nullptr: not part of this build yet, so "not found"
};

// Decodes one argument value; on refusal gives the reason text.
std::variant<ArgValue, std::string> decode_arg(ArgType type, const shell::Json* value);
// Decodes a list of LiveRect (object or four-integer array form).
std::variant<std::vector<LiveRect>, std::string> decode_live_rects(const shell::Json& value);

// Decodes every argument of the command; the error is the full
// invalid-arguments text.
std::variant<Args, std::string> decode_args(const CommandDef& def, const shell::Json& args);

// Decodes the request's arguments for `def` and runs it: on the event loop
// and answered at once, or as a task or on the ordered worker, answered when
// it ends. A command body
// never lets an exception cross the command boundary.
void run_command(const CommandDef& def, shell::CommandRequest& request);

}  // namespace tessivane

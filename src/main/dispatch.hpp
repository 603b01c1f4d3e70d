// The command dispatcher: pages reach the core only through named commands.
#pragma once
#include <string_view>
#include <vector>

#include "core/command.hpp"

namespace tessivane {

// The whole command table.
const std::vector<CommandDef>& command_table();
// The command of that exact name, when it is callable.
const CommandDef* find_command(std::string_view name);

// The shell's command handler. Returns whether the name was a command; for a
// known name it answers the request exactly once (tasks answer later).
bool dispatch_command(shell::CommandRequest& request);

}  // namespace tessivane

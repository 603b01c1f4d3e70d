// Start-up, the set-up step and the run-event rule.
#pragma once
#include "core/command.hpp"
#include "shell/shell.hpp"

namespace tessivane {

// The program's entry: configures the shell, creates the records, builds the
// configuration and runs the event loop. Returns the process's exit code.
int run_app(int argc, char** argv);

// What one subsystem calls of another goes through hooks set here, so no
// subsystem includes another's header.
void connect_subsystems();

// The set-up step, run once on the event loop when the frames exist.
void setup_app();

// The run-event rule: the overlays hide instead of closing.
void on_run_event(shell::RunEvent& event);

// The puck's logical top-left corner for a monitor: its logical bottom right
// less 110 x 160, from the monitor's own origin.
struct LogicalPoint {
  double x = 0, y = 0;
};
LogicalPoint puck_home(const platform::Monitor& monitor);

shell::Answer cmd_quit_app(const CommandContext&, const Args&);

}  // namespace tessivane

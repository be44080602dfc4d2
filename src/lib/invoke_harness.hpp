// The command-line door to the dispatcher: `nightloom --invoke <command>
// '<json args>'` runs one command the way the page would and prints what the
// page would receive, so commands can be tried from a shell.
//
// Output (standard output), one JSON text per line:
//   event <name> <payload>     for every event while the command runs
//   resolve <value>            or
//   reject <value>             once, when the command has settled
// The exit code is 0 after resolve, 1 after reject and 2 when the argument
// text is not valid JSON (the reader's description goes to standard error).
#pragma once

#include <cstdio>
#include <string_view>

#include "lib/dispatcher.hpp"

namespace nightloom {

/// Starts what a run needs (panic hooks, crash notes, the setup step, a
/// blocking pool), dispatches one command and waits for its answer.
/// An empty `args_json` means "{}". `handlers` are the commands offered; the
/// program passes the shell's set (shell/shell_commands.hpp).
int run_invoke(std::string_view command, std::string_view args_json, std::FILE* out,
               CommandHandlers handlers = builtin_command_handlers());

}  // namespace nightloom

// `run`: the whole life of the application process after `main` has set the
// process up. In this order: raise the open-files limit, install the panic
// hook and the crash notes, build the shell's configuration on a helper
// thread with an 8 MiB stack, install a pending update, build the shell
// (window, or the development server), run its setup step, and run its
// event loop until the application quits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nightloom {

enum class ShellKind : std::uint8_t {
  window,  ///< the GTK window (needs a display)
  serve,   ///< the loopback development server
};

struct RunOptions {
  ShellKind kind = ShellKind::window;
  std::uint16_t port = 0;  ///< serve: 0 picks a free port
  std::vector<std::string> arguments;  ///< argv as given, for a restart after an update
};

/// Answers the process's exit code when the event loop ends.
int run(const RunOptions& options);

}  // namespace nightloom

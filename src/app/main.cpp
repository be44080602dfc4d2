// The nightloom program: the window by default, the loopback development
// server with --serve, one command from the command line with --invoke.
#include <charconv>
#include <cstdio>
#include <string_view>

#include "lib/invoke_harness.hpp"
#include "lib/startup.hpp"
#include "shell/run.hpp"
#include "shell/shell_commands.hpp"
#include "update/elevated_install.hpp"

namespace {

// Goes to stderr, so stdout carries nothing but real output for a caller that reads it. The
// returned 2 becomes the exit code.
int usage() {
  std::fprintf(stderr,
               "usage: nightloom                 open the window\n"
               "       nightloom --serve [--port N]\n"
               "                                 serve the page on 127.0.0.1 for a browser\n"
               "       nightloom --version\n"
               "       nightloom --invoke <command> ['<json arguments>']\n");
  return 2;
}

}  // namespace

// Arguments are handled from left to right, and --version and --invoke end the program at once:
// "--serve --version" prints the version and serves nothing. An unknown word before them gives the
// usage text instead.
int main(int argc, char** argv) {
  // The installer run with an administrator's approval: nothing else of the
  // program starts.
  if (argc >= 2 && std::string_view(argv[1]) == nightloom::update::kInstallUpdateOption) {
    return nightloom::update::elevated_install_main(argc, argv);
  }
  nightloom::prepare_process();
  nightloom::RunOptions options;
  options.arguments.assign(argv, argv + argc);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") {
      std::printf("nightloom %s\n", NIGHTLOOM_VERSION);
      return 0;
    }
    if (arg == "--invoke") {
      // Needs a command and allows one more argument after it. With --invoke first, four entries
      // in argv pass, while a fifth exceeds i + 3 and is refused.
      if (i + 1 >= argc || argc > i + 3) return usage();
      const std::string_view args = i + 2 < argc ? std::string_view(argv[i + 2]) : std::string_view();
      return nightloom::run_invoke(argv[i + 1], args, stdout, nightloom::shell::invoke_command_handlers());
    }
    if (arg == "--serve") {
      options.kind = nightloom::ShellKind::serve;
    } else if (arg == "--port" && i + 1 < argc) {
      const std::string_view v = argv[++i];
      // The whole text must be a number that fits the port's type: "80x" stops at the x and is
      // refused, as is an empty or too large value. A --port with nothing after it falls through
      // to the usage text.
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), options.port);
      if (ec != std::errc() || end != v.data() + v.size()) return usage();
    } else {
      return usage();
    }
  }
  return nightloom::run(options);
}

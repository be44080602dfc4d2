// The nightloom program. Until the desktop shell exists it offers the
// command-line door to the dispatcher (--invoke) and otherwise reports that
// the processing core is ready.
#include <cstdio>
#include <string_view>

#include "lib/invoke_harness.hpp"
#include "util/parallel.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: nightloom --version\n"
               "       nightloom --invoke <command> ['<json arguments>']\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") {
      std::printf("nightloom %s\n", NIGHTLOOM_VERSION);
      return 0;
    }
    if (arg == "--invoke") {
      if (i + 1 >= argc || argc > i + 3) return usage();
      const std::string_view args = i + 2 < argc ? std::string_view(argv[i + 2]) : std::string_view();
      return nightloom::run_invoke(argv[i + 1], args, stdout);
    }
  }
  if (argc > 1) return usage();
  std::printf("nightloom %s: processing core ready (%d threads)\n", NIGHTLOOM_VERSION,
              nightloom::par::thread_count());
  return 0;
}

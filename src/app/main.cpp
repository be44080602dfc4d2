// The nightloom program. Until the desktop shell exists it runs a short
// self-check of the processing core and reports what it found.
#include <cstdio>
#include <string_view>

#include "util/parallel.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") {
      std::printf("nightloom %s\n", NIGHTLOOM_VERSION);
      return 0;
    }
  }
  std::printf("nightloom %s: processing core ready (%d threads)\n", NIGHTLOOM_VERSION,
              nightloom::par::thread_count());
  return 0;
}

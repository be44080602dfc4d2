// The process's resident memory as Linux reports it, for benchmarks that
// print the memory a step adds. Every figure is in MiB, 0 when unreadable.
#pragma once

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace nightloom::testsupport {

/// The peak resident size so far (VmHWM).
inline double peak_rss_mb() {
  double kb = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr)
      if (std::sscanf(line, "VmHWM: %lf", &kb) == 1) break;
    std::fclose(f);
  }
  return kb / 1024.0;
}

/// Resets the peak to the current resident size, so that a setup's own peak
/// does not count.
inline void reset_peak_rss() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

/// The current resident size.
inline double rss_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

/// Every block of 1 MiB or more straight from the system and back to it on
/// release (no adaptive threshold, and no freed blocks kept for overwriting),
/// so that the resident size follows what a step holds rather than what the
/// heap kept from earlier steps.
inline void large_blocks_from_the_system() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  setenv("NIGHTLOOM_KEEP_FREED_BLOCKS", "0", 1);
}

/// How far the resident size rose above its level before `run`, at its peak.
template <typename Run>
double peak_rise_mb(Run&& run) {
  reset_peak_rss();
  const double before = rss_mb();
  run();
  return peak_rss_mb() - before;
}

}  // namespace nightloom::testsupport

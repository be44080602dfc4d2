/*
 * Reads a thread cap from NIGHTLOOM_THREADS and holds it, like each scope's own limit, as a
 * tbb::global_control that counts only while it lives, so a scope can lower the environment's cap
 * but not raise it.
 */
#include "util/parallel.hpp"

#include <cstdlib>
#include <mutex>
#include <string>

#include <tbb/info.h>

namespace nightloom::par {

namespace {
// The process-wide cap from NIGHTLOOM_THREADS: set once, never changed.
std::unique_ptr<tbb::global_control>& environment_cap() {
  static std::unique_ptr<tbb::global_control> cap;
  return cap;
}
}  // namespace

std::optional<int> environment_thread_cap() {
  const char* v = std::getenv("NIGHTLOOM_THREADS");
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  // The whole text must be a number of at least 1: "8x" and "0" give no cap, while "5000" becomes
  // 1024.
  if (end == v || *end != '\0' || n < 1) return std::nullopt;
  return static_cast<int>(std::min<long>(n, 1024));
}

void init_from_environment() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto limit = environment_thread_cap();
    if (!limit) return;
    environment_cap() = std::make_unique<tbb::global_control>(
        tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(*limit));
  });
}

int thread_count() {
  // Applied first, so that a count asked for before any loop has run already reflects the
  // environment's cap.
  init_from_environment();
  return static_cast<int>(
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
}

ThreadLimit::ThreadLimit(int threads)
    : control_(std::make_unique<tbb::global_control>(
          tbb::global_control::max_allowed_parallelism,
          static_cast<std::size_t>(std::max(threads, 1)))) {
  init_from_environment();
}

ThreadLimit::~ThreadLimit() = default;

}  // namespace nightloom::par

// The wall time a planetary job spends inside engine calls (decoding,
// measuring, stacking, sharpening, the session finishing), so that a
// benchmark can tell what the job itself adds around them.
//
// Threads:   the time is kept per thread; a job runs its engine calls from
//            the thread that runs the job (the calls fan out to the pool
//            inside), so the thread that ran a job reads that job's time.
// Callbacks: work that an engine call hands back to the job (the preview
//            sink) is the job's own and is taken out again by the caller
//            (`EngineCall::exclude`).
#pragma once

#include <chrono>
#include <cstdint>

namespace nightloom::pipeline {

namespace detail {
inline thread_local std::int64_t engine_ns = 0;
inline thread_local std::int64_t callback_ns = 0;
}  // namespace detail

/// Nanoseconds this thread has spent inside timed engine calls so far.
[[nodiscard]] inline std::int64_t engine_ns_on_this_thread() noexcept { return detail::engine_ns; }

/// Nanoseconds of the job's own callbacks taken out of this thread's
/// engine calls so far.
[[nodiscard]] inline std::int64_t callback_ns_on_this_thread() noexcept { return detail::callback_ns; }

/// Adds the wall time of its life to this thread's engine time.
class EngineCall {
 public:
  EngineCall() noexcept : start_(std::chrono::steady_clock::now()) {}
  EngineCall(const EngineCall&) = delete;
  EngineCall& operator=(const EngineCall&) = delete;
  ~EngineCall() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count();
    detail::engine_ns += ns - excluded_ns_;
    detail::callback_ns += excluded_ns_;
  }
  /// Time spent in the job's own callbacks during the call.
  void exclude(std::int64_t ns) noexcept { excluded_ns_ += ns; }

 private:
  std::chrono::steady_clock::time_point start_;
  std::int64_t excluded_ns_ = 0;
};

/// Runs `f()` as one timed engine call and answers what it answers.
template <class F>
decltype(auto) engine_call(F&& f) {
  const EngineCall timed;
  return f();
}

}  // namespace nightloom::pipeline

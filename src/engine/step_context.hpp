// What a long engine step receives from its caller besides its input: the
// job's cancel flag and a progress hook.
//
// Steps check `should_stop()` once per band, frame or tile (never per
// pixel) and return Failure::cancelled() when it answers true. Progress is
// reported from finished work and never goes backwards.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>

namespace nightloom {

struct StepContext {
  /// Set by the job's cancel command; may be null (nothing can cancel).
  const std::atomic<bool>* cancel_flag = nullptr;
  /// Receives a fraction 0..1 of the step's work; answers false to stop.
  std::function<bool(float)> progress;

  /// True once the job has been cancelled.
  [[nodiscard]] bool should_stop() const noexcept {
    return cancel_flag != nullptr && cancel_flag->load(std::memory_order_relaxed);
  }

  /// Records a fraction of the work done (also after a cancel, so the job's
  /// figure stays current); answers false when the step must stop.
  bool report(float fraction) const {
    const bool go_on = progress ? progress(std::clamp(fraction, 0.0f, 1.0f)) : true;
    return go_on && !should_stop();
  }

  /// A context nobody cancels and nobody watches.
  [[nodiscard]] static StepContext none() { return {}; }
};

}  // namespace nightloom

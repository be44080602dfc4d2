// Timing of the stages of one stacking run: each finished stage leaves
// "{label}: {seconds:.1} s" in the order the stages ran, for the run's
// timing note. With NIGHTLOOM_DIAG_STATS set, entering a stage also prints
// "stage {seconds since the run began:>8.1} s  {label}" to the error stream.
//
// Clock:    monotonic; the owner may inject one (tests drive it by hand).
// Labels:   the job stage labels (stages calibrating to finishing).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/jobs.hpp"

namespace nightloom::pipeline {

class StageTimer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using DiagSink = std::function<void(std::string_view line)>;

  /// Starts the run's clock. `clock` defaults to steady_clock; `diag`
  /// defaults to the error stream when NIGHTLOOM_DIAG_STATS is set and to
  /// nothing otherwise.
  explicit StageTimer(Clock clock = {}, std::optional<DiagSink> diag = std::nullopt);

  /// Closes the running stage (unless it is `stage` itself, which changes
  /// nothing) and starts `stage`.
  void enter(JobStage stage);

  /// Closes the running stage, adds "Total: {seconds since the run
  /// began:.1} s" and answers the run's timing note, "Timing: " followed by
  /// every entry joined with " · ". The timer holds no running stage after.
  [[nodiscard]] std::string finish();

  /// The finished stages' texts, in order.
  [[nodiscard]] const std::vector<std::string>& finished() const noexcept { return finished_; }
  [[nodiscard]] std::optional<JobStage> running() const noexcept { return running_; }

 private:
  Clock clock_;
  DiagSink diag_;
  std::vector<std::string> finished_;
  std::optional<JobStage> running_;
  std::chrono::steady_clock::time_point stage_start_;
  std::chrono::steady_clock::time_point run_start_;
};

}  // namespace nightloom::pipeline

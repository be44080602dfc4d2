// How far a job's long finishing steps have come, as the job's progress.
//
// A job that renders a look gives the render a span [from, to] of its
// current stage's progress (fractions 0..1; the deep-sky job gives look k
// of three the span [k/3, (k+1)/3]) and installs a RenderProgressScope on
// the thread that runs the render. Each checkpoint of the finishing chain
// then moves the figure to its place in a render (`checkpoint_place`), and
// the long step between two checkpoints (the network's tiles) moves it
// across the gap up to the place where the network's part of a render ends.
// Steps outside a render (the deconvolution's iterations) write through a
// ForwardProgress of their own.
//
// Places are the shares of a render's time measured on a 3000 x 2000
// deep-sky stack with the learned restoration, where the network takes
// about 96 % of a look; a render without it passes that gap in one step,
// and is then quick.
//
// Forward only: the figure never goes below what the job shows, across
// checkpoints, looks and stages. Throttled: it is written only when it
// reaches a new whole percent of the stage, so a picture of many tiles
// does not flood the page with events.
// Per thread:   the render's progress, as the stage reporter of
//               stage_checkpoint, because the chain's stages are reached
//               through many callers that know nothing of jobs.
// Concurrency:  the job's status mutex only for each write.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "lib/jobs.hpp"

namespace nightloom::pipeline {

/// Writes a job's progress across [from, to] of its stage: only forward,
/// and only on reaching a new whole percent.
class ForwardProgress {
 public:
  ForwardProgress(Job& job, float from, float to) noexcept;

  /// Moves to `share` (0..1) of the span; a share below the one reached
  /// changes nothing.
  void at(float share);
  /// The share of the span reached so far.
  [[nodiscard]] float reached() const noexcept { return share_; }

 private:
  Job* job_;
  float from_;
  float to_;
  float share_ = 0.0f;
  float whole_;  ///< the last whole percent written (or the span's start)
};

/// Where a render stands (0..1) once it passes the checkpoint `label`;
/// none for a label the chain does not post.
[[nodiscard]] std::optional<float> checkpoint_place(std::string_view label) noexcept;

/// Where the network's part of a render ends: the long step after a
/// checkpoint moves up to here.
inline constexpr float network_end_place = 0.964f;

/// Installs the render progress of this thread while the object lives;
/// the previous one comes back afterwards. `job` must outlive the scope.
class RenderProgressScope {
 public:
  RenderProgressScope(Job& job, float from, float to);
  ~RenderProgressScope();
  RenderProgressScope(const RenderProgressScope&) = delete;
  RenderProgressScope& operator=(const RenderProgressScope&) = delete;

 private:
  ForwardProgress progress_;
  ForwardProgress* previous_;
};

/// Moves this thread's render progress, if any, to the place of `label`.
void reach_render_checkpoint(std::string_view label);

/// A hook for the long step that starts now: it hears the step's fraction
/// and moves this thread's render progress from where it stands up to
/// `network_end_place`. Empty when no render progress is installed.
[[nodiscard]] std::function<void(float)> long_step_progress();

}  // namespace nightloom::pipeline

// The plain mean of the selected frames of a planetary capture: every frame
// aligned to the plan's reference (whole-frame offset and local warp) and
// counted equally at every pixel, then the dispersion correction, an
// optional crop round the planet, and the coverage crop report.
//
// Input:        a frame source, the grades in frame order (`selected` and
//               `score` read), the options, the job's hooks.
// Batches:      the job's processor count clamped to 2..8 frames are aligned
//               at once on the pool; the batch shrinks (not below 1) until
//               the f64 accumulator plus the batch's frames fit the job's
//               memory budget. Results are taken in frame order; the
//               accumulator is added to tile by tile, each sample in frame
//               order, so the stack is bit-identical for any thread count.
// Cancellation: after every frame taken: "cancelled".
// Failures:     the planning's ("No frames are selected.", a reader error),
//               the job's sentence when it cannot take on the planned
//               upscale (PlanetaryJob::take_on_grid), "Stacking at {:.1}x would need {:.1} GB of memory, more than
//               is free; choose a lower upscale factor." (one frame and the
//               accumulator exceed the budget; GB = 10^9 bytes), "None of
//               the selected frames could be decoded.".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>

#include "engine/planetary/alignment_plan.hpp"
#include "engine/planetary/planetary_options.hpp"

namespace nightloom::planetary {

/// What both planetary stacks return: the picture and the run's facts
/// (log, warnings and coverage crop included).
struct PlanetaryStack {
  ImageBuf picture;
  std::optional<ImageBuf> noise;
  PlanetaryResult result;
};

struct PreviewHooks {
  std::function<bool()> due;                                  ///< may be empty: never
  std::function<void(const ImageBuf&, std::uint64_t)> sink;   ///< picture, frames in it
};

/// Frames aligned at once for a processor count (0 = not reported).
[[nodiscard]] std::size_t batch_size_for(std::size_t processors) noexcept;

/// Bytes one frame in flight holds at the input size, with its output.
[[nodiscard]] std::uint64_t frame_bytes_in_flight(const AlignmentPlan& plan) noexcept;

[[nodiscard]] std::expected<PlanetaryStack, VideoError> stack_average(
    const FrameSource& frames, std::span<const PlanetaryFrameGrade> grades,
    const PlanetaryOptions& options, const PlanetaryJob& job, std::uint64_t total,
    const PreviewHooks& preview = {}, const PlanEnvironment& env = read_plan_environment());

}  // namespace nightloom::planetary

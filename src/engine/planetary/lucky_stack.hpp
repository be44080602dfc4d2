// The lucky stack of a planetary capture: every region built mostly from
// the frames that were sharp there. An averaged alignment reference, the
// alignment plan, the ranking of every frame at every alignment point and
// its weights, each frame resampled with its per-pixel weights and
// accumulated, the weighted mean, a noise picture from two interleaved half
// stacks, the dispersion correction and the coverage crop report.
//
// Input:        a frame source, the grades in frame order (`selected`,
//               `sharpness`, `center`, `score` read), the options, the job's
//               hooks, the keep share of each point.
// Environment:  NIGHTLOOM_REFERENCE ("single": no averaged reference) and
//               those of the ranking (point_quality.hpp), the planning and
//               NIGHTLOOM_BAYER_DRIZZLE ("0" forbids it), gathered in
//               LuckyEnvironment so that tests can pass their own.
// Batches:      the job's processor count clamped to 2..8 frames are ranked
//               or resampled at once; the batch shrinks (not below 1) until
//               the four f64 accumulators plus the batch fit the memory
//               budget. The averaged reference is summed batch by batch.
//               Results are taken in row order and added tile by tile, each
//               sample in row order: bit-identical for any thread count.
//               With the plain grid warp (no drizzle) a batch's frames are
//               warped straight into the sums row by row, in the same order
//               and arithmetic, holding no picture per frame, and only
//               where the frame's weight is not 0 (elsewhere it adds +0).
// Progress:     0..50% while ranking (after every batch), 50..100% while
//               stacking (after every frame taken); cancel is checked at the
//               same moments: "cancelled".
// Failures:     the planning's, the job's sentence when it cannot take on
//               the planned upscale, the memory sentence of the average stack,
//               "None of the selected frames could be decoded.", "None of
//               the frames could be stacked."; the plain average (with a
//               note first in its log) when there are fewer than 3 points or
//               fewer than half of at least 4 rows could be stacked.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "engine/planetary/average_stack.hpp"
#include "engine/planetary/frame_contribution.hpp"
#include "engine/planetary/point_quality.hpp"

namespace nightloom::planetary {

struct LuckyEnvironment {
  PlanEnvironment plan;
  QualityEnvironment quality;
  bool single_reference = false;  ///< NIGHTLOOM_REFERENCE = "single"
  bool bayer_drizzle = true;      ///< NIGHTLOOM_BAYER_DRIZZLE
  bool warp_spline = true;        ///< NIGHTLOOM_WARP_SPLINE
};

[[nodiscard]] LuckyEnvironment read_lucky_environment();

/// The averaged reference plane of the sharpest (up to 48) selected frames,
/// or none (fewer than 12 selected, fewer than 8 aligned, or the sharpest
/// unreadable).
[[nodiscard]] std::optional<std::vector<float>> stacked_reference(
    const FrameSource& frames, std::span<const PlanetaryFrameGrade* const> selected,
    const PlanetaryOptions& options, std::size_t batch);

/// One weighted-sum pair of the accumulator.
struct WeightedSums {
  std::vector<double> sum, weight;
};

/// Adds one contribution to the samples [begin, end) of a pair.
void accumulate_weighted(WeightedSums& pair, const FrameContribution& c, std::size_t begin,
                         std::size_t end);

/// Adds a batch of frames warped on their grid fields (as frame_contribution
/// warps them where grid_warp_only holds) to `a`, and those flagged in
/// `into_b` also to `b`: row by row, each sample taking the frames in batch
/// order, the same sums as accumulate_weighted of their contributions.
void add_grid_warped(const AlignmentPlan& plan, const OffsetTables& tables,
                     std::span<const std::optional<GridWarpFrame>> batch,
                     const std::vector<bool>& into_b, WeightedSums& a, WeightedSums& b);

[[nodiscard]] ImageBuf normalise_stack(const WeightedSums& a, std::size_t width,
                                       std::size_t height, std::size_t channels);
[[nodiscard]] ImageBuf half_difference(const WeightedSums& a, const WeightedSums& b,
                                       std::size_t width, std::size_t height,
                                       std::size_t channels);

/// Bytes one frame in flight of the lucky stack holds.
[[nodiscard]] std::uint64_t lucky_frame_bytes(const AlignmentPlan& plan) noexcept;

[[nodiscard]] std::expected<PlanetaryStack, VideoError> stack_lucky(
    const FrameSource& frames, std::span<const PlanetaryFrameGrade> grades,
    const PlanetaryOptions& options, const PlanetaryJob& job, std::uint64_t total,
    const PreviewHooks& preview, float point_keep_fraction,
    const LuckyEnvironment& env = read_lucky_environment());

}  // namespace nightloom::planetary

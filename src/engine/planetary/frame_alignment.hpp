// Bringing one selected frame into the geometry of the reference of an
// AlignmentPlan: its whole-frame offset (disc centre on the Sun's limb, else
// a block search seeded by the subject centroid or a binned correlation),
// the local offsets at the alignment points with outliers rejected, and the
// resampling onto the plan's output grid.
//
// Offsets:      frame(x + dx, y + dy) corresponds to reference(x, y).
// Non-finite:   a neighbour without overlap, or a window without a finite
//               score, makes the parabola refinement non-finite; whole-frame
//               and dispersion searches (Refine::zero_if_undefined) then keep
//               the integer position, point searches (Refine::keep_nan) give
//               NaN, which the outlier rejection drops.
// Determinism:  bit-identical for any thread count; the squared-difference
//               sums run in four lanes by column order, joined in lane order.
// Failures:     none; an unreadable or mis-sized frame gives no picture.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "engine/planetary/alignment_plan.hpp"
#include "engine/planetary/frame_resampling.hpp"

namespace nightloom::planetary {

struct BlockMatch {
  float dx = 0.0f;
  float dy = 0.0f;
  float confidence = 0.0f;  ///< 0..1
};

enum class Refine : std::uint8_t { keep_nan, zero_if_undefined };

/// Mean squared difference of the box of `ref` against `frame` shifted by
/// (dx, dy), every `step`-th row and column; +inf without overlap.
[[nodiscard]] float mean_sq_diff(std::span<const float> ref, std::span<const float> frame,
                                 std::size_t width, std::size_t height, const CropRect& box,
                                 std::int64_t dx, std::int64_t dy, std::size_t step);

[[nodiscard]] BlockMatch block_search(std::span<const float> ref, std::span<const float> frame,
                                      std::size_t width, std::size_t height, const CropRect& box,
                                      std::array<float, 2> seed, std::int64_t radius,
                                      Refine refine);

/// Integer normalised cross-correlation on planes binned by
/// max(min side / 128, 1); (0, 0) when the window is under 2 binned pixels.
[[nodiscard]] std::array<float, 2> global_offset(std::span<const float> ref,
                                                 std::span<const float> frame, std::size_t width,
                                                 std::size_t height);

/// The frame's solar disc centre minus the plan's limb centre; none without
/// a limb centre or a disc.
[[nodiscard]] std::optional<std::array<float, 2>> disc_centre_offset(const AlignmentPlan& plan,
                                                                     const ImageBuf& frame);

/// The whole-frame offset of a graded frame: the disc centre offset where
/// the plan has a limb, else the block search about a seed (the disc
/// centroid's shift, or the correlation offset when the disc is clipped).
/// With `debug_label`, the two seeds are written to stderr on one line.
[[nodiscard]] std::array<float, 2> whole_frame_offset(const AlignmentPlan& plan, const ImageBuf& frame,
                                                      const PlanetaryFrameGrade& grade, std::span<const float> lum,
                                                      const char* debug_label);

[[nodiscard]] std::vector<PointOffset> point_search(std::span<const float> ref,
                                                    std::span<const float> frame,
                                                    std::size_t width, std::size_t height,
                                                    std::span<const AlignPoint> points,
                                                    std::array<float, 2> seed,
                                                    std::int64_t radius);

/// The points kept by the MAD rejection and the median offset of all points.
struct PointFit {
  std::vector<PointOffset> kept;
  std::array<float, 2> median{};
};
[[nodiscard]] PointFit reject_outlier_points(std::span<const PointOffset> points);

/// The pictures a frame worker writes, kept from frame to frame so that
/// aligning a frame allocates no output of its own.
struct AlignScratch {
  ImageBuf warped;  ///< the frame after the local warp
  ImageBuf out;     ///< at the output scale
};

/// align_frame writing into `scratch`: the result points into it and stays
/// valid until the scratch is used again; null when align_frame gives none.
[[nodiscard]] const ImageBuf* align_frame_into(const AlignmentPlan& plan,
                                               const FrameSource& frames,
                                               const PlanetaryFrameGrade& grade,
                                               AlignScratch& scratch, bool align_debug = false);

/// The frame resampled to the plan's output size, clamped to 0..1; none when
/// it cannot be read or differs from the plan in size or channels. Appends
/// the whole-frame offset to the plan's list.
[[nodiscard]] std::optional<ImageBuf> align_frame(const AlignmentPlan& plan,
                                                  const FrameSource& frames,
                                                  const PlanetaryFrameGrade& grade,
                                                  bool align_debug = false);

}  // namespace nightloom::planetary

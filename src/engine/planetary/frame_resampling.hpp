// Putting a planetary frame where the alignment says it belongs: a sub-pixel
// shift of the whole frame, a shift onto a finer output grid, and a dense
// warp that follows the offsets measured at the alignment points.
//
// Convention:   what lies at (x, y) in the reference lies at (x + dx, y + dy)
//               in the frame, so output pixel (x, y) samples the frame there.
// Sampling:     Catmull-Rom bicubic (a = -0.5), positions and taps clamped
//               into the plane, bit-identical to ImageBuf::sample_bicubic;
//               every result sample is clamped to 0..1 (NaN stays NaN).
// Input:        any ImageBuf of at least 1 x 1 (an empty one comes back empty).
// Determinism:  bit-identical for any thread count: every output sample is
//               computed on its own, in a fixed order over the points.
// Memory:       the output; the point warp keeps three row buffers per band.
// Failures:     none.
#pragma once

#include <array>
#include <span>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::planetary {

/// One alignment point's measurement: its centre and its total offset.
struct PointOffset {
  float x = 0.0f;
  float y = 0.0f;
  float dx = 0.0f;
  float dy = 0.0f;
};

/// Below this on both axes a shift is no shift: the frame is copied unclamped.
inline constexpr float min_shift_px = 1e-4f;

/// Shifts every plane by (dx, dy); a source position outside 0..w-1 x
/// 0..h-1 gives 0.
[[nodiscard]] ImageBuf warp_frame(const ImageBuf& image, float dx, float dy);

/// Shift and scale onto max(round(scale*w), 1) x max(round(scale*h), 1):
/// output (X, Y) samples ((X + 0.5)/scale - 0.5 + dx, (Y + 0.5)/scale - 0.5
/// + dy); outside the frame gives 0. |scale - 1| < 1e-4 is warp_frame.
[[nodiscard]] ImageBuf shift_and_scale(const ImageBuf& image, float dx, float dy, float scale);

/// Inverse-distance weighting (w = 1/(d^2 + 64)) of the point offsets at
/// every pixel, `fallback` where the weights sum to nothing; the position is
/// clamped into the frame by the sampler (no zero fill). The offset field is
/// computed once per pixel and serves every plane.
[[nodiscard]] ImageBuf warp_by_points(const ImageBuf& image, std::span<const PointOffset> points,
                                      std::array<float, 2> fallback);

/// The same three writing into `out` (which must not be `image`): its
/// samples are reused when it already holds as many as the result needs,
/// so a caller warping frame after frame allocates nothing per frame.
void warp_frame_into(const ImageBuf& image, float dx, float dy, ImageBuf& out);
void shift_and_scale_into(const ImageBuf& image, float dx, float dy, float scale, ImageBuf& out);
void warp_by_points_into(const ImageBuf& image, std::span<const PointOffset> points,
                         std::array<float, 2> fallback, ImageBuf& out);

/// Gives `out` the size w x h x c, keeping its samples (unset) when their
/// number already matches.
void reshape_for_overwrite(ImageBuf& out, std::size_t w, std::size_t h, std::size_t c);

/// Whether the grid warp may use its spline: read once per process from
/// NIGHTLOOM_WARP_SPLINE (a default-on switch: only "0" turns it off).
[[nodiscard]] bool warp_spline_enabled();

}  // namespace nightloom::planetary

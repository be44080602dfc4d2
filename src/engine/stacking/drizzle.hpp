// Drizzle integration: rebuilding a stack on a finer output grid from
// dithered, undersampled frames.
//
// Every input pixel is shrunk to a square drop of `pixfrac` times its side,
// placed through the frame's registration transform (frame -> reference)
// onto an output grid `scale` times finer than the reference, and poured
// into the output pixels it overlaps in proportion to the overlap. The
// finish divides the sums by the weights and fills the output pixels no
// drop reached from their 5 x 5 neighbourhood.
//
// Coordinates:  pixel-index units with pixel centres at whole numbers (the
//               registration's convention). Input pixel (x, y) covers
//               [x - 0.5, x + 0.5] and lands on T(x, y) in the reference;
//               reference pixel i covers output [i * s, (i + 1) * s), so the
//               drop centre in output units is (T(x, y) + 0.5) * s. A frame
//               turned 180 degrees therefore lands on the same sky as an
//               unturned one.
// Input:        planar f32 frames of the accumulator's channel count, any
//               values; non-finite samples add no value but their drop
//               still counts towards the weight (the weight is shared by
//               all channels).
// Determinism:  bit-identical for any thread count, and identical to
//               pouring the frame's pixels one at a time in row order: the
//               output is split into row bands, and each band visits the
//               input pixels in row order, adding only what falls inside
//               its rows, so every output sum is accumulated in the same
//               order whatever the split.
// Memory:       the accumulator holds (channels + 1) f32 values per output
//               pixel; adding a frame allocates nothing per pixel.
// Failures:     none. Frames of the wrong shape are ignored (not counted),
//               drops that miss the output grid or have a non-finite centre
//               are passed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/registration/affine.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom {

/// The running sums of a drizzle.
struct DrizzleAccumulator {
  SampleVector sums;     ///< planar, out_width x out_height x channels
  SampleVector weights;  ///< one per output pixel, shared by the channels
  std::uint64_t out_width = 0;
  std::uint64_t out_height = 0;
  float scale = 1.0f;    ///< output pixels per reference pixel, in [1, 3]
  float pixfrac = 1.0f;  ///< drop side as a share of the input pixel, in [0.05, 1]
  std::uint64_t channels = 0;
  std::uint64_t frames_added = 0;

  /// An empty accumulator for frames of width x height x channels: scale is
  /// clamped to [1, 3] and pixfrac to [0.05, 1] (NaN gives the lower bound);
  /// the output is max(round(scale * size), 1) on each axis (f32, halves
  /// away from zero).
  [[nodiscard]] static DrizzleAccumulator create(std::size_t width, std::size_t height,
                                                 std::size_t channels, float scale, float pixfrac);
};

namespace drizzle {

inline constexpr float min_scale = 1.0f;
inline constexpr float max_scale = 3.0f;
inline constexpr float min_pixfrac = 0.05f;
inline constexpr float max_pixfrac = 1.0f;
/// Output pixels whose weight is at or below this are holes.
inline constexpr float min_weight = 1e-6f;
/// Overlap shares at or below this are not poured.
inline constexpr float min_share = 1e-6f;
/// Share of the reference sky above which a brighter pixel is still accepted.
inline constexpr float relative_tolerance = 0.35f;

/// How far a frame's level-matched sample may stray from the ordinary stack
/// before the drizzle leaves it out: absolute + relative * max(stack - sky, 0).
struct OutlierTolerance {
  float absolute = 3e-7f;               ///< t0 = 3 * max(gain * noise, 1e-7)
  float relative = relative_tolerance;  ///< share of the signal above the sky
  float sky_level = 0.0f;               ///< L, the reference frame's sky level
};

/// The tolerance for a frame of noise `noise_sigma` matched to the reference
/// with `gain`: t0 = 3 * max(gain * noise_sigma, 1e-7), relative 0.35.
[[nodiscard]] OutlierTolerance outlier_tolerance(float gain, float noise_sigma, float sky_level);

/// The mask bytes of input row `row` of `frame` (bit 0 set: poured), written
/// into out[0 .. frame.width - 1]. A pixel is left out (0) when, in the
/// first channel whose sample v is finite and whose stack value r (bilinear
/// at x' = a x + b y + tx, y' = c x + d y + ty) is finite,
/// |v * gain + offset - r| > absolute + relative * max(r - sky, 0). Pixels
/// mapping outside the stack (or to a non-finite place) stay 1. Only the
/// channels both pictures have are compared. `out` must hold frame.width
/// bytes; `row` must be below frame.height.
void outlier_mask_row(const ImageBuf& frame, const AffineTransform& transform,
                      const ImageBuf& stacked, float gain, float offset,
                      const OutlierTolerance& tolerance, std::size_t row,
                      std::span<std::uint8_t> out);

/// The whole frame's mask (width x height bytes, rows in parallel); all 1
/// when the frame has no pixels or its channel count differs from the
/// stack's.
[[nodiscard]] std::vector<std::uint8_t> outlier_mask(const ImageBuf& frame,
                                                     const AffineTransform& transform,
                                                     const ImageBuf& stacked, float gain,
                                                     float offset,
                                                     const OutlierTolerance& tolerance);

/// Pours `frame` (its samples level-matched as v * gain + offset) through
/// `transform` into `acc`, every pixel whose mask bit 0 is set. A frame whose
/// channel count differs from the accumulator's, or whose mask is not
/// width x height bytes long, is ignored and not counted.
void add_frame(DrizzleAccumulator& acc, const ImageBuf& frame, const AffineTransform& transform,
               std::span<const std::uint8_t> mask, float offset, float gain);

/// The drizzled picture (out_width x out_height x channels): sum / weight
/// where the weight exceeds 1e-6, else a hole. Holes (pixels whose channel-0
/// value is not finite) take, in every channel, the mean of the finite
/// values of the 5 x 5 window around them in the unfilled plane, or 0 when
/// there are none. Takes the accumulator by value so that a caller that
/// moves it in lends its sums as the output buffer.
[[nodiscard]] ImageBuf drizzle_frames(DrizzleAccumulator acc);

}  // namespace drizzle
}  // namespace nightloom

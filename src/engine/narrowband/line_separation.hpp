// Dual-band line separation: the starless layer of a finished colour look,
// shot through a dual-band filter, split into an H-alpha plane, an OIII
// plane (freed of the H-alpha that leaks into green and blue, scaled to the
// H-alpha level) and a weight of where the emission nebula lies.
//
// Input:        a picture of three W*H planes (R, G, B) and a star mask of
//               W*H samples in 0..1 (1 on stars). Neither is changed. A
//               picture with other planes or a mask of another length gives
//               empty planes and share 0. Non-finite samples of the picture
//               count as 0 in the line planes.
// Steps:        denoise both lines (`denoise_line`, a copy without a U-Net),
//               fill under the stars, frame coverage and interior, smooth
//               and mask, leak curve and gain, the large-scale weight from
//               an 81x81 opening, guided filtering of the line planes.
//               Every statistic is taken over the interior (coverage > 0.99).
// Quantiles:    the q-quantile of a list is its element at index
//               round(q*(n-1)) (halves away from zero) in ascending order,
//               NaN above every number; 0 for an empty list. Found by
//               selection.
// Timing:       with NIGHTLOOM_DUALBAND_TIMING present (any value), each step
//               prints "dualband {label}: {s} s" to stderr.
// Determinism:  every per-pixel loop writes disjoint outputs on the shared
//               pool, statistics run on the caller: bit-identical for any
//               thread count.
// Failures:     none; missing statistics give quantiles 0, share 0, an empty
//               leak curve and gain 1.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "imagebuf/imagebuf.hpp"
#include "lib/folders.hpp"

namespace nightloom::dualband {

/// What the separation gives its caller (planes of W*H samples).
struct DualBandLines {
  SampleVector weight;          ///< 0..1, how strongly a pixel belongs to the nebula
  SampleVector halpha;          ///< >= 0, H-alpha above the sky
  SampleVector oiii;            ///< >= 0, OIII above the sky, leak removed, at the H-alpha level
  SampleVector coverage;        ///< frame coverage, 1 away from ragged borders
  float signal_share = 0;       ///< interior share where the line signal stands clearly out
  float gain = 1;               ///< OIII gain g
  std::size_t leak_points = 0;  ///< points of the leak curve (0 or 25)
  bool denoised = false;        ///< the learned denoise ran on both lines
};

/// Minimum (erosion) or maximum (dilation) of a line filter.
enum class LineOp { minimum, maximum };

/// A point (a, b) of the leak curve.
struct LeakPoint {
  float a = 0;
  float b = 0;
};

/// Prints "dualband {stage}: {s} s" when NIGHTLOOM_DUALBAND_TIMING is present
/// (read at every call), then sets the timer to now.
void timing_mark(std::string_view stage, std::chrono::steady_clock::time_point& timer, const EnvLookup& env);

/// smoothstep of x clamped to 0..1 (NaN counts as 0).
[[nodiscard]] float smooth01(float x) noexcept;

/// The q-quantile of `values` (reordered by the selection).
[[nodiscard]] float quantile_select(std::vector<float>& values, double q);

/// Each pixel becomes the minimum or maximum of the samples at
/// (x + o*dx, y + o*dy), o = -r..r, inside the picture; NaN loses to any
/// number, an all-NaN window stays NaN. Directions (1,0), (0,1), (1,1),
/// (1,-1); any other gives a copy. Running min/max (van Herk/Gil-Werman):
/// about three comparisons per sample whatever the radius.
/// line_filter into `out` (at least W*H samples, not overlapping `plane`);
/// nothing happens when either is too short.
void line_filter_into(std::span<const float> plane, std::size_t width, std::size_t height, std::size_t radius,
                      int dx, int dy, LineOp op, std::span<float> out);
[[nodiscard]] std::vector<float> line_filter(std::span<const float> plane, std::size_t width, std::size_t height,
                                             std::size_t radius, int dx, int dy, LineOp op);

/// Three box blurs of radius r in a row.
[[nodiscard]] std::vector<float> triple_box_blur(std::span<const float> plane, std::size_t width,
                                                 std::size_t height, std::size_t radius);

/// The plane with the masked pixels replaced from their surroundings: a
/// 6-pixel-scale masked mean where enough unmasked pixels lie near, a
/// 24-pixel one otherwise. Unmasked pixels (and pixels whose fill is not a
/// number) keep their value.
[[nodiscard]] std::vector<float> fill_under_mask(std::span<const float> plane, std::span<const float> mask,
                                                 std::size_t width, std::size_t height);
/// fill_under_mask into `out` (W*H samples, not overlapping the inputs);
/// nothing happens when a span is too short.
void fill_under_mask_into(std::span<const float> plane, std::span<const float> mask, std::size_t width,
                          std::size_t height, std::span<float> out);

/// max(1.4826*q50/sqrt(2), 1e-5) of |V(x,y) - V(x+lag,y)| on a 7-pixel grid.
[[nodiscard]] float lag_noise(std::span<const float> plane, std::size_t width, std::size_t height,
                              std::size_t lag);

/// smoothstep((V - p5 - 0.5 sigma)/max(2.5 sigma, 1e-9)) per pixel.
[[nodiscard]] std::vector<float> line_mask(std::span<const float> plane, float sigma, float p5);

/// The leak curve of (H-alpha excess, OIII excess) pairs: empty for fewer
/// than 2400 pairs, else (0,0) and 24 bin points (median a, max(10th
/// percentile of b, previous b)) of the pairs sorted by a.
[[nodiscard]] std::vector<LeakPoint> leak_curve(std::vector<std::array<float, 2>> pairs);

/// The leak of an H-alpha excess x on the curve (0 for x <= 0 or fewer than
/// two points; beyond the last point along the line through the origin).
[[nodiscard]] float leak_at(std::span<const LeakPoint> curve, float x) noexcept;

/// V[i] - leak_at(curve, X[i]) per pixel.
[[nodiscard]] std::vector<float> remove_leak(std::span<const float> plane, std::span<const float> excess,
                                             std::span<const LeakPoint> curve);

/// The 0.25-quantile of V[i] - p5 over the interior indices with M[i] > 0.99.
[[nodiscard]] float signal_q25(std::span<const float> plane, std::span<const float> mask, float p5,
                               std::span<const std::size_t> interior);

/// The OIII gain: clamp(aR/aO, 0.5, 8) when both exceed 1e-5, else 1.
[[nodiscard]] float line_gain(float a_red, float a_oiii) noexcept;

/// Guided filter of p by guide I with box means of radius 20.
[[nodiscard]] std::vector<float> guided_filter(std::span<const float> guide, std::span<const float> input,
                                               std::size_t width, std::size_t height, float eps);

/// Interior quantile: the q-quantile of V at every c-th interior index,
/// c = max(m/400000, 1).
[[nodiscard]] float interior_quantile(std::span<const float> plane, std::span<const std::size_t> interior, double q);

/// The separation described above.
[[nodiscard]] DualBandLines separate_lines(const ImageBuf& picture, std::span<const float> star_mask);
[[nodiscard]] DualBandLines separate_lines(const ImageBuf& picture, std::span<const float> star_mask,
                                           const EnvLookup& env);

}  // namespace nightloom::dualband

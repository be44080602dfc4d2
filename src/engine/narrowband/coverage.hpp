// Frame coverage: how wide the ragged bands along the four edges of a
// picture are (bands whose level and noise texture both differ from the
// centre, as left by stacking frames that did not overlap fully), and the
// per-pixel weight that is 1 inside the well-covered frame and 0 on those
// bands. The dual-band line separation takes its statistics only from the
// interior (weight above 0.99) and fades its nebula weight out over the
// bands.
//
// Input:        a luminance plane Y (W*H, row-major), Y = 0.2126 R + 0.7874 O
//               with O the mean of planes 1 and 2 (`coverage_luminance`).
// Quantiles:    the q-quantile of a list is its element at index
//               round(q*(n-1)) in the IEEE-754 total order (NaN above all
//               numbers); 0 for an empty list.
// Determinism:  the row and column statistics and the weight are parallel
//               loops writing disjoint results; bit-identical for any thread
//               count. The widths and the interior are built on the caller.
// Memory:       one statistics pair per line; scratch per task, none per pixel.
// Failures:     none.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::dualband {

/// Level (median of every second sample) and roughness (median of the
/// differences between neighbouring every-second samples) of one line.
struct LineStats {
  float level = 0;
  float roughness = 0;
};

/// Widths of the ragged bands, in lines, at the four edges.
struct RaggedWidths {
  std::size_t top = 0;
  std::size_t bottom = 0;
  std::size_t left = 0;
  std::size_t right = 0;
};

/// The end of a line list a ragged walk starts from.
enum class WalkFrom { first, last };

/// Y of a picture: 0.2126*R + 0.7874*(G + B)/2 per pixel; a picture with
/// fewer than three planes gives a copy of plane 0 (empty for no planes).
[[nodiscard]] std::vector<float> coverage_luminance(const ImageBuf& image);

/// Statistics of the d samples y[first + i*stride]: level = 0.5-quantile of
/// samples 0, 2, 4, ...; roughness = 0.5-quantile of |v(2i) - v(2i+2)| (none,
/// so 0, when d < 3). The line must lie inside `y`.
[[nodiscard]] LineStats line_stats(std::span<const float> y, std::size_t first, std::size_t stride,
                                   std::size_t d);

/// line_stats of every row (H entries) / every column (W entries) of Y.
[[nodiscard]] std::vector<LineStats> row_stats(std::span<const float> y, std::size_t width,
                                               std::size_t height);
[[nodiscard]] std::vector<LineStats> column_stats(std::span<const float> y, std::size_t width,
                                                  std::size_t height);

/// Number of ragged lines counted from one end: 0 for fewer than 10 lines.
/// The central half of the lines gives the typical level L0 (with its MAD
/// spread s, at least 1e-5) and roughness R1 (at least 1e-6); a line is ragged
/// when its level is more than 6 s from L0 and its roughness lies outside
/// 0.5 R1 .. 1.5 R1 (NaN counts as outside). The walk looks at most n/10
/// lines and stops at the eighth good line in a row; the width is the
/// position (1-based) of the last ragged line it met.
[[nodiscard]] std::size_t ragged_width(std::span<const LineStats> lines, WalkFrom from);

/// Top and bottom from the rows of Y, left and right from its columns.
[[nodiscard]] RaggedWidths ragged_widths(std::span<const float> y, std::size_t width,
                                         std::size_t height);

/// Ramp width b = max(0.01*min(W, H), 1) pixels.
[[nodiscard]] float ramp_width(std::size_t width, std::size_t height);

/// E per pixel: d = min(y - top, H-1-y - bottom, x - left, W-1-x - right)
/// (f32, negative inside a band), t = clamp(d / max(b, 1e-9), 0, 1),
/// E = t^2 (3 - 2t).
[[nodiscard]] std::vector<float> coverage_weight(std::size_t width, std::size_t height,
                                                 const RaggedWidths& widths, float ramp_px);
/// coverage_weight into `out` (at least W*H samples; shorter is left alone).
void coverage_weight_into(std::size_t width, std::size_t height, const RaggedWidths& widths, float ramp_px,
                          std::span<float> out);

/// The indices, ascending, whose weight exceeds 0.99.
[[nodiscard]] std::vector<std::size_t> coverage_interior(std::span<const float> coverage);

}  // namespace nightloom::dualband

// Repair of hot, cold and undefined pixels, in place, before anything else
// looks at the image. Two entry points share one detection rule and differ
// in where they look and how strict they are:
//
//   repair_hot_pixels        an undemosaiced colour-filter mosaic (one
//                            plane): each pixel at least two pixels inside
//                            against the eight pixels two steps away (the
//                            same colour in a 2 x 2 cell), k = 6, the noise a
//                            MAD estimate of the residuals on a sparse grid
//                            of about 97 rows.
//   repair_fixed_hot_pixels  every plane of a demosaiced or monochrome
//                            frame: each pixel at least one pixel inside
//                            against its eight direct neighbours, k = 8, the
//                            noise a MAD estimate of at most about 200000 of
//                            the plane's own samples.
//
// The rule: a pixel is replaced by the median of its eight neighbours when
// it is not finite or differs from it by more than max(k x noise, k x
// neighbour spread). When more than 0.2 % of the pixels (of a plane, for
// the plane variant) would be replaced, nothing (in that plane) is changed.
//
// Input:        the mosaic variant one plane, both sides at least 5 pixels;
//               the plane variant any plane count, both sides at least 3;
//               anything else is left untouched with zero counts.
// Determinism:  detection runs in row bands on the shared pool and reads
//               the unmodified plane; replacements are written afterwards
//               in row order by the calling thread.
// Memory:       the noise sample and the correction list (bounded by the
//               0.2 % limit); the frame is not copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::cosmetic {

struct CosmeticStats {
  std::uint64_t hot = 0;   ///< replaced as brighter than the neighbourhood, or not finite
  std::uint64_t cold = 0;  ///< replaced as darker than the neighbourhood
  /// (hot + cold) / (width x height), for the plane variant
  /// / (width x height x max(channels, 1))
  float fraction = 0.0f;

  friend bool operator==(const CosmeticStats&, const CosmeticStats&) = default;
};

struct NeighbourStats {
  float median = 0.0f;  ///< mean of the 4th and 5th smallest of the eight
  float spread = 0.0f;  ///< 7th smallest minus 2nd smallest
};

/// Statistics of the eight pixels at (x + dx*step, y + dy*step), dx, dy in
/// {-1, 0, 1} without the centre, ordered in the IEEE total order. All eight
/// positions must lie inside the plane.
[[nodiscard]] NeighbourStats neighbour_stats(std::span<const float> plane, std::size_t width,
                                             std::size_t x, std::size_t y, std::size_t step);

/// neighbour_stats of columns [x0, x1) of row y at once, into medians[x] and
/// spreads[x] (the detection's row loop; eight pixels per instruction where
/// the processor allows, with the same bits). Every ring must lie inside.
void row_neighbour_stats(std::span<const float> plane, std::size_t width, std::size_t y, std::size_t x0,
                         std::size_t x1, std::size_t step, float* medians, float* spreads);

/// Repairs a one-plane mosaic in place (see above).
CosmeticStats repair_hot_pixels(ImageBuf& image);

/// Repairs every plane of a demosaiced or monochrome frame in place (see
/// above); planes whose corrections pass the 0.2 % share, or that hold no
/// finite sample, are left as they are and add nothing to the counts.
CosmeticStats repair_fixed_hot_pixels(ImageBuf& image);

}  // namespace nightloom::cosmetic

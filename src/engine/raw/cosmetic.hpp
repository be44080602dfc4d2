// Repair of hot, cold and undefined pixels of an undemosaiced colour-filter
// mosaic, in place, before anything else looks at it.
//
// Every pixel at least two pixels inside the frame is compared with the
// median of the eight pixels two steps away (the same colour in a 2 x 2
// cell). It is replaced by that median when it is not finite or differs by
// more than max(6 x noise, 6 x neighbour spread), the noise being a MAD
// estimate of the residuals on a sparse grid of about 97 rows. When more
// than 0.2 % of the pixels would be replaced, nothing is changed.
//
// Input:        one plane, both sides at least 5 pixels; anything else is
//               left untouched with zero counts.
// Determinism:  detection runs in row bands on the shared pool and reads
//               the unmodified frame; replacements are written afterwards
//               in row order by the calling thread.
// Memory:       the residual sample and the correction list (bounded by the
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
  float fraction = 0.0f;   ///< (hot + cold) / (width x height)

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

/// Repairs a one-plane mosaic in place (see above).
CosmeticStats repair_hot_pixels(ImageBuf& image);

}  // namespace nightloom::cosmetic

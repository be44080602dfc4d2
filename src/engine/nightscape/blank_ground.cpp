/*
 * Overwrites ground samples with NaN in parallel, comparing each sample with the weight at the
 * same index.
 */
#include "engine/nightscape/blank_ground.hpp"

#include <algorithm>
#include <limits>

#include "util/parallel.hpp"

namespace nightloom::nightscape {

void blank_ground(std::span<float> plane, std::span<const float> sky_weights) {
  const std::size_t n = std::min(plane.size(), sky_weights.size());
  constexpr float blank = std::numeric_limits<float>::quiet_NaN();
  // Chunks cover disjoint index ranges, so tasks never write the same sample.
  par::for_chunks(n, par::min_band_samples, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      if (sky_weights[i] < ground_weight_below) plane[i] = blank;
  });
}

}  // namespace nightloom::nightscape

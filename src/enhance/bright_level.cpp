/*
 * Finds a bright level that a few extreme samples cannot set: the 99.9 % rank of the finite
 * samples gives a floor at 0.3 of itself, and the 98 % rank of the samples above that floor is the
 * answer.
 */
#include "enhance/bright_level.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"

namespace nightloom::enhance {

float bright_level(std::span<const float> samples) {
  std::vector<float> finite;
  finite.reserve(samples.size());
  for (float v : samples) {
    if (std::isfinite(v)) finite.push_back(v);
  }
  if (finite.empty()) return 1.0f;
  const std::size_t n = finite.size();
  const auto top_at = num::round_sat<std::size_t>(0.999 * static_cast<double>(n - 1));
  const float top = stats::select_in_place(finite, std::min(top_at, n - 1));
  const float floor_level = 0.3f * top;
  // Reuse the buffer: the samples above the floor move to its front.
  const auto end = std::partition(finite.begin(), finite.end(), [&](float v) { return v > floor_level; });
  const auto k = static_cast<std::size_t>(end - finite.begin());
  float level = top;
  // With fewer than 16 samples the first rank stands; all-zero input leaves none above the floor
  // and ends at 1e-6.
  if (k >= 16) {
    const auto at = num::round_sat<std::size_t>(0.98 * static_cast<double>(k - 1));
    level = stats::select_in_place(std::span<float>(finite.data(), k), std::min(at, k - 1));
  }
  return std::max(level, 1e-6f);
}

}  // namespace nightloom::enhance

/*
 * Finds a high brightness level in two selections, where the first result sets the floor that
 * decides which samples enter the second. Small inputs are filtered into a buffer that is
 * reordered, while large ones are read in place through select_one's predicates. Both paths share
 * top_rank and level_rank, so a change to a floor, a count limit or a fallback has to be made in
 * both.
 */
#include "engine/finishing/bright_level.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/finishing/sample_select.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"

namespace nightloom::enhance {
namespace {

/// Below this many samples a copy and two in-place selections are cheaper
/// than two sweeps of the pool; both give the same level.
constexpr std::size_t kSmallSample = 65536;

// Needs n of at least 1, because n - 1 is unsigned. For n = 1001 the rank is 999, one below the
// maximum; for n = 101 it is 99.9 rounded to 100, the maximum itself.
std::size_t top_rank(std::size_t n) {
  return std::min(num::round_sat<std::size_t>(0.999 * static_cast<double>(n - 1)), n - 1);
}

std::size_t level_rank(std::size_t k) {
  return std::min(num::round_sat<std::size_t>(0.98 * static_cast<double>(k - 1)), k - 1);
}

float bright_level_small(std::span<const float> samples) {
  std::vector<float> finite;
  finite.reserve(samples.size());
  for (float v : samples) {
    if (std::isfinite(v)) finite.push_back(v);
  }
  if (finite.empty()) return 1.0f;
  const float top = stats::select_in_place(finite, top_rank(finite.size()));
  const float floor_level = 0.3f * top;
  // Reuse the buffer: the samples above the floor move to its front.
  const auto end = std::partition(finite.begin(), finite.end(), [&](float v) { return v > floor_level; });
  const auto k = static_cast<std::size_t>(end - finite.begin());
  float level = top;
  // The limit of 16 also keeps k = 0 away from level_rank. An all-zero input has nothing above its
  // floor, keeps level 0 and returns 1e-6.
  if (k >= 16) level = stats::select_in_place(std::span<float>(finite.data(), k), level_rank(k));
  return std::max(level, 1e-6f);
}

}  // namespace

float bright_level(std::span<const float> samples) {
  if (samples.size() < kSmallSample) return bright_level_small(samples);
  const std::size_t n = samples.size();
  const auto top = select_one(
      n,
      [&](std::size_t i, float& v) {
        v = samples[i];
        return std::isfinite(v);
      },
      top_rank);
  if (!top) return 1.0f;
  const float floor_level = 0.3f * top->value;
  const auto above = select_one(
      n,
      [&](std::size_t i, float& v) {
        v = samples[i];
        return std::isfinite(v) && v > floor_level;
      },
      level_rank);
  const float level = above && above->count >= 16 ? above->value : top->value;
  return std::max(level, 1e-6f);
}

}  // namespace nightloom::enhance

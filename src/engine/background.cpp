/*
 * Measures how uneven the sky level of a background grid is, as the distance between the 5th and
 * 95th percentile of its well covered cells, so that a few extreme cells do not decide it.
 */
#include "engine/background.hpp"

#include <algorithm>
#include <cmath>

#include "util/numeric.hpp"

namespace nightloom::background {

std::vector<float> sky_samples(std::span<const float> coverage, std::span<const float> levels) {
  if (coverage.size() == levels.size()) {
    std::vector<float> kept;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      if (coverage[i] >= 0.5f) kept.push_back(levels[i]);
    }
    // The selection needs at least 4 cells and an eighth of the grid, so 8 of 64; with fewer, all
    // levels are used.
    if (kept.size() >= 4 && kept.size() * 8 >= levels.size()) return kept;
  }
  return {levels.begin(), levels.end()};
}

namespace {
// Element at position round((n-1)*p) of the values in ascending order; 0 when empty.
float position_percentile(std::vector<float> values, float p) {
  if (values.empty()) return 0.0f;
  // With 21 values and p = 0.05 the position is 1, the second smallest value.
  const float pos = std::round(static_cast<float>(values.size() - 1) * p);
  const std::size_t k = std::min(num::sat_cast<std::size_t>(pos), values.size() - 1);
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end(),
                   num::TotalOrderLess{});
  return values[k];
}
}  // namespace

float sky_spread(const stars::BackgroundGrid& grid) {
  if (grid.levels.empty()) return 0.0f;
  const std::vector<float> sky = sky_samples(grid.coverage, grid.levels);
  const float p5 = position_percentile(sky, 0.05f);
  const float p95 = position_percentile(sky, 0.95f);
  return num::fmax_nan(p95 - p5, 0.0f);
}

}  // namespace nightloom::background

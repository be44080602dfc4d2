#include "engine/finishing/background.hpp"

#include <algorithm>
#include <cmath>

#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"

namespace nightloom::background {

std::vector<float> sky_samples(std::span<const float> coverage, std::span<const float> levels) {
  if (coverage.size() == levels.size()) {
    std::vector<float> kept;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      if (coverage[i] >= 0.5f) kept.push_back(levels[i]);
    }
    if (kept.size() >= 4 && kept.size() * 8 >= levels.size()) return kept;
  }
  return {levels.begin(), levels.end()};
}

float sky_spread(const stars::BackgroundGrid& grid) {
  if (grid.levels.empty()) return 0.0f;
  std::vector<float> sky = sky_samples(grid.coverage, grid.levels);
  const float p5 = stats::percentile(sky, 0.05f);
  const float p95 = stats::percentile(sky, 0.95f);
  return num::fmax_nan(p95 - p5, 0.0f);
}

}  // namespace nightloom::background

/*
 * Ranks the grades by sharpness through a list of positions, clears every flag, then marks the
 * leading share, so the caller's list is never reordered.
 */
#include "engine/planetary/frame_selection.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "util/numeric.hpp"

namespace nightloom::planetary {

std::size_t select_best_frames(std::span<PlanetaryFrameGrade> grades, float keep) {
  const std::size_t count = grades.size();
  if (count == 0) return 0;
  // The clamp lets NaN through on purpose: it then rounds to 0 and keeps one frame.
  if (keep < 0.0005f) keep = 0.0005f;
  if (keep > 1.0f) keep = 1.0f;
  // A keep of 0.25 over 10 frames gives 2.5, which rounds to 3.
  std::size_t n = num::round_sat<std::size_t>(keep * static_cast<float>(count));
  if (n == 0) n = 1;
  n = std::min(n, count);

  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stability gives equal keys to the earlier frame.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return num::total_order_key(grades[a].sharpness) > num::total_order_key(grades[b].sharpness);
  });
  for (auto& g : grades) g.selected = false;
  std::size_t selected = 0;
  for (std::size_t i = 0; i < n; ++i) {
    PlanetaryFrameGrade& g = grades[order[i]];
    // Zero, negative and NaN sharpness fail here, so fewer than n frames, even none, may be
    // selected.
    if (g.sharpness > 0.0f) {
      g.selected = true;
      ++selected;
    }
  }
  return selected;
}

}  // namespace nightloom::planetary

/*
 * Draws soft discs for a list of measured stars into one zeroed plane, in a single serial sweep.
 * Each star is tested for usable values and shape, given a radius from its width, and only the
 * clipped window round it is visited. A pixel keeps the largest value offered, so no star can dim
 * another's disc.
 */
#include "engine/starmgmt/star_disc_mask.hpp"

#include <algorithm>
#include <cmath>

namespace nightloom::starmgmt {

std::vector<float> star_disc_mask(std::size_t width, std::size_t height,
                                  std::span<const stars::StarRecord> stars, float scale) {
  std::vector<float> plane(width * height, 0.0f);
  if (plane.empty()) return plane;
  const double wmax = static_cast<double>(width) - 1.0;
  const double hmax = static_cast<double>(height) - 1.0;
  for (const stars::StarRecord& s : stars) {
    if (!std::isfinite(s.x) || !std::isfinite(s.y) || !std::isfinite(s.eccentricity)) continue;
    if (s.eccentricity > 0.68f) continue;
    float r = scale * s.fwhm;
    if (!std::isfinite(r)) continue;
    r = std::clamp(r, 1.5f, 40.0f);
    const double reach = std::ceil(static_cast<double>(r));
    const float w = std::max(0.4f * r, 0.5f);
    const double cx = std::round(static_cast<double>(s.x));
    const double cy = std::round(static_cast<double>(s.y));
    // The window is clipped in double before the casts, as a negative coordinate has no valid
    // unsigned index.
    const double x0 = std::max(cx - reach, 0.0);
    const double x1 = std::min(cx + reach, wmax);
    const double y0 = std::max(cy - reach, 0.0);
    const double y1 = std::min(cy + reach, hmax);
    if (x0 > x1 || y0 > y1) continue;
    for (auto py = static_cast<std::size_t>(y0); py <= static_cast<std::size_t>(y1); ++py) {
      const float ddy = static_cast<float>(py) - s.y;
      float* row = plane.data() + py * width;
      for (auto px = static_cast<std::size_t>(x0); px <= static_cast<std::size_t>(x1); ++px) {
        const float ddx = static_cast<float>(px) - s.x;
        const float d = std::sqrt(ddx * ddx + ddy * ddy);
        // With r = 10 the ramp w is 4: a pixel 8 from the centroid gets 0.5, one within 6 gets 1.
        const float v = std::clamp((r - d) / w, 0.0f, 1.0f);
        row[px] = std::max(row[px], v);
      }
    }
  }
  return plane;
}

}  // namespace nightloom::starmgmt

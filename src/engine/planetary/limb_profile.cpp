/*
 * Estimates edge sharpness by casting rays from a brightness-weighted centre and finding where
 * each one falls through half the bright level. The level found first serves as the threshold for
 * the centre, the sky and the crossing, so later steps depend on it. Rays without a crossing are
 * left out, and a median over the rest keeps a few odd rays from deciding the result.
 */
#include "engine/planetary/limb_profile.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/finishing/bright_level.hpp"
#include "engine/finishing/sample_select.hpp"
#include "imagebuf/stats.hpp"

namespace nightloom::planetary {
namespace {

constexpr int kRays = 72;
constexpr double kStepPx = 0.25;
/// Samples per pixel along a ray: the drop is taken across one pixel.
constexpr std::size_t kDropSpan = 4;

// Needs x and y already inside 0 to w - 1 and 0 to h - 1, since a negative value cannot be cast to
// an index. On the last column or row the second neighbour folds back onto the first.
float bilinear(std::span<const float> p, std::size_t w, std::size_t h, double x, double y) {
  const auto x0 = static_cast<std::size_t>(x), y0 = static_cast<std::size_t>(y);
  const std::size_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
  const double fx = x - static_cast<double>(x0), fy = y - static_cast<double>(y0);
  const double top = p[y0 * w + x0] * (1.0 - fx) + p[y0 * w + x1] * fx;
  const double bottom = p[y1 * w + x0] * (1.0 - fx) + p[y1 * w + x1] * fx;
  return static_cast<float>(top * (1.0 - fy) + bottom * fy);
}

}  // namespace

float limb_profile(std::span<const float> plane, std::size_t width, std::size_t height) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  const std::size_t n = width * height;
  if (n == 0 || plane.size() < n) return nan;
  plane = plane.first(n);
  const float top = enhance::bright_level(plane);

  double sv = 0, svx = 0, svy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = plane[i];
    if (v > 0.5f * top) {
      sv += v;
      svx += static_cast<double>(i % width) * v;
      svy += static_cast<double>(i / width) * v;
    }
  }
  // The sky: the upper median of the finite samples below 0.05 of the top.
  const auto low = enhance::select_one(
      n,
      [&](std::size_t i, float& v) {
        v = plane[i];
        return std::isfinite(v) && v < 0.05f * top;
      },
      [](std::size_t m) { return m / 2; });
  // Fewer than 17 dark samples are too few for a median, and the sky is then taken as 0.
  const float sky = low && low->count >= 17 ? low->value : 0.0f;
  if (!(sv > 0.0)) return nan;
  const double cx = svx / sv, cy = svy / sv;

  // Half the longer side at four samples per pixel: 200 px gives 400 samples, the last at 99.75
  // px.
  const auto samples = static_cast<std::size_t>(static_cast<double>(std::max(width, height)) / 2.0 * 4.0);
  std::vector<float> ray(samples), smooth(samples), widths;
  const double xmax = static_cast<double>(width - 1), ymax = static_cast<double>(height - 1);
  for (int t = 0; t < kRays; ++t) {
    const double theta = t * 2.0 * 3.141592653589793 / kRays;
    const double c = std::cos(theta), s = std::sin(theta);
    for (std::size_t i = 0; i < samples; ++i) {
      const double d = kStepPx * static_cast<double>(i);
      const double x = std::clamp(cx + c * d, 0.0, xmax), y = std::clamp(cy + s * d, 0.0, ymax);
      ray[i] = bilinear(plane, width, height, x, y);
    }
    for (std::size_t i = 0; i < samples; ++i) {
      const float a = ray[i == 0 ? i : i - 1], b = ray[i], e = ray[i + 1 < samples ? i + 1 : i];
      smooth[i] = (a + b + e) / 3.0f;
    }
    if (samples < 5) continue;
    float drop = 0.0f;
    bool found = false;
    for (std::size_t j = 0; j + kDropSpan < samples; ++j) {
      // The two samples lie one pixel apart on either side of half the level. With top 0.8, sky 0
      // and a steepest drop of 0.2, the ray's width is 4 px.
      if (smooth[j] > 0.5f * top && smooth[j + kDropSpan] < 0.5f * top) {
        const float dj = smooth[j] - smooth[j + kDropSpan];
        if (!found || dj > drop) drop = dj;
        found = true;
      }
    }
    if (found && drop > 0.0f) widths.push_back((top - sky) / drop);
  }
  if (widths.size() < 8) return nan;
  return stats::upper_median(widths);
}

}  // namespace nightloom::planetary

/*
 * Float-plane kernels that keep no state between calls: a contrast-based threshold serves the star
 * search, and a saturating curve pulls bright cores down while the fine detail rides on top.
 * core_constant solves that curve for its constant, so its result fits the k of compress_cores.
 */
#include "pipeline/finish/detail_kernels.hpp"

#include <algorithm>
#include <cmath>

#include "engine/stars/row_peaks.hpp"
#include "imagebuf/stats.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {

std::vector<stars::StarRecord> find_star_peaks(std::span<const float> luminance, std::size_t width,
                                               std::size_t height, float threshold) {
  if (height <= 6 || width == 0 || luminance.size() < width * height) return {};
  // The row search runs rows 3 .. height - 4 in parallel and joins them in row order.
  return stars::collect_local_maxima(luminance, width, height, threshold);
}

float narrowband_star_threshold(std::span<const float> luminance, std::size_t width) {
  const std::size_t n = luminance.size();
  std::vector<float> values;
  // The guard keeps the unsigned n - width - 1 from wrapping and the neighbours one row up and
  // down inside the plane.
  if (width == 0 || n < 2 * width + 2) return 0.0f;
  for (std::size_t i = width + 1; i < n - width - 1; i += 7) {
    const float around = luminance[i - 1] + luminance[i + 1] + luminance[i - width] + luminance[i + width];
    values.push_back(luminance[i] - 0.25f * around);
  }
  std::vector<float> copy = values;
  const float m = stats::upper_median(copy);
  return 5.0f * stats::mad_sigma(values, m);
}

std::vector<float> compress_cores(std::span<const float> picture, std::span<const float> smooth, float l0,
                                  float k) {
  const std::size_t n = std::min(picture.size(), smooth.size());
  std::vector<float> out(n);
  par::for_chunks(n, 1 << 16, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const float q = smooth[i];
      // With l0 = 0.5 and k = 0.2, q = 0.9 becomes 0.5 + 0.4 / (2 + 1) = 0.633; a picture value of
      // 0.95 then ends at 0.683, its detail of 0.05 intact.
      const float c = q <= l0 ? q : l0 + (q - l0) / ((q - l0) / k + 1.0f);
      out[i] = std::max(picture[i] - q + c, 0.0f);
    }
  });
  return out;
}

std::optional<float> core_constant(float p, float t, float l0) noexcept {
  // Written as a negation so that a NaN argument also gives none. For p = 0.9, t = 0.7, l0 = 0.5
  // the result is 0.4 * 0.2 / 0.2 = 0.4, and the curve then maps 0.9 to 0.7.
  if (!(l0 < t && t < p)) return std::nullopt;
  return (p - l0) * (t - l0) / (p - t);
}

void add_scaled(std::span<float> p, std::span<const float> q, float g) {
  const std::size_t n = std::min(p.size(), q.size());
  par::for_chunks(n, 1 << 16, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) p[i] = p[i] + g * q[i];
  });
}

}  // namespace nightloom::pipeline

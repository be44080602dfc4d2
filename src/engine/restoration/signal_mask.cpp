/*
 * Turns a luminance plane into weights from 0 to 1: a sparse sample fixes the sky level and noise,
 * then a parallel pass sends each pixel through the same ramp.
 */
#include "engine/restoration/signal_mask.hpp"

#include <algorithm>
#include <cmath>

#include "imagebuf/stats.hpp"
#include "util/parallel.hpp"

namespace nightloom::deconvolve {

std::vector<float> normalise_plane(std::span<const float> luminance, std::size_t width, std::size_t height) {
  const std::size_t n = width * height;
  if (luminance.size() != n || n == 0) return {};
  const std::size_t k = std::max<std::size_t>(n / 200000, 1);
  std::vector<float> sample;
  sample.reserve(n / k + 1);
  for (std::size_t i = 0; i < n; i += k) {
    if (std::isfinite(luminance[i])) sample.push_back(luminance[i]);
  }
  std::vector<float> out(n);
  // Without a finite sample there is no sky level, so the mask is all zero but keeps its full
  // length.
  if (sample.empty()) {
    std::fill(out.begin(), out.end(), 0.0f);
    return out;
  }
  std::vector<float> work = sample;
  const float sky = stats::upper_median(work);
  const float noise = std::max(stats::mad_sigma(sample, sky), 1e-7f);
  const float low = sky + noise;
  // With sky 0.10 and noise 0.01 the ramp runs from 0.11 to 0.15, and 0.13 maps to 0.5.
  const float span = 4.0f * noise;
  par::for_chunks(n, 65536, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const float v = luminance[i];
      out[i] = std::isfinite(v) ? std::clamp((v - low) / span, 0.0f, 1.0f) : 0.0f;
    }
  });
  return out;
}

}  // namespace nightloom::deconvolve

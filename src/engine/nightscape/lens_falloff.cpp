/*
 * Estimates radial darkening from ring levels and divides it out of every plane. Each plane is
 * sampled on a grid, sorted into rings by distance from the centre and fitted by least squares.
 * Division starts only after all planes have been fitted and one plane's corner level has passed
 * the limits, so a failed fit in any plane leaves the whole picture unchanged.
 */
#include "engine/nightscape/lens_falloff.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace nightloom::nightscape {

namespace {

constexpr std::size_t ring_count = 24;
constexpr std::size_t min_ring_values = 50;

// Coefficients of 1 + a r^2 + b r^4, with r = 1 at the corner pixels.
struct PlaneModel {
  float a = 0.0f;
  float b = 0.0f;
};

}  // namespace

std::size_t falloff_step(std::size_t width, std::size_t height) noexcept {
  // A 6000 x 4000 picture gives sqrt(60), about 7.7, hence a step of 7.
  const float s = std::floor(std::sqrt(static_cast<float>(width) * static_cast<float>(height) / 400000.0f));
  return std::max<std::size_t>(1, static_cast<std::size_t>(s));
}

LensFalloff flatten_lens_falloff(ImageBuf& image) {
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  if (w < 64 || h < 64 || image.channels == 0 || image.data.size() != w * h * image.channels) return {};
  const std::size_t step = falloff_step(w, h);
  const float cx = static_cast<float>(w - 1) / 2.0f;
  const float cy = static_cast<float>(h - 1) / 2.0f;
  const float rmax = std::sqrt(cx * cx + cy * cy);

  std::vector<PlaneModel> models(image.channels);
  std::vector<float> corners(image.channels);
  std::array<std::vector<float>, ring_count> rings;
  for (std::size_t c = 0; c < image.channels; ++c) {
    for (auto& ring : rings) ring.clear();
    const auto plane = image.plane(c);
    for (std::size_t y = 0; y < h; y += step) {
      const float dy = static_cast<float>(y) - cy;
      for (std::size_t x = 0; x < w; x += step) {
        const float v = plane[y * w + x];
        if (!std::isfinite(v)) continue;
        const float dx = static_cast<float>(x) - cx;
        // The cap keeps the corner pixels in ring 23; a ratio of 1 would index ring 24, past the
        // end.
        const float rho = std::min(std::sqrt(dx * dx + dy * dy) / rmax, 0.9999f);
        rings[static_cast<std::size_t>(std::floor(static_cast<float>(ring_count) * rho))].push_back(v);
      }
    }
    std::array<float, ring_count> level{};
    std::array<bool, ring_count> usable{};
    for (std::size_t i = 0; i < ring_count; ++i) {
      auto& ring = rings[i];
      if (ring.size() < min_ring_values) continue;
      // The lower quartile is less affected by bright stars than a mean or median would be.
      const auto q = ring.begin() + static_cast<std::ptrdiff_t>(ring.size() / 4);
      std::nth_element(ring.begin(), q, ring.end());
      level[i] = *q;
      usable[i] = true;
    }
    const float centre = usable[0] ? std::max(level[0], 0.0f) : 0.0f;
    if (!(centre > 1e-6f)) return {};
    // Sums for the 2 x 2 normal equations of level / centre - 1 against r^2 and r^4. Each usable
    // ring counts equally, whatever its sample count.
    double s22 = 0, s24 = 0, s44 = 0, t2 = 0, t4 = 0;
    for (std::size_t i = 0; i < ring_count; ++i) {
      if (!usable[i]) continue;
      const double rho = (static_cast<double>(i) + 0.5) / static_cast<double>(ring_count);
      const double r2 = rho * rho;
      const double r4 = r2 * r2;
      const double y = static_cast<double>(level[i]) / static_cast<double>(centre) - 1.0;
      s22 += r4;
      s24 += r4 * r2;
      s44 += r4 * r4;
      t2 += r2 * y;
      t4 += r4 * y;
    }
    const double det = s22 * s44 - s24 * s24;
    // With a single usable ring the two terms cannot be told apart and the determinant vanishes.
    if (!(std::fabs(det) >= 1e-12)) return {};
    models[c].a = static_cast<float>((t2 * s44 - t4 * s24) / det);
    models[c].b = static_cast<float>((t4 * s22 - t2 * s24) / det);
    // The constants are 0.95 squared and to the fourth power; a = -0.3 and b = -0.1 give about
    // 0.648.
    corners[c] = 1.0f + 0.9025f * models[c].a + 0.81450623f * models[c].b;
  }
  const float corner = corners[image.channels > 1 ? 1 : 0];
  if (!(corner >= 0.2f) || !(corner < 0.85f)) return {};

  const float inv_r2 = 1.0f / (rmax * rmax);
  for (std::size_t c = 0; c < image.channels; ++c) {
    auto plane = image.plane_mut(c);
    const PlaneModel m = models[c];
    for (std::size_t y = 0; y < h; ++y) {
      const float dy = static_cast<float>(y) - cy;
      for (std::size_t x = 0; x < w; ++x) {
        const float dx = static_cast<float>(x) - cx;
        const float q = (dx * dx + dy * dy) * inv_r2;
        // The floor of 0.2 limits the brightening to five times, even where another plane's model
        // falls lower or below zero.
        plane[y * w + x] /= std::max(1.0f + m.a * q + m.b * q * q, 0.2f);
      }
    }
  }
  return {true, corner};
}

}  // namespace nightloom::nightscape

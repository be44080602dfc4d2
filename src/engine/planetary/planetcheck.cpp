#include "engine/planetary/planetcheck.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetcheck {

namespace {

struct Region {
  std::size_t pixels = 0;
  std::size_t x_min = 0;
  std::size_t y_min = 0;
  std::size_t x_max = 0;
  std::size_t y_max = 0;
};

}  // namespace

std::optional<PlanetFind> find_planet(std::span<const float> plane, std::size_t width,
                                      std::size_t height) {
  std::size_t n = 0;
  if (width < 32 || height < 32) return std::nullopt;
  if (!num::mul_fits(width, height, n) || n == 0 || plane.size() != n) return std::nullopt;

  std::vector<float> samples;
  samples.reserve(n / 5 + 1);
  for (std::size_t i = 0; i < n; i += 5) {
    if (std::isfinite(plane[i])) samples.push_back(plane[i]);
  }
  if (samples.empty()) return std::nullopt;
  const float m = stats::upper_median(samples);
  const float s = stats::mad_sigma(samples, m);
  std::vector<float> copy = samples;
  const float hi = stats::percentile(copy, 0.9999f);
  const float contrast = hi - m;
  if (!(contrast >= 10.0f * num::fmax_nan(s, 1e-6f))) return std::nullopt;
  const float threshold = m + 0.25f * contrast;

  // Regions: label k + 1 for region k; 8-connected, filled depth-first.
  util::OverwriteVector<std::uint32_t> label(n);
  par::for_chunks(n, std::size_t{1} << 18, [&](std::size_t b, std::size_t e) {
    std::fill(label.begin() + static_cast<std::ptrdiff_t>(b), label.begin() + static_cast<std::ptrdiff_t>(e), 0u);
  });
  std::vector<Region> regions;
  std::vector<std::size_t> stack;
  std::size_t all_bright = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (label[i] != 0 || !(plane[i] > threshold)) continue;
    if (regions.size() >= UINT32_MAX - 1) return std::nullopt;
    regions.push_back({0, i % width, i / width, i % width, i / width});
    const auto id = static_cast<std::uint32_t>(regions.size());
    Region& reg = regions.back();
    label[i] = id;
    stack.push_back(i);
    while (!stack.empty()) {
      const std::size_t p = stack.back();
      stack.pop_back();
      const std::size_t x = p % width;
      const std::size_t y = p / width;
      ++reg.pixels;
      reg.x_min = std::min(reg.x_min, x);
      reg.x_max = std::max(reg.x_max, x);
      reg.y_min = std::min(reg.y_min, y);
      reg.y_max = std::max(reg.y_max, y);
      const std::size_t ny0 = y == 0 ? 0 : y - 1;
      const std::size_t ny1 = std::min(y + 1, height - 1);
      const std::size_t nx0 = x == 0 ? 0 : x - 1;
      const std::size_t nx1 = std::min(x + 1, width - 1);
      for (std::size_t yy = ny0; yy <= ny1; ++yy) {
        for (std::size_t xx = nx0; xx <= nx1; ++xx) {
          const std::size_t q = yy * width + xx;
          if (label[q] == 0 && plane[q] > threshold) {
            label[q] = id;
            stack.push_back(q);
          }
        }
      }
    }
    all_bright += reg.pixels;
  }
  if (regions.empty()) return std::nullopt;

  std::size_t main = 0;
  for (std::size_t k = 0; k < regions.size(); ++k) {
    if (regions[k].pixels >= regions[main].pixels) main = k;
  }
  const Region& r = regions[main];
  const auto half = static_cast<std::int64_t>(std::max(r.x_max - r.x_min, r.y_max - r.y_min) / 2);
  const std::int64_t e_left = static_cast<std::int64_t>(r.x_min) - half - 2;
  const std::int64_t e_right = static_cast<std::int64_t>(r.x_max) + half + 2;
  const std::int64_t e_top = static_cast<std::int64_t>(r.y_min) - half - 2;
  const std::int64_t e_bottom = static_cast<std::int64_t>(r.y_max) + half + 2;

  std::vector<std::uint8_t> is_disc(regions.size(), 0);
  std::size_t disc_pixels = 0;
  std::size_t edge_pixels = 0;
  for (std::size_t k = 0; k < regions.size(); ++k) {
    const Region& g = regions[k];
    const bool touches = k != main && (g.x_min == 0 || g.y_min == 0 || g.x_max + 1 >= width ||
                                       g.y_max + 1 >= height);
    if (touches) {
      edge_pixels += g.pixels;
      continue;
    }
    const bool overlaps = static_cast<std::int64_t>(g.x_max) >= e_left &&
                          static_cast<std::int64_t>(g.x_min) <= e_right &&
                          static_cast<std::int64_t>(g.y_max) >= e_top &&
                          static_cast<std::int64_t>(g.y_min) <= e_bottom;
    if (overlaps || k == main) {
      is_disc[k] = 1;
      disc_pixels += g.pixels;
    }
  }
  if (disc_pixels < 80) return std::nullopt;
  if (!(static_cast<float>(disc_pixels) >= 0.9f * static_cast<float>(all_bright - edge_pixels))) {
    return std::nullopt;
  }

  double sx = 0.0, sy = 0.0;
  const auto in_disc = [&](std::size_t i) { return label[i] != 0 && is_disc[label[i] - 1] != 0; };
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      if (in_disc(y * width + x)) {
        sx += static_cast<double>(x);
        sy += static_cast<double>(y);
      }
    }
  }
  const auto cx = static_cast<float>(sx / static_cast<double>(disc_pixels));
  const auto cy = static_cast<float>(sy / static_cast<double>(disc_pixels));
  std::vector<float> dist;
  dist.reserve(disc_pixels);
  float reach = 0.0f;
  for (std::size_t y = 0; y < height; ++y) {
    const float dy = static_cast<float>(y) - cy;
    for (std::size_t x = 0; x < width; ++x) {
      if (!in_disc(y * width + x)) continue;
      const float dx = static_cast<float>(x) - cx;
      const float d = std::sqrt(dx * dx + dy * dy);
      reach = std::max(reach, d);
      dist.push_back(d);
    }
  }
  const float radius = stats::percentile(dist, 0.9f);
  const float limit = 0.45f * static_cast<float>(std::min(width, height));
  if (!(radius >= 5.0f && radius <= limit)) return std::nullopt;
  return PlanetFind{cx, cy, radius, reach, contrast};
}

}  // namespace nightloom::planetcheck

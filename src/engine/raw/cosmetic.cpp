#include "engine/raw/cosmetic.hpp"

#include "imagebuf/stats.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::cosmetic {
namespace {

struct Correction {
  std::uint64_t index = 0;
  float value = 0.0f;
  bool hot = false;
};

[[gnu::always_inline]] inline void exchange(std::int32_t& a, std::int32_t& b) noexcept {
  const std::int32_t lo = std::min(a, b), hi = std::max(a, b);
  a = lo;
  b = hi;
}

[[gnu::always_inline]] inline float from_key(std::int32_t key) noexcept {
  // Inverse of num::total_order_key (the mapping is its own inverse).
  const std::int32_t bits =
      key ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 31) >> 1);
  float v;
  __builtin_memcpy(&v, &bits, sizeof v);
  return v;
}

/// Upper median (element at n/2 in ascending order) by selection.
float upper_median(std::vector<float>& v) {
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

}  // namespace

namespace {

/// Median and spread of the eight same-colour neighbours of sample i of a
/// row-major plane (`row` samples per row, neighbours `step` away). Branch
/// free, so a row of them vectorises.
[[gnu::always_inline]] inline NeighbourStats ring_stats(const float* s, std::size_t i,
                                                        std::size_t row,
                                                        std::size_t step) noexcept {
  const std::size_t up = i - step * row, down = i + step * row;
  std::int32_t k[8] = {
      num::total_order_key(s[up - step]), num::total_order_key(s[up]),
      num::total_order_key(s[up + step]), num::total_order_key(s[i - step]),
      num::total_order_key(s[i + step]),  num::total_order_key(s[down - step]),
      num::total_order_key(s[down]),      num::total_order_key(s[down + step]),
  };
  // Batcher's odd-even merge sort network for eight keys (19 exchanges).
  exchange(k[0], k[1]);
  exchange(k[2], k[3]);
  exchange(k[4], k[5]);
  exchange(k[6], k[7]);
  exchange(k[0], k[2]);
  exchange(k[1], k[3]);
  exchange(k[4], k[6]);
  exchange(k[5], k[7]);
  exchange(k[1], k[2]);
  exchange(k[5], k[6]);
  exchange(k[0], k[4]);
  exchange(k[1], k[5]);
  exchange(k[2], k[6]);
  exchange(k[3], k[7]);
  exchange(k[2], k[4]);
  exchange(k[3], k[5]);
  exchange(k[1], k[2]);
  exchange(k[3], k[4]);
  exchange(k[5], k[6]);
  const float lo = from_key(k[3]), hi = from_key(k[4]);
  return {(lo + hi) / 2.0f, from_key(k[6]) - from_key(k[1])};
}

}  // namespace

NeighbourStats neighbour_stats(std::span<const float> plane, std::size_t width, std::size_t x,
                               std::size_t y, std::size_t step) {
  return ring_stats(plane.data(), y * width + x, width, step);
}

CosmeticStats repair_hot_pixels(ImageBuf& image) {
  const std::size_t w = image.width, h = image.height;
  if (image.channels != 1 || w < 5 || h < 5 || image.data.size() != w * h) return {};
  const std::span<const float> plane(image.data.data(), w * h);
  constexpr std::size_t step = 2;
  constexpr float k_factor = 6.0f;

  // Noise of the residuals on a sparse grid whose spacing grows with the height.
  const std::size_t d = (h - 4) / 96;
  const std::size_t row_step = std::max<std::size_t>(d, 1), col_step = std::max<std::size_t>(d, 2);
  std::vector<float> residuals;
  for (std::size_t y = 2; y < h - 2; y += row_step) {
    for (std::size_t x = 2; x < w - 2; x += col_step) {
      const float p = plane[y * w + x];
      const float m = neighbour_stats(plane, w, x, y, step).median;
      if (std::isfinite(p) && std::isfinite(m)) residuals.push_back(p - m);
    }
  }
  if (residuals.empty()) return {};
  std::vector<float> scratch = residuals;
  const float centre = upper_median(scratch);
  const float sigma = stats::mad_sigma(residuals, centre);
  const float threshold = k_factor * num::fmax_nan(sigma, 1e-7f);

  // More corrections than this (0.2 % of the pixels) leave the frame
  // untouched; bands stop storing once the shared count reaches it but keep
  // counting, so the list stays bounded.
  const double total = static_cast<double>(w) * static_cast<double>(h);
  const auto limit = static_cast<std::uint64_t>(std::floor(0.002 * total));
  std::atomic<std::uint64_t> found{0};

  const std::size_t rows = h - 4;
  const std::size_t rows_per_band = std::max<std::size_t>(1, par::min_band_samples / w);
  const std::size_t bands = (rows + rows_per_band - 1) / rows_per_band;
  std::vector<std::vector<Correction>> per_band(bands);
  par::for_chunks(bands, 1, [&](std::size_t b_begin, std::size_t b_end) {
    for (std::size_t b = b_begin; b < b_end; ++b) {
      auto& list = per_band[b];
      const std::size_t y_begin = 2 + b * rows_per_band;
      const std::size_t y_end = std::min(h - 2, y_begin + rows_per_band);
      // Row scratch: the statistics of a whole row first (vectorised), then
      // the tests.
      std::vector<float> medians(w), spreads(w);
      for (std::size_t y = y_begin; y < y_end; ++y) {
        const float* row = plane.data() + y * w;
        for (std::size_t x = 2; x < w - 2; ++x) {
          const NeighbourStats st = ring_stats(plane.data(), y * w + x, w, step);
          medians[x] = st.median;
          spreads[x] = st.spread;
        }
        for (std::size_t x = 2; x < w - 2; ++x) {
          const float p = row[x];
          Correction c{y * w + x, medians[x], true};
          if (std::isfinite(p)) {
            const float limit_px = num::fmax_nan(threshold, k_factor * spreads[x]);
            const float diff = p - medians[x];
            if (std::fabs(diff) <= limit_px) continue;
            c.hot = diff > 0.0f;
          }
          if (found.fetch_add(1, std::memory_order_relaxed) < limit) list.push_back(c);
        }
      }
    }
  });
  const std::uint64_t count = found.load();
  if (count == 0 || count > limit) return {};

  CosmeticStats stats;
  for (const auto& list : per_band) {
    for (const Correction& c : list) {
      image.data[c.index] = c.value;
      if (c.hot)
        ++stats.hot;
      else
        ++stats.cold;
    }
  }
  stats.fraction = static_cast<float>(static_cast<double>(stats.hot + stats.cold) / total);
  return stats;
}

}  // namespace nightloom::cosmetic

#include "engine/raw/cosmetic.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/overwrite_buffer.hpp"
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

namespace {

// The ring statistics of columns [x0, x1) of row y, one pixel at a time.
void row_ring_stats_plain(const float* plane, std::size_t y, std::size_t w, std::size_t x0, std::size_t x1,
                          std::size_t step, float* medians, float* spreads) {
  for (std::size_t x = x0; x < x1; ++x) {
    const NeighbourStats st = ring_stats(plane, y * w + x, w, step);
    medians[x] = st.median;
    spreads[x] = st.spread;
  }
}

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
// The same with AVX2, eight neighbouring pixels per instruction: the keys,
// the sorting network's integer min/max and the float arithmetic are the
// operations of ring_stats, so every pixel gets the same bits. The last
// pixels of the row run ring_stats itself.
__attribute__((target("avx2"))) inline __m256i key8(const float* p) {
  const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm256_xor_si256(bits, _mm256_srli_epi32(_mm256_srai_epi32(bits, 31), 1));
}

__attribute__((target("avx2"))) inline __m256 unkey8(__m256i key) {
  return _mm256_castsi256_ps(_mm256_xor_si256(key, _mm256_srli_epi32(_mm256_srai_epi32(key, 31), 1)));
}

__attribute__((target("avx2"))) inline void exchange8(__m256i& a, __m256i& b) {
  const __m256i lo = _mm256_min_epi32(a, b);
  b = _mm256_max_epi32(a, b);
  a = lo;
}

__attribute__((target("avx2"))) void row_ring_stats_avx2(const float* plane, std::size_t y, std::size_t w,
                                                        std::size_t x0, std::size_t x1, std::size_t step,
                                                        float* medians, float* spreads) {
  const float* up = plane + (y - step) * w;
  const float* mid = plane + y * w;
  const float* down = plane + (y + step) * w;
  const __m256 two = _mm256_set1_ps(2.0f);
  std::size_t x = x0;
  for (; x + 8 <= x1; x += 8) {
    __m256i k0 = key8(up + x - step), k1 = key8(up + x), k2 = key8(up + x + step), k3 = key8(mid + x - step);
    __m256i k4 = key8(mid + x + step), k5 = key8(down + x - step), k6 = key8(down + x), k7 = key8(down + x + step);
    exchange8(k0, k1);
    exchange8(k2, k3);
    exchange8(k4, k5);
    exchange8(k6, k7);
    exchange8(k0, k2);
    exchange8(k1, k3);
    exchange8(k4, k6);
    exchange8(k5, k7);
    exchange8(k1, k2);
    exchange8(k5, k6);
    exchange8(k0, k4);
    exchange8(k1, k5);
    exchange8(k2, k6);
    exchange8(k3, k7);
    exchange8(k2, k4);
    exchange8(k3, k5);
    exchange8(k1, k2);
    exchange8(k3, k4);
    exchange8(k5, k6);
    _mm256_storeu_ps(medians + x, _mm256_div_ps(_mm256_add_ps(unkey8(k3), unkey8(k4)), two));
    _mm256_storeu_ps(spreads + x, _mm256_sub_ps(unkey8(k6), unkey8(k1)));
  }
  row_ring_stats_plain(plane, y, w, x, x1, step, medians, spreads);
}
#endif

}  // namespace

void row_neighbour_stats(std::span<const float> plane, std::size_t w, std::size_t y, std::size_t x0,
                         std::size_t x1, std::size_t step, float* medians, float* spreads) {
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) {
    row_ring_stats_avx2(plane.data(), y, w, x0, x1, step, medians, spreads);
    return;
  }
#endif
  row_ring_stats_plain(plane.data(), y, w, x0, x1, step, medians, spreads);
}

namespace {

/// Where and how strictly the shared detection rule looks at one plane.
struct DetectionRule {
  std::size_t step = 1;    ///< distance of the eight neighbours
  std::size_t border = 1;  ///< rows and columns at each edge never examined
  float threshold = 0.0f;  ///< the noise limit T
  float k_factor = 1.0f;   ///< the neighbour-spread factor k
};

/// The corrections of one plane and how many there were. When the count
/// exceeds the limit the lists stop growing (they are then unused).
struct Detection {
  std::vector<std::vector<Correction>> per_band;  ///< in row order
  std::uint64_t count = 0;
};

/// The detection rule over every pixel at least `rule.border` inside the
/// plane: a pixel is corrected to its neighbour median when it is not finite
/// or when |p - m| <= max(T, k x spread) does not hold (an undefined
/// difference corrects too). Reads the plane only; bands of rows run on the
/// pool, each gathering its own list, so the lists joined in band order are
/// in row order. Bands stop storing once the shared count passes `limit`
/// but keep counting, so memory stays bounded by the limit.
Detection detect(std::span<const float> plane, std::size_t w, std::size_t h,
                 const DetectionRule& rule, std::uint64_t limit) {
  const std::size_t border = rule.border, step = rule.step;
  std::atomic<std::uint64_t> found{0};
  const std::size_t rows = h - 2 * border;
  const std::size_t rows_per_band = std::max<std::size_t>(1, par::min_band_samples / w);
  const std::size_t bands = (rows + rows_per_band - 1) / rows_per_band;
  Detection result;
  result.per_band.resize(bands);
  par::for_chunks(bands, 1, [&](std::size_t b_begin, std::size_t b_end) {
    // Row scratch: the statistics of a whole row first (vectorised), then
    // the tests.
    util::OverwriteVector<float> medians(w), spreads(w);
    for (std::size_t b = b_begin; b < b_end; ++b) {
      auto& list = result.per_band[b];
      const std::size_t y_begin = border + b * rows_per_band;
      const std::size_t y_end = std::min(h - border, y_begin + rows_per_band);
      for (std::size_t y = y_begin; y < y_end; ++y) {
        const float* row = plane.data() + y * w;
        row_neighbour_stats(plane, w, y, border, w - border, step, medians.data(), spreads.data());
        for (std::size_t x = border; x < w - border; ++x) {
          const float p = row[x];
          Correction c{y * w + x, medians[x], true};
          if (std::isfinite(p)) {
            const float limit_px = num::fmax_nan(rule.threshold, rule.k_factor * spreads[x]);
            const float diff = p - medians[x];
            if (std::fabs(diff) <= limit_px) continue;
            c.hot = diff > 0.0f;
          }
          if (found.fetch_add(1, std::memory_order_relaxed) < limit) list.push_back(c);
        }
      }
    }
  });
  result.count = found.load();
  return result;
}

/// Most corrections a plane of `pixels` may take: more than 0.2 % of its
/// pixels means the estimate mistook real structure for defects.
std::uint64_t correction_limit(std::size_t pixels) {
  return static_cast<std::uint64_t>(std::floor(0.002 * static_cast<double>(pixels)));
}

/// Writes the corrections into `plane` in row order and adds them to the counts.
void apply(const Detection& detection, std::span<float> plane, CosmeticStats& stats) {
  for (const auto& list : detection.per_band) {
    for (const Correction& c : list) {
      plane[c.index] = c.value;
      if (c.hot)
        ++stats.hot;
      else
        ++stats.cold;
    }
  }
}

}  // namespace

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

  const std::uint64_t limit = correction_limit(w * h);
  const Detection found = detect(plane, w, h, {step, 2, threshold, k_factor}, limit);
  if (found.count == 0 || found.count > limit) return {};

  CosmeticStats stats;
  apply(found, image.data, stats);
  stats.fraction = static_cast<float>(static_cast<double>(stats.hot + stats.cold) /
                                      (static_cast<double>(w) * static_cast<double>(h)));
  return stats;
}

CosmeticStats repair_fixed_hot_pixels(ImageBuf& image) {
  const std::size_t w = image.width, h = image.height, pixels = w * h;
  if (w < 3 || h < 3 || image.data.size() != pixels * image.channels) return {};
  constexpr std::size_t step = 1;
  constexpr float k_factor = 8.0f;
  // The noise estimate reads at most about this many samples of a plane.
  constexpr std::size_t noise_samples = 200000;
  const std::size_t q = std::max<std::size_t>(pixels / noise_samples, 1);
  const std::uint64_t limit = correction_limit(pixels);

  CosmeticStats stats;
  std::vector<float> samples, scratch;
  for (std::size_t c = 0; c < image.channels; ++c) {
    const std::span<float> plane = image.plane_mut(c);
    // The plane's own values (not residuals) set the noise limit.
    samples.clear();
    for (std::size_t i = 0; i < pixels; i += q)
      if (std::isfinite(plane[i])) samples.push_back(plane[i]);
    if (samples.empty()) continue;
    scratch = samples;
    const float centre = upper_median(scratch);
    const float sigma = stats::mad_sigma(samples, centre);
    const float threshold = k_factor * num::fmax_nan(sigma, 1e-7f);

    // Detection reads this plane only, before any of its corrections; the
    // share is decided per plane.
    const Detection found = detect(plane, w, h, {step, 1, threshold, k_factor}, limit);
    if (found.count == 0 || found.count > limit) continue;
    apply(found, plane, stats);
  }
  const double total =
      static_cast<double>(pixels) * static_cast<double>(std::max<std::size_t>(image.channels, 1));
  stats.fraction = static_cast<float>(static_cast<double>(stats.hot + stats.cold) / total);
  return stats;
}

}  // namespace nightloom::cosmetic

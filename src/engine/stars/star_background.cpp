#include "engine/stars/star_background.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::stars {

namespace {

struct TileSky {
  float level = 0;
  float noise = 0;
  float coverage = 0;
};

// Order-preserving integer key of a float that is not NaN.
inline std::uint32_t order_key(float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

inline float from_order_key(std::uint32_t key) {
  return std::bit_cast<float>((key & 0x80000000u) ? (key & 0x7fffffffu) : ~key);
}

// Per-worker scratch of the tile measurement.
struct TileWork {
  std::vector<float> samples;
  std::vector<std::uint32_t> keys;
  std::vector<std::uint32_t> spare;
};

// Gathers the tile's finite samples as order keys and sorts them ascending
// (-0 below +0) into `work.samples`: an LSD radix sort, one byte a pass,
// skipping the passes where every key shares the byte (sky samples usually
// share the top one or two). Returns the count of nonzero samples.
std::size_t gather_sorted(std::span<const float> plane, std::size_t width, std::size_t x0, std::size_t x1,
                          std::size_t y0, std::size_t y1, TileWork& work) {
  std::vector<std::uint32_t>& keys = work.keys;
  std::vector<std::uint32_t>& spare = work.spare;
  const std::size_t total = (x1 - x0) * (y1 - y0);
  keys.resize(total);
  spare.resize(total);
  std::array<std::array<std::uint32_t, 256>, 4> hist{};
  std::size_t n = 0;
  std::size_t nonzero = 0;
  for (std::size_t y = y0; y < y1; ++y) {
    const float* row = plane.data() + y * width;
    for (std::size_t x = x0; x < x1; ++x) {
      const float v = row[x];
      if (!std::isfinite(v)) continue;
      const std::uint32_t key = order_key(v);
      keys[n++] = key;
      nonzero += v != 0.0f ? 1 : 0;
      ++hist[0][key & 0xffu];
      ++hist[1][(key >> 8) & 0xffu];
      ++hist[2][(key >> 16) & 0xffu];
      ++hist[3][key >> 24];
    }
  }
  for (int d = 0; d < 4 && n > 0; ++d) {
    const int shift = 8 * d;
    auto& h = hist[static_cast<std::size_t>(d)];
    if (h[(keys[0] >> shift) & 0xffu] == n) continue;
    std::uint32_t at = 0;
    for (std::uint32_t& c : h) {
      const std::uint32_t count = c;
      c = at;
      at += count;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t key = keys[i];
      spare[h[(key >> shift) & 0xffu]++] = key;
    }
    keys.swap(spare);
  }
  work.samples.resize(n);
  for (std::size_t i = 0; i < n; ++i) work.samples[i] = from_order_key(keys[i]);
  return nonzero;
}

// The need-th smallest (1-based) of |v - centre| over two sorted runs: the
// left run [lb, le) lies at or below the centre and the right run [rb, re)
// at or above it. The deviations grow away from the centre on each side, so
// they form two sorted lists (the left one read backwards), and the need-th
// smallest of both is found by bisecting how many of it come from the left
// list. Requires 1 <= need <= the two runs' length together.
float kth_deviation(const float* lb, const float* le, const float* rb, const float* re, float centre,
                    std::size_t need) {
  const std::size_t nl = static_cast<std::size_t>(le - lb);
  const std::size_t nr = static_cast<std::size_t>(re - rb);
  const auto left = [&](std::size_t i) { return std::fabs(*(le - 1 - i) - centre); };
  const auto right = [&](std::size_t j) { return std::fabs(rb[j] - centre); };
  std::size_t lo = need > nr ? need - nr : 0;
  std::size_t hi = std::min(need, nl);
  while (lo < hi) {
    const std::size_t i = lo + (hi - lo) / 2;
    const std::size_t j = need - i;
    if (j > 0 && right(j - 1) > left(i)) {
      lo = i + 1;
    } else {
      hi = i;
    }
  }
  const std::size_t i = lo;
  const std::size_t j = need - i;
  const float from_left = i > 0 ? left(i - 1) : -INFINITY;
  const float from_right = j > 0 ? right(j - 1) : -INFINITY;
  return std::max(from_left, from_right);
}

// 1.4826 x the upper median of |v - centre| over the sorted run [begin, end).
float mad_sigma_sorted(const float* begin, const float* end, float centre) {
  const float* split = std::lower_bound(begin, end, centre);
  const auto n = static_cast<std::size_t>(end - begin);
  return 1.4826f * kth_deviation(begin, split, split, end, centre, n / 2 + 1);
}

// The noise of a sorted run whose MAD is 0 because more than half of its
// samples equal its median m: 1.4826 x the upper median of |v - m| over the
// samples that differ from m. Returns 0 (the caller's floor then applies)
// when every sample equals m, or when fewer than a quarter differ from it.
//
// Such runs come from planes clipped at a floor (a normalised plane with
// everything below a quantile set to 0) or held at a ceiling: the tied
// samples carry no spread, and the others are the side of the sky's spread
// that the clip left. With the tie at the sky's median they are one half of
// a Gaussian sky and this is exactly its MAD sigma; with the tie at the
// 75th percentile it reads 0.71 sigma. Deviations from m are used rather
// than the differing samples' spread about their own median: they are never
// 0, so the estimate cannot collapse again on quantised samples (values a
// step either side of m), and they do not shrink with the clipped tail.
//
// When fewer than a quarter of the samples differ, they are taken for
// objects on a flat sky (a noiseless plane, a dark clipped corner), as they
// were before: measuring them as noise would lift the threshold above the
// objects themselves. Scattered samples that few cannot flood the tile
// anyway: 8-connected random pixels join across a plane only from about 41%.
float tied_run_sigma(const float* begin, const float* end, float m) {
  const auto [lo, hi] = std::equal_range(begin, end, m);
  const auto n = static_cast<std::size_t>(end - begin);
  const auto untied = static_cast<std::size_t>((lo - begin) + (end - hi));
  if (untied == 0 || 4 * untied < n) return 0.0f;
  return 1.4826f * kth_deviation(begin, lo, hi, end, m, untied / 2 + 1);
}

TileSky measure_tile(std::span<const float> plane, std::size_t width, std::size_t x0,
                     std::size_t x1, std::size_t y0, std::size_t y1, TileWork& work) {
  const std::size_t nonzero = gather_sorted(plane, width, x0, x1, y0, y1, work);
  const std::vector<float>& samples = work.samples;
  const std::size_t total = (x1 - x0) * (y1 - y0);
  TileSky out;
  if (samples.empty()) return out;

  // Median and MAD sigma, then up to two passes clipped to 3 sigma about
  // them. The samples are sorted once: each clipped set is a run of the
  // sorted samples, its upper median the run's middle element.
  const float* begin = samples.data();
  const float* end = begin + samples.size();
  float m = begin[(end - begin) / 2];
  float s = mad_sigma_sorted(begin, end, m);
  constexpr float tiny = 1.1920929e-7f;  // 2^-23: below this the spread is rounding noise
  for (int pass = 0; pass < 2 && s > tiny && end - begin >= 8; ++pass) {
    const float lo = m - 3.0f * s;
    const float hi = m + 3.0f * s;
    // Kept: lo <= v <= hi (so -0 and +0 go together at either bound).
    const float* b = std::partition_point(begin, end, [&](float v) { return v < lo; });
    const float* e = std::partition_point(b, end, [&](float v) { return v <= hi; });
    if (e - b < 8) break;
    begin = b;
    end = e;
    m = begin[(end - begin) / 2];
    s = mad_sigma_sorted(begin, end, m);
  }
  // A spread of exactly 0 means more than half of the run equals m; a
  // threshold at m plus the floor would let the other half flood the tile.
  // The level stays m; the noise comes from the samples that differ.
  if (s == 0.0f) s = tied_run_sigma(begin, end, m);
  out.level = m;
  out.noise = num::fmax_nan(s, 1e-7f);
  out.coverage = static_cast<float>(nonzero) / static_cast<float>(total);
  return out;
}

}  // namespace

BackgroundGrid background_grid(std::span<const float> plane, std::size_t width, std::size_t height,
                               std::size_t tile_px) {
  BackgroundGrid grid;
  const std::size_t t = num::clamp(tile_px, min_tile_px, max_tile_px);
  grid.width = width;
  grid.height = height;
  grid.tile = t;
  grid.nx = std::max<std::size_t>((width + t - 1) / t, 1);
  grid.ny = std::max<std::size_t>((height + t - 1) / t, 1);
  const std::size_t tiles = grid.nx * grid.ny;
  grid.levels.assign(tiles, 0.0f);
  grid.noises.assign(tiles, 0.0f);
  grid.coverage.assign(tiles, 0.0f);
  if (width == 0 || height == 0 || plane.size() < width * height) return grid;

  par::for_chunks(tiles, 1, [&](std::size_t b, std::size_t e) {
    TileWork work;
    work.samples.reserve(t * t);
    work.keys.reserve(t * t);
    work.spare.reserve(t * t);
    for (std::size_t i = b; i < e; ++i) {
      const std::size_t tx = i % grid.nx;
      const std::size_t ty = i / grid.nx;
      const std::size_t x0 = tx * t, x1 = std::min(width, (tx + 1) * t);
      const std::size_t y0 = ty * t, y1 = std::min(height, (ty + 1) * t);
      if (x0 >= x1 || y0 >= y1) continue;
      const TileSky sky = measure_tile(plane, width, x0, x1, y0, y1, work);
      grid.levels[i] = sky.level;
      grid.noises[i] = sky.noise;
      grid.coverage[i] = sky.coverage;
    }
  });
  return grid;
}

namespace {

// The bilinear blend of the four tile values around (x, y); callers have
// checked that the grid is not empty and `values` holds nx * ny entries.
inline float blend_tiles(const BackgroundGrid& grid, const float* values, float x, float y) {
  const float t = static_cast<float>(grid.tile);
  const float gx = num::clamp(x / t - 0.5f, 0.0f, static_cast<float>(grid.nx - 1));
  const float gy = num::clamp(y / t - 0.5f, 0.0f, static_cast<float>(grid.ny - 1));
  // gx, gy are clamped to 0 or above, where truncation is floor.
  const std::size_t i0 = static_cast<std::size_t>(gx);
  const std::size_t j0 = static_cast<std::size_t>(gy);
  const std::size_t i1 = std::min<std::size_t>(i0 + 1, grid.nx - 1);
  const std::size_t j1 = std::min<std::size_t>(j0 + 1, grid.ny - 1);
  const float fx = gx - static_cast<float>(i0);
  const float fy = gy - static_cast<float>(j0);
  const float v00 = values[j0 * grid.nx + i0];
  const float v10 = values[j0 * grid.nx + i1];
  const float v01 = values[j1 * grid.nx + i0];
  const float v11 = values[j1 * grid.nx + i1];
  const float top = v00 + (v10 - v00) * fx;
  const float bottom = v01 + (v11 - v01) * fx;
  return top + (bottom - top) * fy;
}

}  // namespace

float sample_background(const BackgroundGrid& grid, std::span<const float> values, float x,
                        float y) {
  if (grid.nx == 0 || grid.ny == 0 || values.size() < grid.nx * grid.ny) return 0.0f;
  return blend_tiles(grid, values.data(), x, y);
}

BackgroundRowSampler::BackgroundRowSampler(const BackgroundGrid& grid, std::size_t width)
    : grid_(grid), columns_(width) {
  if (grid.nx == 0 || grid.ny == 0) return;
  // The same column arithmetic as blend_tiles, done once per column.
  const float t = static_cast<float>(grid.tile);
  for (std::size_t x = 0; x < width; ++x) {
    const float gx = num::clamp((static_cast<float>(x) + 0.5f) / t - 0.5f, 0.0f,
                                static_cast<float>(grid.nx - 1));
    const auto i0 = static_cast<std::size_t>(gx);
    columns_[x] = {i0, std::min<std::size_t>(i0 + 1, grid.nx - 1), gx - static_cast<float>(i0)};
  }
}

void BackgroundRowSampler::row(std::span<const float> values, std::size_t y,
                               std::span<float> out) const {
  const BackgroundGrid& g = grid_;
  const std::size_t n = std::min(out.size(), columns_.size());
  if (g.nx == 0 || g.ny == 0 || values.size() < g.nx * g.ny) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  const float t = static_cast<float>(g.tile);
  const float gy =
      num::clamp((static_cast<float>(y) + 0.5f) / t - 0.5f, 0.0f, static_cast<float>(g.ny - 1));
  const auto j0 = static_cast<std::size_t>(gy);
  const std::size_t j1 = std::min<std::size_t>(j0 + 1, g.ny - 1);
  const float fy = gy - static_cast<float>(j0);
  const float* r0 = values.data() + j0 * g.nx;
  const float* r1 = values.data() + j1 * g.nx;
  for (std::size_t x = 0; x < n; ++x) {
    const Column& c = columns_[x];
    const float top = r0[c.i0] + (r0[c.i1] - r0[c.i0]) * c.fx;
    const float bottom = r1[c.i0] + (r1[c.i1] - r1[c.i0]) * c.fx;
    out[x] = top + (bottom - top) * fy;
  }
}

}  // namespace nightloom::stars

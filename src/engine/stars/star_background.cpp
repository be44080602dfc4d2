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

// The element at index k of `values` (none NaN) in ascending order, by radix
// selection on order keys. Each pass sorts the keys still in play into up
// to 2048 bins over the span they cover (measured first, so tightly
// clustered sky samples spread over many bins) and keeps only the bin that
// holds rank k. The tiles of a large frame make this the grid's inner loop,
// where it is several times faster than a comparison-based selection.
// -0 ranks below +0.
float select_kth(std::span<const float> values, std::size_t k, std::vector<std::uint32_t>& keys) {
  std::size_t n = values.size();
  keys.resize(n);
  std::uint32_t lo = 0xffffffffu, hi = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t key = order_key(values[i]);
    keys[i] = key;
    lo = std::min(lo, key);
    hi = std::max(hi, key);
  }
  // Keys in play lie in [lo + base, lo + base + 2^bits).
  std::uint32_t base = 0;
  int bits = std::bit_width(hi - lo);
  std::array<std::uint32_t, 2048> hist;
  while (bits > 0 && n > 1) {
    const int shift = bits > 11 ? bits - 11 : 0;
    const std::size_t bins = std::size_t{1} << (bits - shift);
    std::fill_n(hist.begin(), bins, 0u);
    for (std::size_t i = 0; i < n; ++i) ++hist[(keys[i] - lo - base) >> shift];
    std::uint32_t bin = 0;
    while (k >= hist[bin]) k -= hist[bin++];
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (((keys[i] - lo - base) >> shift) == bin) keys[m++] = keys[i];
    n = m;
    base += bin << shift;
    bits = shift;
  }
  // Either every key left is lo + base, or a single key is left.
  return from_order_key(bits == 0 ? lo + base : keys[0]);
}

// Upper median (element at index n/2) of a non-empty list.
float upper_median(std::span<const float> v, std::vector<std::uint32_t>& keys) {
  return select_kth(v, v.size() / 2, keys);
}

// 1.4826 x the upper median of |v - centre| (the tile's MAD sigma).
float mad_sigma(std::span<const float> v, float centre, std::vector<float>& deviations,
                std::vector<std::uint32_t>& keys) {
  deviations.resize(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) deviations[i] = std::fabs(v[i] - centre);
  return 1.4826f * select_kth(deviations, deviations.size() / 2, keys);
}

// Per-worker scratch of the tile measurement.
struct TileWork {
  std::vector<float> samples;
  std::vector<float> scratch;
  std::vector<std::uint32_t> keys;
};

TileSky measure_tile(std::span<const float> plane, std::size_t width, std::size_t x0,
                     std::size_t x1, std::size_t y0, std::size_t y1, TileWork& work) {
  std::vector<float>& samples = work.samples;
  std::vector<float>& scratch = work.scratch;
  samples.clear();
  std::size_t nonzero = 0;
  for (std::size_t y = y0; y < y1; ++y) {
    const float* row = plane.data() + y * width;
    for (std::size_t x = x0; x < x1; ++x) {
      const float v = row[x];
      if (!std::isfinite(v)) continue;
      samples.push_back(v);
      if (v != 0.0f) ++nonzero;
    }
  }
  const std::size_t total = (x1 - x0) * (y1 - y0);
  TileSky out;
  if (samples.empty()) return out;

  std::vector<std::uint32_t>& keys = work.keys;
  float m = upper_median(samples, keys);
  float s = mad_sigma(samples, m, scratch, keys);
  constexpr float tiny = 1.1920929e-7f;  // 2^-23: below this the spread is rounding noise
  for (int pass = 0; pass < 2 && s > tiny && samples.size() >= 8; ++pass) {
    const float lo = m - 3.0f * s;
    const float hi = m + 3.0f * s;
    scratch.clear();
    for (const float v : samples) {
      if (v >= lo && v <= hi) scratch.push_back(v);
    }
    if (scratch.size() < 8) break;
    samples.swap(scratch);
    m = upper_median(samples, keys);
    s = mad_sigma(samples, m, scratch, keys);
  }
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
    work.scratch.reserve(t * t);
    work.keys.reserve(t * t);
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

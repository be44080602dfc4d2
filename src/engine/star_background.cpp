/*
 * Estimates the sky under a plane as a coarse grid of tiles and reads it back at any position.
 * background_grid measures each tile's level, noise and coverage with outliers clipped away; the
 * sampling functions then blend the four nearest tile values bilinearly. They take the per-tile
 * values separately from the grid, so any array of nx * ny entries in the grid's order can be
 * sampled.
 */
#include "engine/star_background.hpp"

#include <algorithm>
#include <cmath>

#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::stars {

namespace {

// The zero defaults are what a tile without a finite sample reports.
struct TileSky {
  float level = 0;
  float noise = 0;
  float coverage = 0;
};

// Upper median of a scratch list (reordered).
float upper_median(std::vector<float>& v) {
  // The list must not be empty, since *mid is read without a check. For four values the index is
  // 2, the third smallest.
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

// Takes median and spread of the finite samples, then narrows them in up to two rounds of 3-sigma
// clipping so that stars don't lift the sky. `samples` and `scratch` are only working space, and
// their old contents are discarded.
TileSky measure_tile(std::span<const float> plane, std::size_t width, std::size_t x0,
                     std::size_t x1, std::size_t y0, std::size_t y1, std::vector<float>& samples,
                     std::vector<float>& scratch) {
  samples.clear();
  std::size_t nonzero = 0;
  for (std::size_t y = y0; y < y1; ++y) {
    const float* row = plane.data() + y * width;
    for (std::size_t x = x0; x < x1; ++x) {
      const float v = row[x];
      if (!std::isfinite(v)) continue;
      // Zeros take part in the level and the noise; they are left out only of the coverage count.
      samples.push_back(v);
      if (v != 0.0f) ++nonzero;
    }
  }
  const std::size_t total = (x1 - x0) * (y1 - y0);
  TileSky out;
  if (samples.empty()) return out;

  scratch.assign(samples.begin(), samples.end());
  float m = upper_median(scratch);
  float s = stats::mad_sigma(samples, m);
  constexpr float tiny = 1.1920929e-7f;  // 2^-23: below this the spread is rounding noise
  for (int pass = 0; pass < 2 && s > tiny && samples.size() >= 8; ++pass) {
    // With m = 100 and s = 2 the samples from 94 to 106 stay, so a star pixel at 150 is dropped
    // and the next spread is taken without it.
    const float lo = m - 3.0f * s;
    const float hi = m + 3.0f * s;
    scratch.clear();
    for (const float v : samples) {
      if (v >= lo && v <= hi) scratch.push_back(v);
    }
    // Leaving before the swap keeps m and s from the last set that was large enough.
    if (scratch.size() < 8) break;
    samples.swap(scratch);
    scratch.assign(samples.begin(), samples.end());
    m = upper_median(scratch);
    s = stats::mad_sigma(samples, m);
  }
  out.level = m;
  // A flat tile reports a noise of 1e-7 instead of 0.
  out.noise = num::fmax_nan(s, 1e-7f);
  // The share is of all pixels in the tile, non-finite ones included: 1024 zeros or NaNs among
  // 4096 pixels give 0.75.
  out.coverage = static_cast<float>(nonzero) / static_cast<float>(total);
  return out;
}

}  // namespace

BackgroundGrid background_grid(std::span<const float> plane, std::size_t width,
                               std::size_t height, std::size_t tile_px) {
  BackgroundGrid grid;
  const std::size_t t = num::clamp(tile_px, min_tile_px, max_tile_px);
  grid.width = width;
  grid.height = height;
  grid.tile = t;
  // Rounding up gives the remainder its own narrower tile: width 100 with t = 32 makes 4 tiles,
  // the last 4 pixels wide.
  grid.nx = std::max<std::size_t>((width + t - 1) / t, 1);
  grid.ny = std::max<std::size_t>((height + t - 1) / t, 1);
  const std::size_t tiles = grid.nx * grid.ny;
  grid.levels.assign(tiles, 0.0f);
  grid.noises.assign(tiles, 0.0f);
  grid.coverage.assign(tiles, 0.0f);
  // Empty or too short input returns here with all-zero tiles. The grid still has at least one
  // tile, so sampling its arrays works and gives 0.
  if (width == 0 || height == 0 || plane.size() < width * height) return grid;

  par::for_chunks(tiles, 1, [&](std::size_t b, std::size_t e) {
    // The buffers belong to one chunk and are reused for its tiles; t * t is the largest tile, so
    // they don't grow. Each tile writes only its own index, which needs no lock.
    std::vector<float> samples;
    std::vector<float> scratch;
    samples.reserve(t * t);
    scratch.reserve(t * t);
    for (std::size_t i = b; i < e; ++i) {
      const std::size_t tx = i % grid.nx;
      const std::size_t ty = i / grid.nx;
      const std::size_t x0 = tx * t, x1 = std::min(width, (tx + 1) * t);
      const std::size_t y0 = ty * t, y1 = std::min(height, (ty + 1) * t);
      if (x0 >= x1 || y0 >= y1) continue;
      const TileSky sky = measure_tile(plane, width, x0, x1, y0, y1, samples, scratch);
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
  // Tile values sit at tile centres, hence the shift by 0.5: with t = 64, x = 32 gives 0, x = 96
  // gives 1 and x = 112 gives 1.25. Positions outside the outer centres are clamped and take the
  // edge value.
  const float gx = num::clamp(x / t - 0.5f, 0.0f, static_cast<float>(grid.nx - 1));
  const float gy = num::clamp(y / t - 0.5f, 0.0f, static_cast<float>(grid.ny - 1));
  // gx, gy are clamped to 0 or above, where truncation is floor.
  const std::size_t i0 = static_cast<std::size_t>(gx);
  const std::size_t j0 = static_cast<std::size_t>(gy);
  // In the last column or row the neighbour index falls back to the tile itself, which keeps the
  // read inside `values`.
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

// x and y are in pixels with the centre of the first pixel at 0.5, as the row version uses them.
// An empty grid or too few values give 0.
float sample_background(const BackgroundGrid& grid, std::span<const float> values, float x,
                        float y) {
  if (grid.nx == 0 || grid.ny == 0 || values.size() < grid.nx * grid.ny) return 0.0f;
  return blend_tiles(grid, values.data(), x, y);
}

// Gives the same values as sample_background at the pixel centres of row y, but checks the grid
// once per row instead of once per pixel. The length of `out` sets how many pixels are written.
void sample_background_row(const BackgroundGrid& grid, std::span<const float> values,
                           std::size_t y, std::span<float> out) {
  if (grid.nx == 0 || grid.ny == 0 || values.size() < grid.nx * grid.ny) {
    std::fill(out.begin(), out.end(), 0.0f);
    return;
  }
  const float cy = static_cast<float>(y) + 0.5f;
  for (std::size_t x = 0; x < out.size(); ++x)
    out[x] = blend_tiles(grid, values.data(), static_cast<float>(x) + 0.5f, cy);
}

}  // namespace nightloom::stars

#include "engine/planetary/planetcheck.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/finishing/rank_select.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetcheck {

namespace {

// A horizontal run of bright pixels: columns x0..x1 (inclusive) of row y.
struct Run {
  std::size_t y = 0;
  std::size_t x0 = 0;
  std::size_t x1 = 0;
};

struct Region {
  std::size_t pixels = 0;
  std::size_t x_min = 0;
  std::size_t y_min = 0;
  std::size_t x_max = 0;
  std::size_t y_max = 0;
};

// Rows per band of the run search: about a quarter million samples each.
std::size_t rows_per_band(std::size_t width) {
  return std::max<std::size_t>(1, (std::size_t{1} << 18) / width);
}

// Every run of samples strictly above `threshold`, in raster order.
std::vector<Run> bright_runs(std::span<const float> plane, std::size_t width, std::size_t height,
                             float threshold) {
  const std::size_t rows = rows_per_band(width);
  const std::size_t bands = (height + rows - 1) / rows;
  std::vector<std::vector<Run>> found(bands);
  par::for_each_index(bands, [&](std::size_t b) {
    std::vector<Run>& out = found[b];
    const std::size_t y1 = std::min(height, (b + 1) * rows);
    for (std::size_t y = b * rows; y < y1; ++y) {
      const float* row = plane.data() + y * width;
      std::size_t x = 0;
      while (x < width) {
        if (!(row[x] > threshold)) {
          ++x;
          continue;
        }
        const std::size_t x0 = x;
        while (x < width && row[x] > threshold) ++x;
        out.push_back({y, x0, x - 1});
      }
    }
  });
  std::vector<std::size_t> first(bands + 1, 0);
  for (std::size_t b = 0; b < bands; ++b) first[b + 1] = first[b] + found[b].size();
  std::vector<Run> runs(first[bands]);
  par::for_each_index(bands, [&](std::size_t b) {
    std::copy(found[b].begin(), found[b].end(), runs.begin() + static_cast<std::ptrdiff_t>(first[b]));
  });
  return runs;
}

std::size_t root_of(std::vector<std::size_t>& parent, std::size_t r) {
  while (parent[r] != r) {
    parent[r] = parent[parent[r]];
    r = parent[r];
  }
  return r;
}

// The 8-connected regions of the runs: region[r] for every run, regions
// numbered by their first run in raster order (which holds the region's
// first pixel in raster order).
std::vector<std::size_t> regions_of(const std::vector<Run>& runs, std::size_t& count) {
  // Union-find over runs; a set's root is always its lowest run index.
  std::vector<std::size_t> parent(runs.size());
  for (std::size_t r = 0; r < runs.size(); ++r) parent[r] = r;
  std::size_t prev_begin = 0, prev_end = 0;  // runs of the row above
  std::size_t r = 0;
  while (r < runs.size()) {
    const std::size_t y = runs[r].y;
    std::size_t row_end = r;
    while (row_end < runs.size() && runs[row_end].y == y) ++row_end;
    if (!(prev_end > prev_begin && runs[prev_begin].y + 1 == y)) prev_begin = prev_end = r;
    std::size_t p = prev_begin;
    for (std::size_t c = r; c < row_end; ++c) {
      // Runs above touch this one (diagonals included) when they reach
      // x0 - 1 .. x1 + 1.
      while (p < prev_end && runs[p].x1 + 1 < runs[c].x0) ++p;
      for (std::size_t q = p; q < prev_end && runs[q].x0 <= runs[c].x1 + 1; ++q) {
        const std::size_t a = root_of(parent, q);
        const std::size_t b = root_of(parent, c);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
      }
    }
    prev_begin = r;
    prev_end = row_end;
    r = row_end;
  }
  // parent[r] <= r, so a run's region is known once its parent's is.
  std::vector<std::size_t> region(runs.size());
  count = 0;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    region[k] = parent[k] == k ? count++ : region[parent[k]];
  }
  return region;
}

// The element at index round(q (m - 1)) of the m samples in the total order
// (the index stats::percentile takes).
std::size_t percentile_index(std::size_t m, float q) {
  const std::size_t last = m - 1;
  return std::min(last, num::round_sat<std::size_t>(q * static_cast<float>(last)));
}

}  // namespace

std::optional<PlanetFind> find_planet(std::span<const float> plane, std::size_t width,
                                      std::size_t height) {
  std::size_t n = 0;
  if (width < 32 || height < 32) return std::nullopt;
  if (!num::mul_fits(width, height, n) || n == 0 || plane.size() != n) return std::nullopt;

  // Levels from every 5th finite sample, selected exactly on the pool.
  const std::size_t taken = (n + 4) / 5;
  const auto sample = [&](std::size_t i, float& v) {
    v = plane[5 * i];
    return std::isfinite(v);
  };
  const auto median = rank::upper_median(taken, sample);
  if (!median) return std::nullopt;
  const float m = median->value;
  const float s = 1.4826f * rank::upper_median(taken, [&](std::size_t i, float& v) {
                              const float x = plane[5 * i];
                              if (!std::isfinite(x)) return false;
                              v = std::fabs(x - m);
                              return true;
                            })->value;
  const float hi =
      rank::select(taken, sample, [](std::size_t k) { return percentile_index(k, 0.9999f); })->value;
  const float contrast = hi - m;
  if (!(contrast >= 10.0f * num::fmax_nan(s, 1e-6f))) return std::nullopt;
  const float threshold = m + 0.25f * contrast;

  // Regions: 8-connected sets of bright runs.
  const std::vector<Run> runs = bright_runs(plane, width, height, threshold);
  if (runs.empty()) return std::nullopt;
  std::size_t region_count = 0;
  const std::vector<std::size_t> region_of = regions_of(runs, region_count);
  if (region_count > UINT32_MAX - 1) return std::nullopt;
  std::vector<Region> regions(region_count);
  std::size_t all_bright = 0;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const Run& run = runs[k];
    Region& reg = regions[region_of[k]];
    const std::size_t len = run.x1 - run.x0 + 1;
    if (reg.pixels == 0) reg = {0, run.x0, run.y, run.x1, run.y};
    reg.pixels += len;
    reg.x_min = std::min(reg.x_min, run.x0);
    reg.x_max = std::max(reg.x_max, run.x1);
    reg.y_max = std::max(reg.y_max, run.y);
    all_bright += len;
  }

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

  // The disc's runs, in raster order, with the index of each one's first
  // pixel among the disc's pixels.
  std::vector<Run> disc;
  std::vector<std::size_t> first;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    if (is_disc[region_of[k]] == 0) continue;
    first.push_back(disc.empty() ? 0 : first.back() + (disc.back().x1 - disc.back().x0 + 1));
    disc.push_back(runs[k]);
  }

  // The centre: sums of whole pixel coordinates. Below 2^53 every partial
  // sum is a whole number a double holds exactly, so the integer sums give
  // the sums pixel by pixel in raster order bit for bit; beyond that (only
  // for planes far larger than any picture) they are taken pixel by pixel.
  double sx = 0.0, sy = 0.0;
  std::size_t bound = 0;
  if (num::mul_fits(disc_pixels, std::max(width, height), bound) && bound < (std::size_t{1} << 53)) {
    std::size_t ix = 0, iy = 0;
    for (const Run& run : disc) {
      const std::size_t len = run.x1 - run.x0 + 1;
      ix += (run.x0 + run.x1) * len / 2;
      iy += run.y * len;
    }
    sx = static_cast<double>(ix);
    sy = static_cast<double>(iy);
  } else {
    for (const Run& run : disc) {
      for (std::size_t x = run.x0; x <= run.x1; ++x) {
        sx += static_cast<double>(x);
        sy += static_cast<double>(run.y);
      }
    }
  }
  const auto cx = static_cast<float>(sx / static_cast<double>(disc_pixels));
  const auto cy = static_cast<float>(sy / static_cast<double>(disc_pixels));

  // Distances from the centre (never negative, never NaN: their largest does
  // not depend on the order they are met in).
  util::OverwriteVector<float> dist(disc_pixels);
  constexpr std::size_t kRunsPerTask = 64;
  const float reach = par::reduce_chunks(
      disc.size(), kRunsPerTask, 0.0f,
      [&](std::size_t b, std::size_t e) {
        float far = 0.0f;
        for (std::size_t k = b; k < e; ++k) {
          const Run& run = disc[k];
          const float dy = static_cast<float>(run.y) - cy;
          float* out = dist.data() + first[k];
          for (std::size_t x = run.x0; x <= run.x1; ++x) {
            const float dx = static_cast<float>(x) - cx;
            const float d = std::sqrt(dx * dx + dy * dy);
            far = std::max(far, d);
            *out++ = d;
          }
        }
        return far;
      },
      [](float a, float b) { return std::max(a, b); });
  const std::size_t at = percentile_index(disc_pixels, 0.9f);
  const float radius =
      disc_pixels < rank::min_select_chunk
          ? stats::select_in_place(dist, at)
          : rank::select(
                disc_pixels,
                [&](std::size_t i, float& v) {
                  v = dist[i];
                  return true;
                },
                [at](std::size_t) { return at; })
                ->value;
  const float limit = 0.45f * static_cast<float>(std::min(width, height));
  if (!(radius >= 5.0f && radius <= limit)) return std::nullopt;
  return PlanetFind{cx, cy, radius, reach, contrast};
}

}  // namespace nightloom::planetcheck

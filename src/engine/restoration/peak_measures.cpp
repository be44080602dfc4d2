/*
 * Measures noise, peaks and band structure on single planes with medians rather than means, so
 * that a few bright stars hardly move the result. Noise comes from differences of nearby samples,
 * which cancel the local brightness, and the spread of those differences goes through `mad_sigma`.
 * Peaks are found on a lightly blurred plane against a ring around them; their list can then fill
 * a `PeakGrid` for position queries or mark the star tiles that `sky_structure_share` leaves out.
 * Nothing is kept between calls.
 */
#include "engine/restoration/peak_measures.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/pixels/blur.hpp"
#include "imagebuf/stats.hpp"

namespace nightloom::single_frame {
namespace {

constexpr float sqrt2 = 1.4142135f;

// Ascending in the IEEE total order, so a NaN in a ring has a fixed place.
bool total_less(float a, float b) {
  // For a negative float the shift gives 0x7fffffff, and the xor flips all bits but the sign, so
  // larger magnitudes sort lower. -0 becomes -1 and +0 stays 0, which puts -0 first. Sorting with
  // a plain `<` would be undefined with a NaN in the ring.
  auto key = [](float f) {
    std::int32_t i;
    std::memcpy(&i, &f, sizeof i);
    return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
  };
  return key(a) < key(b);
}

// Subtracting the wider blur leaves structure between the two sigmas; a constant brightness
// cancels out. `a` must be the smaller sigma, or the sign turns round.
std::vector<float> band_pass(std::size_t w, std::size_t h, std::span<const float> plane, float a,
                             float b) {
  std::vector<float> fine = planetary::gaussian_blur(plane, w, h, a);
  const std::vector<float> coarse = planetary::gaussian_blur(plane, w, h, b);
  const std::size_t n = std::min(fine.size(), coarse.size());
  fine.resize(n);
  for (std::size_t i = 0; i < n; ++i) fine[i] -= coarse[i];
  return fine;
}

}  // namespace

// The list is taken by value, so the median may reorder it without touching the caller's data.
float mad_sigma(std::vector<float> values) {
  if (values.empty()) return 0.0f;
  const float m = stats::upper_median(values);
  return stats::mad_sigma(values, m);
}

float neighbour_noise(std::span<const float> plane, std::size_t width, std::size_t height,
                      std::size_t step) {
  std::vector<float> d;
  // The width test keeps `width - 1` from wrapping round, and a step of 0 would never end the row
  // loop.
  if (width >= 2 && step > 0 && plane.size() >= width * height) {
    for (std::size_t y = 0; y < height; ++y) {
      const float* row = plane.data() + y * width;
      for (std::size_t x = 0; x < width - 1; x += step) {
        const float v = row[x + 1] - row[x];
        if (std::isfinite(v)) d.push_back(v);
      }
    }
  }
  // The difference of two independent samples has twice their variance, hence the division by sqrt
  // 2. A steady slope adds the same amount to each difference, and the median inside `mad_sigma`
  // takes it out.
  return mad_sigma(std::move(d)) / sqrt2;
}

std::vector<float> block_average4(std::span<const float> plane, std::size_t width,
                                  std::size_t height) {
  // Columns and rows beyond the last whole block are dropped: a width of 10 gives 2 blocks and
  // leaves columns 8 and 9 unread.
  const std::size_t bw = width / 4, bh = height / 4;
  std::vector<float> out(bw * bh);
  for (std::size_t j = 0; j < bh; ++j) {
    for (std::size_t i = 0; i < bw; ++i) {
      float sum = 0.0f;
      for (std::size_t y = 4 * j; y < 4 * j + 4; ++y)
        for (std::size_t x = 4 * i; x < 4 * i + 4; ++x) {
          const float v = plane[y * width + x];
          sum += std::isfinite(v) ? v : 0.0f;
        }
      // The divisor stays 16 when samples were skipped, so fifteen samples of 1 and one NaN give
      // 0.9375.
      out[j * bw + i] = sum * 0.0625f;
    }
  }
  return out;
}

std::vector<float> band_pass_1_4(std::size_t width, std::size_t height, std::span<const float> plane) {
  return band_pass(width, height, plane, 1.0f, 4.0f);
}

std::vector<float> band_pass_4_16(std::size_t width, std::size_t height,
                                  std::span<const float> plane) {
  return band_pass(width, height, plane, 4.0f, 16.0f);
}

// A blur makes neighbouring samples alike, so their difference would show too little noise. For
// white noise under a sigma-1 Gaussian the correlation four columns apart is exp(-4), about 0.02,
// so such a pair counts as independent.
float noise_sigma(std::span<const float> plane, std::size_t width, std::size_t height) {
  const std::vector<float> B = planetary::gaussian_blur(plane, width, height, 1.0f);
  std::vector<float> d;
  if (B.size() == width * height) {
    for (std::size_t y = 0; y < height; ++y)
      for (std::size_t c = 0; c + 4 < width; c += 3) {
        const float v = B[y * width + c + 4] - B[y * width + c];
        if (std::isfinite(v)) d.push_back(v);
      }
  }
  return mad_sigma(std::move(d)) / sqrt2;
}

std::vector<Peak> find_peaks(std::span<const float> plane, std::size_t width, std::size_t height,
                             float noise, float k) {
  std::vector<Peak> peaks;
  if (width < 8 || height < 8 || plane.size() < width * height) return peaks;
  const std::vector<float> B = planetary::gaussian_blur(plane, width, height, 1.0f);
  auto at = [&](std::size_t x, std::size_t y) { return B[y * width + x]; };
  std::array<float, 24> ring{};
  // Three samples are kept free on every side so the ring fits: with a height of 8 only rows 3 and
  // 4 are tried.
  for (std::size_t y = 3; y + 4 <= height; ++y) {
    for (std::size_t x = 3; x + 4 <= width; ++x) {
      const float v = at(x, y);
      if (!std::isfinite(v)) continue;
      bool is_max = true;
      for (std::size_t yy = y - 2; yy <= y + 2 && is_max; ++yy)
        for (std::size_t xx = x - 2; xx <= x + 2; ++xx) {
          // The negated test also rejects equal neighbours and NaNs, so a flat top of two equal
          // samples gives no peak at all.
          if ((xx != x || yy != y) && !(at(xx, yy) < v)) {
            is_max = false;
            break;
          }
        }
      if (!is_max) continue;
      std::size_t n = 0;
      // The top and bottom rows give 7 samples each with the corners, the side columns 5 each
      // without them: 24 in all, exactly the size of the ring.
      for (std::size_t xx = x - 3; xx <= x + 3; ++xx) {
        ring[n++] = at(xx, y - 3);
        ring[n++] = at(xx, y + 3);
      }
      for (std::size_t yy = y - 2; yy <= y + 2; ++yy) {
        ring[n++] = at(x - 3, yy);
        ring[n++] = at(x + 3, yy);
      }
      std::sort(ring.begin(), ring.end(), total_less);
      const float base = (ring[11] + ring[12]) / 2.0f;
      const float height_v = v - base;
      const float raw = plane[y * width + x] - base;
      // Sharpness is tested by what survives the blur. A lone hot pixel keeps about 0.16 of its
      // height under a sigma-1 Gaussian and fails the 0.35, while a round star of sigma 1 keeps
      // about half and passes. A NaN in the base or the raw sample fails too.
      if (height_v >= noise * k && height_v >= 0.35f * raw) peaks.push_back({x, y, height_v});
    }
  }
  return peaks;
}

// Cells are 8 px squares, stored row by row. A peak at (19, 5) goes to column 2, row 0; the clamp
// puts peaks beyond the plane into the last cell instead of outside the list.
PeakGrid PeakGrid::build(const std::vector<Peak>& peaks, std::size_t width, std::size_t height) {
  PeakGrid g;
  g.columns = width / 8 + 1;
  g.rows = height / 8 + 1;
  g.cells.resize(g.columns * g.rows);
  for (const Peak& p : peaks) {
    const std::size_t cx = std::min(p.x / 8, width / 8), cy = std::min(p.y / 8, height / 8);
    g.cells[cx + g.columns * cy].emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
  }
  return g;
}

bool has_peak_near(const PeakGrid& grid, float x, float y) {
  if (grid.columns == 0 || grid.rows == 0) return false;
  auto cell_of = [](float v, std::size_t count) {
    const float f = std::floor(std::max(v, 0.0f) / 8.0f);  // NaN: max gives 0
    std::size_t c = 0;
    // Near 2^64 the cast to an integer would be undefined, so huge values and infinity go straight
    // to the last cell. A NaN fails both tests and keeps cell 0, where its distances are NaN and
    // match nothing.
    if (f >= 1.8e19f) {
      c = count - 1;
    } else if (f > 0.0f) {
      c = static_cast<std::size_t>(f);
    }
    return std::min(c, count - 1);
  };
  const std::size_t cx = cell_of(x, grid.columns), cy = cell_of(y, grid.rows);
  // The search radius of 2.5 px is smaller than a cell, so the cell itself and its direct
  // neighbours hold every candidate.
  for (std::size_t r = cy > 0 ? cy - 1 : 0; r <= std::min(cy + 1, grid.rows - 1); ++r) {
    for (std::size_t c = cx > 0 ? cx - 1 : 0; c <= std::min(cx + 1, grid.columns - 1); ++c) {
      for (const auto& [px, py] : grid.cells[c + grid.columns * r]) {
        const float dx = px - x, dy = py - y;
        if (dx * dx + dy * dy <= 6.25f) return true;
      }
    }
  }
  return false;
}

// Works on the unblurred plane and takes the upper median, so its heights differ from those
// `find_peaks` stores. The position must lie inside the plane.
float peak_height(std::span<const float> plane, std::size_t width, std::size_t height, std::size_t x,
                  std::size_t y) {
  std::array<float, 24> ring{};
  std::size_t n = 0;
  // Signed coordinates let the ring reach below 0 and be clipped there. At the corner (0, 0) 7 of
  // the 24 samples remain.
  const auto X = static_cast<std::ptrdiff_t>(x), Y = static_cast<std::ptrdiff_t>(y);
  for (std::ptrdiff_t dy = -3; dy <= 3; ++dy) {
    for (std::ptrdiff_t dx = -3; dx <= 3; ++dx) {
      if (std::max(std::abs(dx), std::abs(dy)) != 3) continue;
      const std::ptrdiff_t xx = X + dx, yy = Y + dy;
      if (xx < 0 || yy < 0 || xx >= static_cast<std::ptrdiff_t>(width) ||
          yy >= static_cast<std::ptrdiff_t>(height)) {
        continue;
      }
      ring[n++] = plane[static_cast<std::size_t>(yy) * width + static_cast<std::size_t>(xx)];
    }
  }
  const float centre = plane[y * width + x];
  if (n == 0) return centre - 0.0f;
  const float m = stats::upper_median(std::span<float>(ring.data(), n));
  return centre - m;
}

float sky_structure_share(std::span<const float> input, std::span<const float> output,
                          std::size_t width, std::size_t height, const std::vector<Peak>& input_peaks,
                          float noise) {
  // Only whole 64 px tiles count, and three or fewer are too few for a median level that means
  // anything.
  const std::size_t tx = width / 64, ty = height / 64;
  if (tx * ty <= 3) return 0.0f;
  const std::vector<float> bI = band_pass_4_16(width, height, input);
  const std::vector<float> bO = band_pass_4_16(width, height, output);
  std::vector<std::uint8_t> star(tx * ty, 0);
  for (const Peak& p : input_peaks) {
    // A peak marks only the tile that holds it; peaks in the partial tiles at the right and bottom
    // edges are ignored.
    if (p.height >= 8.0f * noise && p.x / 64 < tx && p.y / 64 < ty) star[(p.y / 64) * tx + p.x / 64] = 1;
  }
  struct TileStat {
    float level, sI, sO;
  };
  std::vector<TileStat> tiles;
  // Each holds the 64 x 64 samples of one tile and is filled anew for every tile, so the median
  // may reorder it.
  std::vector<float> a(4096), b(4096), c(4096);
  for (std::size_t j = 0; j < ty; ++j) {
    for (std::size_t i = 0; i < tx; ++i) {
      if (star[j * tx + i]) continue;
      std::size_t n = 0;
      for (std::size_t y = 64 * j; y < 64 * j + 64; ++y)
        for (std::size_t x = 64 * i; x < 64 * i + 64; ++x, ++n) {
          a[n] = input[y * width + x];
          b[n] = bI[y * width + x];
          c[n] = bO[y * width + x];
        }
      const float level = stats::upper_median(a);
      tiles.push_back({level, mad_sigma(b), mad_sigma(c)});
    }
  }
  if (tiles.size() <= 3) return 0.0f;
  std::vector<float> levels;
  for (const auto& t : tiles) levels.push_back(t.level);
  // About the darker half counts as sky: levels 1 to 5 give K = 3 and three sky tiles, and if two
  // of them grew the share is 0.67.
  const float K = stats::upper_median(levels);
  std::size_t sky = 0, grew = 0;
  for (const auto& t : tiles) {
    if (t.level <= K) {
      ++sky;
      if (t.sO > t.sI) ++grew;
    }
  }
  // A NaN level fails the comparison above, so the sky count can be 0; the lower bound of 1 then
  // gives a share of 0.
  return static_cast<float>(grew) / static_cast<float>(std::max<std::size_t>(sky, 1));
}

}  // namespace nightloom::single_frame

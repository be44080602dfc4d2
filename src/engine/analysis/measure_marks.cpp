/*
 * Measures traces of earlier processing in an image and returns them as one ProcessingMarks. The
 * luminance plane is computed once and shared by the blotch and block measurements, while the
 * border search works on the image itself. A measurement stays at zero when the frame is too small
 * for it or nothing is found.
 */
#include "engine/analysis/measure_marks.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/planetary/coloured_border.hpp"
#include "util/parallel.hpp"

namespace nightloom::marks {
namespace {

/// Value at sorted position k of v (IEEE total order), by selection.
float select_at(std::vector<float>& v, std::size_t k) {
  // Needs k < v.size(). Selection reorders v, so callers pass scratch data or a copy. The total
  // order keeps the comparison valid when NaN values are present.
  const auto it = v.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(v.begin(), it, v.end(),
                   [](float a, float b) { return std::strong_order(a, b) < 0; });
  return *it;
}

float quantile(std::vector<float>& v, double p) {
  // Nearest rank without interpolation: 11 values at 0.84 give round(8.4) = 8. An empty v would
  // wrap size() - 1, so callers check first.
  const auto k = static_cast<std::size_t>(std::round(static_cast<double>(v.size() - 1) * p));
  return select_at(v, k);
}

// Compares how much tile medians vary across the darker half of the frame with the typical
// difference between neighbouring pixels there. Pixels beyond the last whole tile are ignored.
float measure_blotch(std::span<const float> lum, std::size_t w, std::size_t h) {
  const std::size_t f = blotch_tile_size(w, h);
  const std::size_t gx = w / f;
  const std::size_t gy = h / f;
  if (gx < 8 || gy < 8) return 0.0f;
  const std::size_t tiles = gx * gy;
  std::vector<float> medians(tiles);
  std::vector<float> textures(tiles);
  // One tile row per task; each task owns its scratch.
  par::for_each_index(gy, [&](std::size_t ty) {
    std::vector<float> values(f * f);
    std::vector<float> diffs(f * (f - 1));
    for (std::size_t tx = 0; tx < gx; ++tx) {
      std::size_t nv = 0;
      std::size_t nd = 0;
      for (std::size_t y = ty * f; y < ty * f + f; ++y) {
        const float* row = lum.data() + y * w + tx * f;
        for (std::size_t x = 0; x < f; ++x) values[nv++] = row[x];
        for (std::size_t x = 0; x + 1 < f; ++x) diffs[nd++] = std::fabs(row[x + 1] - row[x]);
      }
      medians[ty * gx + tx] = select_at(values, values.size() / 2);
      textures[ty * gx + tx] = select_at(diffs, diffs.size() / 2);
    }
  });
  // Selection runs on a copy because medians must keep its tile positions for the neighbourhood
  // average below.
  std::vector<float> sorted = medians;
  const float m = select_at(sorted, sorted.size() / 2);

  std::vector<float> smoothed;
  std::vector<float> dark_textures;
  for (std::size_t ty = 0; ty < gy; ++ty) {
    for (std::size_t tx = 0; tx < gx; ++tx) {
      const std::size_t i = ty * gx + tx;
      // Written as a negated comparison so that NaN medians are skipped as well.
      if (!(medians[i] <= m)) continue;
      float sum = 0.0f;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          // Clamping repeats edge tiles, so there are always nine terms; a corner tile counts
          // itself four times.
          const auto cy = static_cast<std::size_t>(
              std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(ty) + dy, 0,
                                         static_cast<std::ptrdiff_t>(gy) - 1));
          const auto cx = static_cast<std::size_t>(
              std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(tx) + dx, 0,
                                         static_cast<std::ptrdiff_t>(gx) - 1));
          sum += medians[cy * gx + cx];
        }
      }
      smoothed.push_back(sum / 9.0f);
      dark_textures.push_back(textures[i]);
    }
  }
  if (smoothed.empty()) return 0.0f;
  const float p84 = quantile(smoothed, 0.84);
  const float p16 = quantile(smoothed, 0.16);
  const float spread = p84 - p16;
  const float texture = select_at(dark_textures, dark_textures.size() / 2);
  // A spread of 0.03 over a texture of 0.01 gives 2; a spread no larger than the texture gives 0.
  // The floor avoids dividing by zero in flat areas.
  const float blotch = std::max(spread / std::max(texture, 0.00001f) - 1.0f, 0.0f);
  // std::max returns its first argument when that is NaN, so NaN reaches this test.
  return std::isnan(blotch) ? 0.0f : blotch;
}

struct BlockSums {
  double on = 0.0;
  double off = 0.0;
  std::uint64_t n_on = 0;
  std::uint64_t n_off = 0;
};

// Compares steps across an 8-pixel grid anchored at the image origin with all other steps. A pair
// belongs to its right or lower pixel, so the step from x = 7 to x = 8 is on the grid.
float measure_blocks(std::span<const float> lum, std::size_t w, std::size_t h) {
  if (w < 64 || h < 64) return 0.0f;
  constexpr std::size_t band_rows = 64;
  const BlockSums total = par::reduce_chunks(
      h, band_rows, BlockSums{},
      [&](std::size_t y0, std::size_t y1) {
        BlockSums s;
        for (std::size_t y = y0; y < y1; ++y) {
          const float* row = lum.data() + y * w;
          for (std::size_t x = 1; x < w; ++x) {
            const double d = std::fabs(static_cast<double>(row[x]) - static_cast<double>(row[x - 1]));
            if (x % 8 == 0) {
              s.on += d;
              ++s.n_on;
            } else {
              s.off += d;
              ++s.n_off;
            }
          }
          // Row 0 has no row above. The first row of a later band reads the last row of the
          // previous band, so steps between bands are counted too.
          if (y == 0) continue;
          const float* above = row - w;
          const bool boundary = y % 8 == 0;
          for (std::size_t x = 0; x < w; ++x) {
            const double d = std::fabs(static_cast<double>(row[x]) - static_cast<double>(above[x]));
            if (boundary) {
              s.on += d;
              ++s.n_on;
            } else {
              s.off += d;
              ++s.n_off;
            }
          }
        }
        return s;
      },
      [](BlockSums a, const BlockSums& b) {
        a.on += b.on;
        a.off += b.off;
        a.n_on += b.n_on;
        a.n_off += b.n_off;
        return a;
      });
  const double mean_on = total.on / static_cast<double>(std::max<std::uint64_t>(total.n_on, 1));
  const double mean_off = total.off / static_cast<double>(std::max<std::uint64_t>(total.n_off, 1));
  // Means of 0.012 on and 0.010 off the grid give 0.2; equal means give 0.
  const double blocks = std::max(mean_on / std::max(mean_off, 0.000000001) - 1.0, 0.0);
  return std::isnan(blocks) ? 0.0f : static_cast<float>(blocks);
}

}  // namespace

std::size_t blotch_tile_size(std::size_t width, std::size_t height) noexcept {
  // A short side of 1080 gives 12, 200 rounds to 2 and is raised to 3, and 6000 rounds to 67 and
  // is capped at 64.
  const double side = static_cast<double>(std::min(width, height)) / 90.0;
  return std::clamp<std::size_t>(static_cast<std::size_t>(std::round(side)), 3, 64);
}

ProcessingMarks measure_marks(const ImageBuf& image) {
  ProcessingMarks marks;
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  if (w == 0 || h == 0 || image.channels == 0) return marks;
  const std::vector<float> lum = imagebuf::luminance(image);
  marks.blotch = measure_blotch(lum, w, h);
  marks.blocks = measure_blocks(lum, w, h);
  if (const auto box = planetary::find_coloured_border(image)) {
    // Stops at zero because unsigned subtraction would wrap. With width 1920 and x1 = 1900 the
    // right margin is 20; only the widest of the four margins is kept.
    const auto sub = [](std::size_t a, std::size_t b) { return a > b ? a - b : std::size_t{0}; };
    marks.frame_px = std::max({box->x0, box->y0, sub(w, box->x1), sub(h, box->y1)});
  }
  return marks;
}

}  // namespace nightloom::marks

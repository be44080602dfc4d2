/*
 * Finds light that only part of a session's frames saw and takes its smooth shape off the stack.
 * block_levels reduces a picture to a coarse grid of medians; it is run on the frames beforehand
 * and on the stack inside detect_transient_light, with the same block side, since grids that don't
 * match end the check. The stack's grid minus the median of the frames' sky-subtracted grids gives
 * a departure map, which is smoothed, freed of its broad curvature and tested for size and
 * significance. Until both tests pass the stack is only read; then the map is interpolated to
 * pixels and subtracted. correction_note words the outcome for the report.
 */
#include "engine/stacking/transient.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/stacking/stack.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::transient {

namespace {

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
// Lower bounds for values that are later divided by, so a perfectly flat or zero-level picture
// gives a finite ratio.
constexpr float sigma_floor = 1e-9f;
constexpr float sky_floor = 1e-6f;
constexpr int kernel_radius = 3;             // 7 x 7 blocks
constexpr std::size_t min_fit_blocks = 18;   // three per surface coefficient
constexpr double min_pivot = 1e-12;
// The range is taken between these percentiles so that single extreme blocks don't set it. With 64
// sorted values the indices are 63 * 0.02 = 1 and 63 * 0.98 = 61 after truncation, which drops one
// value below and two above.
constexpr float low_percentile = 0.02f;
constexpr float high_percentile = 0.98f;

// Upper median of the finite values of `values` (copied into `work`); `fallback` when none.
float finite_upper_median(std::span<const float> values, std::vector<float>& work, float fallback) {
  // `work` is cleared first, so it must not be the storage behind `values`. The median reorders
  // only this copy, which leaves the caller's block order intact.
  work.clear();
  for (float v : values) {
    if (std::isfinite(v)) work.push_back(v);
  }
  return work.empty() ? fallback : stack::upper_median_in_place(work);
}

float kernel_weight(int dx, int dy) { return std::exp(-static_cast<float>(dx * dx + dy * dy) / 2.0f); }

// Removes a least-squares quadratic surface in block coordinates from `map`
// when the fit over the blocks with a finite departure is well posed.
void remove_quadratic(std::vector<float>& map, const std::vector<float>& departure, std::uint64_t bx,
                      std::uint64_t by) {
  // Block indices are scaled to [-1, 1) so that all six terms stay within magnitude 1 and the
  // equations stay well conditioned. With bx = 8, i = 0 gives -1 and i = 7 gives 0.75.
  auto basis = [&](std::uint64_t i, std::uint64_t j) {
    const double u = 2.0 * static_cast<double>(i) / static_cast<double>(bx) - 1.0;
    const double v = 2.0 * static_cast<double>(j) / static_cast<double>(by) - 1.0;
    return std::array<double, 6>{1.0, u, v, u * u, v * v, u * v};
  };
  std::array<std::array<double, 7>, 6> a{};  // normal equations with the right-hand side
  std::size_t used = 0;
  for (std::uint64_t j = 0; j < by; ++j) {
    for (std::uint64_t i = 0; i < bx; ++i) {
      const std::size_t b = j * bx + i;
      if (!std::isfinite(departure[b])) continue;
      const auto phi = basis(i, j);
      for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 6; ++c) a[r][c] += phi[r] * phi[c];
        a[r][6] += phi[r] * static_cast<double>(map[b]);
      }
      ++used;
    }
  }
  // This return and the one on a small pivot both come before the first write to `map`, so a
  // failed fit leaves the smoothed map as it was.
  if (used < min_fit_blocks) return;
  for (int col = 0; col < 6; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 6; ++r) {
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    }
    if (std::fabs(a[pivot][col]) < min_pivot) return;
    // Partial pivoting: the largest remaining entry of the column becomes the divisor. Whole rows
    // are swapped, so the right-hand side in column 6 moves along with its equation.
    std::swap(a[col], a[pivot]);
    for (int r = col + 1; r < 6; ++r) {
      const double f = a[r][col] / a[col][col];
      for (int c = col; c < 7; ++c) a[r][c] -= f * a[col][c];
    }
  }
  std::array<double, 6> coef{};
  // Back substitution runs from the last row up, because each row needs the coefficients to its
  // right.
  for (int r = 5; r >= 0; --r) {
    double s = a[r][6];
    for (int c = r + 1; c < 6; ++c) s -= a[r][c] * coef[c];
    coef[r] = s / a[r][r];
  }
  // The surface is subtracted from every block, including those left out of the fit, because the
  // correction later interpolates across the whole map.
  for (std::uint64_t j = 0; j < by; ++j) {
    for (std::uint64_t i = 0; i < bx; ++i) {
      const auto phi = basis(i, j);
      double fit = 0.0;
      for (int c = 0; c < 6; ++c) fit += coef[c] * phi[c];
      float& m = map[j * bx + i];
      m = static_cast<float>(static_cast<double>(m) - fit);
    }
  }
}

}  // namespace

// A 6000 x 4000 picture gives 4000 / 24 = 166, capped to 128; 1000 x 800 gives 33; 400 x 300 gives
// 12, raised to 24. With that minimum, a shorter side under 192 pixels yields fewer than 8 blocks
// and the check is not made.
std::uint64_t block_side_for(std::uint64_t width, std::uint64_t height) noexcept {
  return std::min<std::uint64_t>(std::max<std::uint64_t>(std::min(width, height) / 24, 24), 128);
}

BlockLevels block_levels(const ImageBuf& image, std::uint64_t side) {
  side = std::max<std::uint64_t>(side, 1);
  BlockLevels out;
  out.planes = image.channels;
  out.side = side;
  // Division rounds down, so leftover columns and rows at the right and bottom belong to no block:
  // width 1000 with side 33 gives 30 blocks and leaves 10 columns unmeasured. A picture smaller
  // than one block still gets one, clipped to its size.
  out.bx = std::max<std::uint64_t>(image.width / side, 1);
  out.by = std::max<std::uint64_t>(image.height / side, 1);
  const std::size_t blocks = out.bx * out.by;
  out.levels.assign(out.planes, std::vector<float>(blocks, nan_f));
  for (std::uint64_t p = 0; p < out.planes; ++p) {
    const std::span<const float> plane = image.plane(p);
    std::vector<float>& levels = out.levels[p];
    par::for_each_index(blocks, [&](std::size_t b) {
      // The buffer is kept per thread to save allocations and so must be cleared for each block.
      // Each task writes only levels[b], which needs no lock.
      thread_local std::vector<float> usable;
      usable.clear();
      const std::uint64_t i = b % out.bx;
      const std::uint64_t j = b / out.bx;
      const std::uint64_t x_end = std::min((i + 1) * side, static_cast<std::uint64_t>(image.width));
      const std::uint64_t y_end = std::min((j + 1) * side, static_cast<std::uint64_t>(image.height));
      std::size_t visited = 0;
      for (std::uint64_t y = j * side; y < y_end; y += 2) {
        const float* row = plane.data() + y * image.width;
        for (std::uint64_t x = i * side; x < x_end; x += 2) {
          ++visited;
          const float v = row[x];
          if (std::isfinite(v) && v != 0.0f) usable.push_back(v);
        }
      }
      // A 33 x 33 block visits 17 * 17 = 289 samples and needs 145 usable ones. The max keeps a
      // block without samples at NaN, so the median never gets an empty list.
      if (2 * usable.size() >= std::max<std::size_t>(visited, 1)) {
        levels[b] = stack::upper_median_in_place(usable);
      }
    });
  }
  return out;
}

std::optional<TransientCheck> detect_transient_light(ImageBuf& stack, std::span<const BlockLevels> frames) {
  const std::size_t n = frames.size();
  // An empty result means that nothing could be measured; a check with `corrected` false means
  // that the light was measured and found too weak.
  if (n < min_frames) return std::nullopt;
  const BlockLevels& first = frames[0];
  const std::uint64_t bx = first.bx;
  const std::uint64_t by = first.by;
  const std::uint64_t side = first.side;
  if (side == 0 || bx < min_blocks_per_axis || by < min_blocks_per_axis) return std::nullopt;
  if (stack.width / side != bx || stack.height / side != by) return std::nullopt;
  const std::size_t blocks = bx * by;
  const std::uint64_t planes = stack.channels;
  // Every grid is checked in full here because the loops below index all frames by plane and block
  // without further bounds tests.
  for (const BlockLevels& f : frames) {
    if (f.bx != bx || f.by != by || f.planes != planes || f.levels.size() != planes) return std::nullopt;
    for (const auto& level : f.levels) {
      if (level.size() != blocks) return std::nullopt;
    }
  }
  if (planes == 0) return std::nullopt;

  const BlockLevels grid = block_levels(stack, side);
  std::vector<float> work;

  // Bright blocks (stars, galaxies) stay out of the departures.
  std::vector<float> lum(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    float sum = 0.0f;
    // A NaN level in one plane makes the sum NaN, so the block is masked in all planes.
    for (std::uint64_t p = 0; p < planes; ++p) sum += grid.levels[p][b];
    lum[b] = sum / static_cast<float>(planes);
  }
  std::vector<float> finite_lum;
  for (float v : lum) {
    if (std::isfinite(v)) finite_lum.push_back(v);
  }
  if (finite_lum.size() < blocks / 2) return std::nullopt;
  work = finite_lum;
  const float lum_median = stack::upper_median_in_place(work);
  const float lum_sigma = num::fmax_nan(stats::mad_sigma(finite_lum, lum_median), sigma_floor);
  std::vector<std::uint8_t> masked(blocks);
  for (std::size_t b = 0; b < blocks; ++b) {
    masked[b] = !std::isfinite(lum[b]) || lum[b] > lum_median + 3.0f * lum_sigma;
  }

  // Sky level of every frame in every plane.
  std::vector<float> frame_sky(planes * n);
  for (std::uint64_t p = 0; p < planes; ++p) {
    // The fallback 0 is harmless: a frame without a finite level in this plane has only NaN
    // differences, which are dropped below.
    for (std::size_t f = 0; f < n; ++f) frame_sky[p * n + f] = finite_upper_median(frames[f].levels[p], work, 0.0f);
  }

  std::vector<std::vector<float>> departure(planes, std::vector<float>(blocks, nan_f));
  float sky = 0.0f;
  for (std::uint64_t p = 0; p < planes; ++p) {
    std::vector<float>& d = departure[p];
    // Subtracting each frame's own sky before the median cancels brightness changes between frames
    // and leaves the block's lasting structure. If two blocks have structure 0 and the stack reads
    // 110 in one and 112 in the other, the departures are 110 and 112; centring on a median of 110
    // turns them into 0 and 2.
    par::for_each_index(blocks, [&](std::size_t b) {
      thread_local std::vector<float> diffs;
      diffs.clear();
      for (std::size_t f = 0; f < n; ++f) {
        const float v = frames[f].levels[p][b] - frame_sky[p * n + f];
        if (std::isfinite(v)) diffs.push_back(v);
      }
      // At least 90 % of the frames must have a level here: all 8 of 8, or 18 of 20. Other blocks,
      // and masked ones, keep their NaN and are skipped by the smoothing and the fit.
      if (10 * diffs.size() < 9 * n || masked[b]) return;
      const float structure = stack::upper_median_in_place(diffs);
      d[b] = grid.levels[p][b] - structure;
    });
    std::size_t finite = 0;
    for (float v : d) finite += std::isfinite(v) ? 1 : 0;
    // One plane with too few usable blocks ends the check for all planes.
    if (finite < blocks / 2) return std::nullopt;
    const float centre = finite_upper_median(d, work, 0.0f);
    for (float& v : d) v -= centre;
    sky += finite_upper_median(grid.levels[p], work, 0.0f) / static_cast<float>(planes);
  }
  // The absolute value and the floor keep the amplitude ratio positive and finite when the stack's
  // sky is near or below zero.
  sky = std::max(std::fabs(sky), sky_floor);

  float kernel_sum = 0.0f;
  float kernel_sq = 0.0f;
  for (int dy = -kernel_radius; dy <= kernel_radius; ++dy) {
    for (int dx = -kernel_radius; dx <= kernel_radius; ++dx) {
      const float w = kernel_weight(dx, dy);
      kernel_sum += w;
      kernel_sq += w * w;
    }
  }
  // Factor by which the weighted mean shrinks independent block noise, about 0.28 for this kernel.
  // It puts the smoothed map's range and the block noise on the same scale.
  const float noise_gain = std::sqrt(kernel_sq) / kernel_sum;

  float amplitude = 0.0f;
  float significance = 0.0f;
  std::vector<std::vector<float>> maps(planes, std::vector<float>(blocks, 0.0f));
  for (std::uint64_t p = 0; p < planes; ++p) {
    const std::vector<float>& d = departure[p];
    std::vector<float>& map = maps[p];
    for (std::uint64_t j = 0; j < by; ++j) {
      for (std::uint64_t i = 0; i < bx; ++i) {
        double sum_w = 0.0;
        double sum_wd = 0.0;
        for (int dy = -kernel_radius; dy <= kernel_radius; ++dy) {
          // Signed coordinates let neighbours left of or above the grid come out negative and be
          // skipped instead of wrapping around.
          const auto y = static_cast<std::int64_t>(j) + dy;
          if (y < 0 || y >= static_cast<std::int64_t>(by)) continue;
          for (int dx = -kernel_radius; dx <= kernel_radius; ++dx) {
            const auto x = static_cast<std::int64_t>(i) + dx;
            if (x < 0 || x >= static_cast<std::int64_t>(bx)) continue;
            const float v = d[static_cast<std::size_t>(y) * bx + static_cast<std::size_t>(x)];
            if (!std::isfinite(v)) continue;
            const double w = kernel_weight(dx, dy);
            sum_w += w;
            sum_wd += w * static_cast<double>(v);
          }
        }
        // Dividing by the weights actually met keeps edges and surroundings of masked blocks from
        // being pulled towards zero. A block with no usable neighbour in reach gets 0.
        map[j * bx + i] = sum_w > 0.0 ? static_cast<float>(sum_wd / sum_w) : 0.0f;
      }
    }
    // What the quadratic takes out of the map counts neither towards the range nor towards the
    // correction, so such a broad gradient stays in the stack.
    remove_quadratic(map, d, bx, by);

    std::vector<float> residual;
    std::vector<float> values;
    for (std::size_t b = 0; b < blocks; ++b) {
      if (!std::isfinite(d[b])) continue;
      residual.push_back(d[b] - map[b]);
      values.push_back(map[b]);
    }
    work = residual;
    const float residual_centre = residual.empty() ? 0.0f : stack::upper_median_in_place(work);
    const float noise = num::fmax_nan(stats::mad_sigma(residual, residual_centre), sigma_floor);
    float range = 0.0f;
    if (!values.empty()) {
      std::sort(values.begin(), values.end(), num::TotalOrderLess{});
      const float last = static_cast<float>(values.size() - 1);
      const auto lo = static_cast<std::size_t>(last * low_percentile);
      const auto hi = static_cast<std::size_t>(last * high_percentile);
      range = values[hi] - values[lo];
    }
    // The worst plane counts. The two maxima may come from different planes, and passing both
    // limits corrects every plane. A range of 3 on a sky of 200 gives 0.015, above the 0.01 limit.
    amplitude = num::fmax_nan(amplitude, range / sky);
    significance = num::fmax_nan(significance, range / (noise_gain * noise));
  }

  TransientCheck check{n, amplitude, significance, false};
  if (amplitude < min_amplitude || significance < min_significance) return check;

  const float half = static_cast<float>(side) / 2.0f;
  const float side_f = static_cast<float>(side);
  const float max_x = static_cast<float>(bx - 1);
  const float max_y = static_cast<float>(by - 1);
  for (std::uint64_t p = 0; p < planes; ++p) {
    const std::vector<float>& map = maps[p];
    const std::span<float> plane = stack.plane_mut(p);
    par::for_rows(stack.height, stack.width, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        // Map values sit at block centres, hence the half-block shift: with side 32, y = 16 gives
        // 0, y = 40 gives 0.75 and y = 48 gives 1. Clamping holds the edge value beyond the outer
        // centres.
        const float fy = num::clamp((static_cast<float>(y) - half) / side_f, 0.0f, max_y);
        const auto j0 = static_cast<std::size_t>(fy);
        // On the last block row j1 equals j0, which keeps the read inside the map.
        const std::size_t j1 = std::min<std::size_t>(j0 + 1, by - 1);
        const float ty = fy - static_cast<float>(j0);
        float* row = plane.data() + y * stack.width;
        for (std::size_t x = 0; x < stack.width; ++x) {
          const float v = row[x];
          if (!std::isfinite(v) || v == 0.0f) continue;
          const float fx = num::clamp((static_cast<float>(x) - half) / side_f, 0.0f, max_x);
          const auto i0 = static_cast<std::size_t>(fx);
          const std::size_t i1 = std::min<std::size_t>(i0 + 1, bx - 1);
          const float tx = fx - static_cast<float>(i0);
          const float top = (1.0f - tx) * map[j0 * bx + i0] + tx * map[j0 * bx + i1];
          const float bottom = (1.0f - tx) * map[j1 * bx + i0] + tx * map[j1 * bx + i1];
          row[x] = v - ((1.0f - ty) * top + ty * bottom);
        }
      }
    });
  }
  check.corrected = true;
  return check;
}

// The text states that a correction was made, so it fits only a check whose `corrected` is true.
// The amplitude is a fraction: 0.0234 prints as 2.34%.
std::string correction_note(const TransientCheck& check) {
  return fmt::format(
      "Light that came and went during the session (passing cloud or a moving light dome, up to {:.2f}% of the "
      "sky level) was taken off the stack: the sky was matched to its median over the {} frames.",
      check.amplitude * 100.0f, check.frames);
}

}  // namespace nightloom::transient

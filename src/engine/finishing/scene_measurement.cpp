/*
 * Derives the scene statistics from the luminance of a master. Strided sky samples give a median m
 * and a spread sigma, and from these come the threshold T, the object fractions and the
 * signal-to-noise figures. T, m and sigma then go to sky_blocks, which measures faint variation
 * between blocks of sky, while fill_figures works from block medians and its own noise estimate.
 * Star detection runs on the whole luminance plane, whatever the sky mask says. Figures that
 * cannot be measured keep set fallback values.
 */
#include "engine/finishing/scene_measurement.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::autotune {
namespace {

/// Upper median of a copy of `values`.
float median_of(std::span<const float> values) {
  std::vector<float> copy(values.begin(), values.end());
  return stats::upper_median(copy);
}

/// Element round((k - 1) p) of a copy of `values`.
float percentile_of(std::span<const float> values, float p) {
  std::vector<float> copy(values.begin(), values.end());
  return stats::percentile(copy, p);
}

/// Sky-block figures: faintStructure and faintModulation.
struct BlockFigures {
  // These values stand when the picture is too small or has too few sky blocks. A modulation of 1
  // is above the 0.005 limit in measure_scene, so subject_fills_frame is then true.
  float structure = 1.0f;
  float modulation = 1.0f;
};

BlockFigures sky_blocks(std::span<const float> lum, std::size_t W, std::size_t H, std::size_t B,
                        float threshold, float median, float sigma) {
  BlockFigures out;
  // A grid of 4 by 4 blocks can just supply the 16 sky blocks required further down.
  if (W < 4 * B || H < 4 * B) return out;
  const std::size_t gx = W / B, gy = H / B;
  std::vector<std::uint64_t> counts(gx * gy);
  std::vector<double> sums(gx * gy);
  par::for_each_index(gy, [&](std::size_t by) {
    for (std::size_t bx = 0; bx < gx; ++bx) {
      std::uint64_t count = 0;
      double sum = 0.0;
      for (std::size_t y = by * B; y < (by + 1) * B; ++y) {
        const float* row = lum.data() + y * W + bx * B;
        for (std::size_t x = 0; x < B; ++x) {
          const float v = row[x];
          // Samples above the threshold are left out one by one, so a star in a block of sky does
          // not lift that block's mean.
          if (std::isfinite(v) && v <= threshold) {
            ++count;
            sum += v;
          }
        }
      }
      counts[by * gx + bx] = count;
      sums[by * gx + bx] = sum;
    }
  });
  // Sky blocks: at least half their samples at or below the threshold.
  std::vector<float> level(gx * gy, std::nanf(""));
  std::vector<std::uint8_t> is_sky(gx * gy, 0);
  std::vector<float> levels;
  double count_sum = 0.0;
  for (std::size_t i = 0; i < gx * gy; ++i) {
    if (2 * counts[i] >= B * B && counts[i] > 0) {
      is_sky[i] = 1;
      level[i] = static_cast<float>(sums[i] / static_cast<double>(counts[i]));
      levels.push_back(level[i]);
      count_sum += static_cast<double>(counts[i]);
    }
  }
  if (levels.size() < 16) return out;
  const float mean_count =
      std::max(static_cast<float>(count_sum / static_cast<double>(levels.size())), 1.0f);
  const float e = sigma / std::sqrt(mean_count);  // noise of a block mean
  const float lm = median_of(levels);
  // Independent pixel noise alone scatters the block means by about e, which gives a figure near
  // 1; larger values point to real differences between blocks.
  out.structure = num::clamp(stats::mad_sigma(levels, lm) / num::fmax_nan(e, 1e-9f), 0.0f, 1000.0f);

  std::vector<float> residuals;
  std::vector<float> around;
  for (std::size_t by = 0; by < gy; ++by) {
    for (std::size_t bx = 0; bx < gx; ++bx) {
      if (!is_sky[by * gx + bx]) continue;
      around.clear();
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if (dx == 0 && dy == 0) continue;
          const long x = static_cast<long>(bx) + dx, y = static_cast<long>(by) + dy;
          if (x < 0 || y < 0 || x >= static_cast<long>(gx) || y >= static_cast<long>(gy)) continue;
          const auto j = static_cast<std::size_t>(y) * gx + static_cast<std::size_t>(x);
          if (is_sky[j]) around.push_back(level[j]);
        }
      }
      // Subtracting the median of the neighbours cancels a smooth gradient across the picture and
      // leaves local structure. Blocks with fewer than three sky neighbours, as at corners or
      // beside objects, are left out.
      if (around.size() > 2) residuals.push_back(level[by * gx + bx] - stats::upper_median(around));
    }
  }
  // From here on the fallback is 0, not 1: enough sky was found, but no modulation could be shown
  // in it.
  out.modulation = 0.0f;
  if (median > 0.0f && residuals.size() >= 16) {
    const float s = stats::mad_sigma(residuals, median_of(residuals));
    // Variances subtract, not spreads. With s = 0.005, e = 0.0025 and median 0.1, the excess is
    // 0.000025 - 0.000009 = 0.000016, its root 0.004 and the modulation 0.04.
    const float excess = s * s - (1.2f * e) * (1.2f * e);
    out.modulation = std::min(std::sqrt(std::max(0.0f, excess)) / median, 10.0f);
  }
  return out;
}

/// fillGap and fillHue (step "Fill").
void fill_figures(const ImageBuf& image, std::span<const float> lum, std::size_t B, SceneMeasurement& out) {
  const std::size_t W = image.width, H = image.height, n = lum.size();
  out.fill_gap = 0.0f;
  out.fill_hue = 0.0f;
  // The 8 by 8 minimum matches the 64 finite blocks needed below, so on the smallest grid every
  // block must have a median.
  if (W < 8 * B || H < 8 * B || n != W * H) return;

  // Pixel noise from horizontal neighbour differences.
  const std::size_t step = std::max<std::size_t>(1, n / 200000);
  std::vector<float> diffs;
  for (std::size_t i = 0; i + 1 < n; i += step) {
    // The last pixel of a row and the first of the next are adjacent in memory but not in the
    // picture.
    if ((i + 1) % W == 0) continue;
    const float d = lum[i + 1] - lum[i];
    if (std::isfinite(d)) diffs.push_back(d);
  }
  if (diffs.size() < 1000) return;
  // The difference of two independent pixels has sqrt(2) times the noise of one. Using neighbours
  // keeps large-scale structure out of the estimate.
  const float sigma_p = stats::mad_sigma(diffs, median_of(diffs)) / std::sqrt(2.0f);
  if (!(sigma_p > 0.0f)) return;

  const std::size_t gx = W / B, gy = H / B;
  const std::vector<float> blocks = block_medians(lum, gx, gy, B, W);
  std::vector<float> finite;
  for (float v : blocks)
    if (std::isfinite(v)) finite.push_back(v);
  if (finite.size() < 64) return;
  const float M = median_of(finite);
  // Blocks at or below the lower quartile count as dark; ties can make them more than a quarter of
  // the grid.
  const float q = percentile_of(finite, 0.25f);
  std::vector<std::uint8_t> dark(blocks.size(), 0);
  double dark_sum = 0.0;
  std::size_t dark_count = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (std::isfinite(blocks[i]) && blocks[i] <= q) {
      dark[i] = 1;
      dark_sum += blocks[i];
      ++dark_count;
    }
  }
  const auto D = static_cast<float>(dark_sum / static_cast<double>(std::max<std::size_t>(dark_count, 1)));

  if (image.channels >= 3) {
    std::array<float, 3> delta{};
    for (std::size_t c = 0; c < 3; ++c) {
      const std::vector<float> pb = block_medians(image.plane(c), gx, gy, B, W);
      std::vector<float> pf;
      double sum = 0.0;
      for (std::size_t i = 0; i < pb.size(); ++i) {
        if (!std::isfinite(pb[i])) continue;
        pf.push_back(pb[i]);
        // The dark blocks were picked on luminance, so every plane is compared at the same
        // positions.
        if (dark[i]) sum += pb[i];
      }
      const float Mc = pf.empty() ? 0.0f : stats::upper_median(pf);
      const auto Dc = static_cast<float>(sum / static_cast<double>(std::max<std::size_t>(dark_count, 1)));
      delta[c] = Mc - Dc;
    }
    const float mean = (delta[0] + delta[1] + delta[2]) / 3.0f;
    // Compares the rise of plane 0 with that of the other two: rises of 0.03, 0.01 and 0.01 give
    // 0.02 / 0.01667 = 1.2, and equal rises give 0.
    out.fill_hue = mean > 0.0f ? (delta[0] - (delta[1] + delta[2]) / 2.0f) / mean : 0.0f;
  }
  // The gap is in units of pixel noise: M = 0.12, D = 0.10 and sigma_p = 0.01 give 2.
  out.fill_gap = std::max(0.0f, (M - D) / sigma_p);
}

}  // namespace

// Also the starting point of a successful measurement, so flags that measure_scene does not set,
// such as narrowband, stay false.
SceneMeasurement default_measurement() noexcept {
  SceneMeasurement m;
  m.sky_fraction = 1.0f;
  m.dynamic_range = 1.0f;
  m.deep_stack = true;
  return m;
}

std::vector<float> block_medians(std::span<const float> plane, std::size_t across, std::size_t down,
                                 std::size_t block, std::size_t row_width) {
  std::vector<float> out(across * down, std::nanf(""));
  // Only the number of rows is checked here, so callers must keep across * block within row_width;
  // W / B does that. Blocks without a finite value stay NaN, which callers have to filter out.
  if (block == 0 || plane.size() < row_width * down * block) return out;
  par::for_each_index(down, [&](std::size_t by) {
    std::vector<float> values;
    values.reserve(block * block);
    for (std::size_t bx = 0; bx < across; ++bx) {
      values.clear();
      for (std::size_t y = by * block; y < (by + 1) * block; ++y) {
        const float* row = plane.data() + y * row_width + bx * block;
        for (std::size_t x = 0; x < block; ++x) {
          if (std::isfinite(row[x])) values.push_back(row[x]);
        }
      }
      if (!values.empty()) out[by * across + bx] = stats::upper_median(values);
    }
  });
  return out;
}

SceneMeasurement measure_scene(const ImageBuf& image, std::span<const float> sky_mask) {
  const std::size_t W = image.width, H = image.height;
  if (image.channels == 0 || image.plane_size() == 0) return default_measurement();
  const std::vector<float> lum = imagebuf::luminance(image);
  const std::size_t n = lum.size();
  const bool use_mask = sky_mask.size() == W * H;

  // Sky samples on a stride.
  const std::size_t step = std::max<std::size_t>(1, n / 400000);
  std::vector<float> samples;
  samples.reserve(n / step + 1);
  for (std::size_t i = 0; i < n; i += step) {
    if (std::isfinite(lum[i]) && (!use_mask || sky_mask[i] > 0.5f)) samples.push_back(lum[i]);
  }
  // A mask that rejects every sampled pixel is dropped, and the statistics then cover the whole
  // picture.
  if (samples.empty() && use_mask) {
    for (std::size_t i = 0; i < n; i += step) {
      if (std::isfinite(lum[i])) samples.push_back(lum[i]);
    }
  }
  if (samples.empty()) return default_measurement();

  SceneMeasurement out = default_measurement();
  const auto k = static_cast<float>(samples.size());
  const float m = median_of(samples);
  // The floor keeps the divisions by sigma finite on a perfectly flat picture.
  const float sigma = num::fmax_nan(stats::mad_sigma(samples, m), 1e-9f);
  const float T = m + 3.0f * sigma;

  std::vector<float> bright;
  std::size_t saturated = 0;
  for (float v : samples) {
    if (v > T) bright.push_back(v);
    if (v >= 0.98f) ++saturated;
  }
  out.object_fraction = static_cast<float>(bright.size()) / k;
  out.sky_fraction = num::clamp(1.0f - out.object_fraction, 0.0f, 1.0f);
  out.dynamic_range = num::fmax_nan((percentile_of(samples, 0.999f) - m) / sigma, 0.0f);
  if (std::isnan(out.dynamic_range)) out.dynamic_range = 0.0f;
  // With 32 or fewer bright samples the object figures are set to 0 rather than drawn from a
  // handful of outliers.
  if (bright.size() > 32) {
    out.object_snr = (median_of(bright) - m) / sigma;
    out.bright_snr = (percentile_of(bright, 0.9f) - m) / sigma;
  } else {
    out.object_snr = 0.0f;
    out.bright_snr = 0.0f;
  }
  out.saturated_fraction = static_cast<float>(saturated) / k;

  const stars::StarList found = stars::detect_stars(lum, W, H, detect_options());
  const float megapixels = static_cast<float>(W * H) / 1e6f;
  // 300 stars on 2000 x 1000 pixels give 150 per megapixel; the floor stops tiny pictures from
  // inflating the density.
  out.star_density = static_cast<float>(found.stars.size()) / std::max(megapixels, 0.01f);
  out.relative_noise = sigma / std::max(std::fabs(m), 1e-6f);

  // The block side follows the shorter side: 1000 pixels give 25, 3000 would give 75 and are held
  // at 64, and anything under 360 gets 8.
  const std::size_t B = num::clamp<std::size_t>(std::min(W, H) / 40, 8, 64);
  const BlockFigures blocks = sky_blocks(lum, W, H, B, T, m, sigma);
  out.faint_structure = blocks.structure;
  out.faint_modulation = blocks.modulation;
  out.subject_fills_frame = out.faint_modulation > 0.005f;
  out.deep_stack = true;

  fill_figures(image, lum, B, out);
  return out;
}

}  // namespace nightloom::autotune

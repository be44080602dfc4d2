/*
 * Blends two stacks across the horizon seam and, as a separate step, measures and subtracts a
 * colour offset from the sky near the ground. The colour step turns the weight map into distances
 * from the ground, gathers each channel's offset from the pixel mean in distance bins, compares
 * the bin medians with a reference zone farther out, then smooths and fades the differences. Its
 * early returns all come before the first write, so giving up leaves the picture intact. Measuring
 * and subtracting use the same weight limit, level floor and bin formula, and must change
 * together.
 */
#include "engine/nightscape/horizon.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "imagebuf/stats.hpp"
#include "util/parallel.hpp"

namespace nightloom::nightscape {

namespace {

constexpr std::size_t pixel_chunk = 65536;
constexpr float bin_px = 8.0f;

// The per-pixel loops index the weights unchecked, so the vector's length is tested as well as the
// sides.
bool same_size(const ImageBuf& image, const SkyWeightMap& map) {
  return map.width == image.width && map.height == image.height &&
         map.weights.size() == image.width * image.height;
}

// Two-pass chamfer distance to the nearest ground pixel (weight < 0.5):
// steps 1 along rows and columns, 1.4 along diagonals.
std::vector<float> ground_distance(const SkyWeightMap& map) {
  const std::size_t w = map.width;
  const std::size_t h = map.height;
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float diag = 1.4f;
  std::vector<float> d(w * h);
  // A NaN weight fails the comparison and counts as not ground. Without any ground pixel every
  // distance stays infinite, which callers have to skip.
  for (std::size_t i = 0; i < w * h; ++i) d[i] = map.weights[i] < 0.5f ? 0.0f : inf;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      float& v = d[y * w + x];
      if (x > 0) v = std::min(v, d[y * w + x - 1] + 1.0f);
      if (y > 0) {
        const std::size_t up = (y - 1) * w + x;
        if (x > 0) v = std::min(v, d[up - 1] + diag);
        v = std::min(v, d[up] + 1.0f);
        if (x + 1 < w) v = std::min(v, d[up + 1] + diag);
      }
    }
  }
  // The first pass carries distances from the left and from the row above; this reverse pass adds
  // ground to the right and below. A pixel two columns and one row from lone ground ends at 1.4 +
  // 1 = 2.4.
  for (std::size_t yy = h; yy-- > 0;) {
    for (std::size_t xx = w; xx-- > 0;) {
      float& v = d[yy * w + xx];
      if (xx + 1 < w) v = std::min(v, d[yy * w + xx + 1] + 1.0f);
      if (yy + 1 < h) {
        const std::size_t down = (yy + 1) * w + xx;
        if (xx + 1 < w) v = std::min(v, d[down + 1] + diag);
        v = std::min(v, d[down] + 1.0f);
        if (xx > 0) v = std::min(v, d[down - 1] + diag);
      }
    }
  }
  return d;
}

float median_of(std::vector<float>& values) {
  return stats::upper_median(values);
}

// Samples are held back because the level floor that filters them depends on the reference median,
// known only after the scan.
struct HorizonSample {
  std::size_t bin;
  float level;
  std::array<float, 3> offset;
};

}  // namespace

float horizon_sky_share(float weight) noexcept {
  // Weight 0.75 gives t = 0.5 and a share of 0.5; weight 0.6 gives t = 0.2 and about 0.104.
  const float t = std::clamp((weight - 0.5f) * 2.0f, 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

void join_along_horizon(ImageBuf& aligned, const ImageBuf& as_taken, const SkyWeightMap& map) {
  if (aligned.channels == 0 || aligned.width != as_taken.width || aligned.height != as_taken.height ||
      aligned.channels != as_taken.channels || !same_size(aligned, map) ||
      aligned.data.size() != as_taken.data.size()) {
    return;
  }
  const std::size_t n = aligned.plane_size();
  for (std::size_t c = 0; c < aligned.channels; ++c) {
    auto a = aligned.plane_mut(c);
    const auto b = as_taken.plane(c);
    par::for_chunks(n, pixel_chunk, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        const float av = a[i];
        const float bv = b[i];
        if (!std::isfinite(av)) {
          a[i] = bv;
        } else if (std::isfinite(bv)) {
          // Reached only when both values are finite; if just the ground value is bad, the aligned
          // sample stays as it is.
          const float t = horizon_sky_share(map.weights[i]);
          a[i] = av * t + bv * (1.0f - t);
        }
      }
    });
  }
}

float horizon_band(std::size_t width, std::size_t height) noexcept {
  return std::max(0.2f * static_cast<float>(std::min(width, height)), 64.0f);
}

float horizon_fade(std::size_t bin, float band) noexcept {
  // Uses the bin's centre: with a band of 800 px, bin 0 keeps 0.995 of its correction and bin 99
  // only 0.005.
  return std::max(0.0f, 1.0f - bin_px * (static_cast<float>(bin) + 0.5f) / band);
}

HorizonColour remove_horizon_colour(ImageBuf& image, const SkyWeightMap& map) {
  // The negated comparison also turns away a NaN mean.
  if (image.channels < 3 || !(map.mean < 0.999f) || !same_size(image, map)) return {};
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  const std::size_t n = w * h;
  const float band = horizon_band(w, h);
  const auto bins = static_cast<std::size_t>(std::ceil(band / bin_px));
  const std::vector<float> dist = ground_distance(map);
  const auto r = image.plane(0);
  const auto g = image.plane(1);
  const auto b = image.plane(2);

  std::vector<float> ref_level;
  std::array<std::vector<float>, 3> ref_offset;
  std::vector<HorizonSample> horizon;
  for (std::size_t i = 0; i < n; i += 3) {
    const float d = dist[i];
    if (!(map.weights[i] >= 0.2f) || !std::isfinite(d) || !std::isfinite(r[i]) || !std::isfinite(g[i]) ||
        !std::isfinite(b[i])) {
      continue;
    }
    const float l = (r[i] + g[i] + b[i]) / 3.0f;
    const std::array<float, 3> off{r[i] - l, g[i] - l, b[i] - l};
    // Sky between one and two bands from the ground serves as the reference, assumed free of the
    // cast.
    if (d >= band && d < 2.0f * band) {
      ref_level.push_back(l);
      for (std::size_t c = 0; c < 3; ++c) ref_offset[c].push_back(off[c]);
    } else if (d < band) {
      horizon.push_back({std::min(static_cast<std::size_t>(std::floor(d / bin_px)), bins - 1), l, off});
    }
  }
  if (ref_level.size() < 500) return {};
  const float sky = std::max(std::fabs(median_of(ref_level)), 1e-6f);
  // Pixels at or below half the sky level are neither measured nor corrected, which keeps dark
  // foreground out of the medians.
  const float floor_level = 0.5f * sky;

  std::vector<std::array<std::vector<float>, 3>> lists(bins);
  for (const HorizonSample& s : horizon) {
    if (!(s.level > floor_level)) continue;
    for (std::size_t c = 0; c < 3; ++c) lists[s.bin][c].push_back(s.offset[c]);
  }
  std::array<float, 3> ref_colour{};
  for (std::size_t c = 0; c < 3; ++c) ref_colour[c] = median_of(ref_offset[c]);

  std::vector<std::array<float, 3>> offset(bins, {0.0f, 0.0f, 0.0f});
  for (std::size_t k = 0; k < bins; ++k) {
    for (std::size_t c = 0; c < 3; ++c) {
      // A bin with fewer than 200 samples keeps a zero offset, which still enters its neighbours'
      // averages below.
      if (lists[k][c].size() >= 200) offset[k][c] = median_of(lists[k][c]) - ref_colour[c];
    }
  }
  std::vector<std::array<float, 3>> correction(bins);
  float largest = 0.0f;
  for (std::size_t k = 0; k < bins; ++k) {
    // Averages each bin with its neighbours, two bins at the ends: offsets 0.03, 0.06 and 0.03
    // give 0.04 before the fade.
    const std::size_t lo = k == 0 ? 0 : k - 1;
    const std::size_t hi = std::min(k + 1, bins - 1);
    const float fade = horizon_fade(k, band);
    for (std::size_t c = 0; c < 3; ++c) {
      float sum = 0.0f;
      for (std::size_t j = lo; j <= hi; ++j) sum += offset[j][c];
      correction[k][c] = sum / static_cast<float>(hi - lo + 1) * fade;
      largest = std::max(largest, std::fabs(correction[k][c]));
    }
  }
  if (!(largest / sky >= 0.01f)) return {};

  auto rm = image.plane_mut(0);
  auto gm = image.plane_mut(1);
  auto bm = image.plane_mut(2);
  par::for_chunks(n, pixel_chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const float d = dist[i];
      const float wt = map.weights[i];
      if (!(d < band) || !(wt >= 0.2f)) continue;
      const float l = (rm[i] + gm[i] + bm[i]) / 3.0f;
      if (!(l > floor_level)) continue;
      const std::size_t k = std::min(static_cast<std::size_t>(std::floor(d / bin_px)), bins - 1);
      // Weights under 0.5 have distance 0 and so use bin 0; the strength rises from 0.4 at weight
      // 0.2 to 1 at 0.5.
      const float s = std::min(2.0f * wt, 1.0f);
      rm[i] -= s * correction[k][0];
      gm[i] -= s * correction[k][1];
      bm[i] -= s * correction[k][2];
    }
  });
  return {true, largest / sky};
}

}  // namespace nightloom::nightscape

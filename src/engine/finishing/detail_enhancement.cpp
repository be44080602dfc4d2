#include "engine/finishing/detail_enhancement.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/pixels/wavelet.hpp"
#include "engine/starmgmt/fill_masked.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::enhance {
namespace {

constexpr std::size_t layer_count = 5;
constexpr std::size_t chunk = 1 << 16;
/// Beyond the fifth entry the profile is flat, so a larger shift changes nothing.
constexpr float max_shift = 64.0f;

bool above_zero(float v) { return v > 0.0f; }

LayerProfile entry(float a, float b, std::size_t k) noexcept {
  switch (k) {
    case 0: return {0.5f * b, 1.5f};
    case 1: return {0.3f * b + 0.25f * a, 1.0f};
    case 2: return {a, 0.5f};
    case 3: return {a, 0.2f};
    default: return {0.5f * a, 0.0f};
  }
}

/// max(mad sigma about the upper median, 1e-9) of the finite values at
/// 0, step, 2 step, ...; 0 without a finite value.
float layer_sigma(std::span<const float> layer, std::size_t step, std::vector<float>& scratch) {
  scratch.clear();
  for (std::size_t i = 0; i < layer.size(); i += step) {
    if (std::isfinite(layer[i])) scratch.push_back(layer[i]);
  }
  if (scratch.empty()) return 0.0f;
  std::vector<float> copy = scratch;
  const float centre = stats::upper_median(copy);
  return num::fmax_nan(stats::mad_sigma(scratch, centre), 1e-9f);
}

}  // namespace

LayerProfile layer_profile(float a, float b, float position) noexcept {
  const float u = std::floor(position);
  const float f = position - u;
  const auto k = num::sat_cast<std::size_t>(u);
  const LayerProfile lo = entry(a, b, k);
  const LayerProfile hi = entry(a, b, k >= layer_count ? k : k + 1);
  return {(1.0f - f) * lo.gain + f * hi.gain, (1.0f - f) * lo.factor + f * hi.factor};
}

std::vector<float> signal_mask(const ImageBuf& picture) {
  const std::vector<float> lum = imagebuf::luminance(picture);
  wavelet::WaveletLayers split = wavelet::decompose(lum, picture.width, picture.height, layer_count);
  std::vector<float>& r = split.residual;
  std::vector<float> samples;
  samples.reserve(r.size() / 7 + 1);
  for (std::size_t i = 0; i < r.size(); i += 7) {
    if (std::isfinite(r[i])) samples.push_back(r[i]);
  }
  if (samples.empty()) {
    std::fill(r.begin(), r.end(), 0.0f);
    return std::move(r);
  }
  std::vector<float> work = samples;
  const float p10 = stats::percentile(work, 0.1f);
  const float med = stats::percentile(work, 0.5f);
  const float p99 = stats::percentile(work, 0.99f);
  std::vector<float> low;
  for (float v : samples) {
    if (v <= med) low.push_back(v);
  }
  std::vector<float> low_copy = low;
  const float c = stats::upper_median(low_copy);
  const float sigma_low = stats::mad_sigma(low, c);
  const float floor = p10 + 3.0f * sigma_low;
  const float span = num::fmax_nan(num::fmax_nan(6.0f * sigma_low, 0.1f * (p99 - floor)), 1e-6f);
  par::for_chunks(r.size(), chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) r[i] = num::clamp_keep_nan((r[i] - floor) / span, 0.0f, 1.0f);
  });
  return std::move(r);
}

ImageBuf detail_core(const ImageBuf& picture, float a, float b, std::span<const float> mask,
                     const std::optional<NoiseTable>& noise, float scale) {
  const float shift = scale > 1.0f ? std::min(std::log2(scale), max_shift) : 0.0f;
  ImageBuf out = picture.clone();
  const std::size_t n = picture.plane_size();
  std::vector<float> scratch;
  for (std::size_t c = 0; c < picture.channels; ++c) {
    std::span<float> plane = out.plane_mut(c);
    wavelet::WaveletLayers split = wavelet::decompose(plane, picture.width, picture.height, layer_count);
    for (std::size_t i = 0; i < split.layers.size(); ++i) {
      const LayerProfile prof = layer_profile(a, b, static_cast<float>(i) + shift);
      if (std::fabs(prof.gain) < 1e-6f && prof.factor <= 0.0f) continue;
      std::vector<float>& layer = split.layers[i];
      float sigma = 0.0f;
      if (noise && c < noise->size() && i < (*noise)[c].size()) {
        sigma = (*noise)[c][i];
      } else {
        sigma = layer_sigma(layer, 5, scratch);
      }
      const float thr = prof.factor * sigma;
      const float gain = prof.gain;
      const std::size_t m = std::min(layer.size(), mask.size());
      par::for_chunks(m, chunk, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t k = lo; k < hi; ++k) {
          const float w = mask[k];
          float v = layer[k];
          const float t = thr * (1.0f - 0.8f * w);
          if (t > 0.0f) {
            const float av = std::fabs(v);
            if (av <= t) {
              v = 0.0f;
            } else if (!std::isnan(v)) {
              v = std::copysign(av - t, v);
            }
          }
          layer[k] = v * (1.0f + gain * w);
        }
      });
    }
    const std::vector<float> rebuilt = wavelet::reconstruct(split);
    if (rebuilt.size() == n) std::copy(rebuilt.begin(), rebuilt.end(), plane.begin());
  }
  clamp01_par(out.data);
  return out;
}

ImageBuf boost_local_contrast(const ImageBuf& picture, float a, float b, float scale) {
  if (!above_zero(a) && !above_zero(b)) return picture.clone();
  const std::vector<float> mask = signal_mask(picture);
  return detail_core(picture, a, b, mask, std::nullopt, scale);
}

ImageBuf enhance_detail(const ImageBuf& picture, float a, float b, std::span<const float> star_map, float scale) {
  if (!above_zero(a) && !above_zero(b)) return picture.clone();
  const std::size_t n = picture.plane_size();
  if (star_map.size() != n || !std::any_of(star_map.begin(), star_map.end(), [](float v) { return v > 0.2f; })) {
    return boost_local_contrast(picture, a, b, scale);
  }
  util::OverwriteVector<std::uint8_t> stars(n);
  par::for_chunks(n, chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) stars[i] = star_map[i] > 0.2f ? 1 : 0;
  });
  ImageBuf filled = ImageBuf::for_overwrite(picture.width, picture.height, picture.channels);
  NoiseTable table(picture.channels);
  std::vector<float> scratch;
  for (std::size_t c = 0; c < picture.channels; ++c) {
    const util::OverwriteVector<float> f = starmgmt::fill_masked(picture.plane(c), stars, picture.width, picture.height);
    std::copy(f.begin(), f.end(), filled.plane_mut(c).begin());
    // The noise is measured with the stars in place.
    const wavelet::WaveletLayers split = wavelet::decompose(picture.plane(c), picture.width, picture.height, layer_count);
    for (const std::vector<float>& layer : split.layers) table[c].push_back(layer_sigma(layer, 5, scratch));
  }
  const std::vector<float> mask = signal_mask(picture);
  ImageBuf boosted = detail_core(filled, a, b, mask, table, scale);
  const std::size_t len = std::min({boosted.data.size(), picture.data.size(), filled.data.size()});
  float* out = boosted.data.data();
  const float* orig = picture.data.data();
  const float* fill = filled.data.data();
  par::for_chunks(len, chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      out[i] = num::clamp_keep_nan(out[i] + (orig[i] - fill[i]), 0.0f, 1.0f);
    }
  });
  return boosted;
}

}  // namespace nightloom::enhance

#include "engine/finishing/detail_enhancement.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/finishing/rank_select.hpp"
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
float layer_sigma(std::span<const float> layer, std::size_t step) {
  const std::size_t count = (layer.size() + step - 1) / step;
  const auto finite = [&](std::size_t j, float& v) {
    v = layer[j * step];
    return std::isfinite(v);
  };
  const std::optional<rank::Selected> centre = rank::upper_median(count, finite);
  if (!centre) return 0.0f;
  const float m = centre->value;
  const std::optional<rank::Selected> dev = rank::upper_median(count, [&](std::size_t j, float& v) {
    if (!finite(j, v)) return false;
    v = std::fabs(v - m);
    return true;
  });
  return num::fmax_nan(1.4826f * dev->value, 1e-9f);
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
  const std::size_t count = (r.size() + 6) / 7;
  const auto sample = [&](std::size_t j, float& v) {
    v = r[j * 7];
    return std::isfinite(v);
  };
  const auto at = [&](float q) {
    // The index of stats::percentile: round(q (m - 1)) in 32-bit floats.
    return rank::select(count, sample, [q](std::size_t m) {
      return std::min(m - 1, num::round_sat<std::size_t>(q * static_cast<float>(m - 1)));
    });
  };
  const std::optional<rank::Selected> s10 = at(0.1f);
  if (!s10) {
    par::for_chunks(r.size(), chunk, [&](std::size_t lo, std::size_t hi) { std::fill(r.begin() + lo, r.begin() + hi, 0.0f); });
    return std::move(r);
  }
  const float p10 = s10->value;
  const float med = at(0.5f)->value;
  const float p99 = at(0.99f)->value;
  const auto low = [&](std::size_t j, float& v) { return sample(j, v) && v <= med; };
  const float c = rank::upper_median(count, low)->value;
  const float sigma_low = 1.4826f * rank::upper_median(count, [&](std::size_t j, float& v) {
                                      if (!low(j, v)) return false;
                                      v = std::fabs(v - c);
                                      return true;
                                    })->value;
  const float floor = p10 + 3.0f * sigma_low;
  const float span = num::fmax_nan(num::fmax_nan(6.0f * sigma_low, 0.1f * (p99 - floor)), 1e-6f);
  par::for_chunks(r.size(), chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) r[i] = num::clamp_keep_nan((r[i] - floor) / span, 0.0f, 1.0f);
  });
  return std::move(r);
}

namespace {

/// The boost into `out` (the picture's shape). Per sample: the residual plus
/// each treated layer in order, clamped to 0..1; with `orig`/`fill` (the
/// picture before the star fill and the filled picture), the stars are then
/// added back and the sum clamped again.
void boost_into(ImageBuf& out, const ImageBuf& picture, float a, float b, std::span<const float> mask,
                const std::optional<NoiseTable>& noise, float scale, const ImageBuf* orig,
                wavelet::WaveletLayers& split, std::vector<float>& rows) {
  const float shift = scale > 1.0f ? std::min(std::log2(scale), max_shift) : 0.0f;
  const std::size_t n = picture.plane_size();
  for (std::size_t c = 0; c < picture.channels; ++c) {
    std::span<float> dst = out.plane_mut(c);
    const std::span<const float> src = picture.plane(c);
    wavelet::decompose_into(src, picture.width, picture.height, layer_count, split, rows);
    if (split.residual.size() != n) {
      par::for_chunks(n, chunk, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) dst[i] = num::clamp_keep_nan(src[i], 0.0f, 1.0f);
      });
      continue;
    }
    struct Treat {
      const float* layer;
      bool active;
      float thr;
      float gain;
    };
    std::vector<Treat> treats;
    for (std::size_t i = 0; i < split.layers.size(); ++i) {
      const LayerProfile prof = layer_profile(a, b, static_cast<float>(i) + shift);
      Treat t{split.layers[i].data(), !(std::fabs(prof.gain) < 1e-6f && prof.factor <= 0.0f), 0.0f, prof.gain};
      if (t.active) {
        float sigma = 0.0f;
        if (noise && c < noise->size() && i < (*noise)[c].size()) {
          sigma = (*noise)[c][i];
        } else {
          sigma = layer_sigma(split.layers[i], 5);
        }
        t.thr = prof.factor * sigma;
      }
      treats.push_back(t);
    }
    const float* res = split.residual.data();
    const float* o = orig != nullptr ? orig->plane(c).data() : nullptr;
    const float* f = src.data();
    const std::size_t m = std::min(n, mask.size());
    par::for_chunks(n, chunk, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t k = lo; k < hi; ++k) {
        float acc = res[k];
        for (const Treat& t : treats) {
          float v = t.layer[k];
          if (t.active && k < m) {
            const float w = mask[k];
            const float th = t.thr * (1.0f - 0.8f * w);
            if (th > 0.0f) {
              const float av = std::fabs(v);
              if (av <= th) {
                v = 0.0f;
              } else if (!std::isnan(v)) {
                v = std::copysign(av - th, v);
              }
            }
            v = v * (1.0f + t.gain * w);
          }
          acc = v + acc;
        }
        float r = num::clamp_keep_nan(acc, 0.0f, 1.0f);
        if (o != nullptr) r = num::clamp_keep_nan(r + (o[k] - f[k]), 0.0f, 1.0f);
        dst[k] = r;
      }
    });
  }
}

}  // namespace

ImageBuf detail_core(const ImageBuf& picture, float a, float b, std::span<const float> mask,
                     const std::optional<NoiseTable>& noise, float scale) {
  ImageBuf out = ImageBuf::for_overwrite(picture.width, picture.height, picture.channels);
  wavelet::WaveletLayers split;
  std::vector<float> rows;
  boost_into(out, picture, a, b, mask, noise, scale, nullptr, split, rows);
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
  // The mask's own split is gone before the stage's planes are made.
  const std::vector<float> mask = signal_mask(picture);
  NoiseTable table(picture.channels);
  // One set of planes serves every split of the stage.
  wavelet::WaveletLayers split;
  std::vector<float> rows;
  for (std::size_t c = 0; c < picture.channels; ++c) {
    const util::OverwriteVector<float> f = starmgmt::fill_masked(picture.plane(c), stars, picture.width, picture.height);
    std::span<float> dst = filled.plane_mut(c);
    par::for_chunks(std::min(f.size(), dst.size()), chunk, [&](std::size_t lo, std::size_t hi) {
      std::copy(f.begin() + static_cast<std::ptrdiff_t>(lo), f.begin() + static_cast<std::ptrdiff_t>(hi),
                dst.begin() + static_cast<std::ptrdiff_t>(lo));
    });
    // The noise is measured with the stars in place.
    wavelet::decompose_into(picture.plane(c), picture.width, picture.height, layer_count, split, rows);
    for (const std::vector<float>& layer : split.layers) table[c].push_back(layer_sigma(layer, 5));
  }
  ImageBuf boosted = ImageBuf::for_overwrite(picture.width, picture.height, picture.channels);
  boost_into(boosted, filled, a, b, mask, table, scale, &picture, split, rows);
  return boosted;
}

}  // namespace nightloom::enhance

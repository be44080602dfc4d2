#include "engine/planetary/detail_boost.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/pixels/wavelet.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {
namespace {
constexpr std::size_t layer_count = 6;
constexpr std::size_t chunk = 1 << 16;
}  // namespace

LayerPosition layer_position(std::size_t k, float upscale) noexcept {
  const float s = std::log2(num::fmax_nan(upscale, 1.0f));
  const float t = num::clamp(static_cast<float>(k) - s, 0.0f, 5.0f);
  const float lo = std::floor(t);
  const auto l = num::sat_cast<std::size_t>(lo);
  return {l, std::min<std::size_t>(l, 4) + 1, t - lo};
}

bool wavelets_neutral(const WaveletParams& p) noexcept {
  for (std::size_t i = 0; i < 6; ++i) {
    if (!(std::fabs(p.layers[i] - 1.0f) < 1e-4f) || !(p.denoise[i] < 1e-4f)) return false;
  }
  return true;
}

ImageBuf detail_boost(const ImageBuf& picture, const WaveletParams& params, float upscale) {
  if (wavelets_neutral(params)) return picture.clone();
  ImageBuf out = picture.clone();
  const std::size_t n = picture.plane_size();
  std::vector<float> samples;
  for (std::size_t c = 0; c < picture.channels; ++c) {
    std::span<float> plane = out.plane_mut(c);
    wavelet::WaveletLayers split = wavelet::decompose(plane, picture.width, picture.height, layer_count);
    for (std::size_t k = 0; k < split.layers.size(); ++k) {
      const LayerPosition at = layer_position(k, upscale);
      std::vector<float>& layer = split.layers[k];
      const float d = params.denoise[at.lo] * (1.0f - at.f) + params.denoise[at.hi] * at.f;
      if (d > 0.0f) {
        samples.clear();
        for (std::size_t i = 0; i < layer.size(); i += 5) samples.push_back(layer[i]);
        float sigma = 1e-9f;
        if (!samples.empty()) {
          std::vector<float> copy = samples;
          const float med = stats::upper_median(copy);
          sigma = num::fmax_nan(stats::mad_sigma(samples, med), 1e-9f);
        }
        const float t = 3.0f * d * sigma;
        par::for_chunks(layer.size(), chunk, [&](std::size_t lo, std::size_t hi) {
          for (std::size_t i = lo; i < hi; ++i) {
            const float v = layer[i];
            const float av = std::fabs(v);
            if (av <= t) {
              layer[i] = 0.0f;
            } else if (!std::isnan(v)) {
              layer[i] = std::copysign(av - t, v);
            }
          }
        });
      }
      const float g = params.layers[at.lo] * (1.0f - at.f) + params.layers[at.hi] * at.f;
      if (std::fabs(g - 1.0f) > 1e-4f) {
        par::for_chunks(layer.size(), chunk, [&](std::size_t lo, std::size_t hi) {
          for (std::size_t i = lo; i < hi; ++i) layer[i] *= g;
        });
      }
    }
    const std::vector<float> rebuilt = wavelet::reconstruct(split);
    if (rebuilt.size() == n) std::copy(rebuilt.begin(), rebuilt.end(), plane.begin());
  }
  return out;
}

}  // namespace nightloom::planetary

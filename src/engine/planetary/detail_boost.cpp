#include "engine/planetary/detail_boost.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <utility>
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

namespace {

/// What one layer's samples go through: soft threshold at `t` when
/// `thresholded`, then times `g` when `gained`.
struct LayerStep {
  bool thresholded = false;
  float t = 0.0f;
  bool gained = false;
  float g = 1.0f;
  float d = 0.0f;
};
using LayerSteps = std::array<LayerStep, layer_count>;

LayerSteps steps_for(const WaveletParams& params, float upscale) {
  LayerSteps steps{};
  for (std::size_t k = 0; k < layer_count; ++k) {
    const LayerPosition at = layer_position(k, upscale);
    steps[k].d = params.denoise[at.lo] * (1.0f - at.f) + params.denoise[at.hi] * at.f;
    steps[k].g = params.layers[at.lo] * (1.0f - at.f) + params.layers[at.hi] * at.f;
    steps[k].thresholded = steps[k].d > 0.0f;
    steps[k].gained = std::fabs(steps[k].g - 1.0f) > 1e-4f;
  }
  return steps;
}

/// 1.4826 MAD of every fifth sample of a layer, at least 1e-9.
float layer_noise(const std::vector<float>& layer) {
  std::vector<float> samples;
  samples.reserve(layer.size() / 5 + 1);
  for (std::size_t i = 0; i < layer.size(); i += 5) samples.push_back(layer[i]);
  float sigma = 1e-9f;
  if (!samples.empty()) {
    std::vector<float> copy = samples;
    const float med = stats::upper_median(copy);
    sigma = num::fmax_nan(stats::mad_sigma(samples, med), 1e-9f);
  }
  return sigma;
}

/// The plane summed back from its layers, each through its steps: the
/// residual plus the layers finest first, in the order the separate
/// threshold, gain and sum steps take, in one pass over the samples.
void rebuild_plane(const wavelet::WaveletLayers& split, std::size_t layers, const LayerSteps& steps,
                   std::span<float> plane) {
  const std::size_t n = plane.size();
  par::for_chunks(n, chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) plane[i] = split.residual[i];
    for (std::size_t k = 0; k < layers; ++k) {
      const LayerStep& st = steps[k];
      const float* layer = split.layers[k].data();
      const std::size_t end = std::min(hi, split.layers[k].size());
      for (std::size_t i = lo; i < end; ++i) {
        float v = layer[i];
        if (st.thresholded) {
          const float av = std::fabs(v);
          if (av <= st.t) {
            v = 0.0f;
          } else if (!std::isnan(v)) {
            v = std::copysign(av - st.t, v);
          }
        }
        if (st.gained) v *= st.g;
        plane[i] = v + plane[i];
      }
    }
  });
}

/// detail_boost of one picture with one or two sets of values, sharing the
/// decomposition (and the noise of each layer) between them.
void boost_into(const ImageBuf& picture, std::span<const WaveletParams* const> params, float upscale,
                std::span<ImageBuf* const> outs) {
  const std::size_t n = picture.plane_size();
  std::vector<LayerSteps> steps;
  for (const WaveletParams* p : params) steps.push_back(steps_for(*p, upscale));
  wavelet::WaveletLayers split;
  std::vector<float> rows;
  for (std::size_t c = 0; c < picture.channels; ++c) {
    const std::span<const float> source = picture.plane(c);
    // The first plane's split makes its planes while it works; the others reuse them.
    if (c == 0) {
      split = wavelet::decompose(source, picture.width, picture.height, layer_count);
    } else {
      wavelet::decompose_into(source, picture.width, picture.height, layer_count, split, rows);
    }
    const std::size_t layers = std::min(split.layers.size(), layer_count);
    if (split.residual.size() != n) {
      for (ImageBuf* out : outs) {
        const std::span<float> plane = out->plane_mut(c);
        std::copy(source.begin(), source.end(), plane.begin());
      }
      continue;
    }
    // The noise of each thresholded layer, the layers side by side.
    par::for_each_index(layers, [&](std::size_t k) {
      bool wanted = false;
      for (const LayerSteps& s : steps) wanted = wanted || s[k].thresholded;
      if (!wanted) return;
      const float sigma = layer_noise(split.layers[k]);
      for (LayerSteps& s : steps) s[k].t = 3.0f * s[k].d * sigma;
    });
    for (std::size_t j = 0; j < outs.size(); ++j) rebuild_plane(split, layers, steps[j], outs[j]->plane_mut(c));
  }
}

}  // namespace

ImageBuf detail_boost(const ImageBuf& picture, const WaveletParams& params, float upscale) {
  if (wavelets_neutral(params)) return picture.clone();
  ImageBuf out = ImageBuf::for_overwrite(picture.width, picture.height, picture.channels);
  const WaveletParams* p[] = {&params};
  ImageBuf* o[] = {&out};
  boost_into(picture, p, upscale, o);
  return out;
}

std::pair<ImageBuf, ImageBuf> detail_boost_two(const ImageBuf& picture, const WaveletParams& first,
                                               const WaveletParams& second, float upscale) {
  if (wavelets_neutral(first) || wavelets_neutral(second)) {
    return {detail_boost(picture, first, upscale), detail_boost(picture, second, upscale)};
  }
  std::pair<ImageBuf, ImageBuf> out{ImageBuf::for_overwrite(picture.width, picture.height, picture.channels),
                                    ImageBuf::for_overwrite(picture.width, picture.height, picture.channels)};
  const WaveletParams* p[] = {&first, &second};
  ImageBuf* o[] = {&out.first, &out.second};
  boost_into(picture, p, upscale, o);
  return out;
}

}  // namespace nightloom::planetary

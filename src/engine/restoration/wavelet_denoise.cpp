#include "engine/restoration/wavelet_denoise.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "engine/pixels/wavelet.hpp"
#include "imagebuf/stats.hpp"
#include "util/parallel.hpp"

namespace nightloom::denoise {
namespace {

constexpr std::size_t chunk = 1 << 16;

void clamp01(std::span<float> v) {
  par::for_chunks(v.size(), chunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      if (v[i] < 0.0f) v[i] = 0.0f;
      if (v[i] > 1.0f) v[i] = 1.0f;
    }
  });
}

}  // namespace

std::vector<float> signal_mask(std::span<const float> plane) {
  std::vector<float> samples;
  for (std::size_t i = 0; i < plane.size(); i += 7) {
    if (std::isfinite(plane[i])) samples.push_back(plane[i]);
  }
  std::vector<float> out(plane.size());
  if (samples.empty()) {
    std::fill(out.begin(), out.end(), 0.0f);
    return out;
  }
  const float m = stats::upper_median(samples);
  const float sigma = std::max(stats::mad_sigma(samples, m), 1e-7f);
  const float scale = 6.0f * sigma;
  par::for_chunks(plane.size(), chunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) out[i] = std::clamp((plane[i] - m) / scale, 0.0f, 1.0f);
  });
  return out;
}

std::vector<float> shrink_layers(std::span<const float> plane, std::size_t width, std::size_t height,
                                 std::size_t n, std::span<const float> mask, float strength,
                                 float mask_relief, std::span<const std::uint8_t> sample_mask) {
  wavelet::WaveletLayers w = wavelet::decompose(plane, width, height, n);
  for (std::size_t u = 0; u < w.layers.size(); ++u) {
    std::vector<float>& layer = w.layers[u];
    std::vector<float> sample;
    if (sample_mask.size() == layer.size()) {
      std::size_t marked = 0;
      for (std::size_t i = 0; i < layer.size(); ++i) {
        if (sample_mask[i] == 1) {
          if (marked % 3 == 0) sample.push_back(layer[i]);
          ++marked;
        }
      }
    }
    if (sample.size() < 256) {
      sample.clear();
      for (std::size_t i = 0; i < layer.size(); i += 5) sample.push_back(layer[i]);
    }
    const float c = sample.empty() ? 0.0f : stats::upper_median(sample);
    float sigma = stats::mad_sigma(sample, c);
    if (!(sigma >= 1e-9f)) sigma = 1e-9f;
    const float threshold = sigma * strength / (1.0f + 0.9f * static_cast<float>(u));
    const std::size_t len = std::min(layer.size(), mask.size());
    par::for_chunks(len, chunk, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        const float o = threshold * (1.0f - mask_relief * mask[i]);
        if (!(o > 0.0f)) continue;
        const float v = layer[i];
        const float a = std::fabs(v);
        layer[i] = a <= o ? 0.0f : std::copysign(a - o, v);
      }
    });
  }
  return wavelet::reconstruct(w);
}

ImageBuf denoise_image(const ImageBuf& picture, const DenoiseParams& params) {
  if (!(params.strength > 0.0f) || params.layers == 0) return picture.clone();
  const std::size_t n = std::min(params.layers, max_layers);
  const std::size_t W = picture.width, H = picture.height, len = picture.plane_size();
  const std::vector<float> L = imagebuf::luminance(picture);
  const std::vector<float> S = signal_mask(wavelet::decompose(L, W, H, n).residual);

  std::vector<std::uint8_t> U;
  if (params.measure_on_signal) {
    std::vector<float> finite;
    for (float v : L)
      if (std::isfinite(v)) finite.push_back(v);
    U.assign(len, 1);
    if (finite.size() >= 256) {
      std::sort(finite.begin(), finite.end());
      const std::size_t k = finite.size();
      const float m = finite[k / 2];
      const float p = finite[std::min(k * 999 / 1000, k - 1)];
      const float t = m + (p - m) * 0.5f;
      for (std::size_t i = 0; i < len; ++i) U[i] = L[i] >= t ? 1 : 0;
    }
  }

  ImageBuf out(W, H, picture.channels);
  if (picture.channels == 3) {
    const std::vector<float> Ls = shrink_layers(L, W, H, n, S, params.strength, params.mask_relief, U);
    const float chroma = params.strength * std::max(params.chroma_boost, 1.0f);
    std::vector<float> d(len);
    for (std::size_t c = 0; c < 3; ++c) {
      const auto p = picture.plane(c);
      par::for_chunks(len, chunk, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) d[i] = p[i] - L[i];
      });
      const std::vector<float> ds = shrink_layers(d, W, H, n, S, chroma, params.mask_relief * 0.35f, U);
      auto o = out.plane_mut(c);
      par::for_chunks(len, chunk, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) o[i] = Ls[i] + ds[i];
      });
    }
  } else {
    for (std::size_t c = 0; c < picture.channels; ++c) {
      const std::vector<float> s =
          shrink_layers(picture.plane(c), W, H, n, S, params.strength, params.mask_relief, U);
      std::copy(s.begin(), s.end(), out.plane_mut(c).begin());
    }
  }
  clamp01(out.data);
  return out;
}

std::pair<float, float> neighbour_medians_at(std::span<const float> plane, std::size_t width,
                                             std::size_t x, std::size_t y) {
  std::array<float, 8> inner{};
  std::array<float, 16> outer{};
  std::size_t ni = 0, no = 0;
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      if (dx == 0 && dy == 0) continue;
      const float v = plane[(y + dy) * width + (x + dx)];
      if (std::abs(dx) <= 1 && std::abs(dy) <= 1) {
        inner[ni++] = v;
      } else {
        outer[no++] = v;
      }
    }
  }
  auto total_less = [](float a, float b) {
    auto key = [](float f) {
      std::int32_t i;
      std::memcpy(&i, &f, sizeof i);
      return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
    };
    return key(a) < key(b);
  };
  std::sort(inner.begin(), inner.end(), total_less);
  std::sort(outer.begin(), outer.end(), total_less);
  return {(inner[3] + inner[4]) * 0.5f, (outer[7] + outer[8]) * 0.5f};
}

}  // namespace nightloom::denoise

/*
 * Splits a float plane into detail layers of growing scale plus a smooth residual, and adds such a
 * set back together. Both ways of smoothing go through smooth_into, which filters along rows and
 * then along columns with the same five weights, spaced `step` samples apart. decompose feeds each
 * smoothed plane into the next round with the step doubled and keeps input minus output as that
 * round's layer. A plane that is empty or whose size is not width * height gives an empty result.
 */
#include "engine/wavelet.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "engine/separable_fir.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::wavelet {

namespace {

// The weights sum to 1, so smoothing keeps the level of a flat area and its layer is close to zero
// there.
constexpr std::array<float, 5> b3_weights = {1.0f / 16, 1.0f / 4, 3.0f / 8, 1.0f / 4, 1.0f / 16};

// Reflects about the end sample without repeating it: for n = 5, -2 gives 2 and 6 gives 8 - 6 = 2.
// There is a single reflection, so an index still outside is clamped: 9 gives -1, then 0.
std::size_t mirror_index(std::int64_t j, std::int64_t n) {
  std::int64_t m = j < 0 ? -j : j;
  if (m >= n) m = 2 * (n - 1) - m;
  return static_cast<std::size_t>(num::clamp<std::int64_t>(m, 0, n - 1));
}

/// From a step of 3N on, every off-centre tap of an axis of length N mirrors
/// past both ends and clamps to sample 0, so larger steps give the same result;
/// capping keeps the padded row short and the offsets small.
std::size_t effective_step(std::size_t step, std::size_t n) { return std::min(step, 3 * n); }

/// One smoothing of `in` into `out` through `rows` (w*h each). With `layer`,
/// also writes layer[k] = in[k] - out[k] for every sample.
void smooth_into(const float* in, std::size_t width, std::size_t height, std::size_t step,
                 float* rows, float* out, float* layer) {
  const std::size_t sx = effective_step(step, width);
  const std::size_t sy = effective_step(step, height);
  const auto w = static_cast<std::int64_t>(width);
  const auto h = static_cast<std::int64_t>(height);

  // The outer taps reach 2 * sx samples to either side, so a row needs that margin at both ends.
  // The source columns are the same for every row and are worked out once.
  const std::size_t padded = width + 4 * sx;
  std::vector<std::size_t> pad_source(padded);
  for (std::size_t p = 0; p < padded; ++p) {
    pad_source[p] = mirror_index(static_cast<std::int64_t>(p) - 2 * static_cast<std::int64_t>(sx), w);
  }

  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    std::vector<float> pad(padded);
    for (std::size_t y = y0; y < y1; ++y) {
      const float* src = in + y * width;
      for (std::size_t p = 0; p < 2 * sx; ++p) pad[p] = src[pad_source[p]];
      std::copy_n(src, width, pad.data() + 2 * sx);
      for (std::size_t p = 2 * sx + width; p < padded; ++p) pad[p] = src[pad_source[p]];
      fir::strided_taps(pad.data(), rows + y * width, width, b3_weights.data(), b3_weights.size(),
                        sx);
    }
  });

  // Needs the first pass complete for the whole plane: a row reads `rows` up to 2 * sy lines away,
  // which can lie in another band.
  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    std::array<const float*, 5> src{};
    for (std::size_t y = y0; y < y1; ++y) {
      for (std::size_t k = 0; k < src.size(); ++k) {
        const auto offset = (static_cast<std::int64_t>(k) - 2) * static_cast<std::int64_t>(sy);
        src[k] = rows + mirror_index(static_cast<std::int64_t>(y) + offset, h) * width;
      }
      float* dst = out + y * width;
      fir::row_taps(src.data(), dst, width, b3_weights.data(), b3_weights.size());
      // `in` must still hold the unsmoothed samples here, so neither `out` nor `layer` may share
      // memory with it.
      if (layer != nullptr) {
        const float* __restrict cur = in + y * width;
        float* __restrict lay = layer + y * width;
        for (std::size_t x = 0; x < width; ++x) lay[x] = cur[x] - dst[x];
      }
    }
  });
}

bool has_shape(std::span<const float> plane, std::size_t width, std::size_t height) {
  std::size_t count = 0;
  return num::mul_fits(width, height, count) && plane.size() == count && count != 0;
}

}  // namespace

std::vector<float> atrous_smooth(std::span<const float> plane, std::size_t width,
                                 std::size_t height, std::size_t step) {
  if (!has_shape(plane, width, height)) return {};
  std::vector<float> rows(plane.size());
  std::vector<float> out(plane.size());
  smooth_into(plane.data(), width, height, step, rows.data(), out.data(), nullptr);
  return out;
}

WaveletLayers decompose(std::span<const float> plane, std::size_t width, std::size_t height,
                        std::size_t levels) {
  WaveletLayers result;
  if (!has_shape(plane, width, height)) return result;
  levels = std::min(levels, max_levels);
  std::vector<float> current(plane.begin(), plane.end());
  std::vector<float> rows(plane.size());
  result.layers.reserve(levels);
  for (std::size_t i = 0; i < levels; ++i) {
    std::vector<float> smoothed(plane.size());
    std::vector<float> layer(plane.size());
    smooth_into(current.data(), width, height, std::size_t{1} << i, rows.data(), smoothed.data(),
                layer.data());
    result.layers.push_back(std::move(layer));
    // The differences telescope: the plane equals the residual plus all layers, up to float
    // rounding. With zero levels the residual is the plane itself.
    current = std::move(smoothed);
  }
  result.residual = std::move(current);
  return result;
}

std::vector<float> reconstruct(const WaveletLayers& layers) {
  std::vector<float> out = layers.residual;
  // One pass over the output: each chunk adds the layers in order, which keeps
  // every sample's order of additions.
  par::for_chunks(out.size(), par::min_band_samples, [&](std::size_t b, std::size_t e) {
    for (const auto& layer : layers.layers) {
      const std::size_t end = std::min(e, layer.size());
      for (std::size_t k = b; k < end; ++k) out[k] = layer[k] + out[k];
    }
  });
  return out;
}

}  // namespace nightloom::wavelet

#include "engine/pixels/blur.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "engine/pixels/separable_fir.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {

std::size_t mirror_index(std::int64_t j, std::int64_t n) {
  std::int64_t m = j;
  if (j < 0) {
    m = -j;
  } else if (j >= n) {
    m = 2 * (n - 1) - j;
  }
  return static_cast<std::size_t>(num::clamp<std::int64_t>(m, 0, n - 1));
}

std::int32_t gaussian_radius(float sigma, std::int32_t max_radius) {
  const float r = num::fmax_nan(std::ceil(3.0f * sigma), 1.0f);
  return std::max(std::min(num::sat_cast<std::int32_t>(r), max_radius), 1);
}

std::vector<float> gaussian_kernel(float sigma, std::int32_t radius) {
  radius = std::max(radius, 0);
  const float d = sigma * (sigma + sigma);
  std::vector<float> weights(2 * static_cast<std::size_t>(radius) + 1);
  for (std::int32_t i = -radius; i <= radius; ++i) {
    const float ii = static_cast<float>(static_cast<std::int64_t>(i) * i);
    weights[static_cast<std::size_t>(i + radius)] = std::exp(-ii / d);
  }
  float sum = 0.0f;
  for (const float w : weights) sum += w;
  for (float& w : weights) w /= sum;
  return weights;
}

std::vector<float> gaussian_blur(std::span<const float> plane, std::size_t width,
                                 std::size_t height, float sigma) {
  std::size_t count = 0;
  if (!num::mul_fits(width, height, count) || plane.size() != count || count == 0) return {};
  // The centre weight is exp(-0/d): with d = 0 it is undefined, and the blur of
  // a vanishing sigma is the identity anyway.
  if (!(sigma > 0.0f) || !(sigma * (sigma + sigma) > 0.0f)) {
    return std::vector<float>(plane.begin(), plane.end());
  }

  const std::size_t longest = std::max(width, height);
  const std::int32_t cap = num::sat_int<std::int32_t>(std::max(longest, min_radius_cap_px));
  const std::int32_t r = gaussian_radius(sigma, cap);
  const std::vector<float> weights = gaussian_kernel(sigma, r);
  const std::size_t taps = weights.size();
  const auto rr = static_cast<std::size_t>(r);
  const auto w = static_cast<std::int64_t>(width);
  const auto h = static_cast<std::int64_t>(height);

  // Source column of every padded position; only those beyond the row's own
  // samples are looked up, the row itself is copied whole.
  const std::size_t padded = width + 2 * rr;
  std::vector<std::size_t> pad_source(padded);
  for (std::size_t p = 0; p < padded; ++p) {
    pad_source[p] = mirror_index(static_cast<std::int64_t>(p) - r, w);
  }

  // Every sample of the intermediate plane is written by the row pass, so it
  // is left uninitialised: the bands touch their own pages first, in parallel.
  const std::unique_ptr<float[]> rows(new float[count]);
  std::vector<float> out = fir::zeroed_plane_during(count, [&] {
    par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
      std::vector<float> pad(padded);
      for (std::size_t y = y0; y < y1; ++y) {
        const float* in = plane.data() + y * width;
        for (std::size_t p = 0; p < rr; ++p) pad[p] = in[pad_source[p]];
        std::copy_n(in, width, pad.data() + rr);
        for (std::size_t p = rr + width; p < padded; ++p) pad[p] = in[pad_source[p]];
        fir::strided_taps(pad.data(), rows.get() + y * width, width, weights.data(), taps, 1);
      }
    });
  });

  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    std::vector<const float*> src(taps);
    for (std::size_t y = y0; y < y1; ++y) {
      for (std::size_t k = 0; k < taps; ++k) {
        const auto j = static_cast<std::int64_t>(y) - r + static_cast<std::int64_t>(k);
        src[k] = rows.get() + mirror_index(j, h) * width;
      }
      fir::row_taps(src.data(), out.data() + y * width, width, weights.data(), taps);
    }
  });
  return out;
}

}  // namespace nightloom::planetary

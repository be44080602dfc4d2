/*
 * Blurs a plane with a Gaussian in two passes, along the rows into a scratch buffer and then down
 * the columns into the output, mirroring at the borders. The scratch buffer lets input and output
 * share storage, but it also means one blur object must not serve two calls at once.
 */
#include "pipeline/learned_stages_planes.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/pixels/blur.hpp"
#include "engine/pixels/separable_fir.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {

void PlaneBlur::operator()(std::span<const float> in, std::size_t width, std::size_t height, float sigma,
                           WorkPlane& out) {
  std::size_t count = 0;
  // The product is checked for overflow before it is compared with the input size; a mismatch or
  // an empty plane gives an empty output.
  if (!num::mul_fits(width, height, count) || in.size() != count || count == 0) {
    out.clear();
    return;
  }
  // The second test catches a sigma so small that 2 sigma^2 underflows to 0, such as 1e-30, which
  // would leave a Gaussian exponent with a zero divisor. A NaN fails the first test. In both cases
  // the plane is copied unblurred.
  if (!(sigma > 0.0f) || !(sigma * (sigma + sigma) > 0.0f)) {
    if (out.data() == in.data()) return;
    out.resize(count);
    std::copy(in.begin(), in.end(), out.begin());
    return;
  }
  const std::size_t longest = std::max(width, height);
  const std::int32_t cap = num::sat_int<std::int32_t>(std::max(longest, planetary::min_radius_cap_px));
  const std::int32_t r = planetary::gaussian_radius(sigma, cap);
  const std::vector<float> weights = planetary::gaussian_kernel(sigma, r);
  const std::size_t taps = weights.size();
  const auto rr = static_cast<std::size_t>(r);
  const auto w = static_cast<std::int64_t>(width);
  const auto h = static_cast<std::int64_t>(height);

  const std::size_t padded = width + 2 * rr;
  std::vector<std::size_t> pad_source(padded);
  // Worked out once and shared by the rows. For width 4 and r = 2, entries 0 and 1 stand for x =
  // -2 and -1, entries 2 to 5 for the row itself, and 6 and 7 for x = 4 and 5.
  for (std::size_t p = 0; p < padded; ++p) pad_source[p] = planetary::mirror_index(static_cast<std::int64_t>(p) - r, w);

  rows_.resize(count);
  float* const rows = rows_.data();
  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    // Allocated inside the chunk so that parallel chunks do not overwrite each other's padded row.
    std::vector<float> pad(padded);
    for (std::size_t y = y0; y < y1; ++y) {
      const float* src = in.data() + y * width;
      for (std::size_t p = 0; p < rr; ++p) pad[p] = src[pad_source[p]];
      std::copy_n(src, width, pad.data() + rr);
      for (std::size_t p = rr + width; p < padded; ++p) pad[p] = src[pad_source[p]];
      fir::strided_taps(pad.data(), rows + y * width, width, weights.data(), taps, 1);
    }
  });

  // `in` is not read any more: the output may be the input's own storage.
  out.resize(count);
  float* const dst = out.data();
  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    std::vector<const float*> src(taps);
    for (std::size_t y = y0; y < y1; ++y) {
      for (std::size_t k = 0; k < taps; ++k) {
        // Runs from y - r upwards, so rows near the top and bottom edges fall outside the plane
        // and are mirrored back.
        const auto j = static_cast<std::int64_t>(y) - r + static_cast<std::int64_t>(k);
        src[k] = rows + planetary::mirror_index(j, h) * width;
      }
      fir::row_taps(src.data(), dst + y * width, width, weights.data(), taps);
    }
  });
}

}  // namespace nightloom::pipeline

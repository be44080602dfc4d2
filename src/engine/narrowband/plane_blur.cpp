#include "engine/narrowband/plane_blur.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "util/parallel.hpp"

namespace nightloom::dualband {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

inline double finite_part(float v) { return std::isfinite(v) ? static_cast<double>(v) : 0.0; }
inline std::uint32_t is_bad(float v) { return std::isfinite(v) ? 0u : 1u; }

// Running box means of `lanes` lines side by side: sample i of lane c at
// in[c*lane_stride + i*stride], written to out at the same index. Per lane:
// the first min(n, r) samples enter, then for each i sample r + i enters
// (while inside) and sample i - r - 1 leaves (once past), and the mean is the
// double sum over the count rounded once to float.
void mean_lanes(const float* in, float* out, std::size_t stride, std::size_t lane_stride, std::size_t lanes,
                std::size_t n, std::size_t r, double* sum, std::uint32_t* bad) {
  std::fill(sum, sum + lanes, 0.0);
  std::fill(bad, bad + lanes, 0u);
  std::size_t k = 0;
  const auto enter = [&](std::size_t i) {
    const float* row = in + i * stride;
    for (std::size_t c = 0; c < lanes; ++c) {
      const float v = row[c * lane_stride];
      sum[c] += finite_part(v);
      bad[c] += is_bad(v);
    }
    ++k;
  };
  const auto leave = [&](std::size_t i) {
    const float* row = in + i * stride;
    for (std::size_t c = 0; c < lanes; ++c) {
      const float v = row[c * lane_stride];
      sum[c] -= finite_part(v);
      bad[c] -= is_bad(v);
    }
    --k;
  };
  const std::size_t lead = std::min(n, r);
  for (std::size_t i = 0; i < lead; ++i) enter(i);
  const std::size_t entering = r < n ? n - r : 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i < entering) enter(r + i);
    if (i > r) leave(i - r - 1);
    float* o = out + i * stride;
    const double count = static_cast<double>(std::max<std::size_t>(k, 1));
    for (std::size_t c = 0; c < lanes; ++c) o[c * lane_stride] = bad[c] != 0 ? kNaN : static_cast<float>(sum[c] / count);
  }
}

constexpr std::size_t kRowsAtOnce = 8;
constexpr std::size_t kLanesPerTask = 128;

}  // namespace

void box_blur_into(std::span<const float> in, std::size_t width, std::size_t height, std::size_t radius,
                   std::span<float> rows, std::span<float> out) {
  const std::size_t n = width * height;
  if (n == 0 || in.size() < n || rows.size() < n || out.size() < n) return;
  const float* src = in.data();
  float* mid = rows.data();
  float* dst = out.data();
  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    double sums[kRowsAtOnce];
    std::uint32_t bads[kRowsAtOnce];
    for (std::size_t y = y0; y < y1; y += kRowsAtOnce) {
      const std::size_t lanes = std::min(kRowsAtOnce, y1 - y);
      mean_lanes(src + y * width, mid + y * width, 1, width, lanes, width, radius, sums, bads);
    }
  });
  par::for_chunks(width, kLanesPerTask, [&](std::size_t x0, std::size_t x1) {
    double sums[kLanesPerTask];
    std::uint32_t bads[kLanesPerTask];
    mean_lanes(mid + x0, dst + x0, width, 1, x1 - x0, height, radius, sums, bads);
  });
}

void triple_blur_into(std::span<const float> in, std::size_t width, std::size_t height, std::size_t radius,
                      std::span<float> scratch, std::span<float> out) {
  const std::size_t n = width * height;
  if (n == 0 || in.size() < n || scratch.size() < n || out.size() < n) return;
  box_blur_into(in, width, height, radius, scratch, out);
  box_blur_into(out, width, height, radius, scratch, out);
  box_blur_into(out, width, height, radius, scratch, out);
}

}  // namespace nightloom::dualband

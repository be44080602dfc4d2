#include "engine/pixels/box_mean.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "engine/pixels/separable_fir.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::starmgmt {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A finite sample enters the sum; a non-finite one enters as 0 and is
// counted in `bad` instead. Both kernels below use exactly this form (adding
// or taking out 0.0 for a non-finite sample), so they give the same bits.
inline double finite_part(float v) { return std::isfinite(v) ? static_cast<double>(v) : 0.0; }
inline std::uint32_t is_bad(float v) { return std::isfinite(v) ? 0u : 1u; }

inline float window_mean(double sum, std::size_t k, std::uint32_t bad) {
  if (bad != 0) return kNaN;
  return static_cast<float>(sum / static_cast<double>(std::max<std::size_t>(k, 1)));
}

// Box means of one line of n samples read at in[i*in_stride], written to
// out[i*out_stride].
void mean_line(const float* in, std::size_t in_stride, float* out, std::size_t out_stride,
               std::size_t n, std::size_t r) {
  double sum = 0.0;
  std::size_t k = 0;
  std::uint32_t bad = 0;
  const std::size_t lead = std::min(n, r);
  for (std::size_t i = 0; i < lead; ++i) {
    const float v = in[i * in_stride];
    sum += finite_part(v);
    bad += is_bad(v);
    ++k;
  }
  // Positions i with r + i < n take in sample r + i; written without the sum
  // r + i so that a huge radius cannot wrap around.
  const std::size_t entering = r < n ? n - r : 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i < entering) {
      const float v = in[(r + i) * in_stride];
      sum += finite_part(v);
      bad += is_bad(v);
      ++k;
    }
    if (i > r) {
      const float v = in[(i - r - 1) * in_stride];
      sum -= finite_part(v);
      bad -= is_bad(v);
      --k;
    }
    out[i * out_stride] = window_mean(sum, k, bad);
  }
}

// Box means of `lanes` lines at once: sample i of lane c is at
// in[c*lane_stride + i*stride] and goes to out at the same index. Each lane
// runs exactly the additions of mean_line, so the bits agree; running several
// lanes side by side breaks the chain of dependent additions of one line
// (rows) and keeps memory access contiguous (columns, lane stride 1).
void mean_lanes(const float* in, float* out, std::size_t stride, std::size_t lane_stride,
                std::size_t lanes, std::size_t n, std::size_t r, std::vector<double>& sums,
                std::vector<std::uint32_t>& bads) {
  sums.assign(lanes, 0.0);
  bads.assign(lanes, 0u);
  double* sum = sums.data();
  std::uint32_t* bad = bads.data();
  std::size_t k = 0;
  auto enter = [&](std::size_t i) {
    const float* row = in + i * stride;
    for (std::size_t c = 0; c < lanes; ++c) {
      const float v = row[c * lane_stride];
      sum[c] += finite_part(v);
      bad[c] += is_bad(v);
    }
    ++k;
  };
  auto leave = [&](std::size_t i) {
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
    for (std::size_t c = 0; c < lanes; ++c)
      o[c * lane_stride] = bad[c] != 0 ? kNaN : static_cast<float>(sum[c] / count);
  }
}

// Index of sample n-1 of line l, or none when it overflows.
bool last_index(std::size_t n, std::size_t s, std::size_t t, std::size_t l, std::size_t& out) {
  std::size_t a = 0, b = 0;
  if (!num::mul_fits(l, t, a) || !num::mul_fits(n - 1, s, b)) return false;
  return !__builtin_add_overflow(a, b, &out);
}

bool line_inside(std::size_t len, std::size_t n, std::size_t s, std::size_t t, std::size_t l) {
  std::size_t last = 0;
  return n > 0 && last_index(n, s, t, l, last) && last < len;
}

// Number of leading lines that lie wholly inside the plane. Line bases grow
// with l (or stay put when t is 0), so the first line that reaches past the
// end is followed only by lines that do too.
std::size_t lines_inside(std::size_t len, std::size_t n, std::size_t s, std::size_t m,
                         std::size_t t) {
  if (n == 0 || m == 0 || !line_inside(len, n, s, t, 0)) return 0;
  if (t == 0 || line_inside(len, n, s, t, m - 1)) return m;
  std::size_t lo = 0, hi = m - 1;  // line lo is inside, line hi is not
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    (line_inside(len, n, s, t, mid) ? lo : hi) = mid;
  }
  return hi;
}

// Lines per task of the columns pass: wide enough to vectorise, narrow enough
// that a 24-megapixel plane still gives dozens of tasks.
constexpr std::size_t kLanesPerTask = 128;
// Rows the rows pass runs side by side.
constexpr std::size_t kRowsAtOnce = 8;

}  // namespace

std::vector<float> box_mean_line(std::size_t radius, std::span<const float> plane, std::size_t n,
                                 std::size_t s, std::size_t t, std::size_t l) {
  std::vector<float> out(n, 0.0f);
  if (!line_inside(plane.size(), n, s, t, l)) return out;
  mean_line(plane.data() + l * t, s, out.data(), 1, n, radius);
  return out;
}

namespace {

// The pass into `out`, a zero-filled plane of the input's length.
void pass_into(std::size_t radius, std::span<const float> plane, std::size_t n, std::size_t s,
               std::size_t m, std::size_t t, std::vector<float>& out) {
  const std::size_t lines = lines_inside(plane.size(), n, s, m, t);
  if (lines == 0) return;
  const float* in = plane.data();

  if (s == 1 && t >= n) {
    // Rows: every line is contiguous and no two lines share a sample.
    par::for_rows(lines, n, [&](std::size_t b, std::size_t e) {
      std::vector<double> sums;
      std::vector<std::uint32_t> bads;
      for (std::size_t l = b; l < e; l += kRowsAtOnce) {
        const std::size_t lanes = std::min(kRowsAtOnce, e - l);
        mean_lanes(in + l * t, out.data() + l * t, 1, t, lanes, n, radius, sums, bads);
      }
    });
    return;
  }
  if (t == 1 && s >= lines) {
    // Columns: sample i of neighbouring lines are neighbours in memory, and
    // the lines do not overlap.
    par::for_chunks(lines, kLanesPerTask, [&](std::size_t b, std::size_t e) {
      std::vector<double> sums;
      std::vector<std::uint32_t> bads;
      mean_lanes(in + b, out.data() + b, s, 1, e - b, n, radius, sums, bads);
    });
    return;
  }
  // Any other layout: lines may share positions, so each line is computed on
  // its own and written in line order (a later line wins a shared position).
  std::vector<std::vector<float>> means(lines);
  par::for_each_index(lines,
                      [&](std::size_t l) { means[l] = box_mean_line(radius, plane, n, s, t, l); });
  for (std::size_t l = 0; l < lines; ++l) {
    const std::vector<float>& v = means[l];
    for (std::size_t i = 0; i < n; ++i) out[l * t + i * s] = v[i];
    std::vector<float>().swap(means[l]);
  }
}

}  // namespace

std::vector<float> separable_pass(std::size_t radius, std::span<const float> plane, std::size_t n,
                                  std::size_t s, std::size_t m, std::size_t t) {
  std::vector<float> out(plane.size(), 0.0f);
  pass_into(radius, plane, n, s, m, t, out);
  return out;
}

std::vector<float> box_blur(std::span<const float> plane, std::size_t width, std::size_t height,
                            std::size_t radius) {
  std::size_t len = 0;
  if (!num::mul_fits(width, height, len) || plane.size() < len) return {};
  if (len == 0) return {};
  // The result plane is faulted in by another worker while the rows pass runs.
  std::vector<float> rows;
  std::vector<float> out = fir::zeroed_plane_during(
      len, [&] { rows = separable_pass(radius, plane.first(len), width, 1, height, width); });
  pass_into(radius, rows, height, width, width, 1, out);
  return out;
}

}  // namespace nightloom::starmgmt

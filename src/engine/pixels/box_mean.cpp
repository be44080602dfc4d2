#include "engine/pixels/box_mean.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <emmintrin.h>

#include "engine/pixels/separable_fir.hpp"
#include "util/numeric.hpp"
#include "util/overwrite_buffer.hpp"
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
                std::size_t lanes, std::size_t n, std::size_t r, double* sum, std::uint32_t* bad) {
  std::fill(sum, sum + lanes, 0.0);
  std::fill(bad, bad + lanes, 0u);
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

// The same running means four lanes at a time in SSE2: the finite part of a
// sample (0.0 for a non-finite one) and its bad count are chosen by compare
// masks; the float-to-double conversions, additions, subtractions, the
// division and the rounding to float are the IEEE operations of mean_lanes
// in the same order, so every lane gets the same bits.
template <bool Contiguous>
inline __m128 load4(const float* p, std::size_t ls) {
  if constexpr (Contiguous) {
    return _mm_loadu_ps(p);
  } else {
    return _mm_setr_ps(p[0], p[ls], p[2 * ls], p[3 * ls]);
  }
}

template <bool Contiguous>
inline void store4(float* p, std::size_t ls, __m128 v) {
  if constexpr (Contiguous) {
    _mm_storeu_ps(p, v);
  } else {
    alignas(16) float t[4];
    _mm_store_ps(t, v);
    p[0] = t[0];
    p[ls] = t[1];
    p[2 * ls] = t[2];
    p[3 * ls] = t[3];
  }
}

template <bool Contiguous>
void mean_lanes4(const float* in, float* out, std::size_t stride, std::size_t lane_stride, std::size_t groups,
                 std::size_t n, std::size_t r, __m128d* sum, __m128i* bad) {
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 fmax = _mm_set1_ps(std::numeric_limits<float>::max());
  const __m128i one = _mm_set1_epi32(1);
  const __m128 nan = _mm_set1_ps(kNaN);
  for (std::size_t g = 0; g < groups; ++g) {
    sum[2 * g] = _mm_setzero_pd();
    sum[2 * g + 1] = _mm_setzero_pd();
    bad[g] = _mm_setzero_si128();
  }
  std::size_t k = 0;
  const auto step = [&](std::size_t i, bool add) {
    const float* row = in + i * stride;
    for (std::size_t g = 0; g < groups; ++g) {
      const __m128 v = load4<Contiguous>(row + 4 * g * lane_stride, lane_stride);
      const __m128 ok = _mm_cmple_ps(_mm_and_ps(v, abs_mask), fmax);
      const __m128 fv = _mm_and_ps(v, ok);
      const __m128d lo = _mm_cvtps_pd(fv);
      const __m128d hi = _mm_cvtps_pd(_mm_movehl_ps(fv, fv));
      const __m128i nb = _mm_andnot_si128(_mm_castps_si128(ok), one);
      if (add) {
        sum[2 * g] = _mm_add_pd(sum[2 * g], lo);
        sum[2 * g + 1] = _mm_add_pd(sum[2 * g + 1], hi);
        bad[g] = _mm_add_epi32(bad[g], nb);
      } else {
        sum[2 * g] = _mm_sub_pd(sum[2 * g], lo);
        sum[2 * g + 1] = _mm_sub_pd(sum[2 * g + 1], hi);
        bad[g] = _mm_sub_epi32(bad[g], nb);
      }
    }
  };
  const std::size_t lead = std::min(n, r);
  for (std::size_t i = 0; i < lead; ++i) {
    step(i, true);
    ++k;
  }
  const std::size_t entering = r < n ? n - r : 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i < entering) {
      step(r + i, true);
      ++k;
    }
    if (i > r) {
      step(i - r - 1, false);
      --k;
    }
    float* o = out + i * stride;
    const __m128d count = _mm_set1_pd(static_cast<double>(std::max<std::size_t>(k, 1)));
    for (std::size_t g = 0; g < groups; ++g) {
      const __m128 lo = _mm_cvtpd_ps(_mm_div_pd(sum[2 * g], count));
      const __m128 hi = _mm_cvtpd_ps(_mm_div_pd(sum[2 * g + 1], count));
      const __m128 m = _mm_movelh_ps(lo, hi);
      const __m128 clean = _mm_castsi128_ps(_mm_cmpeq_epi32(bad[g], _mm_setzero_si128()));
      store4<Contiguous>(o + 4 * g * lane_stride, lane_stride,
                         _mm_or_ps(_mm_and_ps(clean, m), _mm_andnot_ps(clean, nan)));
    }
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
      double sums[kRowsAtOnce];
      std::uint32_t bads[kRowsAtOnce];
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
      double sums[kLanesPerTask];
      std::uint32_t bads[kLanesPerTask];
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

namespace {

// Rows pass of a W x H plane from `src` into `mid`, in bands of whole groups
// of rows so that the rows run four at a time.
void rows_pass(const float* src, float* mid, std::size_t width, std::size_t height, std::size_t radius) {
  par::for_chunks(height, kRowsAtOnce, [&](std::size_t y0, std::size_t y1) {
    double sums[kRowsAtOnce];
    std::uint32_t bads[kRowsAtOnce];
    __m128d vsum[kRowsAtOnce / 2];
    __m128i vbad[kRowsAtOnce / 4];
    for (std::size_t y = y0; y < y1; y += kRowsAtOnce) {
      const std::size_t lanes = std::min(kRowsAtOnce, y1 - y);
      const std::size_t groups = lanes / 4;
      if (groups > 0)
        mean_lanes4<false>(src + y * width, mid + y * width, 1, width, groups, width, radius, vsum, vbad);
      const std::size_t done = 4 * groups;
      if (done < lanes)
        mean_lanes(src + (y + done) * width, mid + (y + done) * width, 1, width, lanes - done, width, radius,
                   sums, bads);
    }
  });
}

// Columns pass from `mid` into `dst`, 128 neighbouring columns per task.
void columns_pass(const float* mid, float* dst, std::size_t width, std::size_t height, std::size_t radius) {
  par::for_chunks(width, kLanesPerTask, [&](std::size_t x0, std::size_t x1) {
    double sums[kLanesPerTask];
    std::uint32_t bads[kLanesPerTask];
    __m128d vsum[kLanesPerTask / 2];
    __m128i vbad[kLanesPerTask / 4];
    const std::size_t lanes = x1 - x0;
    const std::size_t groups = lanes / 4;
    if (groups > 0) mean_lanes4<true>(mid + x0, dst + x0, width, 1, groups, height, radius, vsum, vbad);
    const std::size_t done = 4 * groups;
    if (done < lanes)
      mean_lanes(mid + x0 + done, dst + x0 + done, width, 1, lanes - done, height, radius, sums, bads);
  });
}

}  // namespace

std::vector<float> box_blur(std::span<const float> plane, std::size_t width, std::size_t height,
                            std::size_t radius) {
  std::size_t len = 0;
  if (!num::mul_fits(width, height, len) || plane.size() < len) return {};
  if (len == 0) return {};
  // The result plane is faulted in by another worker while the rows pass runs.
  util::OverwriteVector<float> rows(len);
  std::vector<float> out = fir::zeroed_plane_during(len, [&] { rows_pass(plane.data(), rows.data(), width, height, radius); });
  columns_pass(rows.data(), out.data(), width, height, radius);
  return out;
}

void box_blur_into(std::span<const float> in, std::size_t width, std::size_t height, std::size_t radius,
                   std::span<float> rows, std::span<float> out) {
  std::size_t n = 0;
  if (!num::mul_fits(width, height, n) || n == 0 || in.size() < n || rows.size() < n || out.size() < n) return;
  rows_pass(in.data(), rows.data(), width, height, radius);
  columns_pass(rows.data(), out.data(), width, height, radius);
}

void triple_blur_into(std::span<const float> in, std::size_t width, std::size_t height, std::size_t radius,
                      std::span<float> scratch, std::span<float> out) {
  std::size_t n = 0;
  if (!num::mul_fits(width, height, n) || n == 0 || in.size() < n || scratch.size() < n || out.size() < n) return;
  box_blur_into(in, width, height, radius, scratch, out);
  box_blur_into(out, width, height, radius, scratch, out);
  box_blur_into(out, width, height, radius, scratch, out);
}

}  // namespace nightloom::starmgmt

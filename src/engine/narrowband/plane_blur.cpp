#include "engine/narrowband/plane_blur.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <emmintrin.h>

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

// The same running means four lanes at a time in SSE2: the finite part of a
// sample (0.0 for a non-finite one) and its bad count are chosen by compare
// masks, the float-to-double conversions, additions, subtractions, the
// division and the rounding to float are the IEEE operations of mean_lanes
// in the same order, so every lane gets the same bits. Lanes beyond a
// multiple of four run mean_lanes itself.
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
      store4<Contiguous>(o + 4 * g * lane_stride, lane_stride, _mm_or_ps(_mm_and_ps(clean, m), _mm_andnot_ps(clean, nan)));
    }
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
  // Bands of whole groups of rows, so that the rows run four at a time.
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
        mean_lanes(src + (y + done) * width, mid + (y + done) * width, 1, width, lanes - done, width, radius, sums,
                   bads);
    }
  });
  par::for_chunks(width, kLanesPerTask, [&](std::size_t x0, std::size_t x1) {
    double sums[kLanesPerTask];
    std::uint32_t bads[kLanesPerTask];
    __m128d vsum[kLanesPerTask / 2];
    __m128i vbad[kLanesPerTask / 4];
    const std::size_t lanes = x1 - x0;
    const std::size_t groups = lanes / 4;
    if (groups > 0) mean_lanes4<true>(mid + x0, dst + x0, width, 1, groups, height, radius, vsum, vbad);
    const std::size_t done = 4 * groups;
    if (done < lanes) mean_lanes(mid + x0 + done, dst + x0 + done, width, 1, lanes - done, height, radius, sums, bads);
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

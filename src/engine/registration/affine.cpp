#include "engine/registration/affine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "util/parallel.hpp"

namespace nightloom {

float AffineTransform::scale() const noexcept { return std::sqrt(std::fabs(a * d - b * c)); }

AffineTransform AffineTransform::compose(const AffineTransform& t1,
                                         const AffineTransform& t2) noexcept {
  AffineTransform r;
  r.a = t1.a * t2.a + t1.b * t2.c;
  r.b = t1.a * t2.b + t1.b * t2.d;
  r.c = t1.c * t2.a + t1.d * t2.c;
  r.d = t1.c * t2.b + t1.d * t2.d;
  r.tx = t1.tx + (t1.a * t2.tx + t1.b * t2.ty);
  r.ty = t1.ty + (t1.c * t2.tx + t1.d * t2.ty);
  return r;
}

std::optional<AffineTransform> AffineTransform::inverse() const noexcept {
  const float det = a * d - b * c;
  // Also refuses a NaN determinant: the comparison below is false for NaN.
  if (!(std::fabs(det) >= 1e-12f)) return std::nullopt;
  AffineTransform r;
  r.a = d / det;
  r.b = -b / det;
  r.c = -c / det;
  r.d = a / det;
  r.tx = (b * ty - d * tx) / det;
  r.ty = (c * tx - a * ty) / det;
  return r;
}

namespace reg {

std::optional<AffineTransform> fit_affine(std::span<const Point2f> source,
                                          std::span<const Point2f> target) {
  const std::size_t n = source.size();
  if (n < 2 || target.size() != n) return std::nullopt;

  double sx = 0, sy = 0, su = 0, sv = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sx += static_cast<double>(source[i].x);
    sy += static_cast<double>(source[i].y);
    su += static_cast<double>(target[i].x);
    sv += static_cast<double>(target[i].y);
  }
  const double inv_n = 1.0 / static_cast<double>(n);
  const double mx = sx * inv_n, my = sy * inv_n, mu = su * inv_n, mv = sv * inv_n;

  double s = 0, p_sum = 0, q_sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = static_cast<double>(source[i].x) - mx;
    const double dy = static_cast<double>(source[i].y) - my;
    const double du = static_cast<double>(target[i].x) - mu;
    const double dv = static_cast<double>(target[i].y) - mv;
    s += dx * dx + dy * dy;
    p_sum += dx * du + dy * dv;
    q_sum += dx * dv - dy * du;
  }
  // Written so that a NaN sum also refuses.
  if (!(s >= 1e-9)) return std::nullopt;

  const double p = p_sum / s;
  const double q = q_sum / s;
  const double tx = mu - (p * mx - q * my);
  const double ty = mv - (q * mx + p * my);
  const auto pf = static_cast<float>(p);
  const auto txf = static_cast<float>(tx);
  if (!std::isfinite(pf) || !std::isfinite(txf)) return std::nullopt;
  return AffineTransform{pf,  static_cast<float>(-q), static_cast<float>(q), pf,
                         txf, static_cast<float>(ty)};
}

namespace {

// Most coefficient magnitude times picture side for which the row positions
// stay far from overflow, so that they are finite and monotone along a row.
constexpr double fast_path_position_limit = 1e30;

// The first i in [0, n) for which `pred` holds, or n; `pred` must be false
// then true along i.
template <class Pred>
std::size_t first_true(std::size_t n, Pred pred) {
  std::size_t lo = 0, hi = n;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (pred(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// The columns [begin, end) of an output row whose positions f(i) lie in
// [low, high). f(i) = fl(fl(k*i) + row_term) + shift is monotone in i
// (rising for k >= 0, falling for k < 0) because each rounding is, so the
// columns form one run, found by bisection with the very arithmetic of the
// per-pixel path.
template <class F>
std::pair<std::size_t, std::size_t> run_within(std::size_t n, bool falling, float low, float high, F f) {
  if (!falling) {
    return {first_true(n, [&](std::size_t i) { return f(i) >= low; }),
            first_true(n, [&](std::size_t i) { return f(i) >= high; })};
  }
  return {first_true(n, [&](std::size_t i) { return f(i) < high; }),
          first_true(n, [&](std::size_t i) { return f(i) < low; })};
}

// Catmull-Rom (a = -0.5) weights for a fraction t, the expressions of
// ImageBuf::sample_bicubic.
inline void catmull_rom(float t, float w[4]) {
  const float t2 = t * t;
  const float t3 = t2 * t;
  w[0] = (t2 - 0.5f * t3) - 0.5f * t;
  w[1] = (1.5f * t3 - 2.5f * t2) + 1.0f;
  w[2] = 0.5f * t + (2.0f * t2 - 1.5f * t3);
  w[3] = 0.5f * t3 - 0.5f * t2;
}

// Output samples [i0, i1) of one row whose 4 x 4 neighbourhoods lie wholly
// inside the source plane `p` (so no clamping): the same operations in the
// same order as the general path, four columns at a time where SSE2 is
// there (lanes are columns; every lane does exactly the scalar sequence).
void warp_interior(const float* p, std::size_t width, const AffineTransform& t, float y,
                   std::size_t i0, std::size_t i1, float* row) {
  const float by = t.b * y;
  const float dy = t.d * y;
  const float missing = std::numeric_limits<float>::quiet_NaN();
  const auto w = static_cast<std::ptrdiff_t>(width);
  std::size_t i = i0;
#if defined(__SSE2__)
  const __m128 a = _mm_set1_ps(t.a), c = _mm_set1_ps(t.c);
  const __m128 byv = _mm_set1_ps(by), dyv = _mm_set1_ps(dy);
  const __m128 txv = _mm_set1_ps(t.tx), tyv = _mm_set1_ps(t.ty);
  const __m128 half = _mm_set1_ps(0.5f), one = _mm_set1_ps(1.0f), one5 = _mm_set1_ps(1.5f),
               two = _mm_set1_ps(2.0f), two5 = _mm_set1_ps(2.5f), zero = _mm_setzero_ps();
  const __m128 missing_v = _mm_set1_ps(missing);
  const auto weights = [&](__m128 f, __m128 wv[4]) {
    const __m128 f2 = _mm_mul_ps(f, f);
    const __m128 f3 = _mm_mul_ps(f2, f);
    wv[0] = _mm_sub_ps(_mm_sub_ps(f2, _mm_mul_ps(half, f3)), _mm_mul_ps(half, f));
    wv[1] = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(one5, f3), _mm_mul_ps(two5, f2)), one);
    wv[2] = _mm_add_ps(_mm_mul_ps(half, f), _mm_sub_ps(_mm_mul_ps(two, f2), _mm_mul_ps(one5, f3)));
    wv[3] = _mm_sub_ps(_mm_mul_ps(half, f3), _mm_mul_ps(half, f2));
  };
  for (; i + 4 <= i1; i += 4) {
    const auto i32 = static_cast<int>(i);
    const __m128 xi = _mm_cvtepi32_ps(_mm_setr_epi32(i32, i32 + 1, i32 + 2, i32 + 3));
    const __m128 sx = _mm_add_ps(_mm_add_ps(_mm_mul_ps(a, xi), byv), txv);
    const __m128 sy = _mm_add_ps(_mm_add_ps(_mm_mul_ps(c, xi), dyv), tyv);
    // Positions here are at least 1, so truncation is the floor.
    const __m128i ixv = _mm_cvttps_epi32(sx);
    const __m128i iyv = _mm_cvttps_epi32(sy);
    __m128 wx[4], wy[4];
    weights(_mm_sub_ps(sx, _mm_cvtepi32_ps(ixv)), wx);
    weights(_mm_sub_ps(sy, _mm_cvtepi32_ps(iyv)), wy);
    alignas(16) std::int32_t ix[4], iy[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(ix), ixv);
    _mm_store_si128(reinterpret_cast<__m128i*>(iy), iyv);
    const float* q[4];
    for (int l = 0; l < 4; ++l) q[l] = p + (static_cast<std::ptrdiff_t>(iy[l]) - 1) * w + (ix[l] - 1);
    __m128 result = zero;
    for (int j = 0; j < 4; ++j) {
      __m128 r0 = _mm_loadu_ps(q[0] + j * w);
      __m128 r1 = _mm_loadu_ps(q[1] + j * w);
      __m128 r2 = _mm_loadu_ps(q[2] + j * w);
      __m128 r3 = _mm_loadu_ps(q[3] + j * w);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);  // r_k now holds tap k of the four columns
      __m128 acc = _mm_add_ps(zero, _mm_mul_ps(r0, wx[0]));
      acc = _mm_add_ps(acc, _mm_mul_ps(r1, wx[1]));
      acc = _mm_add_ps(acc, _mm_mul_ps(r2, wx[2]));
      acc = _mm_add_ps(acc, _mm_mul_ps(r3, wx[3]));
      result = _mm_add_ps(result, _mm_mul_ps(acc, wy[j]));
    }
    // NaN -> the canonical missing value; otherwise max(v, +0) with +0 for v <= 0.
    const __m128 positive = _mm_and_ps(result, _mm_cmpgt_ps(result, zero));
    const __m128 nan = _mm_cmpunord_ps(result, result);
    _mm_storeu_ps(row + i, _mm_or_ps(positive, _mm_and_ps(nan, missing_v)));
  }
#endif
  for (; i < i1; ++i) {
    const float x = static_cast<float>(i);
    const float sx = (t.a * x + by) + t.tx;
    const float sy = (t.c * x + dy) + t.ty;
    const float fx = std::floor(sx);
    const float fy = std::floor(sy);
    float wx[4], wy[4];
    catmull_rom(sx - fx, wx);
    catmull_rom(sy - fy, wy);
    const float* q = p + (static_cast<std::ptrdiff_t>(fy) - 1) * w + (static_cast<std::ptrdiff_t>(fx) - 1);
    float result = 0.0f;
    for (int j = 0; j < 4; ++j) {
      const float* r = q + j * w;
      float acc = 0.0f;
      for (int k = 0; k < 4; ++k) acc += r[k] * wx[k];
      result += acc * wy[j];
    }
    row[i] = std::isnan(result) ? missing : (result > 0.0f ? result : 0.0f);
  }
}

}  // namespace

ImageBuf warp_affine(const ImageBuf& source, const AffineTransform& transform,
                     std::size_t out_width, std::size_t out_height) {
  if (transform == AffineTransform::identity() && out_width == source.width &&
      out_height == source.height)
    return source.clone();
  const auto inv = transform.inverse();
  if (!inv) return source.clone();

  const std::size_t planes = source.channels;
  if (out_width == 0 || out_height == 0 || planes == 0) return ImageBuf(out_width, out_height, planes);
  // Every sample is written below.
  ImageBuf out = ImageBuf::for_overwrite(out_width, out_height, planes);

  const AffineTransform t = *inv;
  const float max_x = static_cast<float>(source.width) - 0.5f;
  const float max_y = static_cast<float>(source.height) - 0.5f;
  const float missing = std::numeric_limits<float>::quiet_NaN();
  const bool source_empty = source.width == 0 || source.height == 0;
  float* const dst = out.data.data();

  // The interior path needs whole 4 x 4 neighbourhoods (a source of at
  // least 4 x 4), positions that cannot overflow and columns that fit an int.
  const double side = static_cast<double>(std::max(out_width, out_height));
  const double reach =
      std::max({std::fabs(static_cast<double>(t.a)), std::fabs(static_cast<double>(t.b)),
                std::fabs(static_cast<double>(t.c)), std::fabs(static_cast<double>(t.d))}) *
          side +
      std::max(std::fabs(static_cast<double>(t.tx)), std::fabs(static_cast<double>(t.ty)));
  const bool finite = std::isfinite(t.a) && std::isfinite(t.b) && std::isfinite(t.c) &&
                      std::isfinite(t.d) && std::isfinite(t.tx) && std::isfinite(t.ty);
  const bool has_interior = source.width >= 4 && source.height >= 4 && finite &&
                            reach < fast_path_position_limit &&
                            out_width <= static_cast<std::size_t>(std::numeric_limits<int>::max() - 4);
  // Interior: floor(x) in [1, width - 3] and floor(y) in [1, height - 3].
  const float inner_high_x = static_cast<float>(source.width) - 2.0f;
  const float inner_high_y = static_cast<float>(source.height) - 2.0f;

  // The general path, exactly as for any position (clamped taps, missing outside).
  const auto general = [&](std::size_t k, float y, std::size_t i0, std::size_t i1, float* row) {
    for (std::size_t i = i0; i < i1; ++i) {
      const Point2f s = t.apply(static_cast<float>(i), y);
      // Negated so that a NaN position also counts as outside.
      if (source_empty || !(s.x >= -0.5f && s.y >= -0.5f && s.x <= max_x && s.y <= max_y)) {
        row[i] = missing;
        continue;
      }
      const float v = source.sample_bicubic(k, s.x, s.y);
      row[i] = std::isnan(v) ? missing : (v > 0.0f ? v : 0.0f);
    }
  };

  // Planes are stacked, so one row loop over planes * height rows covers
  // every plane; each band writes only its own rows.
  par::for_rows(planes * out_height, out_width, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      const std::size_t k = r / out_height;
      const float y = static_cast<float>(r % out_height);
      float* row = dst + r * out_width;
      std::size_t i0 = out_width, i1 = out_width;
      if (has_interior) {
        const float by = t.b * y;
        const float dy = t.d * y;
        const auto [x0, x1] = run_within(out_width, t.a < 0.0f, 1.0f, inner_high_x, [&](std::size_t i) {
          return (t.a * static_cast<float>(i) + by) + t.tx;
        });
        const auto [y0, y1] = run_within(out_width, t.c < 0.0f, 1.0f, inner_high_y, [&](std::size_t i) {
          return (t.c * static_cast<float>(i) + dy) + t.ty;
        });
        i0 = std::max(x0, y0);
        i1 = std::min(x1, y1);
        if (i0 >= i1) i0 = i1 = out_width;
      }
      general(k, y, 0, i0, row);
      if (i0 < i1) warp_interior(source.plane(k).data(), source.width, t, y, i0, i1, row);
      general(k, y, i1, out_width, row);
    }
  });
  return out;
}

}  // namespace reg
}  // namespace nightloom

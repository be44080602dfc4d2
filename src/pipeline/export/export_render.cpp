/*
 * Draws annotation rings, labels and marks onto pictures and writes finished pictures to export
 * files. Drawing has two phases: geometry and glyphs are prepared once for the whole picture, then
 * blended in separate bands of rows. Within a band the records are blended in list order, then the
 * watermark, then the caption, so overlaps do not depend on how the rows are divided. Export picks
 * a source picture from the session, checks the output size, and draws on a copy, leaving the
 * session's picture without marks.
 */
#include "pipeline/export/export_render.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <system_error>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "engine/export/convert.hpp"
#include "engine/export/part_file.hpp"
#include "engine/export/tiff_writer.hpp"
#include "engine/watermark/draw_mark.hpp"
#include "engine/watermark/label_font.hpp"
#include "engine/watermark/text.hpp"
#include "pipeline/finish/render_table.hpp"
#include "util/cpu_clones.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {

namespace {

using watermark::LabelFont;

// One limit for positions, radii and angles. A record beyond it, or with a NaN or infinity, is
// skipped whole rather than clamped.
constexpr double kLargestCoordinate = 1e7;

bool sane(float v) { return std::isfinite(v) && std::fabs(v) <= kLargestCoordinate; }

// Optional fields are tested only when set. Negative radii pass here; plan_ring raises them to the
// minimum, except a grid's main radius.
bool drawable(const Annotation& a) {
  if (!sane(a.x) || !sane(a.y) || !sane(a.radius)) return false;
  if (a.minor_radius && !sane(*a.minor_radius)) return false;
  if (a.angle_deg && !sane(*a.angle_deg)) return false;
  return true;
}

// Both fields are needed; a record with only one of them is drawn as a circle.
bool is_ellipse(const Annotation& a) { return a.minor_radius.has_value() && a.angle_deg.has_value(); }

// Grid records keep their exact radius, while other markers are never drawn smaller than the
// style's minimum. With a minimum of 12, a radius of 5 is drawn as 12.
float drawn_radius(const Annotation& a, const AnnotationStyle& st) {
  return a.kind == AnnotationKind::grid ? a.radius : std::max(a.radius, st.min_radius);
}

// The label's vertical half-extent above and below the centre.
float half_extent(const Annotation& a, const AnnotationStyle& st) {
  if (is_ellipse(a)) {
    // The highest point of a tilted ellipse lies sqrt((a sin)^2 + (b cos)^2) above its centre.
    // Radii of 100 and 50 give 50 at 0 degrees and 100 at 90 degrees.
    const float th = *a.angle_deg * std::numbers::pi_v<float> / 180.0f;
    const float s = a.radius * std::sin(th);
    const float c = *a.minor_radius * std::cos(th);
    return std::sqrt(s * s + c * c);
  }
  return drawn_radius(a, st);
}

// One record's ring: its clipped scan box (inclusive) and its shape.
struct RingPlan {
  std::size_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  // Centre, radii, cosine and sine of the tilt, then stroke and opacity. The second radius and the
  // tilt are read only for ellipses.
  float cx = 0, cy = 0, ra = 0, rb = 0, ct = 1, sn = 0, half_stroke = 0, opacity = 0;
  bool ellipse = false;
};

// Gives nothing when the ring's box, clipped to the picture, does not span at least two columns
// and two rows, or when an ellipse has a radius that is not positive.
std::optional<RingPlan> plan_ring(const Annotation& a, const AnnotationStyle& st, std::size_t width,
                                  std::size_t height) {
  const auto W = static_cast<double>(width);
  const auto H = static_cast<double>(height);
  RingPlan r;
  r.cx = a.x;
  r.cy = a.y;
  r.ra = drawn_radius(a, st);
  r.half_stroke = st.half_stroke;
  r.opacity = a.kind == AnnotationKind::grid ? 0.35f : 0.85f;
  r.ellipse = is_ellipse(a);
  if (r.ellipse) {
    r.rb = std::max(*a.minor_radius, st.min_radius);
    const float th = *a.angle_deg * std::numbers::pi_v<float> / 180.0f;
    r.ct = std::cos(th);
    r.sn = std::sin(th);
    // The coverage formula divides by both radii, and a grid's main radius is not raised to the
    // minimum, so it can still be zero or negative here.
    if (!(r.ra > 0) || !(r.rb > 0)) return std::nullopt;
  }
  // The box reaches one pixel past the stroke to hold its soft edge. A circle at x = 100 with
  // radius 20 and half stroke 1 gives e = 22, so columns 78 to 122.
  const double e = static_cast<double>(r.ra) + st.half_stroke + 1.0;
  // Clipped in double before any integer conversion.
  const double x0d = std::max(std::floor(a.x - e), 0.0);
  const double x1d = std::min(std::ceil(a.x + e), W - 1.0);
  const double y0d = std::max(std::floor(a.y - e), 0.0);
  const double y1d = std::min(std::ceil(a.y + e), H - 1.0);
  // A marker wholly outside the picture ends here. Without this test a negative bound would reach
  // the conversion to an unsigned integer below.
  if (!(x1d > x0d) || !(y1d > y0d)) return std::nullopt;
  r.x0 = static_cast<std::size_t>(x0d);
  r.x1 = static_cast<std::size_t>(x1d);
  r.y0 = static_cast<std::size_t>(y0d);
  r.y1 = static_cast<std::size_t>(y1d);
  return r;
}

// The blend of one pixel of a ring: its coverage from the distance to the
// ring's centre line, then towards white by opacity x coverage. The vector
// forms below repeat these operations in the same order, lane by lane.
inline float ring_coverage(const RingPlan& r, float dx, float dy) {
  float d = 0;
  if (r.ellipse) {
    // The offset is turned into the ellipse's own axes, where q is 1 on the centre line. The
    // distance is measured along the ray from the centre: with radii 20 and 10, no tilt and an
    // offset of (30, 0), q is 1.5 and d is 30 x (1 - 1/1.5) = 10.
    const float xi = dx * r.ct + dy * r.sn;
    const float eta = dy * r.ct - dx * r.sn;
    const float q = std::sqrt((xi / r.ra) * (xi / r.ra) + (eta / r.rb) * (eta / r.rb));
    // At the exact centre 1/q has no finite value, so the pixel is left undrawn.
    if (q == 0.0f) return 0.0f;
    d = std::fabs(std::sqrt(dx * dx + dy * dy) * (1.0f - 1.0f / q));
  } else {
    d = std::fabs(std::sqrt(dx * dx + dy * dy) - r.ra);
  }
  // The edge fades over one pixel. With half stroke 1, coverage is full up to 0.5 from the centre
  // line, one half at 1.0, and zero from 1.5 on.
  return std::clamp(r.half_stroke + 0.5f - d, 0.0f, 1.0f);
}

// Blends columns [xa, xb] of one row of up to three planes (`p[k]` points at
// the row of plane k).
void ring_span_scalar(float* const* p, std::size_t planes, const RingPlan& r, float dy, std::size_t xa,
                      std::size_t xb) {
  // Both ends are included, so callers must pass xa <= xb.
  for (std::size_t x = xa; x <= xb; ++x) {
    const float c = ring_coverage(r, static_cast<float>(x) + 0.5f - r.cx, dy);
    // Written as a negated comparison so that a NaN coverage is skipped too.
    if (!(c > 0.0f)) continue;
    const float alpha = r.opacity * c;
    // White is 1.0. Full coverage at opacity 0.85 turns a sample of 0.2 into 0.85 + 0.15 x 0.2 =
    // 0.88.
    for (std::size_t k = 0; k < planes; ++k) p[k][x] = alpha + (1.0f - alpha) * p[k][x];
  }
}

#if defined(__SSE2__)
// Four pixels at a time: the same operations as ring_coverage and the blend,
// with the pixels that get no coverage left as they are.
void ring_span_sse2(float* const* p, std::size_t planes, const RingPlan& r, float dy, std::size_t xa,
                    std::size_t xb) {
  const __m128 half = _mm_set1_ps(0.5f), one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
  const __m128 cx = _mm_set1_ps(r.cx), vdy = _mm_set1_ps(dy), dy2 = _mm_mul_ps(vdy, vdy);
  const __m128 ra = _mm_set1_ps(r.ra), rb = _mm_set1_ps(r.rb), ct = _mm_set1_ps(r.ct), sn = _mm_set1_ps(r.sn);
  const __m128 dy_sn = _mm_mul_ps(vdy, sn), dy_ct = _mm_mul_ps(vdy, ct);
  const __m128 reach = _mm_set1_ps(r.half_stroke + 0.5f), opacity = _mm_set1_ps(r.opacity);
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128i step = _mm_set1_epi32(4);
  __m128i xs = _mm_setr_epi32(0, 1, 2, 3);
  // The lanes carry the column numbers x to x + 3 as 32-bit integers, which is why ring_span
  // limits how large xb may be.
  xs = _mm_add_epi32(xs, _mm_set1_epi32(static_cast<int>(xa)));
  std::size_t x = xa;
  // A block runs only when its last column, x + 3, is still within xb; nothing past the span is
  // read or written.
  for (; x + 4 <= xb + 1; x += 4, xs = _mm_add_epi32(xs, step)) {
    const __m128 dx = _mm_sub_ps(_mm_add_ps(_mm_cvtepi32_ps(xs), half), cx);
    const __m128 dist = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(dx, dx), dy2));
    __m128 d;
    __m128 live;
    if (r.ellipse) {
      const __m128 xi = _mm_add_ps(_mm_mul_ps(dx, ct), dy_sn);
      const __m128 eta = _mm_sub_ps(dy_ct, _mm_mul_ps(dx, sn));
      const __m128 u = _mm_div_ps(xi, ra), v = _mm_div_ps(eta, rb);
      const __m128 q = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(u, u), _mm_mul_ps(v, v)));
      // The division below runs in every lane, even where q is 0. This mask removes that lane
      // afterwards, standing in for the early return of ring_coverage.
      live = _mm_cmpneq_ps(q, zero);
      d = _mm_and_ps(_mm_mul_ps(dist, _mm_sub_ps(one, _mm_div_ps(one, q))), abs_mask);
    } else {
      live = _mm_cmpeq_ps(zero, zero);
      d = _mm_and_ps(_mm_sub_ps(dist, ra), abs_mask);
    }
    // clamp(c, 0, 1) > 0 exactly when c > 0; then the clamp is min(c, 1).
    const __m128 c_raw = _mm_sub_ps(reach, d);
    const __m128 drawn = _mm_and_ps(live, _mm_cmpgt_ps(c_raw, zero));
    // Blocks that lie wholly off the stroke skip the loads and stores of all planes.
    if (_mm_movemask_ps(drawn) == 0) continue;
    const __m128 alpha = _mm_mul_ps(opacity, _mm_min_ps(c_raw, one));
    const __m128 keep = _mm_sub_ps(one, alpha);
    for (std::size_t k = 0; k < planes; ++k) {
      const __m128 old = _mm_loadu_ps(p[k] + x);
      const __m128 blended = _mm_add_ps(alpha, _mm_mul_ps(keep, old));
      // SSE2 has no blend instruction, so the choice is made with masks: drawn lanes take the new
      // value, and the rest are written back with their old bits.
      _mm_storeu_ps(p[k] + x, _mm_or_ps(_mm_and_ps(drawn, blended), _mm_andnot_ps(drawn, old)));
    }
  }
  // Up to three columns remain. They go through the scalar form with the same absolute column
  // numbers.
  if (x <= xb) ring_span_scalar(p, planes, r, dy, x, xb);
}
#endif

#if defined(NIGHTLOOM_HAS_AVX2_TARGET)
// The same eight pixels at a time, for processors with AVX2.
NIGHTLOOM_AVX2_TARGET void ring_span_avx2(float* const* p, std::size_t planes, const RingPlan& r, float dy,
                                          std::size_t xa, std::size_t xb) {
  const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  const __m256 cx = _mm256_set1_ps(r.cx), vdy = _mm256_set1_ps(dy), dy2 = _mm256_mul_ps(vdy, vdy);
  const __m256 ra = _mm256_set1_ps(r.ra), rb = _mm256_set1_ps(r.rb), ct = _mm256_set1_ps(r.ct);
  const __m256 sn = _mm256_set1_ps(r.sn);
  const __m256 dy_sn = _mm256_mul_ps(vdy, sn), dy_ct = _mm256_mul_ps(vdy, ct);
  const __m256 reach = _mm256_set1_ps(r.half_stroke + 0.5f), opacity = _mm256_set1_ps(r.opacity);
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256i step = _mm256_set1_epi32(8);
  __m256i xs = _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(static_cast<int>(xa)));
  std::size_t x = xa;
  // Same loop as the four-lane form, with x + 7 as the last column of a block.
  for (; x + 8 <= xb + 1; x += 8, xs = _mm256_add_epi32(xs, step)) {
    const __m256 dx = _mm256_sub_ps(_mm256_add_ps(_mm256_cvtepi32_ps(xs), half), cx);
    const __m256 dist = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), dy2));
    __m256 d;
    __m256 live;
    if (r.ellipse) {
      const __m256 xi = _mm256_add_ps(_mm256_mul_ps(dx, ct), dy_sn);
      const __m256 eta = _mm256_sub_ps(dy_ct, _mm256_mul_ps(dx, sn));
      const __m256 u = _mm256_div_ps(xi, ra), v = _mm256_div_ps(eta, rb);
      const __m256 q = _mm256_sqrt_ps(_mm256_add_ps(_mm256_mul_ps(u, u), _mm256_mul_ps(v, v)));
      // The unordered comparison is true for NaN, as the SSE2 one is, while the ordered
      // greater-than below is false for NaN; such lanes are therefore left undrawn in both forms.
      live = _mm256_cmp_ps(q, zero, _CMP_NEQ_UQ);
      d = _mm256_and_ps(_mm256_mul_ps(dist, _mm256_sub_ps(one, _mm256_div_ps(one, q))), abs_mask);
    } else {
      live = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
      d = _mm256_and_ps(_mm256_sub_ps(dist, ra), abs_mask);
    }
    const __m256 c_raw = _mm256_sub_ps(reach, d);
    const __m256 drawn = _mm256_and_ps(live, _mm256_cmp_ps(c_raw, zero, _CMP_GT_OQ));
    if (_mm256_movemask_ps(drawn) == 0) continue;
    const __m256 alpha = _mm256_mul_ps(opacity, _mm256_min_ps(c_raw, one));
    const __m256 keep = _mm256_sub_ps(one, alpha);
    for (std::size_t k = 0; k < planes; ++k) {
      const __m256 old = _mm256_loadu_ps(p[k] + x);
      const __m256 blended = _mm256_add_ps(alpha, _mm256_mul_ps(keep, old));
      _mm256_storeu_ps(p[k] + x, _mm256_blendv_ps(old, blended, drawn));
    }
  }
  // Up to seven columns remain. The SSE2 form takes four of them if it can and passes the last few
  // to the scalar form.
  if (x <= xb) ring_span_sse2(p, planes, r, dy, x, xb);
}
#endif

void ring_span(float* const* p, std::size_t planes, const RingPlan& r, float dy, std::size_t xa, std::size_t xb) {
#if defined(__SSE2__)
  // Column numbers are converted through 32-bit lanes: exact below 2^24.
  if (xb < (std::size_t{1} << 24)) {
#if defined(NIGHTLOOM_HAS_AVX2_TARGET)
    // Asked at run time, because a build that contains the AVX2 form may still run on a processor
    // without those instructions.
    if (cpu::has_avx2()) {
      ring_span_avx2(p, planes, r, dy, xa, xb);
      return;
    }
#endif
    ring_span_sse2(p, planes, r, dy, xa, xb);
    return;
  }
#endif
  // Reached in builds without SSE2, and for spans ending at column 2^24 or beyond.
  ring_span_scalar(p, planes, r, dy, xa, xb);
}

// The columns of one row a ring may touch: [first, last] less the skipped
// middle [skip_first, skip_last] (none when skip_first > skip_last).
struct RowReach {
  // The defaults describe an empty row with nothing skipped, so returning a fresh RowReach means
  // there is nothing to draw. Values are doubles because they can be negative or lie past the
  // picture until ring_rows clips them.
  double first = 1, last = 0, skip_first = 1, skip_last = 0;
};

// For circles: any point farther than hs + 0.5 from the ring gets no
// coverage, so only the annulus between the radii r - hs - 1.5 and
// r + hs + 1.5 is visited (with a further pixel of margin against rounding).
RowReach circle_reach(const RingPlan& r, double dyd) {
  // With cx = 100, radius 20 and half stroke 1, the row through the centre has inner 17.5 and
  // outer 22.5. The reach is columns 76 to 123 with 83 to 116 skipped, so only 76 to 82 and 117 to
  // 123 are visited.
  RowReach out;
  const double inner = static_cast<double>(r.ra) - r.half_stroke - 1.5;
  const double outer = static_cast<double>(r.ra) + r.half_stroke + 1.5;
  if (dyd * dyd >= outer * outer) return out;
  const double reach = std::sqrt(outer * outer - dyd * dyd) + 1.0;
  const double centre = static_cast<double>(r.cx) - 0.5;  // x whose pixel centre is cx
  out.first = std::floor(centre - reach);
  out.last = std::ceil(centre + reach);
  // The sign of inner is tested first because squaring would hide it: a small ring has no empty
  // middle, and all its columns must be visited.
  if (inner > 0 && dyd * dyd < inner * inner) {
    const double half = std::sqrt(inner * inner - dyd * dyd) - 1.0;
    // Near the top and bottom of the inner circle the margin uses up the whole gap, and the row is
    // then visited without a skip.
    if (half > 0) {
      out.skip_first = std::ceil(centre - half);
      out.skip_last = std::floor(centre + half);
    }
  }
  return out;
}

// For ellipses: with q the ellipse's own radius measure (1 on the centre
// line) and rho its radius along the ray, a point's distance from the ring
// is rho |q - 1| >= min(ra, rb) |q - 1|. So only the points between the
// ellipses q = 1 - k and q = 1 + k can be touched, k = (hs + 0.5 + margin) /
// min(ra, rb); each is convex, so a row meets it in one span, solved here
// in double. The margin (two pixels, more for far-off centres and thin
// ellipses) keeps the rounding of the per-pixel float arithmetic inside.
struct EllipseRows {
  // Coefficients of q^2 = a dx^2 + b dx + c, with the row offset factored out of b and c so that
  // they are worked out once per ring. A negative inner2 says there is no inner ellipse to skip.
  double a = 0, b_per_dy = 0, c_per_dy2 = 0, outer2 = 0, inner2 = -1;
};

EllipseRows ellipse_rows(const RingPlan& r, std::size_t width, std::size_t height) {
  EllipseRows e;
  const double ra = r.ra, rb = r.rb, ct = r.ct, sn = r.sn;
  const double ia = 1.0 / (ra * ra), ib = 1.0 / (rb * rb);
  // These come from expanding (dx ct + dy sn)^2 / ra^2 + (dy ct - dx sn)^2 / rb^2 and collecting
  // the dx^2, dx dy and dy^2 terms. They must stay in step with xi and eta in ring_coverage.
  e.a = ct * ct * ia + sn * sn * ib;
  e.b_per_dy = 2.0 * ct * sn * (ia - ib);
  e.c_per_dy2 = sn * sn * ia + ct * ct * ib;
  const double r_min = std::min(ra, rb), r_max = std::max(ra, rb);
  const double scale = std::max({std::fabs(static_cast<double>(r.cx)), std::fabs(static_cast<double>(r.cy)), r_max,
                                 static_cast<double>(width), static_cast<double>(height)});
  // For a scale of 4000 and radii 200 and 50 the margin is 2 + 0.04 x 4 = 2.16. With half stroke
  // 1, k is then 3.66 / 50, about 0.073.
  const double margin = 2.0 + 1e-5 * scale * (r_max / r_min);
  const double k = (static_cast<double>(r.half_stroke) + 0.5 + margin) / r_min;
  e.outer2 = (1.0 + k) * (1.0 + k);
  // When k reaches 1 the inner ellipse has shrunk to nothing. Squaring 1 - k would then give a
  // false positive size and skip pixels that need drawing.
  if (k < 1.0) e.inner2 = (1.0 - k) * (1.0 - k);
  return e;
}

// The span of dx (from the centre) where a q^2 = a dx^2 + b dx + c reaches
// no further than s2; false when the row misses it.
bool quadratic_span(double a, double b, double c, double s2, double& lo, double& hi) {
  // Needs a > 0, which holds for positive radii; it also makes lo <= hi. The negated test below
  // rejects a NaN as well as a row that misses the ellipse.
  const double disc = b * b - 4.0 * a * (c - s2);
  if (!(disc >= 0.0)) return false;
  const double root = std::sqrt(disc);
  lo = (-b - root) / (2.0 * a);
  hi = (-b + root) / (2.0 * a);
  return true;
}

RowReach ellipse_reach(const RingPlan& r, const EllipseRows& e, double dyd) {
  RowReach out;
  const double b = e.b_per_dy * dyd, c = e.c_per_dy2 * dyd * dyd;
  double lo = 0, hi = 0;
  if (!quadratic_span(e.a, b, c, e.outer2, lo, hi)) return out;
  const double centre = static_cast<double>(r.cx) - 0.5;
  out.first = std::floor(centre + lo) - 1.0;
  out.last = std::ceil(centre + hi) + 1.0;
  if (e.inner2 > 0 && quadratic_span(e.a, b, c, e.inner2, lo, hi)) {
    // Rounded inward by an extra pixel, where the outer bounds are rounded outward. The two can
    // cross in a narrow gap, which ring_rows reads as no skip.
    out.skip_first = std::ceil(centre + lo) + 1.0;
    out.skip_last = std::floor(centre + hi) - 1.0;
  }
  return out;
}

// Blends rows [row_begin, row_end) of a ring towards white over its scan box.
void ring_rows(ImageBuf& img, const RingPlan& r, std::size_t row_begin, std::size_t row_end) {
  // Only the first three planes are blended; any further plane keeps its values.
  const std::size_t planes = std::min<std::size_t>(img.channels, 3);
  const std::size_t plane = img.width * img.height;
  const std::size_t first = std::max(r.y0, row_begin);
  // The plan's last row is inclusive while the band's end is exclusive, hence the + 1.
  const std::size_t last = std::min(r.y1 + 1, row_end);
  if (first >= last) return;
  // Computed from the whole picture's size, not the band's, so each band gets the same
  // coefficients and the ring has no seams.
  const EllipseRows e = r.ellipse ? ellipse_rows(r, img.width, img.height) : EllipseRows{};
  const auto x_lo = static_cast<double>(r.x0), x_hi = static_cast<double>(r.x1);
  for (std::size_t y = first; y < last; ++y) {
    const float dy = static_cast<float>(y) + 0.5f - r.cy;
    // The double offset is used only to bound the columns; the pixels themselves use the float dy
    // above.
    const double dyd = static_cast<double>(y) + 0.5 - static_cast<double>(r.cy);
    const RowReach reach = r.ellipse ? ellipse_reach(r, e, dyd) : circle_reach(r, dyd);
    const double xa_d = std::max(reach.first, x_lo);
    const double xb_d = std::min(reach.last, x_hi);
    if (!(xb_d >= xa_d)) continue;
    const auto xa = static_cast<std::size_t>(xa_d);
    const auto xb = static_cast<std::size_t>(xb_d);
    float* rows[3];
    // Planes lie one after another in memory. Each pointer is set to column 0 of its row, so the
    // span functions index with picture columns.
    for (std::size_t k = 0; k < planes; ++k) rows[k] = img.data.data() + k * plane + y * img.width;
    // A skipped middle that lies wholly outside the clipped columns is ignored. Otherwise the
    // strict comparisons below keep each side non-empty and stop the unsigned column before the
    // gap from wrapping below zero.
    if (reach.skip_first <= reach.skip_last && reach.skip_last >= xa_d && reach.skip_first <= xb_d) {
      // Left of the skipped middle, then right of it.
      if (reach.skip_first > xa_d) ring_span(rows, planes, r, dy, xa, static_cast<std::size_t>(reach.skip_first) - 1);
      if (reach.skip_last < xb_d) ring_span(rows, planes, r, dy, static_cast<std::size_t>(reach.skip_last) + 1, xb);
    } else {
      ring_span(rows, planes, r, dy, xa, xb);
    }
  }
}

std::optional<LabelPlacement> place(const LabelFont& font, const Annotation& a, std::size_t width,
                                    std::size_t height, watermark::LaidOutLine* laid) {
  // Grids never carry a label. On each path that returns nothing, `laid` is left untouched.
  if (a.kind == AnnotationKind::grid || !drawable(a)) return std::nullopt;
  const AnnotationStyle st = annotation_style(width, height);
  const auto W = static_cast<float>(width);
  const auto H = static_cast<float>(height);
  const float t = st.text_size;
  const auto n = static_cast<float>(watermark::decode_utf8(a.label).size());
  // Half of an estimated width of 0.6 text sizes per character, used to keep the centre away from
  // the sides before the line is measured.
  const float q = 0.3f * t * n;
  // The first test centres a label that is too wide, and also guarantees that the clamp's lower
  // bound does not exceed its upper one. With W = 900, unit 1 and ten characters of size 13, q is
  // 39, so a marker at x = 20 gets its label centred at 41.
  const float cx = 2 * q + 4 * st.unit >= W ? W / 2 : std::clamp(a.x, 2 * st.unit + q, W - 2 * st.unit - q);
  const float h = half_extent(a, st);
  // Fallback when there is room neither above nor below: the text sits at the top of the picture.
  // Large markers take the label inside, others above if it fits, else below. With size 13 and gap
  // 4, a marker at y = 300 with half-extent 20 puts the baseline at 276, and one with half-extent
  // 100 at 218.2.
  float baseline = t;
  if (h > 3.5f * t) {
    // Inside the marker's top, and inside the picture: a marker reaching
    // past the top edge (a large galaxy near it) keeps its label in view,
    // as the page shows it.
    baseline = std::clamp(a.y - h + 1.4f * t, t, std::max(t, H - 0.3f * t));
  } else if (a.y - h - st.gap >= t) {
    baseline = a.y - h - st.gap;
  } else if (a.y + h + t + st.gap < H) {
    // The baseline is the foot of the text, so a full text size is added to clear the marker.
    baseline = a.y + h + t + st.gap;
  }
  const std::string_view text = watermark::trim_space(a.label);
  if (text.empty()) return std::nullopt;
  watermark::LaidOutLine line = watermark::layout_line(font, text, t);
  const float w = line.width;
  // Clamped again with the measured width, since the estimate above can be off. As before, the
  // width test keeps the clamp's bounds in order.
  const float left = w + 2 * st.inset >= W ? (W - w) / 2 : std::clamp(cx - w / 2, st.inset, W - w - st.inset);
  if (laid) *laid = std::move(line);
  return LabelPlacement{left, baseline, w};
}

// The label passes: a dark outline in four directions, then the white text.
std::array<watermark::TextPass, 5> label_passes(const AnnotationStyle& st) {
  // The white pass must stay last, or the shifted dark copies would cover parts of it.
  const float o = st.outline;
  return {watermark::TextPass{-o, 0, 0, 0.65f}, watermark::TextPass{o, 0, 0, 0.65f},
          watermark::TextPass{0, -o, 0, 0.65f}, watermark::TextPass{0, o, 0, 0.65f},
          watermark::TextPass{0, 0, 1, 0.95f}};
}

// Rows per band when drawing on the pool.
constexpr std::size_t kBandRows = 32;

}  // namespace

// Sizes scale with the longer side, with unit 1 at 900 pixels, so annotations keep their
// proportion to the picture. At 1800 x 1200 the unit is 2, the stroke 2.2, the minimum radius 12,
// the text 26 and the gap 8. The floors take over on small pictures: the unit stops shrinking
// below 315 pixels.
AnnotationStyle annotation_style(std::size_t width, std::size_t height) {
  AnnotationStyle s;
  s.unit = std::max(static_cast<float>(std::max(width, height)) / 900.0f, 0.35f);
  // At least one pixel wide, so that a pixel centred on the line can still reach full coverage.
  s.stroke = std::max(1.1f * s.unit, 1.0f);
  s.half_stroke = s.stroke / 2;
  s.min_radius = 6 * s.unit;
  s.text_size = 13 * s.unit;
  s.gap = 4 * s.unit;
  s.inset = std::max(0.15f * s.text_size, 1.0f);
  s.outline = std::max(s.text_size / 11.0f, 1.0f);
  return s;
}

// Uses the same placement as the drawing code, so the answer matches where the label is drawn.
// Gives nothing when the font cannot be opened.
std::optional<LabelPlacement> place_label(const Annotation& a, std::size_t width, std::size_t height) {
  const auto font = LabelFont::open();
  if (!font) return std::nullopt;
  return place(*font, a, width, height, nullptr);
}

namespace {

// The records made ready to blend: each drawable record's ring and the
// rasterised glyphs of its label, in list order.
struct AnnotationDrawing {
  struct Record {
    std::optional<RingPlan> ring;
    // Half-open range into the shared glyph batch; equal ends mean the record has no visible
    // label.
    std::size_t first_glyph = 0, last_glyph = 0;
  };
  std::vector<Record> records;
  watermark::GlyphBatch glyphs;
};

// Does all the work that does not touch pixels, so the result can be read by several bands at
// once.
AnnotationDrawing prepare_annotations(std::size_t width, std::size_t height,
                                      std::span<const Annotation> annotations) {
  AnnotationDrawing out;
  if (width == 0 || height == 0 || annotations.empty()) return out;
  const AnnotationStyle st = annotation_style(width, height);
  const auto font = LabelFont::open();
  const std::array<watermark::TextPass, 5> passes = label_passes(st);
  watermark::LaidOutLine line;
  for (const Annotation& a : annotations) {
    if (!drawable(a)) continue;
    AnnotationDrawing::Record record;
    record.ring = plan_ring(a, st, width, height);
    record.first_glyph = out.glyphs.glyphs.size();
    // Without a font the rings are still drawn and only the labels are left out.
    if (font) {
      if (const auto at = place(*font, a, width, height, &line)) {
        watermark::add_line(*font, line, at->left, at->baseline, passes, width, height, out.glyphs);
      }
    }
    record.last_glyph = out.glyphs.glyphs.size();
    // Records with neither ring nor glyphs are dropped, so an empty list tells draw_annotations
    // that there is nothing to do.
    if (record.ring || record.last_glyph > record.first_glyph) out.records.push_back(record);
  }
  // Must follow the loop and come before any blending, because the bands receive the batch as
  // read-only.
  watermark::rasterise_pending(out.glyphs);
  return out;
}

// Later records are laid over earlier ones, and a label over its own ring. Each call changes only
// rows y0 up to but not including y1.
void blend_annotation_rows(ImageBuf& picture, const AnnotationDrawing& drawing, std::size_t y0, std::size_t y1) {
  for (const AnnotationDrawing::Record& r : drawing.records) {
    if (r.ring) ring_rows(picture, *r.ring, y0, y1);
    watermark::blend_glyph_rows(picture, drawing.glyphs, r.first_glyph, r.last_glyph, y0, y1);
  }
}

}  // namespace

// Draws in place. The bands cover separate rows and share only read-only data, so they need no
// locking.
void draw_annotations(ImageBuf& picture, std::span<const Annotation> annotations) {
  const AnnotationDrawing drawing = prepare_annotations(picture.width, picture.height, annotations);
  if (drawing.records.empty()) return;
  par::for_rows(picture.height, picture.width,
                [&](std::size_t y0, std::size_t y1) { blend_annotation_rows(picture, drawing, y0, y1); },
                kBandRows * picture.width);
}

// Boxes come from the same ring plans and label placements as the drawing. They are not merged: a
// record can give several boxes, and they may overlap.
std::vector<watermark::PixelBox> annotation_boxes(std::span<const Annotation> annotations, std::size_t width,
                                                  std::size_t height) {
  std::vector<watermark::PixelBox> out;
  if (width == 0 || height == 0) return out;
  const AnnotationStyle st = annotation_style(width, height);
  const auto font = LabelFont::open();
  const std::array<watermark::TextPass, 5> passes = label_passes(st);
  watermark::LaidOutLine line;
  for (const Annotation& a : annotations) {
    if (!drawable(a)) continue;
    if (const auto r = plan_ring(a, st, width, height)) {
      // The plan's last column and row are inclusive, and the box ends are one past them.
      out.push_back({static_cast<std::int64_t>(r->x0), static_cast<std::int64_t>(r->y0),
                     static_cast<std::int64_t>(r->x1) + 1, static_cast<std::int64_t>(r->y1) + 1});
    }
    if (!font) continue;
    if (const auto at = place(*font, a, width, height, &line)) {
      for (const watermark::PixelBox& b : watermark::line_boxes(*font, line, at->left, at->baseline, passes, width, height)) {
        out.push_back(b);
      }
    }
  }
  return out;
}

ImageBuf drawn_copy(const ImageBuf& picture, std::span<const Annotation> annotations,
                    const std::optional<Mark>& watermark, const std::optional<Mark>& caption) {
  const std::size_t w = picture.width, h = picture.height;
  // The labels and the two marks are laid out and rasterised side by side.
  AnnotationDrawing labels;
  watermark::MarkDrawing mark, cap;
  // Each index writes only its own result, so the three tasks can run at the same time without a
  // lock.
  par::for_each_index(3, [&](std::size_t i) {
    if (i == 0) labels = prepare_annotations(w, h, annotations);
    if (i == 1 && watermark) mark = watermark::prepare_mark(w, h, *watermark);
    if (i == 2 && caption) cap = watermark::prepare_mark(w, h, *caption);
  });
  // The pixels start uninitialised, so each band must copy all its channels before blending, which
  // reads the old values.
  ImageBuf out = ImageBuf::for_overwrite(w, h, picture.channels);
  const std::size_t plane = picture.plane_size();
  // Each band is copied and drawn while it is still in the cache.
  par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t c = 0; c < picture.channels; ++c) {
      std::copy_n(picture.data.data() + c * plane + y0 * w, (y1 - y0) * w, out.data.data() + c * plane + y0 * w);
    }
    // The order sets what lies on top: labels first, then the watermark, then the caption.
    blend_annotation_rows(out, labels, y0, y1);
    watermark::blend_mark_rows(out, mark, y0, y1);
    watermark::blend_mark_rows(out, cap, y0, y1);
  }, kBandRows * std::max<std::size_t>(w, 1));
  return out;
}

// The target's name comes first. The first frame's object is used only when the caller asks for it
// and there is no target.
exporting::FitsHeaderFacts export_fits_facts(const Session& session, bool object_from_frames) {
  exporting::FitsHeaderFacts f;
  const SessionAnalysis& an = session.analysis;
  if (an.target) {
    f.object = an.target->name;
  } else if (object_from_frames && !an.frames.empty() && an.frames.front().meta.object) {
    f.object = an.frames.front().meta.object;
  }
  f.telescope = an.telescope;
  f.instrument = an.camera;
  if (session.result) {
    f.exposure_seconds = session.result->total_exposure_sec;
    f.frames_integrated = session.result->frames_stacked;
    f.history = session.result->log;
  } else {
    // Before stacking, only the selected exposure is known; the frame count and history keep their
    // defaults.
    f.exposure_seconds = an.selected_exposure_sec;
  }
  return f;
}

// Half of the physical memory, so 8 GiB on a 16 GiB machine. The same 8 GiB is assumed when the
// system does not report its memory.
std::uint64_t export_memory_budget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return std::uint64_t{8} << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 2;
}

std::expected<void, std::string> check_output_size(std::uint32_t width, std::uint32_t height,
                                                   const exporting::EncodeOptions& options,
                                                   std::uint64_t budget_bytes) {
  if (options.format == ExportFormat::fits) return {};  // written at its own size
  const exporting::OutputSize out = exporting::encoded_size(width, height, options);
  // A picture that keeps its size passes without the side or memory limits being applied.
  if (out.width == width && out.height == height) return {};
  // Tested before the memory estimate, so an excessive side gets the message that names the limit.
  if (std::max(out.width, out.height) > kMaxExportSide) {
    return std::unexpected(fmt::format(
        "That enlargement would make the picture {} x {} pixels; an exported picture can be at most {} "
        "pixels on a side. Choose a smaller enlargement.",
        out.width, out.height, kMaxExportSide));
  }
  // The converted picture at its own size and at the new size, 16-bit RGB
  // (8-bit for JPEG): what the resampling holds at once.
  const std::uint64_t sample = options.format == ExportFormat::jpeg ? 3 : 6;
  // Multiplied in 64 bits, since the sides are 32-bit. Going from 6000 x 4000 to 12000 x 8000 at 6
  // bytes a pixel needs 6 x (96 + 24) million = 720 million bytes.
  const std::uint64_t need = sample * (std::uint64_t{out.width} * out.height + std::uint64_t{width} * height);
  if (need > budget_bytes) {
    return std::unexpected(fmt::format(
        "That enlargement would make the picture {} x {} pixels, more than this computer has memory to "
        "spare for. Choose a smaller enlargement.",
        out.width, out.height));
  }
  return {};
}

// Writes the picture at its own size as 32-bit float RGB. Committing to the target is the last
// step, reached only after writing, closing and the size check have succeeded.
std::expected<void, std::string> write_float_tiff(const ImageBuf& picture, const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  if (auto made = exporting::make_parent_folders(target); !made) return std::unexpected(std::move(made.error()));
  const std::size_t w = picture.width, h = picture.height;
  const std::size_t need = w * h * 3;
  // Checked before conversion, so a picture whose buffer is shorter than its stated size is
  // refused rather than read past its end.
  if (picture.channels == 0 || picture.data.size() < w * h * picture.channels) {
    return std::unexpected(std::string("image size mismatch"));
  }
  util::OverwriteVector<float> samples(need);
  exporting::convert_rows(picture, samples);
  if (samples.size() < need) return std::unexpected(std::string("image size mismatch"));
  auto file = exporting::PartFile::create(target, 8192);
  if (!file) return std::unexpected(std::move(file.error()));
  exporting::TiffPixels px;
  px.width = static_cast<std::uint32_t>(w);
  px.height = static_cast<std::uint32_t>(h);
  px.f32 = samples;
  const auto written = exporting::write_tiff_rgb(*file, px, {});
  const auto closed = file->close();
  // Read after closing, so that the size covers the finished file. If it cannot be read, the write
  // and close errors below still decide.
  const auto size = file->size_on_disk();
  // Three 4-byte samples per pixel, before any header: 288 million bytes for 6000 x 4000.
  const std::uint64_t least = 12ull * w * h;
  // Tested ahead of the write and close results, so a short file is reported with the message
  // about a full disk instead of a lower-level error.
  if (size && *size < least) {
    file->discard();
    return std::unexpected(
        std::string("The TIFF was only partly written. The usual cause is a full disk. Nothing was saved."));
  }
  if (!written) return std::unexpected(written.error());
  if (!closed) return std::unexpected(closed.error());
  if (auto done = file->commit(); !done) return std::unexpected(std::move(done.error()));
  return {};
}

// Exports either the stacked image or one style's render. Labels and marks apply to style renders
// only; the stacked branch returns before they are looked at.
std::expected<void, std::string> render_export(Session& session, Style style, bool stacked, const std::string& path,
                                               const exporting::EncodeOptions& options,
                                               const std::optional<Mark>& watermark,
                                               const std::optional<Mark>& caption,
                                               const std::optional<std::vector<Annotation>>& annotations) {
  const ImageBuf* picture = nullptr;
  if (stacked) {
    // The linear stack is preferred, and `before` serves when there is none.
    picture = session.linear_stack ? &*session.linear_stack
                                   : session.before ? &*session.before : nullptr;
    if (!picture) return std::unexpected(std::string("This session has no stacked image yet."));
  } else {
    if (auto made = ensure_style_render(session, style); !made) return std::unexpected(made.error());
    const auto it = session.render_table.find(style);
    if (it == session.render_table.end()) {
      return std::unexpected(std::string("That style has not been rendered yet. Process the session first."));
    }
    // Points into the session's table, so the entry must stay in place until encoding has
    // finished.
    picture = &it->second;
  }
  const exporting::FitsHeaderFacts facts = export_fits_facts(session);

  // Every path except the float TIFF goes through here, so the size check runs before the encoder
  // starts.
  const auto encode = [&](const ImageBuf& img) -> std::expected<void, std::string> {
    if (auto fits = check_output_size(static_cast<std::uint32_t>(img.width), static_cast<std::uint32_t>(img.height),
                                      options, export_memory_budget());
        !fits) {
      return fits;
    }
    if (auto r = exporting::encode_image(img, path, options, facts); !r) return std::unexpected(r.error().message);
    return {};
  };

  if (stacked) {
    if (session.linear_stack) {
      // TIFF and FITS receive the linear data. Other formats take `before` when it exists. The
      // float TIFF ignores the encode options, including any enlargement.
      if (options.format == ExportFormat::tiff) return write_float_tiff(*session.linear_stack, path);
      if (options.format == ExportFormat::fits) return encode(*session.linear_stack);
      return encode(session.before ? *session.before : *session.linear_stack);
    }
    return encode(*picture);
  }

  // A mark counts as blank when both its text and its logo are missing or only spaces.
  const auto blank = [](const std::optional<Mark>& m) {
    if (!m) return true;
    const bool text = !watermark::trim_space(m->text).empty();
    const bool logo = m->logo && !watermark::trim_space(*m->logo).empty();
    return !text && !logo;
  };
  const bool labels = annotations && !annotations->empty();
  const bool marks = !blank(watermark) || !blank(caption);
  // With nothing to draw, the session's picture is encoded directly and no copy is made.
  if (!labels && !marks) return encode(*picture);
  // Refused before the working copy is made.
  if (auto fits = check_output_size(static_cast<std::uint32_t>(picture->width),
                                    static_cast<std::uint32_t>(picture->height), options, export_memory_budget());
      !fits) {
    return fits;
  }
  // One working copy takes the labels and both marks.
  const std::span<const Annotation> drawn_labels =
      labels ? std::span<const Annotation>(*annotations) : std::span<const Annotation>();
  // The copy has the source's size, so the check repeated inside `encode` sees the same
  // dimensions. Blank marks are passed as absent so that nothing is prepared for them.
  return encode(drawn_copy(*picture, drawn_labels, blank(watermark) ? std::nullopt : watermark,
                           blank(caption) ? std::nullopt : caption));
}

}  // namespace nightloom::pipeline

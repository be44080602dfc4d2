#include "engine/registration/affine.hpp"

#include <cmath>
#include <limits>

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

ImageBuf warp_affine(const ImageBuf& source, const AffineTransform& transform,
                     std::size_t out_width, std::size_t out_height) {
  if (transform == AffineTransform::identity() && out_width == source.width &&
      out_height == source.height)
    return source.clone();
  const auto inv = transform.inverse();
  if (!inv) return source.clone();

  const std::size_t planes = source.channels;
  ImageBuf out(out_width, out_height, planes);
  if (out_width == 0 || out_height == 0 || planes == 0) return out;

  const AffineTransform t = *inv;
  const float max_x = static_cast<float>(source.width) - 0.5f;
  const float max_y = static_cast<float>(source.height) - 0.5f;
  const float missing = std::numeric_limits<float>::quiet_NaN();
  const bool source_empty = source.width == 0 || source.height == 0;
  float* const dst = out.data.data();

  // Planes are stacked, so one row loop over planes * height rows covers
  // every plane; each band writes only its own rows.
  par::for_rows(planes * out_height, out_width, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      const std::size_t k = r / out_height;
      const float y = static_cast<float>(r % out_height);
      float* row = dst + r * out_width;
      for (std::size_t i = 0; i < out_width; ++i) {
        const Point2f s = t.apply(static_cast<float>(i), y);
        // Negated so that a NaN position also counts as outside.
        if (source_empty || !(s.x >= -0.5f && s.y >= -0.5f && s.x <= max_x && s.y <= max_y)) {
          row[i] = missing;
          continue;
        }
        const float v = source.sample_bicubic(k, s.x, s.y);
        row[i] = std::isnan(v) ? missing : (v > 0.0f ? v : 0.0f);
      }
    }
  });
  return out;
}

}  // namespace reg
}  // namespace nightloom

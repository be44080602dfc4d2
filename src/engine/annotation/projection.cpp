/*
 * Projects sky positions onto the tangent plane around a projection's centre and from there into
 * 0-based pixels, and reports that projection's centre and scale. project_to_pixel gets the centre
 * from centre_deg and works out the tangent offsets the same way for both kinds. After that a
 * pointing projection needs only a scale and a mirror flag, while a WCS one inverts its cd matrix.
 * Offsets are in degrees; radians appear only inside the trigonometry.
 */
#include <cmath>

#include "engine/annotation/annotation.hpp"

namespace nightloom {

namespace {
constexpr double deg_to_rad = 0.017453292519943295;
constexpr double rad_to_deg = 57.29577951308232;
}  // namespace

double SkyProjection::degrees_per_pixel() const noexcept {
  // The root of the determinant's size is the side of a square with one pixel's area, so rotation
  // and mirroring do not change it: diagonal terms of 0.001 and -0.001 give 0.001.
  if (kind == Kind::wcs) return std::sqrt(std::fabs(cd[0][0] * cd[1][1] - cd[0][1] * cd[1][0]));
  return scale;
}

std::array<double, 2> SkyProjection::centre_deg() const noexcept {
  if (kind == Kind::wcs) return crval;
  return {ra_deg, dec_deg};
}

}  // namespace nightloom

namespace nightloom::annotate {

std::optional<std::pair<double, double>> project_to_pixel(const SkyProjection& p, double ra_deg,
                                                          double dec_deg) noexcept {
  const auto [ra0_deg, dec0_deg] = p.centre_deg();
  const double a = ra_deg * deg_to_rad;
  const double d = dec_deg * deg_to_rad;
  const double a0 = ra0_deg * deg_to_rad;
  const double d0 = dec0_deg * deg_to_rad;
  const double sd = std::sin(d), cdl = std::cos(d);
  const double sd0 = std::sin(d0), cd0 = std::cos(d0);
  const double cda = std::cos(a - a0);
  const double cos_c = sd * sd0 + cdl * cd0 * cda;
  // Also refuses NaN: far points blow up in the tangent plane.
  if (!(cos_c > 0.05)) return std::nullopt;
  const double xi = cdl * std::sin(a - a0) / cos_c * rad_to_deg;
  const double eta = (sd * cd0 - cdl * sd0 * cda) / cos_c * rad_to_deg;
  if (p.kind == SkyProjection::Kind::pointing) {
    const double half_w = static_cast<double>(p.width) / 2.0;
    const double half_h = static_cast<double>(p.height) / 2.0;
    const double x = p.mirrored ? half_w + xi / p.scale : half_w - xi / p.scale;
    return std::pair{x, half_h - eta / p.scale};
  }
  const double det = p.cd[0][0] * p.cd[1][1] - p.cd[0][1] * p.cd[1][0];
  if (!(std::fabs(det) >= 1e-18)) return std::nullopt;
  // Solves the 2x2 system by Cramer's rule. crpix counts pixels from 1, hence the final -1.0: at
  // the centre xi and eta are 0 and x is crpix[0] - 1.
  const double x = (p.cd[1][1] * xi - p.cd[0][1] * eta) / det + p.crpix[0] - 1.0;
  const double y = (p.cd[0][0] * eta - p.cd[1][0] * xi) / det + p.crpix[1] - 1.0;
  return std::pair{x, y};
}

}  // namespace nightloom::annotate

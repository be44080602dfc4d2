// What derotation shares: the rotation models of the planets that can be
// derotated, the measurement of a planet's disc in a stack and the globe
// geometry that maps a picture point onto the flattened planet and back.
//
// Coordinates:  picture points in pixels, origin at the top-left corner, x to
//               the right, y downward; pixel (i, j) has its centre at
//               (i + 0.5, j + 0.5).
// Globe:        the ellipsoid X^2 + Y^2 + Z^2/q = 1 with q = (1 - f)^2, in
//               units of the equatorial radius; X towards the viewer (for a
//               tilt of 0), Y along the equator in the picture, Z along the
//               rotation axis. Latitudes are planetocentric; longitudes are
//               counted from the central meridian towards +Y.
// Determinism:  everything here is a pure function of its arguments.
// Memory:       measure_disc keeps one luminance plane; the rest allocates
//               nothing.
// Failures:     none; what cannot be measured or projected answers none.
#pragma once

#include <cmath>
#include <optional>
#include <string_view>
#include <utility>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::derotate {

/// A faster-turning equatorial band.
struct SystemOne {
  double period_s = 0.0;
  double band_rad = 0.0;  ///< half-width of the band in latitude
};

struct PlanetRotation {
  std::optional<SystemOne> system1;
  double flattening = 0.0;  ///< the polar radius is (1 - f) times the equatorial one
  double period_s = 0.0;    ///< rotation period outside the System I band
};

struct PlanetDisc {
  double cx = 0.0;          ///< disc centre, pixels
  double cy = 0.0;
  double radius = 0.0;      ///< equatorial radius, pixels
  double axis_angle = 0.0;  ///< rotation of the globe's axes in the picture, radians
  double tilt = 0.0;        ///< tilt of the rotation axis towards the viewer, radians
};

/// Jupiter's, Saturn's or Mars's model; the name is trimmed of Unicode white
/// space and its ASCII letters lower-cased first. Anything else gives none.
[[nodiscard]] std::optional<PlanetRotation> planet_rotation(std::string_view name);

/// The planet's disc in a stack: centre from the bright subject's box, the
/// radius and axis from a second-harmonic fit of 360 edge rays. None without
/// a subject larger than 16 px, a disc brighter than the sky at 1.6 times
/// the first radius guess, or 270 rays that find the edge. With
/// NIGHTLOOM_DEROT_DEBUG set, two lines go to the standard error stream.
///
/// A ringed planet, whose rings widen the box so far that those rays miss
/// the globe, is measured between its rings: the radius is guessed again
/// from the median fall along rays walked out from the centre (the box must
/// be at least 1.6 such radii wide on each side), the rays that end on a
/// ring edge are set aside by a fit of the outline (mean radius, centre
/// offset and oblateness), and the centre follows that fit. It then needs
/// 180 rays on the outline and the whole globe inside the picture; a third
/// debug line tells the guess and the rays kept.
[[nodiscard]] std::optional<PlanetDisc> measure_disc(const ImageBuf& stack);

/// How far a globe point faces the viewer and its foreshortening cosine.
struct Facing {
  double toward = 0.0;  ///< t: greater than 0 on the near side
  double cosine = 0.0;  ///< mu: the cosine between the surface normal and the line of sight
  [[nodiscard]] bool visible() const noexcept { return toward > 0.0 && cosine > 0.0; }
};

/// A disc's globe with its trigonometry worked out once, for loops that
/// project many points. Body coordinates (X, Y, Z) lie on the ellipsoid.
struct GlobeFrame {
  double cx = 0.0, cy = 0.0, radius = 1.0;
  double cos_axis = 1.0, sin_axis = 0.0;  ///< of axis_angle
  double cos_tilt = 1.0, sin_tilt = 0.0;  ///< of tilt
  double q = 1.0;                         ///< (1 - f)^2

  GlobeFrame() = default;
  GlobeFrame(const PlanetDisc& disc, double flattening)
      : cx(disc.cx), cy(disc.cy), radius(disc.radius), cos_axis(std::cos(disc.axis_angle)),
        sin_axis(std::sin(disc.axis_angle)), cos_tilt(std::cos(disc.tilt)), sin_tilt(std::sin(disc.tilt)),
        q((1.0 - flattening) * (1.0 - flattening)) {}

  /// The body point under picture point (x, y) nearest the viewer, or false
  /// when the point is off the globe.
  bool body_point(double x, double y, double& X, double& Y, double& Z) const noexcept {
    const double dx = x - cx, dy = y - cy;
    const double u = (dx * cos_axis - dy * sin_axis) / radius;
    const double v = (-dx * sin_axis - dy * cos_axis) / radius;
    const double a = cos_tilt * cos_tilt + sin_tilt * sin_tilt / q;
    const double b = 2.0 * (cos_tilt * v * sin_tilt - sin_tilt * v * cos_tilt / q);
    const double c = u * u + sin_tilt * sin_tilt * v * v + cos_tilt * cos_tilt * v * v / q - 1.0;
    const double disc = b * b - 4.0 * a * c;
    if (!(disc >= 0.0)) return false;
    const double w = (std::sqrt(disc) - b) / (2.0 * a);
    X = v * sin_tilt + cos_tilt * w;
    Y = u;
    Z = v * cos_tilt - sin_tilt * w;
    return true;
  }

  /// The picture point of body point (X, Y, Z).
  void picture_point(double X, double Y, double Z, double& x, double& y) const noexcept {
    const double u = Y;
    const double v = Z * cos_tilt + X * sin_tilt;
    x = cx + radius * (u * cos_axis - v * sin_axis);
    y = cy + radius * (-u * sin_axis - v * cos_axis);
  }

  [[nodiscard]] Facing facing(double X, double Y, double Z) const noexcept {
    const double toward = cos_tilt * X - sin_tilt * Z;
    const double nz = Z / q;
    const double norm = std::sqrt(X * X + Y * Y + nz * nz);
    return {toward, (cos_tilt * X - sin_tilt * nz) / norm};
  }
};

/// The body point of latitude phi and longitude lambda on a globe of ratio q.
inline void body_of(double phi, double lambda, double q, double& X, double& Y, double& Z) noexcept {
  const double cp = std::cos(phi), sp = std::sin(phi);
  const double m = 1.0 / std::sqrt(cp * cp + sp * sp / q);
  X = cp * std::cos(lambda) * m;
  Y = cp * std::sin(lambda) * m;
  Z = sp * m;
}

/// (latitude, longitude) in radians of picture point (x, y), none off the globe.
[[nodiscard]] std::optional<std::pair<double, double>> project_to_globe(const PlanetDisc& disc, double flattening,
                                                                        double x, double y);

/// The picture point of (latitude, longitude) on the disc.
[[nodiscard]] std::pair<double, double> globe_to_picture(double latitude, double longitude, const PlanetDisc& disc,
                                                         double flattening);

/// The facing values of (latitude, longitude) on the disc.
[[nodiscard]] Facing facing(double latitude, double longitude, const PlanetDisc& disc, double flattening);

}  // namespace nightloom::derotate

// A synthetic rotating planet with known truth, ray-cast in three
// dimensions: an oblate spheroid (polar radius (1 - flattening) times the
// equatorial one) whose surface carries latitude bands and small oval
// spots fixed to the body, optionally darkened towards the limb by
// mu^limb_exponent, seen along the line of sight with its rotation axis in
// the plane of the sky.
//
// Coordinates: pixel (i, j) is centred on (i + 0.5, j + 0.5). The equator
// runs along (cos a, -sin a) in the picture and the north pole along
// (-sin a, -cos a), with a = axis_angle; longitudes grow along the equator's
// direction.
// Rotation: at time t a body-fixed longitude L is seen at L + sense * 2 pi *
// t * rate, the rate 1 / fast_period_s within band_rad of the equator (when
// fast_period_s is above 0), 1 / period_s beyond 1.4 band_rad, and blended
// linearly between.
// Determinism: 3 x 3 sub-samples per pixel, row bands, no random draws at
// render time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::testsupport {

struct GlobeSpot {
  double latitude = 0, longitude = 0;  ///< radians, body-fixed
  double size_rad = 0.04;              ///< Gaussian sigma in angle
  double amplitude = -0.2;             ///< added to the surface brightness at the core
};

struct GlobeScene {
  double cx = 0, cy = 0, radius_px = 150;
  double flattening = 0.06487;
  double axis_angle = 0;
  double period_s = 35740.632;
  double fast_period_s = 0;
  double band_rad = 0;
  double sense = 1;
  double time_s = 0;
  double sky = 0.0;
  /// 0 leaves the disc evenly lit, so its edge is the geometric limb; with
  /// darkening the half-brightness edge moves inwards (mu^0.6 = 0.5 at 0.95
  /// radii) and a warp carries each pixel's darkening along with it.
  double limb_exponent = 0.0;
  std::vector<GlobeSpot> spots;
};

/// A Jupiter-like scene: bands and `spot_count` spots drawn from `seed`.
[[nodiscard]] GlobeScene banded_jupiter(double cx, double cy, double radius_px, double axis_angle,
                                        std::size_t spot_count = 120, std::uint64_t seed = 3);

/// Brightness at picture point (x, y); the sky off the globe.
[[nodiscard]] double globe_intensity(const GlobeScene& scene, double x, double y);

/// The scene as a picture; plane c is scaled by 0.85^c so colour planes differ.
[[nodiscard]] ImageBuf render_globe(std::size_t width, std::size_t height, std::size_t channels,
                                    const GlobeScene& scene);

}  // namespace nightloom::testsupport

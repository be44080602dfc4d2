/*
 * Draws a rotating, flattened globe seen from far away. For each ray it finds where the line of
 * sight meets the ellipsoid, undoes the rotation since time zero and evaluates a brightness
 * pattern fixed to the body at that place. render_globe and globe_intensity both go through
 * intensity and so share one model; the first averages nine rays per pixel, the second follows a
 * single ray.
 */
#include "support/globe_scene.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "support/rng.hpp"
#include "util/parallel.hpp"

namespace nightloom::testsupport {

namespace {

constexpr double pi = std::numbers::pi;

using Vec = std::array<double, 3>;

double dot(const Vec& a, const Vec& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Returns turns per second. The rate is fast inside the band and slow from 1.4 times its edge,
// with a linear blend between: for a band of 0.157, latitude 0.1884 lies halfway and gets the mean
// of both rates. Without a positive fast period the whole globe turns at the slow rate.
double rate_at(const GlobeScene& s, double lat) {
  const double slow = 1.0 / s.period_s;
  if (!(s.fast_period_s > 0.0)) return slow;
  const double fast = 1.0 / s.fast_period_s;
  const double a = std::fabs(lat);
  if (a <= s.band_rad) return fast;
  if (a >= 1.4 * s.band_rad) return slow;
  const double t = (a - s.band_rad) / (0.4 * s.band_rad);
  return (1.0 - t) * fast + t * slow;
}

struct SpotVector {
  Vec dir;
  double min_cos, size, amplitude;
};

std::vector<SpotVector> spot_vectors(const GlobeScene& s) {
  std::vector<SpotVector> out;
  for (const GlobeSpot& spot : s.spots) {
    out.push_back({Vec{std::cos(spot.latitude) * std::cos(spot.longitude),
                       std::cos(spot.latitude) * std::sin(spot.longitude), std::sin(spot.latitude)},
                   std::cos(4.0 * spot.size_rad), spot.size_rad, spot.amplitude});
  }
  return out;
}

// Longitude enters only through whole multiples inside sines and cosines, so the pattern closes
// after a full turn and the caller need not wrap lon.
double surface(const std::vector<SpotVector>& spots, double lat, double lon) {
  double v = 0.72 + 0.12 * std::cos(11.0 * lat) + 0.05 * std::cos(23.0 * lat + 0.7);
  // Wavy band edges, fixed to the body.
  v += 0.04 * std::sin(6.0 * lon + 9.0 * lat) * std::cos(5.0 * lat);
  const Vec p{std::cos(lat) * std::cos(lon), std::cos(lat) * std::sin(lon), std::sin(lat)};
  for (const SpotVector& spot : spots) {
    const double c = dot(p, spot.dir);
    // A cosine falls as the angle grows, so this skips spots more than four sizes away, where they
    // hold less than exp(-8) = 0.0003 of their amplitude.
    if (c < spot.min_cos) continue;
    // Rounding can lift the product of two unit vectors just above 1, for which acos gives NaN.
    const double ang = std::acos(std::clamp(c, -1.0, 1.0));
    v += spot.amplitude * std::exp(-0.5 * (ang * ang) / (spot.size * spot.size));
  }
  return v;
}

double intensity(const GlobeScene& s, const std::vector<SpotVector>& spots, double x, double y) {
  // The line of sight through (x, y): the viewer looks along -X of the body
  // frame (X towards the viewer, Y along the equator, Z along the axis).
  const Vec equator{std::cos(s.axis_angle), -std::sin(s.axis_angle), 0.0};
  // At an axis angle of 0, north is (0, -1), toward smaller y, and the equator runs toward larger
  // x.
  const Vec north{-std::sin(s.axis_angle), -std::cos(s.axis_angle), 0.0};
  const Vec offset{(x - s.cx) / s.radius_px, (y - s.cy) / s.radius_px, 0.0};
  const double Y0 = dot(offset, equator), Z0 = dot(offset, north);
  // Ray (X0 + t, Y0, Z0) against X^2 + Y^2 + (Z / (1 - f))^2 = 1: the
  // crossing nearest the viewer.
  const double pol = 1.0 - s.flattening;
  // This is X squared at the crossing. A negative value means that the ray misses the globe.
  const double rest = 1.0 - Y0 * Y0 - (Z0 / pol) * (Z0 / pol);
  if (rest < 0.0) return s.sky;
  const double X = std::sqrt(rest);
  const double Y = Y0, Z = Z0;
  // The normal is the gradient of the ellipsoid's equation, hence the division by pol squared. mu
  // is 1 where the surface faces the viewer and falls to 0 at the limb.
  const Vec normal{X, Y, Z / (pol * pol)};
  const double mu = X / std::sqrt(dot(normal, normal));
  const double lat = std::atan2(Z, std::hypot(X, Y));
  const double seen_lon = std::atan2(Y, X);
  // Subtracting the turn leads from the seen longitude to the one on the body, using the rate of
  // this latitude.
  const double body_lon = seen_lon - s.sense * 2.0 * pi * s.time_s * rate_at(s, lat);
  return s.sky + surface(spots, lat, body_lon) * std::pow(std::max(mu, 0.0), s.limb_exponent);
}

}  // namespace

GlobeScene banded_jupiter(double cx, double cy, double radius_px, double axis_angle, std::size_t spot_count,
                          std::uint64_t seed) {
  GlobeScene s;
  s.cx = cx;
  s.cy = cy;
  s.radius_px = radius_px;
  s.axis_angle = axis_angle;
  s.fast_period_s = 35430.003;
  s.band_rad = 0.157;
  Rng rng(seed);
  // The order of the draws is part of the result: changing it gives another scene for the same
  // seed.
  for (std::size_t i = 0; i < spot_count; ++i) {
    GlobeSpot spot;
    spot.latitude = rng.uniform(-1.2, 1.2);
    spot.longitude = rng.uniform(-pi, pi);
    spot.size_rad = rng.uniform(0.015, 0.05);
    // The first draw picks a dark or a bright spot at even odds, the second its strength.
    spot.amplitude = rng.uniform(0.0, 1.0) < 0.5 ? -rng.uniform(0.1, 0.3) : rng.uniform(0.08, 0.2);
    s.spots.push_back(spot);
  }
  return s;
}

double globe_intensity(const GlobeScene& s, double x, double y) { return intensity(s, spot_vectors(s), x, y); }

ImageBuf render_globe(std::size_t width, std::size_t height, std::size_t channels, const GlobeScene& scene) {
  ImageBuf out(width, height, channels);
  const std::size_t ps = width * height;
  const std::vector<SpotVector> spots = spot_vectors(scene);
  // Each call writes only its own rows and just reads the spots, so the ranges need no lock.
  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y)
      for (std::size_t x = 0; x < width; ++x) {
        double sum = 0;
        // The rays pass at 1/6, 1/2 and 5/6 of the pixel in both directions, so pixel x spans x to
        // x + 1 and its centre lies at x + 0.5.
        for (int j = 0; j < 3; ++j)
          for (int i = 0; i < 3; ++i) sum += intensity(scene, spots, x + (i + 0.5) / 3.0, y + (j + 0.5) / 3.0);
        const double v = sum / 9.0;
        double gain = 1.0;
        for (std::size_t c = 0; c < channels; ++c) {
          out.data[c * ps + y * width + x] = static_cast<float>(v * gain);
          // Each further channel is dimmer: 1, 0.85, 0.7225.
          gain *= 0.85;
        }
      }
  });
  return out;
}

}  // namespace nightloom::testsupport

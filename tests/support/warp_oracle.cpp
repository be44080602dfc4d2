/*
 * Traces each output pixel back to the source picture over a flattened globe. The pixel becomes a
 * latitude and longitude on the target disc, the longitude is turned back by the rotation over the
 * time step, and the shifted point is placed on the source disc and sampled there. The helpers
 * share one body frame in units of the disc radius, where the surface is X^2 + Y^2 + Z^2 / q = 1,
 * so they must all be given the same q.
 */
#include "support/warp_oracle.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace nightloom::testsupport {

namespace {

constexpr double pi = std::numbers::pi;

// The default value, with on false, stands for a pixel whose line of sight misses the globe.
struct LatLon {
  bool on = false;
  double lat = 0, lon = 0;
};

LatLon project(const derotate::PlanetDisc& d, double q, double x, double y) {
  const double th = d.axis_angle, B = d.tilt;
  const double dx = x - d.cx, dy = y - d.cy;
  // Turns the offset into disc axes: u across, v along the projected axis and positive upwards,
  // although image y grows downwards.
  const double u = (dx * std::cos(th) - dy * std::sin(th)) / d.radius;
  const double v = (-dx * std::sin(th) - dy * std::cos(th)) / d.radius;
  // Coefficients of a w^2 + b w + c = 0, from putting the line of sight at (u, v) into the surface
  // equation; w is the depth towards the viewer.
  const double a = std::cos(B) * std::cos(B) + std::sin(B) * std::sin(B) / q;
  const double b = 2.0 * (std::cos(B) * v * std::sin(B) - std::sin(B) * v * std::cos(B) / q);
  const double c = u * u + std::sin(B) * std::sin(B) * v * v + std::cos(B) * std::cos(B) * v * v / q - 1.0;
  const double disc = b * b - 4.0 * a * c;
  if (disc < 0.0) return {};
  // The larger root is the near side. With no tilt, q = 1, u = 0.5 and v = 0, w is 0.866 and the
  // longitude comes out as 30 degrees.
  const double w = (std::sqrt(disc) - b) / (2.0 * a);
  const double X = v * std::sin(B) + std::cos(B) * w;
  const double Z = v * std::cos(B) - std::sin(B) * w;
  return {true, std::atan2(Z, std::sqrt(u * u + X * X)), std::atan2(u, X)};
}

void body(double lat, double lon, double q, double& X, double& Y, double& Z) {
  // Distance from the centre to the surface along this latitude: 1 at the equator and sqrt(q) at
  // the pole, so 0.9 for a flattening of 0.1.
  const double m = 1.0 / std::sqrt(std::cos(lat) * std::cos(lat) + std::sin(lat) * std::sin(lat) / q);
  X = std::cos(lat) * std::cos(lon) * m;
  Y = std::cos(lat) * std::sin(lon) * m;
  Z = std::sin(lat) * m;
}

void facing(double lat, double lon, const derotate::PlanetDisc& d, double q, double& t, double& mu) {
  double X, Y, Z;
  body(lat, lon, q, X, Y, Z);
  const double B = d.tilt;
  t = std::cos(B) * X - std::sin(B) * Z;
  // Cosine between the line of sight and the surface normal (X, Y, Z / q), which is not the radius
  // direction once q differs from 1.
  mu = (std::cos(B) * X - std::sin(B) * Z / q) / std::sqrt(X * X + Y * Y + (Z / q) * (Z / q));
}

double lanczos(double d) {
  // The formula is 0 / 0 at the centre, where its limit is 1.
  if (std::fabs(d) < 1e-9) return 1.0;
  if (std::fabs(d) >= 3.0) return 0.0;
  return 3.0 * std::sin(pi * d) * std::sin(pi * d / 3.0) / ((pi * d) * (pi * d));
}

}  // namespace

OracleWarp oracle_warp(const ImageBuf& source, const derotate::PlanetDisc& from, const derotate::PlanetDisc& to,
                       std::size_t width, std::size_t height, const derotate::PlanetRotation& rotation, double dt_s,
                       double sense) {
  OracleWarp out{ImageBuf(width, height, source.channels), std::vector<float>(width * height, 0.0f)};
  const double q = (1.0 - rotation.flattening) * (1.0 - rotation.flattening);
  const long W = static_cast<long>(source.width), H = static_cast<long>(source.height);
  const std::size_t planes = std::min<std::size_t>(source.channels, 4);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      // Pixel centres lie at half-integer disc coordinates; the 0.5 is taken off again when the
      // source position becomes a sample index.
      const LatLon p = project(to, q, x + 0.5, y + 0.5);
      if (!p.on) continue;
      double tt, mt;
      facing(p.lat, p.lon, to, q, tt, mt);
      if (tt <= 0.0 || mt <= 0.0) continue;
      double rate = 1.0 / rotation.period_s;
      if (rotation.system1) {
        // Full system 1 rate up to band_rad, none from 1.4 times it, and a smooth step between. At
        // 1.2 times band_rad, t = 0.5 and s = 0.5, so the two rates are averaged.
        const double b = rotation.system1->band_rad, al = std::fabs(p.lat);
        double s;
        if (al <= b) s = 1.0;
        else if (al >= 1.4 * b) s = 0.0;
        else {
          const double t = (al - b) / (0.4 * b);
          s = 1.0 - t * t * (3.0 - 2.0 * t);
        }
        rate = s / rotation.system1->period_s + (1.0 - s) / rotation.period_s;
      }
      const double lon_s = p.lon - 2.0 * pi * sense * dt_s * rate;
      double ts, ms;
      facing(p.lat, lon_s, from, q, ts, ms);
      if (ts <= 0.0 || ms <= 0.0) continue;
      double X, Y, Z;
      body(p.lat, lon_s, q, X, Y, Z);
      const double u = Y, v = Z * std::cos(from.tilt) + X * std::sin(from.tilt);
      // The matrix in project is its own inverse, so the same signs lead back to pixels.
      const double xs = from.cx + from.radius * (u * std::cos(from.axis_angle) - v * std::sin(from.axis_angle)) - 0.5;
      const double ys = from.cy + from.radius * (-u * std::sin(from.axis_angle) - v * std::cos(from.axis_angle)) - 0.5;
      const long fx = static_cast<long>(std::floor(xs)), fy = static_cast<long>(std::floor(ys));
      const std::size_t o = y * width + x;
      // The kernel reads columns fx - 2 to fx + 3, so xs = 10.25 uses 8 to 13; nearer the border
      // the bilinear branch takes over.
      if (fx >= 3 && fy >= 3 && fx + 4 < W && fy + 4 < H) {
        for (std::size_t c = 0; c < planes; ++c) {
          double acc = 0, swx = 0, swy = 0;
          for (long j = fy - 2; j <= fy + 3; ++j) {
            const double wy = lanczos(ys - j);
            double line = 0;
            swx = 0;
            for (long i = fx - 2; i <= fx + 3; ++i) {
              const double wx = lanczos(xs - i);
              line += wx * source.at(c, static_cast<std::size_t>(i), static_cast<std::size_t>(j));
              swx += wx;
            }
            acc += wy * line;
            swy += wy;
          }
          // Every row has the same column weights, so the last swx times swy is the total weight,
          // and a flat area keeps its value.
          out.picture.at(c, x, y) = static_cast<float>(acc / (swx * swy));
        }
      } else if (xs >= 0 && ys >= 0 && fx + 1 < W && fy + 1 < H) {
        const double ax = xs - fx, ay = ys - fy;
        for (std::size_t c = 0; c < planes; ++c) {
          const auto sx = static_cast<std::size_t>(fx), sy = static_cast<std::size_t>(fy);
          const double v0 = (1 - ax) * source.at(c, sx, sy) + ax * source.at(c, sx + 1, sy);
          const double v1 = (1 - ax) * source.at(c, sx, sy + 1) + ax * source.at(c, sx + 1, sy + 1);
          out.picture.at(c, x, y) = static_cast<float>((1 - ay) * v0 + ay * v1);
        }
      } else {
        // Skips the coverage write too, so the pixel stays at 0.
        continue;
      }
      out.coverage[o] = static_cast<float>(std::min(mt, ms));
    }
  }
  return out;
}

}  // namespace nightloom::testsupport

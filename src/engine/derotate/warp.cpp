/*
 * Resamples a planet picture by inverse mapping: each output pixel is lifted onto the target
 * globe, turned back in longitude, projected through the source globe and interpolated there. The
 * outputs start at zero, so a pixel that drops out at some step simply stays empty. Rotation
 * terms, latitude limits and the visited box are prepared before the parallel loop, whose bands
 * then read them and write only their own rows.
 */
#include "engine/derotate/warp.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "util/parallel.hpp"

namespace nightloom::derotate {

namespace {

constexpr double warp_pi = std::numbers::pi;
/// cos(k pi / 3) and sin(k pi / 3) for the tap offsets k = -2 .. 3.
constexpr std::array<double, 6> tap_cos = {-0.5, 0.5, 1.0, 0.5, -0.5, -1.0};
constexpr double half_sqrt3 = 0.86602540378443864676;
constexpr std::array<double, 6> tap_sin = {-half_sqrt3, -half_sqrt3, 0.0, half_sqrt3, half_sqrt3, 0.0};

/// The six Lanczos-3 weights of taps -2 .. 3 for fractional offset f in
/// [0, 1), and their sum. sin(pi d) and sin(pi d / 3) of every tap follow
/// from one angle by the angle-sum and triple-angle identities.
double tap_weights(double f, std::array<double, 6>& w) noexcept {
  const double a = warp_pi * f / 3.0;
  const double sa = std::sin(a), ca = std::cos(a);
  const double s_pi = 3.0 * sa - 4.0 * sa * sa * sa;  // sin(pi f)
  double sum = 0.0;
  for (int i = 0; i < 6; ++i) {
    const int k = i - 2;
    const double d = f - k;
    double v;
    if (std::fabs(d) < 1e-9) {
      v = 1.0;
    } else if (std::fabs(d) >= 3.0) {
      v = 0.0;
    } else {
      // sin(pi (f - k)) is sin(pi f) with its sign flipped for odd k; a negative odd k leaves
      // remainder -1, which also counts as odd.
      const double sin_pd = (k % 2 == 0) ? s_pi : -s_pi;
      const double sin_pd3 = sa * tap_cos[i] - ca * tap_sin[i];
      v = 3.0 * sin_pd * sin_pd3 / (warp_pi * d * warp_pi * d);
    }
    w[i] = v;
    sum += v;
  }
  // The weights are not normalised: at f = 0.5 they add up to about 0.994, so the caller has to
  // divide by this sum.
  return sum;
}

/// First and one-past-last index of the pixels whose centres may lie on the
/// globe: within radius * bound + 1 of the centre along the axis.
void box_range(double centre, double reach, std::size_t size, std::size_t& lo, std::size_t& hi) {
  // Clamping is done in double because converting a negative or oversized value to size_t is
  // undefined. With centre 99.5, reach 41 and size 120, the range is 58 to 120.
  const double a = std::floor(centre - reach), b = std::ceil(centre + reach);
  const double n = static_cast<double>(size);
  lo = a <= 0.0 ? 0 : (a >= n ? size : static_cast<std::size_t>(a));
  hi = b <= 0.0 ? 0 : (b >= n ? size : static_cast<std::size_t>(b));
  if (hi < lo) hi = lo;
}

// Must pass before box_range is called, since a NaN would slip through its comparisons into the
// integer conversion.
bool usable(const PlanetDisc& d) {
  return std::isfinite(d.cx) && std::isfinite(d.cy) && std::isfinite(d.radius) && d.radius > 0.0 &&
         std::isfinite(d.axis_angle) && std::isfinite(d.tilt);
}

}  // namespace

// Blends the two rates, not the periods, and needs non-zero periods. A band of half-width 0 never
// reaches the division by 0.4 * b, as the first two branches cover every finite latitude.
double rotation_rate(const PlanetRotation& rotation, double phi) noexcept {
  const double slow = 1.0 / rotation.period_s;
  if (!rotation.system1) return slow;
  const double fast = 1.0 / rotation.system1->period_s;
  const double b = rotation.system1->band_rad;
  const double lat = std::fabs(phi);
  double s;
  if (lat <= b) {
    s = 1.0;
  } else if (lat >= 1.4 * b) {
    s = 0.0;
  } else {
    const double t = (lat - b) / (0.4 * b);
    // Smoothstep, flat at both ends so the rate has no kink: at 1.2 b, t = 0.5 and s = 0.5, midway
    // between the rates.
    s = 1.0 - t * t * (3.0 - 2.0 * t);
  }
  return s * fast + (1.0 - s) * slow;
}

double lanczos3(double d) noexcept {
  // The formula would be 0 / 0 at d = 0, where its limit is 1.
  if (std::fabs(d) < 1e-9) return 1.0;
  if (std::fabs(d) >= 3.0) return 0.0;
  const double pd = warp_pi * d;
  return 3.0 * std::sin(pd) * std::sin(pd / 3.0) / (pd * pd);
}

WarpedStack warp_to_moment(const ImageBuf& source, const PlanetDisc& from, const PlanetDisc& to, std::size_t width,
                           std::size_t height, const PlanetRotation& rotation, double dt_s, double sense) {
  WarpedStack out;
  out.picture = ImageBuf(width, height, source.channels);
  out.coverage.assign(width * height, 0.0f);
  const std::size_t W = source.width, H = source.height;
  // Tested after the allocation, so the caller still gets blank outputs of the requested size.
  if (width == 0 || height == 0 || W == 0 || H == 0 || source.channels == 0 || !usable(from) || !usable(to)) {
    return out;
  }
  const double f = rotation.flattening;
  const GlobeFrame target(to, f), origin(from, f);
  const std::size_t planes = std::min<std::size_t>(source.channels, 4);
  const std::size_t in_plane = source.plane_size(), out_plane = width * height;

  // The turn back in longitude, 2 pi sense dt rate, with its cosine and sine:
  // constant outside the System I band and inside its core, worked out
  // per pixel only in the blend between.
  auto turn = [&](double rate, double& c, double& s) {
    // The sign of sense picks the direction. For 60 s, a period of 36000 s and sense 1 the angle
    // is 2 pi / 600, about 0.0105 rad, or some 2 pixels at the centre of a disc of radius 200.
    const double delta = 2.0 * warp_pi * sense * dt_s * rate;
    c = std::cos(delta);
    s = std::sin(delta);
  };
  double slow_c, slow_s, fast_c = 0.0, fast_s = 0.0, core_tan = 0.0, outer_tan = 0.0;
  turn(1.0 / rotation.period_s, slow_c, slow_s);
  const bool banded = rotation.system1.has_value();
  if (banded) {
    turn(1.0 / rotation.system1->period_s, fast_c, fast_s);
    // Comparing |Z| with tan(limit) times the distance from the axis tests the latitude without an
    // arctangent per pixel, and without dividing by zero at the poles.
    core_tan = std::tan(rotation.system1->band_rad);
    outer_tan = std::tan(1.4 * rotation.system1->band_rad);
  }

  // sqrt(q) is the polar radius in equatorial units, so the longer half-axis bounds the outline at
  // any tilt; the extra pixel is margin.
  const double reach = to.radius * std::max(1.0, std::sqrt(target.q)) + 1.0;
  std::size_t x0, x1, y0, y1;
  // Subtracting 0.5 turns picture coordinates into pixel indices.
  box_range(to.cx - 0.5, reach, width, x0, x1);
  box_range(to.cy - 0.5, reach, height, y0, y1);
  if (x0 >= x1 || y0 >= y1) return out;

  const float* src = source.data.data();
  float* dst = out.picture.data.data();
  float* cov = out.coverage.data();
  const double wd = static_cast<double>(W), hd = static_cast<double>(H);

  par::for_rows(y1 - y0, x1 - x0, [&](std::size_t r0, std::size_t r1) {
    // Declared inside the band so that threads do not share the weight buffers.
    std::array<double, 6> wx{}, wy{};
    for (std::size_t y = y0 + r0; y < y0 + r1; ++y) {
      for (std::size_t x = x0; x < x1; ++x) {
        double X, Y, Z;
        if (!target.body_point(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5, X, Y, Z)) continue;
        const Facing at_target = target.facing(X, Y, Z);
        if (!at_target.visible()) continue;
        // Longitude turned back by the rotation; the latitude stays.
        double c = slow_c, s = slow_s;
        if (banded) {
          const double rxy = std::sqrt(X * X + Y * Y);
          const double az = std::fabs(Z);
          if (az <= core_tan * rxy) {
            c = fast_c;
            s = fast_s;
          } else if (az < outer_tan * rxy) {
            turn(rotation_rate(rotation, std::atan2(Z, rxy)), c, s);
          }
        }
        // Rotates about Z by minus the angle: a point at longitude 0 turned by 90 degrees goes to
        // Ys = -1. X^2 + Y^2 and Z are kept, so the point stays on the ellipsoid.
        const double Xs = X * c + Y * s;
        const double Ys = Y * c - X * s;
        const Facing at_source = origin.facing(Xs, Ys, Z);
        // Surface that had not yet turned into view, or had already left it, has no source sample.
        if (!at_source.visible()) continue;
        double xs, ys;
        origin.picture_point(Xs, Ys, Z, xs, ys);
        xs -= 0.5;
        ys -= 0.5;
        // Written as a negated test so that NaN is rejected too, before the floors are converted
        // to size_t.
        if (!(xs >= 0.0 && ys >= 0.0 && xs < wd && ys < hd)) continue;
        const double flx = std::floor(xs), fly = std::floor(ys);
        const auto fx = static_cast<std::size_t>(flx), fy = static_cast<std::size_t>(fly);
        const std::size_t o = y * width + x;
        // The taps span fx - 2 to fx + 3. With W = 100, fx may run from 3 to 95, so columns 1 to
        // 98 are read.
        if (fx >= 3 && fy >= 3 && fx + 4 < W && fy + 4 < H) {
          const double sx = tap_weights(xs - flx, wx);
          const double sy = tap_weights(ys - fly, wy);
          // The kernel is separable, so one division by the product of both sums keeps a constant
          // area constant.
          const double norm = sx * sy;
          for (std::size_t p = 0; p < planes; ++p) {
            const float* base = src + p * in_plane + (fy - 2) * W + (fx - 2);
            double acc = 0.0;
            for (std::size_t j = 0; j < 6; ++j) {
              const float* row = base + j * W;
              const double line = wx[0] * row[0] + wx[1] * row[1] + wx[2] * row[2] + wx[3] * row[3] +
                                  wx[4] * row[4] + wx[5] * row[5];
              acc += wy[j] * line;
            }
            dst[p * out_plane + o] = static_cast<float>(acc / norm);
          }
        } else if (fx + 1 < W && fy + 1 < H) {
          const double ax = xs - flx, ay = ys - fly;
          for (std::size_t p = 0; p < planes; ++p) {
            const float* base = src + p * in_plane + fy * W + fx;
            const double top = (1.0 - ax) * base[0] + ax * base[1];
            const double bottom = (1.0 - ax) * base[W] + ax * base[W + 1];
            dst[p * out_plane + o] = static_cast<float>((1.0 - ay) * top + ay * bottom);
          }
        } else {
          // Skips the coverage write as well, so the pixel stays marked as empty.
          continue;
        }
        // Taking the smaller cosine gives a low value to a pixel near the limb in either view.
        cov[o] = static_cast<float>(std::min(at_target.cosine, at_source.cosine));
      }
    }
  }, 4096);
  return out;
}

}  // namespace nightloom::derotate

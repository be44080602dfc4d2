#include "engine/derotate/globe.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <numbers>
#include <string>
#include <vector>

#include "engine/annotation/dso_shapes.hpp"
#include "engine/planetary/frame_measures.hpp"
#include "imagebuf/stats.hpp"

namespace nightloom::derotate {

namespace {

constexpr double pi = std::numbers::pi;

/// Reads a plane at the nearest pixel of a point given in pixel-index
/// coordinates (pixel (i, j) at (i, j)); false outside the plane or for a
/// point that is not a number.
class NearestReader {
 public:
  NearestReader(const std::vector<float>& plane, std::size_t width, std::size_t height)
      : plane_(plane), width_(width), height_(height) {}

  bool read(double x, double y, float& value) const noexcept {
    const double px = std::round(x), py = std::round(y);
    if (!(px >= 0.0 && py >= 0.0 && px < static_cast<double>(width_) && py < static_cast<double>(height_)))
      return false;
    value = plane_[static_cast<std::size_t>(py) * width_ + static_cast<std::size_t>(px)];
    return true;
  }

 private:
  const std::vector<float>& plane_;
  std::size_t width_, height_;
};

bool debug_enabled() { return std::getenv("NIGHTLOOM_DEROT_DEBUG") != nullptr; }

}  // namespace

std::optional<PlanetRotation> planet_rotation(std::string_view name) {
  std::string key(annotate::trim_unicode_white_space(name));
  for (char& ch : key) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (key == "jupiter") return PlanetRotation{SystemOne{35430.003, 0.157}, 0.06487, 35740.632};
  if (key == "saturn") return PlanetRotation{std::nullopt, 0.09796, 38362.4};
  if (key == "mars") return PlanetRotation{std::nullopt, 0.00589, 88642.663};
  return std::nullopt;
}

std::optional<PlanetDisc> measure_disc(const ImageBuf& stack) {
  const std::size_t w = stack.width, h = stack.height;
  if (stack.plane_size() == 0 || stack.channels == 0) return std::nullopt;
  const std::vector<float> lum = imagebuf::luminance(stack);
  if (lum.size() != stack.plane_size()) return std::nullopt;
  const planetary::SubjectBox box = planetary::find_disc_box(lum, w, h);
  const std::size_t bw = box.x1 > box.x0 ? box.x1 - box.x0 : 0;
  const std::size_t bh = box.y1 > box.y0 ? box.y1 - box.y0 : 0;
  const float guess = static_cast<float>(std::max(bw, bh)) / 2.0f;
  const bool debug = debug_enabled();
  if (debug) std::fputs(fmt::format("measure_disc: centre {},{} radius {}\n", box.cx, box.cy, guess).c_str(), stderr);
  if (!(guess > 8.0f)) return std::nullopt;

  const NearestReader reader(lum, w, h);
  const double cx = box.cx, cy = box.cy, hr = guess;
  std::vector<float> samples;
  samples.reserve(400);
  for (int j = 0; j < 400; ++j) {
    const double a = j * 0.61803 * 2.0 * pi;
    const double rho = (hr / 2.0) * std::sqrt((j + 0.5) / 400.0);
    float v;
    if (reader.read(cx + std::cos(a) * rho, cy + std::sin(a) * rho, v)) samples.push_back(v);
  }
  const float level = stats::upper_median(samples);
  samples.clear();
  for (int k = 0; k < 360; ++k) {
    const double a = k * pi / 180.0;
    float v;
    if (reader.read(cx + std::cos(a) * 1.6 * hr, cy + std::sin(a) * 1.6 * hr, v)) samples.push_back(v);
  }
  const float sky = stats::upper_median(samples);
  if (!(level > sky)) return std::nullopt;
  const float threshold = sky + (level - sky) * 0.5f;

  std::vector<std::pair<double, double>> edges;  // (edge radius, ray angle)
  edges.reserve(360);
  const double r_start = 0.6 * hr, r_end = 1.4 * hr;
  for (int l = 0; l < 360; ++l) {
    const double a = (l + 0.5) * pi / 180.0;
    const double ca = std::cos(a), sa = std::sin(a);
    float m;
    if (!reader.read(cx + ca * r_start, cy + sa * r_start, m)) continue;
    for (long k = 0;; ++k) {
      const double r = r_start + 0.1 * static_cast<double>(k);
      if (!(r + 0.1 < r_end)) break;
      float p;
      if (!reader.read(cx + ca * (r + 0.1), cy + sa * (r + 0.1), p)) break;
      if (m >= threshold && p < threshold) {
        const double step = static_cast<double>(m - threshold) / std::max(static_cast<double>(m - p), 1e-9);
        edges.emplace_back(r + 0.1 * step, a);
        break;
      }
      m = p;
    }
  }
  if (debug) {
    std::fputs(fmt::format("measure_disc: level {} sky {} rays {}\n", level, sky, edges.size()).c_str(), stderr);
  }
  if (edges.size() < 270) return std::nullopt;

  double sum = 0.0, sc = 0.0, ss = 0.0;
  for (const auto& [rho, a] : edges) {
    sum += rho;
    sc += rho * std::cos(2.0 * a);
    ss += rho * std::sin(2.0 * a);
  }
  const double k = static_cast<double>(edges.size());
  const double xbar = 2.0 / k * sc, ybar = 2.0 / k * ss;
  const double phi = std::atan2(ybar, xbar);
  PlanetDisc disc;
  // The subject box measures in pixel indices (pixel (i, j) at (i, j)); the
  // disc is kept in pixel-centre coordinates, half a pixel further on.
  disc.cx = cx + 0.5;
  disc.cy = cy + 0.5;
  disc.radius = sum / k + std::sqrt(xbar * xbar + ybar * ybar);
  disc.axis_angle = -(phi / 2.0 + pi);
  disc.tilt = 0.0;
  return disc;
}

std::optional<std::pair<double, double>> project_to_globe(const PlanetDisc& disc, double flattening, double x,
                                                          double y) {
  const GlobeFrame frame(disc, flattening);
  double X, Y, Z;
  if (!frame.body_point(x, y, X, Y, Z)) return std::nullopt;
  return std::pair{std::atan2(Z, std::sqrt(Y * Y + X * X)), std::atan2(Y, X)};
}

std::pair<double, double> globe_to_picture(double latitude, double longitude, const PlanetDisc& disc,
                                           double flattening) {
  const GlobeFrame frame(disc, flattening);
  double X, Y, Z, x, y;
  body_of(latitude, longitude, frame.q, X, Y, Z);
  frame.picture_point(X, Y, Z, x, y);
  return {x, y};
}

Facing facing(double latitude, double longitude, const PlanetDisc& disc, double flattening) {
  const GlobeFrame frame(disc, flattening);
  double X, Y, Z;
  body_of(latitude, longitude, frame.q, X, Y, Z);
  return frame.facing(X, Y, Z);
}

}  // namespace nightloom::derotate

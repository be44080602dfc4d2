#include "engine/derotate/globe.hpp"

#include <algorithm>
#include <array>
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

namespace {

/// The readable samples at 400 golden-angle points spread evenly over the
/// disc of radius `radius` around (cx, cy).
std::vector<float> golden_disc_samples(const NearestReader& reader, double cx, double cy, double radius) {
  std::vector<float> samples;
  samples.reserve(400);
  for (int j = 0; j < 400; ++j) {
    const double a = j * 0.61803 * 2.0 * pi;
    const double rho = radius * std::sqrt((j + 0.5) / 400.0);
    float v;
    if (reader.read(cx + std::cos(a) * rho, cy + std::sin(a) * rho, v)) samples.push_back(v);
  }
  return samples;
}

/// Level inside, sky outside and the edge rays of a disc guessed at `hr`
/// around (cx, cy): the disc level from 400 golden-angle samples within
/// hr / 2, the sky from 360 samples at 1.6 hr, and per ray the first fall
/// through the half-way threshold between 0.6 hr and 1.4 hr.
struct EdgeRays {
  float level = 0.0f;
  float sky = 0.0f;
  bool lit = false;  ///< the level stands above the sky
  std::vector<std::pair<double, double>> edges;  ///< (edge radius, ray angle)
};

EdgeRays edge_rays(const NearestReader& reader, double cx, double cy, double hr) {
  EdgeRays out;
  std::vector<float> samples = golden_disc_samples(reader, cx, cy, hr / 2.0);
  out.level = stats::upper_median(samples);
  samples.clear();
  for (int k = 0; k < 360; ++k) {
    const double a = k * pi / 180.0;
    float v;
    if (reader.read(cx + std::cos(a) * 1.6 * hr, cy + std::sin(a) * 1.6 * hr, v)) samples.push_back(v);
  }
  out.sky = stats::upper_median(samples);
  if (!(out.level > out.sky)) return out;
  out.lit = true;
  const float threshold = out.sky + (out.level - out.sky) * 0.5f;

  out.edges.reserve(360);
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
        out.edges.emplace_back(r + 0.1 * step, a);
        break;
      }
      m = p;
    }
  }
  return out;
}

/// Solves the 5 x 5 system a x = b in place by Gaussian elimination with
/// partial pivoting; false when it is singular.
bool solve5(std::array<std::array<double, 6>, 5>& a, std::array<double, 5>& x) {
  for (std::size_t c = 0; c < 5; ++c) {
    std::size_t pivot = c;
    for (std::size_t r = c + 1; r < 5; ++r) {
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    }
    if (!(std::fabs(a[pivot][c]) > 1e-12)) return false;
    std::swap(a[c], a[pivot]);
    for (std::size_t r = c + 1; r < 5; ++r) {
      const double f = a[r][c] / a[c][c];
      for (std::size_t k = c; k < 6; ++k) a[r][k] -= f * a[c][k];
    }
  }
  for (std::size_t c = 5; c-- > 0;) {
    double v = a[c][5];
    for (std::size_t k = c + 1; k < 5; ++k) v -= a[c][k] * x[k];
    x[c] = v / a[c][c];
  }
  return true;
}

/// The edge radius over the ray angle as rho = m + dx cos a + dy sin a +
/// c2 cos 2a + s2 sin 2a, by least squares over the kept rays: the first
/// harmonic is the centre's offset, the second the disc's oblateness.
struct OutlineFit {
  std::array<double, 5> p{};  ///< m, dx, dy, c2, s2
  [[nodiscard]] double at(double a) const noexcept {
    return p[0] + p[1] * std::cos(a) + p[2] * std::sin(a) + p[3] * std::cos(2.0 * a) + p[4] * std::sin(2.0 * a);
  }
};

std::optional<OutlineFit> fit_outline(const std::vector<std::pair<double, double>>& edges,
                                      const std::vector<char>& kept) {
  std::array<std::array<double, 6>, 5> a{};
  for (std::size_t i = 0; i < edges.size(); ++i) {
    if (!kept[i]) continue;
    const auto [rho, ang] = edges[i];
    const std::array<double, 5> f{1.0, std::cos(ang), std::sin(ang), std::cos(2.0 * ang), std::sin(2.0 * ang)};
    for (std::size_t r = 0; r < 5; ++r) {
      for (std::size_t c = 0; c < 5; ++c) a[r][c] += f[r] * f[c];
      a[r][5] += f[r] * rho;
    }
  }
  OutlineFit fit;
  if (!solve5(a, fit.p)) return std::nullopt;
  return fit;
}

/// The globe of a ringed planet. The rings widen the bright subject's box,
/// so its half-size overstates the globe and the edge rays start beyond the
/// globe's limb. The radius is guessed again from the globe itself (the
/// median first fall along rays walked out from the centre), the edge rays
/// are cast with that guess, and the rays that end on a ring edge rather
/// than the limb are set aside by a fit of the outline; the centre follows
/// the fit. None when fewer than half the rays lie on the outline or the
/// globe does not lie wholly inside the picture.
std::optional<PlanetDisc> globe_inside_rings(const NearestReader& reader, std::size_t w, std::size_t h,
                                             const planetary::SubjectBox& box, double box_guess, bool debug) {
  const double cx = box.cx, cy = box.cy;
  // The globe's level near the centre (rings cross a globe well away from
  // it) against the sky the subject was found on.
  std::vector<float> samples = golden_disc_samples(reader, cx, cy, box_guess / 4.0);
  const float level = stats::upper_median(samples);
  if (!(level > box.sky)) return std::nullopt;
  const float threshold = box.sky + (level - box.sky) * 0.5f;
  std::vector<double> falls;
  falls.reserve(360);
  for (int l = 0; l < 360; ++l) {
    const double a = (l + 0.5) * pi / 180.0;
    const double ca = std::cos(a), sa = std::sin(a);
    float m;
    if (!reader.read(cx, cy, m)) break;
    for (long k = 0;; ++k) {
      const double r = 0.1 * static_cast<double>(k);
      if (!(r + 0.1 < box_guess)) break;
      float p;
      if (!reader.read(cx + ca * (r + 0.1), cy + sa * (r + 0.1), p)) break;
      if (m >= threshold && p < threshold) {
        falls.push_back(r);
        break;
      }
      m = p;
    }
  }
  if (falls.size() < 180) return std::nullopt;
  std::sort(falls.begin(), falls.end());
  const double guess = falls[falls.size() / 2];
  // Rings reach more than twice the globe's radius, so they widen the box
  // to well over 1.6 globe radii; a plain disc's box stays near 1.25.
  if (!(guess > 8.0) || !(box_guess >= 1.6 * guess)) return std::nullopt;

  const EdgeRays rays = edge_rays(reader, cx, cy, guess);
  if (!rays.lit || rays.edges.size() < 180) return std::nullopt;
  const std::size_t n = rays.edges.size();
  // Start from the rays within 15 % of the median edge (an oblate globe's
  // limb stays well within that), then keep the rays within three robust
  // deviations of the fitted outline until the kept set settles.
  std::vector<double> radii;
  radii.reserve(n);
  for (const auto& e : rays.edges) radii.push_back(e.first);
  std::vector<double> sorted = radii;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[n / 2];
  std::vector<char> kept(n);
  for (std::size_t i = 0; i < n; ++i) kept[i] = std::fabs(radii[i] - median) <= 0.15 * median;
  std::optional<OutlineFit> fit;
  std::vector<double> residual(n);
  for (int round = 0; round < 8; ++round) {
    fit = fit_outline(rays.edges, kept);
    if (!fit) return std::nullopt;
    std::vector<double> spread;
    spread.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      residual[i] = radii[i] - fit->at(rays.edges[i].second);
      if (kept[i]) spread.push_back(std::fabs(residual[i]));
    }
    std::sort(spread.begin(), spread.end());
    const double tolerance = std::max(3.0 * 1.4826 * spread[spread.size() / 2], 0.5);
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      const char keep = std::fabs(residual[i]) <= tolerance;
      changed = changed || keep != kept[i];
      kept[i] = keep;
    }
    if (static_cast<std::size_t>(std::count(kept.begin(), kept.end(), 1)) < 180) return std::nullopt;
    if (!changed) break;
  }
  const std::size_t on_outline = static_cast<std::size_t>(std::count(kept.begin(), kept.end(), 1));
  PlanetDisc disc;
  disc.cx = cx + fit->p[1] + 0.5;
  disc.cy = cy + fit->p[2] + 0.5;
  disc.radius = fit->p[0] + std::sqrt(fit->p[3] * fit->p[3] + fit->p[4] * fit->p[4]);
  disc.axis_angle = -(std::atan2(fit->p[4], fit->p[3]) / 2.0 + pi);
  disc.tilt = 0.0;
  if (debug) {
    std::fputs(fmt::format("measure_disc: ringed, radius guess {} rays on the globe {}\n", static_cast<float>(guess),
                           on_outline)
                   .c_str(),
               stderr);
  }
  if (on_outline < 180 || !(disc.radius > 8.0)) return std::nullopt;
  if (!(disc.cx - disc.radius >= 0.0 && disc.cy - disc.radius >= 0.0 &&
        disc.cx + disc.radius <= static_cast<double>(w) && disc.cy + disc.radius <= static_cast<double>(h)))
    return std::nullopt;
  return disc;
}

}  // namespace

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
  const EdgeRays rays = edge_rays(reader, cx, cy, hr);
  // A ringed planet fails here: its rings widen the subject's box, so the
  // rays start beyond the globe. It is measured between its rings instead.
  const auto ringed = [&] { return globe_inside_rings(reader, w, h, box, hr, debug); };
  if (!rays.lit) return ringed();
  const std::vector<std::pair<double, double>>& edges = rays.edges;
  if (debug) {
    std::fputs(fmt::format("measure_disc: level {} sky {} rays {}\n", rays.level, rays.sky, edges.size()).c_str(),
               stderr);
  }
  if (edges.size() < 270) return ringed();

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

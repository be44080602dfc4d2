#include "engine/stars/row_peaks.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::stars {
namespace {

struct Offset {
  std::ptrdiff_t dx;
  std::ptrdiff_t dy;
};

// Whole-pixel offsets of `points` equally spaced points on a circle of the
// given radius, each coordinate rounded half away from zero.
std::vector<Offset> circle_offsets(double radius, int points) {
  std::vector<Offset> out(static_cast<std::size_t>(points));
  for (int k = 0; k < points; ++k) {
    const double a = 2.0 * std::numbers::pi * k / points;
    out[static_cast<std::size_t>(k)] = {
        static_cast<std::ptrdiff_t>(std::round(radius * std::cos(a))),
        static_cast<std::ptrdiff_t>(std::round(radius * std::sin(a)))};
  }
  return out;
}

// The ring, and the half-height circles for r = 1 .. 4R, of one scan.
struct Geometry {
  std::size_t radius = 0;
  bool sharpness = false;
  std::vector<Offset> ring;
  std::vector<std::vector<Offset>> circles;

  Geometry(std::size_t r, bool sharp) : radius(r), sharpness(sharp) {
    ring = circle_offsets(4.0 * static_cast<double>(r), 32);
    for (std::size_t c = 1; c <= 4 * r; ++c)
      circles.push_back(circle_offsets(static_cast<double>(c), 16));
  }
};

// True when (x, y) with value v is the survivor of its window: refused by
// a larger sample anywhere or an equal one later in scan order (below, or
// to its right), so of a plateau only the last pixel in scan order is kept.
bool is_window_peak(const float* plane, std::size_t width, std::size_t x, std::size_t y,
                    std::size_t r, float v) {
  auto refuses = [&](std::size_t xx, std::size_t yy) {
    const float e = plane[yy * width + xx];
    if (yy > y) return e >= v;
    if (yy < y) return e > v;
    return e > v || (xx > x && e == v);
  };
  // The 3x3 neighbourhood first: most pixels fail there.
  for (std::size_t yy = y - 1; yy <= y + 1; ++yy)
    for (std::size_t xx = x - 1; xx <= x + 1; ++xx)
      if ((xx != x || yy != y) && refuses(xx, yy)) return false;
  for (std::size_t yy = y - r; yy <= y + r; ++yy)
    for (std::size_t xx = x - r; xx <= x + r; ++xx)
      if ((xx != x || yy != y) && refuses(xx, yy)) return false;
  return true;
}

std::vector<StarRecord> scan_row(std::span<const float> plane, std::size_t width,
                                 std::size_t height, float threshold, std::size_t y,
                                 const Geometry& g, std::vector<float>& ring_values) {
  std::vector<StarRecord> out;
  const std::size_t r = g.radius;
  if (width < 2 * r + 1 || height < 2 * r + 1 || y < r || y + r >= height || r == 0) return out;
  // A plane shorter than its stated size has no peaks rather than being read past its end.
  if (std::size_t n = 0; !num::mul_fits(width, height, n) || plane.size() < n) return out;
  const float* p = plane.data();
  const auto w = static_cast<std::ptrdiff_t>(width);
  const auto h = static_cast<std::ptrdiff_t>(height);

  // Samples at the given offsets that lie inside the plane and are finite.
  auto visit = [&](std::ptrdiff_t x0, std::ptrdiff_t y0, const std::vector<Offset>& offs,
                   auto&& fn) {
    for (const Offset& o : offs) {
      const std::ptrdiff_t xx = x0 + o.dx, yy = y0 + o.dy;
      if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
      const float s = p[yy * w + xx];
      if (std::isfinite(s)) fn(s);
    }
  };

  for (std::size_t x = r; x + r < width; ++x) {
    const float v = p[y * width + x];
    if (!std::isfinite(v)) continue;
    // The raw height test needs no ring, so it runs first; the refusals are independent.
    if (!g.sharpness && v < threshold) continue;
    if (!is_window_peak(p, width, x, y, r, v)) continue;
    const auto sx = static_cast<std::ptrdiff_t>(x), sy = static_cast<std::ptrdiff_t>(y);

    ring_values.clear();
    visit(sx, sy, g.ring, [&](float s) { ring_values.push_back(s); });
    if (ring_values.size() < 8) continue;
    const auto mid = ring_values.begin() + static_cast<std::ptrdiff_t>(ring_values.size() / 2);
    std::nth_element(ring_values.begin(), mid, ring_values.end());
    const float c = *mid;
    const float height_above = v - c;

    if (g.sharpness) {
      if (height_above < threshold) continue;
      // The mean of the finite neighbours: a missing one must not let a hot
      // pixel through (a NaN sum compares false); none finite, no peak.
      float sum = 0;
      int finite = 0;
      for (std::ptrdiff_t dy = -1; dy <= 1; ++dy)
        for (std::ptrdiff_t dx = -1; dx <= 1; ++dx) {
          const float s = p[(sy + dy) * w + sx + dx];
          if ((dx != 0 || dy != 0) && std::isfinite(s)) {
            sum += s;
            ++finite;
          }
        }
      if (finite == 0 || sum / static_cast<float>(finite) - c < 0.35f * height_above) continue;
    }

    const float half = c + 0.5f * height_above;
    float radius = static_cast<float>(4 * r);
    for (std::size_t k = 0; k < g.circles.size(); ++k) {
      float sum = 0;
      int count = 0;
      visit(sx, sy, g.circles[k], [&](float s) {
        sum += s;
        ++count;
      });
      if (count > 0 && sum / static_cast<float>(count) <= half) {
        radius = static_cast<float>(k + 1);
        break;
      }
    }

    const float area = std::round(std::numbers::pi_v<float> * (radius * radius));
    StarRecord rec;
    rec.pixels = std::max<std::uint64_t>(num::sat_cast<std::uint64_t>(area), 1);
    rec.x = static_cast<float>(x);
    rec.y = static_cast<float>(y);
    rec.flux = height_above * area;
    rec.peak = height_above;
    rec.fwhm = std::max(2.0f * radius, 1.5f);
    rec.eccentricity = 0;
    rec.axis_ratio = 1;
    rec.saturated = v >= 0.985f;
    out.push_back(rec);
  }
  return out;
}

std::vector<StarRecord> collect(std::span<const float> plane, std::size_t width, std::size_t height,
                                float threshold, std::size_t r, bool sharpness) {
  std::vector<StarRecord> all;
  if (height < 2 * r + 1 || width < 2 * r + 1) return all;
  if (std::size_t n = 0; !num::mul_fits(width, height, n) || plane.size() < n) return all;
  const Geometry g(r, sharpness);
  const std::size_t rows = height - 2 * r;
  std::vector<std::vector<StarRecord>> per_row(rows);
  par::for_chunks(rows, 16, [&](std::size_t b, std::size_t e) {
    std::vector<float> ring_values;
    ring_values.reserve(g.ring.size());
    for (std::size_t i = b; i < e; ++i)
      per_row[i] = scan_row(plane, width, height, threshold, i + r, g, ring_values);
  });
  for (auto& row : per_row) all.insert(all.end(), row.begin(), row.end());
  return all;
}

}  // namespace

std::vector<StarRecord> row_bright_peaks(std::span<const float> plane, std::size_t width,
                                         std::size_t height, float threshold, std::size_t y) {
  const Geometry g(bright_peak_radius, false);
  std::vector<float> ring;
  return scan_row(plane, width, height, threshold, y, g, ring);
}

std::vector<StarRecord> row_local_maxima(std::span<const float> plane, std::size_t width,
                                         std::size_t height, float threshold, std::size_t y) {
  const Geometry g(local_maximum_radius, true);
  std::vector<float> ring;
  return scan_row(plane, width, height, threshold, y, g, ring);
}

std::vector<StarRecord> collect_row_candidates(std::span<const float> plane, std::size_t width,
                                               std::size_t height, float threshold) {
  return collect(plane, width, height, threshold, bright_peak_radius, false);
}

std::vector<StarRecord> collect_local_maxima(std::span<const float> plane, std::size_t width,
                                             std::size_t height, float threshold) {
  return collect(plane, width, height, threshold, local_maximum_radius, true);
}

}  // namespace nightloom::stars

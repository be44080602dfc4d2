/*
 * Finds a bright disc by its area above a half level, then sharpens the centre with a circle
 * fitted to points on the limb. Both search functions turn a pixel tally into a centroid and an
 * equal-area radius and pass them to refine_circle, which samples rays across the expected limb
 * and leaves the algebra to fit_circle. find_disc keeps the centroid when that refinement fails,
 * while fit_disc then has no result. The profile and level functions measure brightness around a
 * centre and radius supplied by the caller. Nothing is kept between calls.
 */
#include "engine/solar/solar_disc.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/planetary/frame_measures.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::solar {

namespace {

constexpr float pi_f = std::numbers::pi_v<float>;
constexpr std::size_t max_statistics_samples = 200000;
constexpr std::size_t min_limb_points = 180;

// Returns 0 when the product overflows or the plane is shorter than the stated size, so callers
// treat a mismatched plane as an empty one.
std::size_t usable_count(std::span<const float> plane, std::size_t width, std::size_t height) {
  std::size_t n = 0;
  if (!num::mul_fits(width, height, n) || plane.size() < n) return 0;
  return n;
}

// The stride is rounded down, so the sample limit is approximate: 1,000,000 pixels give stride 5
// and 200,000 samples, but 399,999 pixels are all taken. Non-finite values are left out because a
// NaN would break the ordering that sorting relies on.
std::vector<float> sample_set(std::span<const float> plane) {
  const std::size_t stride = std::max<std::size_t>(1, plane.size() / max_statistics_samples);
  std::vector<float> out;
  out.reserve(plane.size() / stride + 1);
  for (std::size_t i = 0; i < plane.size(); i += stride) {
    if (std::isfinite(plane[i])) out.push_back(plane[i]);
  }
  return out;
}

std::size_t rows_per_chunk(std::size_t width) {
  return std::max<std::size_t>(1, par::min_band_samples / std::max<std::size_t>(width, 1));
}

/// Count and coordinate sums: whole numbers, exact in doubles, so the order
/// in which chunks are added never changes them.
struct Tally {
  std::size_t count = 0;
  double sx = 0.0;
  double sy = 0.0;
};

/// Pixels that pass `keep(x, y, value)`, counted row chunk by row chunk.
template <class Keep>
Tally tally(std::span<const float> plane, std::size_t width, std::size_t height, Keep&& keep) {
  // Each chunk fills its own Tally and the last lambda merges them, so `keep` must not depend on
  // the order in which pixels are visited.
  return par::reduce_chunks(
      height, rows_per_chunk(width), Tally{},
      [&](std::size_t r0, std::size_t r1) {
        Tally t;
        for (std::size_t y = r0; y < r1; ++y) {
          const float* row = plane.data() + y * width;
          for (std::size_t x = 0; x < width; ++x) {
            if (keep(x, y, row[x])) {
              ++t.count;
              t.sx += static_cast<double>(x);
              t.sy += static_cast<double>(y);
            }
          }
        }
        return t;
      },
      [](Tally a, const Tally& b) {
        a.count += b.count;
        a.sx += b.sx;
        a.sy += b.sy;
        return a;
      });
}

/// Values at even columns of even rows within `limit` (exclusive) of the centre.
std::vector<float> even_grid_within(std::span<const float> plane, std::size_t width,
                                    std::size_t height, float cx, float cy, float limit) {
  std::vector<float> out;
  for (std::size_t y = 0; y < height; y += 2) {
    const float dy = static_cast<float>(y) - cy;
    for (std::size_t x = 0; x < width; x += 2) {
      const float dx = static_cast<float>(x) - cx;
      if (std::sqrt(dx * dx + dy * dy) < limit) out.push_back(plane[y * width + x]);
    }
  }
  return out;
}

}  // namespace

// Returns nothing unless the bright area stands out from the noise, covers enough of the frame and
// is compact around the centre found. The radius comes from pixel counts; the circle fit can move
// only the centre.
std::optional<Disc> find_disc(std::span<const float> plane, std::size_t width,
                              std::size_t height) {
  const std::size_t n = usable_count(plane, width, height);
  plane = plane.first(n);
  std::vector<float> samples = sample_set(plane);
  if (samples.empty()) return std::nullopt;
  // percentile gets its own buffer, so the sky estimate below sees the samples in their original
  // order.
  std::vector<float> copy = samples;
  const float bright = stats::percentile(copy, 0.995f);
  const auto [sky, noise] = planetary::sky_and_noise(samples, bright);
  // With a noise of 0.01 the bright level must lie at least 0.2 above the sky. The negated form
  // also rejects NaN.
  if (!(bright - sky >= 20.0f * num::fmax_nan(noise, 1e-7f))) return std::nullopt;
  const float half = sky + 0.5f * (bright - sky);

  const Tally above =
      tally(plane, width, height, [half](std::size_t, std::size_t, float v) { return v > half; });
  // The bright area must fill at least 2% of the frame: 20,000 pixels of a 1000 x 1000 plane.
  if (above.count == 0 || above.count * 50 < n) return std::nullopt;
  auto cx = static_cast<float>(above.sx / static_cast<double>(above.count));
  auto cy = static_cast<float>(above.sy / static_cast<double>(above.count));
  // Radius of a circle with the same area: 31,416 pixels give about 100.
  const float r0 = std::sqrt(static_cast<float>(above.count) / pi_f);

  // A limb darker than the half level shrinks the area radius: count again
  // down to a fifth of the inner level and take that radius when it is
  // modestly larger.
  float radius = r0;
  // Staying within 0.8 r0 keeps the darker limb out of the inner level.
  std::vector<float> inner_samples = even_grid_within(plane, width, height, cx, cy, 0.8f * r0);
  if (inner_samples.size() >= 65) {
    const float inner = stats::upper_median(inner_samples);
    // With sky 0.1 and inner level 0.6 the lower threshold is 0.2. `reach` then keeps faint light
    // far from the disc out of the count.
    const float low = sky + 0.2f * (inner - sky);
    const float reach = 1.25f * r0;
    const Tally wide = tally(plane, width, height, [&](std::size_t x, std::size_t y, float v) {
      if (!(v > low)) return false;
      const float dx = static_cast<float>(x) - cx;
      const float dy = static_cast<float>(y) - cy;
      return std::sqrt(dx * dx + dy * dy) < reach;
    });
    const float r1 = std::sqrt(static_cast<float>(wide.count) / pi_f);
    // If everything within `reach` passes the low threshold, r1 comes out near 1.25 r0, which says
    // nothing about the limb. The 1.2 bound discards that case: for r0 = 100, 108 is taken and 123
    // is not.
    if (r1 > r0 && r1 < 1.2f * r0) radius = r1;
  }

  // A shift of one pixel or less keeps the centroid, and so does a failed fit.
  if (const auto fit = refine_circle(plane, width, height, cx, cy, radius, sky)) {
    const float dx = fit->cx - cx;
    const float dy = fit->cy - cy;
    if (std::sqrt(dx * dx + dy * dy) > 1.0f) {
      cx = fit->cx;
      cy = fit->cy;
    }
  }

  const float reach = 1.1f * radius;
  const float reach2 = reach * reach;
  const Tally inside = tally(plane, width, height, [&](std::size_t x, std::size_t y, float v) {
    if (!(v > half)) return false;
    const float dx = static_cast<float>(x) - cx;
    const float dy = static_cast<float>(y) - cy;
    return dx * dx + dy * dy <= reach2;
  });
  // Tests compactness: of 40,000 pixels above the half level, about 34,000 must lie within 1.1
  // radii. Bright areas scattered over the frame fail here.
  if (static_cast<float>(inside.count) < 0.85f * static_cast<float>(above.count)) {
    return std::nullopt;
  }
  return Disc{cx, cy, radius};
}

// Unlike find_disc it sets no noise condition and checks no compactness; it takes its levels from
// sorted samples and relies on the limits inside refine_circle to turn down a poor disc.
std::optional<DiscCentre> fit_disc(std::span<const float> plane, std::size_t width,
                                   std::size_t height) {
  const std::size_t n = usable_count(plane, width, height);
  plane = plane.first(n);
  std::vector<float> samples = sample_set(plane);
  const std::size_t m = samples.size();
  if (m < 100) return std::nullopt;
  std::sort(samples.begin(), samples.end());
  // With 1000 samples these are entries 50 and 980. Taking them short of the extremes keeps a few
  // hot or dead pixels from setting the threshold.
  const float p5 = samples[m / 20];
  const float p98 = samples[std::min(m - 1, 98 * m / 100)];
  if (!(p98 > p5)) return std::nullopt;
  const float threshold = (p5 + p98) * 0.5f;
  const Tally above = tally(plane, width, height,
                            [threshold](std::size_t, std::size_t, float v) { return v > threshold; });
  if (above.count == 0 || above.count * 50 < n) return std::nullopt;
  const auto cx = static_cast<float>(above.sx / static_cast<double>(above.count));
  const auto cy = static_cast<float>(above.sy / static_cast<double>(above.count));
  const float r0 = std::sqrt(static_cast<float>(above.count) / pi_f);
  return refine_circle(plane, width, height, cx, cy, r0, p5);
}

// Casts one ray per degree from 0.8 r0 to about 1.2 r0, finds where each falls below half of its
// own inner brightness, and fits a circle to those points. The start values must therefore already
// be near the true disc: a limb outside that band yields no crossing.
std::optional<DiscCentre> refine_circle(std::span<const float> plane, std::size_t width,
                                        std::size_t height, float cx, float cy, float r0,
                                        float background) {
  const std::size_t n = usable_count(plane, width, height);
  if (n == 0 || width < 2 || height < 2) return std::nullopt;
  if (!(r0 >= 20.0f)) return std::nullopt;
  // A ray spans 0.4 r0; when that is longer than the frame can hold no ray
  // survives, so stop before sizing the ray buffer from an absurd radius.
  if (!(0.4f * r0 < static_cast<float>(width + height))) return std::nullopt;
  // Four samples per pixel: r0 = 100 gives 160 samples, from radius 80 to 119.75. The test below
  // guarantees the 20 that the inner average reads.
  const std::size_t samples_per_ray = num::sat_cast<std::size_t>(0.4f * r0 * 4.0f);
  if (samples_per_ray < 20) return std::nullopt;

  const float xmax = static_cast<float>(width - 1);
  const float ymax = static_cast<float>(height - 1);
  std::vector<float> ray(samples_per_ray);
  std::vector<LimbPoint> points;
  points.reserve(360);
  for (int i = 0; i < 360; ++i) {
    const float theta = static_cast<float>(i) * std::numbers::pi_v<float> / 180.0f;
    const float ct = std::cos(theta);
    const float st = std::sin(theta);
    bool complete = true;
    for (std::size_t k = 0; k < samples_per_ray && complete; ++k) {
      const float rho = 0.8f * r0 + static_cast<float>(k) / 4.0f;
      const float x = cx + ct * rho;
      const float y = cy + st * rho;
      // Written so that a NaN position fails too.
      if (!(x >= 0.0f && y >= 0.0f && x < xmax && y < ymax)) {
        complete = false;
        break;
      }
      const auto x0 = static_cast<std::size_t>(x);
      const auto y0 = static_cast<std::size_t>(y);
      const float fx = x - static_cast<float>(x0);
      const float fy = y - static_cast<float>(y0);
      // The bounds test above kept x and y strictly below the last column and row, so the right
      // and lower neighbours exist.
      const float* p = plane.data() + y0 * width + x0;
      const float a = p[0], b = p[1], c = p[width], d = p[width + 1];
      const float top = a + fx * (b - a);
      const float bottom = c + fx * (d - c);
      ray[k] = top + fy * (bottom - top);
    }
    // A ray that leaves the frame is dropped whole. A disc cut by the edge can still be fitted as
    // long as 180 of the 360 rays give a point.
    if (!complete) continue;
    float inner_sum = 0.0f;
    for (std::size_t k = 0; k < 20; ++k) inner_sum += ray[k];
    const float inner = inner_sum / 20.0f;
    // Each ray has its own half level, so uneven brightness around the disc does not shift the
    // crossing.
    if (!(inner > background)) continue;
    const float half = background + 0.5f * (inner - background);
    std::size_t k = 0;
    while (k < samples_per_ray && !(ray[k] < half)) ++k;
    // Either the ray stays bright to its end, or its first sample is already dark and there is no
    // earlier one to interpolate from.
    if (k == samples_per_ray || k == 0) continue;
    // Interpolates between the last bright and first dark sample. For r0 = 100, half 0.5 and
    // samples 0.6 and 0.4 at k = 80 and 81, frac is 0.5 and rho is 80 + 80.5 * 0.25 = 100.125. A
    // NaN before the crossing makes the comparison false and frac 0.
    const float frac = ray[k - 1] > ray[k] ? (ray[k - 1] - half) / (ray[k - 1] - ray[k]) : 0.0f;
    const float rho = 0.8f * r0 + (static_cast<float>(k - 1) + frac) * 0.25f;
    points.push_back({static_cast<double>(cx + ct * rho), static_cast<double>(cy + st * rho)});
  }
  if (points.size() < min_limb_points) return std::nullopt;

  auto circle = fit_circle(points);
  if (!circle) return std::nullopt;
  std::vector<double> residuals;
  // Drops outliers and fits again, twice, because the first circle is itself pulled by the points
  // it should exclude.
  for (int pass = 0; pass < 2; ++pass) {
    residuals.clear();
    for (const LimbPoint& p : points) {
      residuals.push_back(std::fabs(std::hypot(p.x - circle->a, p.y - circle->b) - circle->r));
    }
    std::vector<double> sorted = residuals;
    std::sort(sorted.begin(), sorted.end());
    // A median residual of 0.2 pixels gives a cut of 1.1. The added half pixel keeps a nearly
    // perfect fit from discarding good points over tiny differences.
    const double cut = 3.0 * sorted[sorted.size() / 2] + 0.5;
    std::vector<LimbPoint> kept;
    kept.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (residuals[i] <= cut) kept.push_back(points[i]);
    }
    if (kept.size() < min_limb_points) return std::nullopt;
    points = std::move(kept);
    circle = fit_circle(points);
    if (!circle) return std::nullopt;
  }
  double sum_sq = 0.0;
  for (const LimbPoint& p : points) {
    const double e = std::hypot(p.x - circle->a, p.y - circle->b) - circle->r;
    sum_sq += e * e;
  }
  const double rms = std::sqrt(sum_sq / static_cast<double>(points.size()));
  const double moved = std::hypot(circle->a - static_cast<double>(cx), circle->b - static_cast<double>(cy));
  // Accepts the centre only if the limb points scatter by at most 2 pixels and it moved by at most
  // a tenth of r0, 10 pixels for r0 = 100. NaN fails both tests.
  if (!(rms <= 2.0) || !(moved <= 0.1 * static_cast<double>(r0))) return std::nullopt;
  return DiscCentre{static_cast<float>(circle->a), static_cast<float>(circle->b)};
}

// Solves the circle as a linear least-squares problem: x² + y² = 2ax + 2by + c, with c = r² - a² -
// b². This needs no start value or iteration, but minimises the error of that equation and not the
// distance to the circle, so far outliers weigh heavily.
std::optional<Circle> fit_circle(std::span<const LimbPoint> points) {
  double suu = 0, suv = 0, su = 0, svv = 0, sv = 0, sgu = 0, sgv = 0, sg = 0;
  for (const LimbPoint& p : points) {
    const double u = 2.0 * p.x;
    const double v = 2.0 * p.y;
    const double g = p.x * p.x + p.y * p.y;
    suu += u * u;
    suv += u * v;
    su += u;
    svv += v * v;
    sv += v;
    sgu += g * u;
    sgv += g * v;
    sg += g;
  }
  const auto n = static_cast<double>(points.size());
  // | suu suv su |   | A |   | sgu |
  // | suv svv sv | * | B | = | sgv |
  // | su  sv  n  |   | C |   | sg  |
  const auto det3 = [](double a, double b, double c, double d, double e, double f, double g,
                       double h, double i) {
    return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
  };
  const double det = det3(suu, suv, su, suv, svv, sv, su, sv, n);
  // Fewer than three distinct points, or points on one line, make the determinant vanish and
  // determine no circle.
  if (!(std::fabs(det) >= 1e-12)) return std::nullopt;
  const double a = det3(sgu, suv, su, sgv, svv, sv, sg, sv, n) / det;
  const double b = det3(suu, sgu, su, suv, sgv, sv, su, sg, n) / det;
  const double c = det3(suu, suv, sgu, suv, svv, sgv, su, sv, sg) / det;
  // Undoes the substitution for c: a circle around (3, 4) with radius 5 has c = 0, so r2 = 9 + 16
  // = 25.
  const double r2 = c + a * a + b * b;
  if (!(r2 > 0.0)) return std::nullopt;
  return Circle{a, b, std::sqrt(r2)};
}

// Returns the mean brightness of equally wide rings from centre to radius, at least 8 of them even
// for an unusable plane. A ring without pixels reads 0, so callers that divide by a ring must
// check it.
std::vector<float> radial_profile(std::span<const float> plane, std::size_t width,
                                  std::size_t height, float cx, float cy, float radius) {
  const std::size_t n = usable_count(plane, width, height);
  std::size_t nb = num::sat_cast<std::size_t>(std::ceil(radius));
  nb = std::clamp<std::size_t>(nb, 8, max_profile_rings);
  std::vector<double> sum(nb, 0.0);
  std::vector<double> count(nb, 0.0);
  if (n != 0 && radius > 0.0f) {
    const auto fnb = static_cast<float>(nb);
    for (std::size_t y = 0; y < height; ++y) {
      const float dy = static_cast<float>(y) - cy;
      const float* row = plane.data() + y * width;
      for (std::size_t x = 0; x < width; ++x) {
        const float dx = static_cast<float>(x) - cx;
        const float d = std::sqrt(dx * dx + dy * dy);
        if (!(d < radius)) continue;
        // For radius 100 and 100 rings, a distance of 37.5 falls in ring 37. The minimum catches a
        // quotient that rounds up to the ring count.
        const std::size_t ring = std::min(num::sat_cast<std::size_t>(std::floor(d / radius * fnb)), nb - 1);
        sum[ring] += static_cast<double>(row[x]);
        count[ring] += 1.0;
      }
    }
  }
  std::vector<float> mean(nb);
  for (std::size_t j = 0; j < nb; ++j) {
    mean[j] = count[j] > 0.0 ? static_cast<float>(sum[j] / count[j]) : 0.0f;
  }
  std::vector<float> out(nb);
  for (std::size_t j = 0; j < nb; ++j) {
    // Inner rings hold few pixels and are noisy, so the inner half is averaged over up to five
    // rings, while the outer half stays raw to preserve the steep fall at the limb. With 100
    // rings, entry 10 averages rings 8 to 12, entry 0 rings 0 to 2 and entry 49 rings 47 to 49.
    if (2 * j < nb) {
      const std::size_t a = j >= 2 ? j - 2 : 0;
      const std::size_t e = std::max(std::min(j + 3, nb / 2), a + 1);
      float s = 0.0f;
      for (std::size_t i = a; i < e; ++i) s += mean[i];
      out[j] = s / static_cast<float>(e - a);
    } else {
      out[j] = mean[j];
    }
  }
  return out;
}

// Takes the median and its robust spread within 0.93 radii, clear of the limb edge. Below 64
// samples, which on the even grid means a radius under roughly ten pixels, the default DiscLevel
// comes back.
DiscLevel disc_level(std::span<const float> plane, std::size_t width, std::size_t height, float cx,
                     float cy, float radius) {
  const std::size_t n = usable_count(plane, width, height);
  if (n == 0) return {};
  std::vector<float> samples = even_grid_within(plane, width, height, cx, cy, 0.93f * radius);
  if (samples.size() < 64) return {};
  const float level = stats::upper_median(samples);
  const float spread = num::fmax_nan(stats::mad_sigma(samples, level), 1e-6f);
  return {level, spread};
}

}  // namespace nightloom::solar

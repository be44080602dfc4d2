/*
 * Builds a synthetic star field in stages: the galaxies' noise-free light, then a random star list
 * that avoids them, then sky, light and noise summed into the starless picture, whose copy
 * receives the stars. Star positions come from a generator seeded with seed and the noise from
 * streams of seed + 1, so the number of stars drawn does not alter the noise.
 */
#include "support/galaxy_field.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "support/rng.hpp"

namespace nightloom::testsupport {

namespace {

constexpr double kLn2 = 0.69314718055994531;
constexpr double kPi = 3.14159265358979324;

}  // namespace

// Turns the point into the galaxy's own axes and stretches the minor one, which makes the ellipse
// a circle, so r is a distance in major-axis pixels. With an axis ratio of 0.5, a point 10 px out
// along the minor axis has r = 20. The floor of 1e-3 keeps the division finite for a ratio of 0.
double galaxy_light(const Galaxy& g, double x, double y) {
  const double a = g.angle_deg * kPi / 180.0;
  const double c = std::cos(a);
  const double s = std::sin(a);
  const double dx = x - g.x;
  const double dy = y - g.y;
  const double u = dx * c + dy * s;                           // along the major axis
  const double v = (-dx * s + dy * c) / std::max(g.axis_ratio, 1e-3);  // stretched minor axis
  const double r = std::sqrt(u * u + v * v);
  const double half = g.fwhm_px / 2.0;
  // Both profiles are at half their peak at r = half.
  double light = g.exponential ? g.peak * det_exp(-kLn2 * r / half) : g.peak * det_exp(-kLn2 * (r / half) * (r / half));
  // The test for r > 0 keeps the logarithm below away from 0.
  if (g.arm_amplitude > 0 && r > 0) {
    const double scale = half / kLn2;  // the exponential disc's scale length
    const double phi = std::atan2(v, u);
    // The arm's angle grows with the logarithm of the radius and is 0 at one scale length. The
    // factor 2 in the cosine repeats the pattern every 180 degrees, which gives two opposite arms.
    const double wind = det_log(r / scale) / std::tan(g.arm_pitch_deg * kPi / 180.0);
    // The logarithm winds the arms ever tighter toward the centre, so they are faded out there:
    // the factor is 0 at r = 0 and 1 - 1/e = 0.63 at one scale length.
    const double fade = 1.0 - det_exp(-(r / scale) * (r / scale));
    light *= 1.0 + g.arm_amplitude * fade * std::cos(2.0 * (phi - wind));
  }
  if (g.bulge_share > 0) {
    const double bh = g.bulge_fwhm_px > 0 ? g.bulge_fwhm_px / 2.0 : half / 6.0;
    light += g.bulge_share * g.peak * det_exp(-kLn2 * (r / bh) * (r / bh));
  }
  return light;
}

std::vector<Galaxy> standard_galaxies() {
  std::vector<Galaxy> out;
  Galaxy spiral;
  spiral.x = 250;
  spiral.y = 250;
  spiral.fwhm_px = 80;
  spiral.peak = 0.30;
  spiral.axis_ratio = 0.85;
  spiral.angle_deg = 30;
  spiral.exponential = true;
  // The bulge adds 0.6 x 0.30 = 0.18, so the centre reaches 0.48 above the sky.
  spiral.bulge_share = 0.6;
  out.push_back(spiral);
  Galaxy disc;
  disc.x = 560;
  disc.y = 150;
  disc.fwhm_px = 32;
  disc.peak = 0.35;
  disc.axis_ratio = 0.55;
  disc.angle_deg = -20;
  disc.exponential = true;
  out.push_back(disc);
  Galaxy elliptical;
  elliptical.x = 580;
  elliptical.y = 400;
  elliptical.fwhm_px = 20;
  elliptical.peak = 0.40;
  elliptical.axis_ratio = 0.8;
  elliptical.angle_deg = 70;
  elliptical.exponential = false;
  out.push_back(elliptical);
  return out;
}

std::vector<Galaxy> spiral_galaxies() {
  std::vector<Galaxy> out;
  Galaxy big;
  big.x = 330;
  big.y = 320;
  // galaxy_light gets the scale length back as (fwhm_px / 2) / ln 2, so this width of about 47.1
  // px gives exactly 34 px.
  big.fwhm_px = 2.0 * kLn2 * 34.0;
  big.peak = 0.12;
  big.axis_ratio = 0.69;
  big.angle_deg = 25;
  big.exponential = true;
  // A bulge of FWHM 0.8 scale lengths at 1.5 times the disc's peak holds
  // 1.5 x (0.8 / 2.3548)^2 = 0.173 of the disc's light: 15 % of the whole.
  big.bulge_share = 1.5;
  big.bulge_fwhm_px = 0.8 * 34.0;
  big.arm_amplitude = 0.6;
  out.push_back(big);
  for (const auto& [x, y, angle] :
       {std::array{700.0, 170.0, -40.0}, std::array{720.0, 480.0, 60.0}}) {
    Galaxy small;
    small.x = x;
    small.y = y;
    small.fwhm_px = 2.0 * kLn2 * 11.0;
    small.peak = 0.12;
    small.axis_ratio = 0.8;
    small.angle_deg = angle;
    small.exponential = true;
    small.bulge_share = 1.5;
    small.bulge_fwhm_px = 0.8 * 11.0;
    small.arm_amplitude = 0.3;
    out.push_back(small);
  }
  return out;
}

GalaxyField make_galaxy_field(const GalaxyFieldOptions& o, const std::vector<Galaxy>& galaxies, std::uint64_t seed) {
  GalaxyField f;
  f.galaxies = galaxies;
  const std::size_t w = o.width;
  const std::size_t h = o.height;
  f.galaxy_light.assign(w * h, 0.0);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      double sum = 0;
      for (const Galaxy& g : galaxies) sum += galaxy_light(g, static_cast<double>(x), static_cast<double>(y));
      f.galaxy_light[y * w + x] = sum;
    }
  }

  Rng rng(seed);
  const auto clear_of_galaxies = [&](double x, double y) {
    return std::all_of(galaxies.begin(), galaxies.end(), [&](const Galaxy& g) {
      // At the default clearance of 1.6, a galaxy of 80 px FWHM keeps star centres 128 px away.
      return std::hypot(x - g.x, y - g.y) >= o.star_clearance * g.fwhm_px;
    });
  };
  const double edge = 8.0;
  // The limit of 50 tries per star ends the loop when the picture has no room left; the list is
  // then shorter than star_count.
  for (std::size_t tries = 0; tries < o.star_count * 50 && f.stars.size() < o.star_count; ++tries) {
    const double x = rng.uniform(edge, static_cast<double>(w) - edge);
    const double y = rng.uniform(edge, static_cast<double>(h) - edge);
    const double fwhm = rng.uniform(o.star_fwhm_min, o.star_fwhm_max);
    // Equal steps of the random number multiply the peak by equal factors, so faint stars are as
    // common per factor as bright ones: at the default limits, 0.5 gives sqrt(0.04 x 0.85) = 0.18.
    const double peak = o.star_peak_min * det_pow(o.star_peak_max / o.star_peak_min, rng.uniform());
    if (!clear_of_galaxies(x, y)) continue;
    const bool crowded = std::any_of(f.stars.begin(), f.stars.end(), [&](const Star& s) {
      // Stars of 2 and 4 px FWHM stay at least 3 x (2 + 4) = 18 px apart.
      return std::hypot(x - s.x, y - s.y) < 3.0 * (s.fwhm_px + fwhm);
    });
    if (crowded) continue;
    Star s;
    s.x = x;
    s.y = y;
    s.fwhm_px = fwhm;
    const double sigma = sigma_from_fwhm(fwhm);
    // A Gaussian's total light is its peak times 2 pi sigma^2.
    s.flux = peak * 2.0 * kPi * sigma * sigma;
    f.stars.push_back(s);
  }

  f.starless_truth = ImageBuf(w, h, 1);
  for (std::size_t y = 0; y < h; ++y) {
    Rng row = Rng::stream(seed + 1, y);
    for (std::size_t x = 0; x < w; ++x) {
      const double sky = o.sky + o.sky_gradient * static_cast<double>(x) / static_cast<double>(w);
      f.starless_truth.at(0, x, y) =
          static_cast<float>(sky + f.galaxy_light[y * w + x] + o.noise * row.normal());
    }
  }
  // The stars are added to the unclamped sums and both pictures are clamped afterwards. Clamping
  // first would cut negative noise away before the starlight is added to it.
  f.image = f.starless_truth.clone();
  add_stars(f.image, f.stars);
  for (float& v : f.image.data) v = std::clamp(v, 0.0f, 1.0f);
  for (float& v : f.starless_truth.data) v = std::clamp(v, 0.0f, 1.0f);
  return f;
}

}  // namespace nightloom::testsupport

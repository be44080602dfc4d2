/*
 * Builds a noisy star field and its sharper truth, then scores planes against them. Generation
 * works in electrons and divides by the white level at the end, so every stored plane is in master
 * units. The scene keeps the background and star light apart, which lets the measures subtract the
 * exact background instead of estimating it. score_deblur first picks the measurable stars, then
 * runs the width, flux and ring measures at their positions; DeblurTotals adds up such scores and
 * forms means only when asked. The window measures do no bounds checks and rely on the border
 * margin that measured_stars enforces.
 */
#include "support/deblur_scene.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "support/rng.hpp"

namespace nightloom::testsupport {
namespace {

constexpr double pad_px = 16;
constexpr double sharpen = 0.7;
// Must stay ascending: stamp_reach takes the first entry that is large enough.
constexpr std::array<int, 10> stamp_reaches{3, 4, 6, 8, 12, 16, 24, 32, 48, 64};
constexpr double measure_peak_sigmas = 20;
constexpr double unsaturated_level = 0.9;
constexpr double neighbour_share = 0.1;
constexpr double star_free_sigmas = 0.05;
constexpr double pi = 3.14159265358979323846;

// Solves (1 + r^2 / a^2)^-beta = 1/2 at r = fwhm / 2. With fwhm 3 and beta 3, a is about 2.94 px.
double moffat_alpha(double fwhm, double beta) { return fwhm / (2.0 * std::sqrt(std::pow(2.0, 1.0 / beta) - 1.0)); }

// Height of the continuous profile at unit flux, about 0.0735 for fwhm 3 and beta 3. It needs beta
// above 1, since otherwise the profile has no finite integral.
double moffat_peak(double fwhm, double beta) {
  const double a = moffat_alpha(fwhm, beta);
  return (beta - 1.0) / (pi * a * a);
}

int stamp_reach(double flux, double fwhm, double beta, double floor) {
  const double a = moffat_alpha(fwhm, beta);
  // A star below the floor gives a ratio under 1; raising it to 1 makes the radius 0, and the 2
  // FWHM minimum then decides.
  const double top = std::max(moffat_peak(fwhm, beta) * flux / floor, 1.0);
  const double need = std::max(a * std::sqrt(std::max(std::pow(top, 1.0 / beta) - 1.0, 0.0)), 2.0 * fwhm);
  for (const int r : stamp_reaches)
    if (need <= r) return r;
  // Brighter stars are cut at the largest reach; normalisation puts their whole flux inside that
  // stamp.
  return stamp_reaches.back();
}

// Calls f(px, py, value) for every pixel of the star's stamp inside the
// plane, the stamp's samples normalised to the star's flux.
template <class F>
void for_stamp(const DeblurStar& s, double fwhm, double beta, std::size_t size, F&& f) {
  const double a2 = moffat_alpha(fwhm, beta) * moffat_alpha(fwhm, beta);
  const auto cx = static_cast<long>(std::nearbyint(s.x)), cy = static_cast<long>(std::nearbyint(s.y));
  const int r = s.reach;
  // The sum runs over the whole stamp, including samples outside the plane. A star across the
  // border therefore loses the light that falls outside, instead of having its full flux squeezed
  // into the visible part.
  double sum = 0;
  for (int dy = -r; dy <= r; ++dy)
    for (int dx = -r; dx <= r; ++dx) {
      const double ex = static_cast<double>(cx + dx) - s.x, ey = static_cast<double>(cy + dy) - s.y;
      sum += std::pow(1.0 + (ex * ex + ey * ey) / a2, -beta);
    }
  const double scale = s.flux / sum;
  // Signed, so that pixels left of or above the plane compare as negative instead of wrapping
  // round.
  const auto n = static_cast<long>(size);
  for (int dy = -r; dy <= r; ++dy) {
    const long py = cy + dy;
    if (py < 0 || py >= n) continue;
    for (int dx = -r; dx <= r; ++dx) {
      const long px = cx + dx;
      if (px < 0 || px >= n) continue;
      const double ex = static_cast<double>(px) - s.x, ey = static_cast<double>(py) - s.y;
      f(static_cast<std::size_t>(px), static_cast<std::size_t>(py),
        scale * std::pow(1.0 + (ex * ex + ey * ey) / a2, -beta));
    }
  }
}

// Calls f(index, r2) for every pixel within `reach` px of (x, y), in the
// square around the nearest pixel (the caller keeps the window inside).
template <class F>
void for_window(std::size_t size, double x, double y, int reach, F&& f) {
  // A negative coordinate would wrap in the casts below and index far outside the plane, so x and
  // y must lie more than `reach` pixels from the border.
  const auto cx = static_cast<long>(std::nearbyint(x)), cy = static_cast<long>(std::nearbyint(y));
  for (long py = cy - reach; py <= cy + reach; ++py)
    for (long px = cx - reach; px <= cx + reach; ++px) {
      const double ex = static_cast<double>(px) - x, ey = static_cast<double>(py) - y;
      const double r2 = ex * ex + ey * ey;
      if (r2 <= static_cast<double>(reach) * reach)
        f(static_cast<std::size_t>(py) * size + static_cast<std::size_t>(px), r2);
    }
}

// A null `keep` takes all pixels. A mean squared error of 0.0001 gives 40 dB; the 1e-20 floor
// limits identical planes to 200 dB instead of infinity. When `keep` selects nothing the answer is
// NaN.
double psnr_over(std::span<const float> plane, std::span<const float> truth, const std::vector<bool>* keep) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    if (keep && !(*keep)[i]) continue;
    const double d = static_cast<double>(plane[i]) - truth[i];
    sum += d * d;
    ++n;
  }
  if (n == 0) return std::numeric_limits<double>::quiet_NaN();
  return 10.0 * std::log10(1.0 / std::max(sum / static_cast<double>(n), 1e-20));
}

}  // namespace

// The order of the draws is part of the recipe: adding or moving one changes every later value for
// the same seed. With the default options white is 1200 / 0.03 = 40000 electrons and the sky noise
// about 34.6 electrons, or 0.00087 in master units.
DeblurScene make_deblur_scene(const DeblurSceneOptions& o) {
  Rng rng(o.seed);
  const std::size_t n = o.size, nn = n * n;
  const double sky = o.sky_e, sigma_e = std::sqrt(sky), white = sky / o.sky_share;
  DeblurScene sc;
  sc.fwhm = o.fwhm;
  sc.beta = o.beta;
  sc.white_e = white;
  sc.sigma = sigma_e / white;

  // Background in electrons: sky, a gentle gradient and a few soft blobs.
  std::vector<double> bg(nn);
  const double gx = rng.uniform(-0.05, 0.05) * sky, gy = rng.uniform(-0.05, 0.05) * sky;
  struct Blob {
    double x, y, s, a;
  };
  std::vector<Blob> blobs(3 + rng.below(4));
  for (auto& b : blobs) {
    // A braced list is evaluated left to right, so the four draws land in x, y, s and a in the
    // same order on every compiler.
    b = {rng.uniform(0, static_cast<double>(n)), rng.uniform(0, static_cast<double>(n)), rng.uniform(10, 40),
         rng.uniform(0.05, 0.5) * sky};
  }
  for (std::size_t y = 0; y < n; ++y)
    for (std::size_t x = 0; x < n; ++x) {
      const double fx = static_cast<double>(x) / static_cast<double>(n) - 0.5;
      const double fy = static_cast<double>(y) / static_cast<double>(n) - 0.5;
      double v = sky + gx * fx + gy * fy;
      for (const auto& b : blobs) {
        const double dx = static_cast<double>(x) - b.x, dy = static_cast<double>(y) - b.y;
        v += b.a * std::exp(-(dx * dx + dy * dy) / (2 * b.s * b.s));
      }
      bg[y * n + x] = v;
    }

  // Stars: a power law from below the noise (capped at 5x white) and a few
  // between 0.3 and 5x white.
  const double span = static_cast<double>(n) + 2 * pad_px;
  // The density applies to the padded square: for size 256 that is 288 x 288 px and about 332
  // stars expected.
  const std::uint64_t count = rng.poisson(span * span * 0.004);
  const std::uint64_t bright = rng.poisson(3.0);
  const double p0 = moffat_peak(o.fwhm, o.beta);
  for (std::uint64_t k = 0; k < count + bright; ++k) {
    DeblurStar s;
    s.x = rng.uniform(-pad_px, static_cast<double>(n) - 1 + pad_px);
    s.y = rng.uniform(-pad_px, static_cast<double>(n) - 1 + pad_px);
    if (k < count) {
      // Inverse-transform sampling of a Lomax law with shape 0.8. A uniform draw of 0 gives a peak
      // of 0.5 sigma, and 0.5 gives about 1.19 sigma, so most stars are faint with a long bright
      // tail.
      const double lomax = det_pow(1.0 - rng.uniform(), -1.0 / 0.8) - 1.0;
      s.peak = std::min(0.5 * sigma_e * (1.0 + lomax), 5.0 * white);
    } else {
      // Uniform in the logarithm, so equal brightness ratios are equally likely.
      s.peak = white * det_exp(rng.uniform(det_log(0.3), det_log(5.0)));
    }
    // The flux follows from the continuous peak. The stamp is normalised to that flux afterwards,
    // so its brightest pixel need not equal `peak`.
    s.flux = s.peak / p0;
    s.reach = stamp_reach(s.flux, o.fwhm, o.beta, 0.02 * sigma_e);
    sc.stars.push_back(s);
  }
  std::vector<double> st_in(nn, 0.0), st_truth(nn, 0.0);
  for (const auto& s : sc.stars) {
    for_stamp(s, o.fwhm, o.beta, n, [&](std::size_t x, std::size_t y, double v) { st_in[y * n + x] += v; });
    // Same flux and reach with a narrower profile: the continuous peak rises by 1 / 0.49, about
    // 2.04 times.
    for_stamp(s, sharpen * o.fwhm, o.beta, n,
              [&](std::size_t x, std::size_t y, double v) { st_truth[y * n + x] += v; });
  }

  sc.input.resize(nn);
  sc.truth.resize(nn);
  sc.background.resize(nn);
  sc.stars_in.resize(nn);
  sc.stars_truth.resize(nn);
  for (std::size_t i = 0; i < nn; ++i) {
    const double clean = bg[i] + st_in[i];
    // Photon noise as a normal draw with variance equal to the electron count, at least 1. One
    // draw is taken per pixel, in index order.
    const double noisy = clean + rng.normal() * std::sqrt(std::max(clean, 1.0));
    const bool clipped = noisy / white >= 1.0;
    sc.input[i] = static_cast<float>(std::min(noisy / white, 1.0));
    // Where the input has clipped, its real level is lost, so the truth asks for white there even
    // if its own star light would be lower.
    sc.truth[i] = clipped ? 1.0f : static_cast<float>(std::min((bg[i] + st_truth[i]) / white, 1.0));
    sc.background[i] = static_cast<float>(bg[i] / white);
    sc.stars_in[i] = static_cast<float>(st_in[i] / white);
    sc.stars_truth[i] = static_cast<float>(st_truth[i] / white);
  }
  sc.picture = ImageBuf(n, n, 3);
  for (std::size_t c = 0; c < 3; ++c) std::copy(sc.input.begin(), sc.input.end(), sc.picture.plane_mut(c).begin());
  return sc;
}

// For each candidate, subtracts the star's own stamp from the summed star light to see what its
// neighbours add. `own` is a shared scratch plane that must be all zero between stars.
std::vector<MeasuredStar> measured_stars(const DeblurScene& sc) {
  const std::size_t n = sc.picture.width;
  const int reach = static_cast<int>(std::ceil(4 * sc.fwhm)) + 4;
  const double sigma_e = sc.sigma * sc.white_e;
  std::vector<MeasuredStar> out;
  std::vector<double> own(n * n, 0.0);
  for (const auto& s : sc.stars) {
    if (s.peak < measure_peak_sigmas * sigma_e) continue;
    // With fwhm 3 the reach is 16, so centres from 17 to n - 18 pass. This is at least as wide as
    // the windows of the fit, flux and ring measures, which makes their unchecked indexing valid
    // for the returned stars.
    const double lo = reach + 1, hi = static_cast<double>(n) - 2 - reach;
    if (s.x < lo || s.y < lo || s.x > hi || s.y > hi) continue;
    double own_max = 0, others_max = -std::numeric_limits<double>::infinity();
    for_stamp(s, sc.fwhm, sc.beta, n, [&](std::size_t x, std::size_t y, double v) {
      own[y * n + x] = v / sc.white_e;
      own_max = std::max(own_max, v / sc.white_e);
    });
    for_window(n, s.x, s.y, reach,
               [&](std::size_t i, double) { others_max = std::max(others_max, sc.stars_in[i] - own[i]); });
    // Clears just the pixels this star wrote; leftovers would be subtracted from the next star's
    // neighbours.
    for_stamp(s, sc.fwhm, sc.beta, n, [&](std::size_t x, std::size_t y, double) { own[y * n + x] = 0; });
    if (others_max > neighbour_share * own_max) continue;
    const auto centre = static_cast<std::size_t>(std::nearbyint(s.y)) * n + static_cast<std::size_t>(std::nearbyint(s.x));
    // Estimates the truth's core from the continuous peak, which grows with 1 / FWHM^2. An input
    // peak of 0.4 white becomes 0.816, plus 0.03 of sky 0.846, so it counts as unsaturated.
    const double core = s.peak / (sharpen * sharpen) / sc.white_e + sc.background[centre];
    out.push_back({s.x, s.y, core <= unsaturated_level});
  }
  return out;
}

// Searches over the logarithm of the width only, because the best amplitude for any width follows
// directly from the samples.
double fitted_fwhm(const DeblurScene& sc, std::span<const float> plane, double x, double y) {
  const std::size_t n = sc.picture.width;
  const int reach = static_cast<int>(std::ceil(3 * sc.fwhm)) + 2;
  std::vector<double> v, r2;
  for_window(n, x, y, reach, [&](std::size_t i, double d2) {
    v.push_back(static_cast<double>(plane[i]) - sc.background[i]);
    r2.push_back(d2);
  });
  const double beta = sc.beta;
  const auto cost = [&](double log_f) {
    const double a = moffat_alpha(std::exp(log_f), beta), a2 = a * a;
    double vp = 0, pp = 0;
    for (std::size_t k = 0; k < v.size(); ++k) {
      const double p = std::pow(1.0 + r2[k] / a2, -beta);
      vp += v[k] * p;
      pp += p * p;
    }
    // For a fixed width the best amplitude is vp / pp, which lowers the squared error by vp^2 /
    // pp. Keeping the sign of vp gives a negative star a positive cost, so it can never win.
    return -(vp * std::fabs(vp)) / pp;
  };
  constexpr int steps = 41;
  const double lo = std::log(0.3), hi = std::log(4 * sc.fwhm);
  std::array<double, steps> grid{}, costs{};
  int best = 0;
  for (int k = 0; k < steps; ++k) {
    grid[k] = lo + (hi - lo) * k / (steps - 1);
    costs[k] = cost(grid[k]);
    if (costs[k] < costs[best]) best = k;
  }
  // Written as a negation so that a NaN cost ends here too, along with planes that hold no
  // positive star.
  if (!(costs[best] < 0)) return std::numeric_limits<double>::quiet_NaN();
  // The grid's neighbours bracket the minimum. At either end the bracket is one-sided, so the
  // answer stays within the grid's range.
  double a = grid[std::max(best - 1, 0)], b = grid[std::min(best + 1, steps - 1)];
  const double g = (std::sqrt(5.0) - 1.0) / 2.0;
  double c = b - g * (b - a), d = a + g * (b - a);
  double fc = cost(c), fd = cost(d);
  for (int k = 0; k < 40; ++k) {
    if (fc < fd) {
      // The golden ratio makes the surviving inner point fall on an inner point of the smaller
      // bracket, so each step needs one new cost. The assignments must run in this order, as each
      // one overwrites the next one's source.
      b = d, d = c, fd = fc;
      c = b - g * (b - a);
      fc = cost(c);
    } else {
      a = c, c = d, fc = fd;
      d = a + g * (b - a);
      fd = cost(d);
    }
  }
  return std::exp((a + b) / 2.0);
}

// The result is in master units; multiplying by white_e gives electrons. Light of faint neighbours
// inside the circle is included.
double aperture_flux(const DeblurScene& sc, std::span<const float> plane, double x, double y) {
  const int radius = static_cast<int>(std::ceil(3 * sc.fwhm)) + 1;
  double sum = 0;
  for_window(sc.picture.width, x, y, radius,
             [&](std::size_t i, double) { sum += static_cast<double>(plane[i]) - sc.background[i]; });
  return sum;
}

double ring_depth_sigma(const DeblurScene& sc, std::span<const float> plane, double x, double y) {
  const int first = std::max(1, static_cast<int>(sc.fwhm)), last = static_cast<int>(4 * sc.fwhm) + 3;
  std::vector<double> sum(static_cast<std::size_t>(last + 1), 0.0);
  std::vector<std::size_t> count(sum.size(), 0);
  // Annulus k holds the radii from k up to but not including k + 1, so the window must reach last
  // + 1. With fwhm 3 the annuli run from 3 to 15. Averaging each one keeps a single noisy pixel
  // from passing for a ring.
  for_window(sc.picture.width, x, y, last + 1, [&](std::size_t i, double r2) {
    const auto k = static_cast<int>(std::floor(std::sqrt(r2)));
    if (k < first || k > last) return;
    sum[static_cast<std::size_t>(k)] += static_cast<double>(plane[i]) - sc.background[i];
    ++count[static_cast<std::size_t>(k)];
  });
  double deepest = 0;
  for (int k = first; k <= last; ++k) {
    const auto u = static_cast<std::size_t>(k);
    if (count[u] > 0) deepest = std::min(deepest, sum[u] / static_cast<double>(count[u]));
  }
  return -deepest / sc.sigma;
}

double deblur_psnr_db(const DeblurScene& sc, std::span<const float> plane) { return psnr_over(plane, sc.truth, nullptr); }

double deblur_sky_psnr_db(const DeblurScene& sc, std::span<const float> plane) {
  std::vector<bool> free(sc.truth.size());
  const double limit = star_free_sigmas * sc.sigma;
  // Both planes are tested, since a star's light is spread differently in the input and in the
  // truth.
  for (std::size_t i = 0; i < free.size(); ++i) free[i] = sc.stars_in[i] < limit && sc.stars_truth[i] < limit;
  return psnr_over(plane, sc.truth, &free);
}

// Saturated stars still count for the ring depth but are left out of flux and width. Fluxes are
// added before the widths are checked, so they can include stars that `stars` does not count.
DeblurScore score_deblur(const DeblurScene& sc, std::span<const float> result) {
  DeblurScore s;
  for (const MeasuredStar& m : measured_stars(sc)) {
    s.ring_worst_sigma = std::max(s.ring_worst_sigma, ring_depth_sigma(sc, result, m.x, m.y));
    ++s.ring_stars;
    if (!m.unsaturated) continue;
    s.flux_input += aperture_flux(sc, sc.input, m.x, m.y);
    s.flux_result += aperture_flux(sc, result, m.x, m.y);
    s.flux_truth += aperture_flux(sc, sc.truth, m.x, m.y);
    const double f_in = fitted_fwhm(sc, sc.input, m.x, m.y);
    const double f_out = fitted_fwhm(sc, result, m.x, m.y);
    const double f_truth = fitted_fwhm(sc, sc.truth, m.x, m.y);
    if (std::isfinite(f_in) && std::isfinite(f_out) && std::isfinite(f_truth) && f_in > 0) {
      ++s.stars;
      s.fwhm_ratio_sum += f_out / f_in;
      s.truth_fwhm_ratio_sum += f_truth / f_in;
    }
  }
  s.psnr_input_db = deblur_psnr_db(sc, sc.input);
  s.psnr_result_db = deblur_psnr_db(sc, result);
  s.sky_psnr_input_db = deblur_sky_psnr_db(sc, sc.input);
  s.sky_psnr_result_db = deblur_sky_psnr_db(sc, result);
  return s;
}

// Adds sums, not means, so every star weighs the same. Two stars with a ratio sum of 1.5 and eight
// with 6.4 give 7.9 / 10 = 0.79, not the 0.775 of averaging two scene means. A NaN PSNR from one
// scene makes that mean NaN.
void DeblurTotals::add(const DeblurScore& s, double rl_psnr_db, bool rl_applied_here) {
  ++scenes;
  stars += s.stars;
  ring_stars += s.ring_stars;
  rl_applied += rl_applied_here ? 1 : 0;
  fwhm_ratio_sum += s.fwhm_ratio_sum;
  truth_ratio_sum += s.truth_fwhm_ratio_sum;
  flux_input += s.flux_input;
  flux_result += s.flux_result;
  ring_worst_sigma = std::max(ring_worst_sigma, s.ring_worst_sigma);
  sky_change_db_sum += s.sky_psnr_result_db - s.sky_psnr_input_db;
  psnr_input_db_sum += s.psnr_input_db;
  psnr_deblur_db_sum += s.psnr_result_db;
  psnr_rl_db_sum += rl_psnr_db;
}

// A ratio of summed fluxes, so bright stars dominate and noisy faint ones cannot swing it.
double DeblurTotals::flux_ratio() const {
  return flux_input != 0 ? flux_result / flux_input : std::numeric_limits<double>::quiet_NaN();
}

// Divides by the stars with valid widths, not by ring_stars, so it suits only the width ratio
// sums.
double DeblurTotals::per_star(double sum) const {
  return stars ? sum / static_cast<double>(stars) : std::numeric_limits<double>::quiet_NaN();
}

double DeblurTotals::per_scene(double sum) const {
  return scenes ? sum / static_cast<double>(scenes) : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace nightloom::testsupport

/*
 * Renders a star field with sky and nebula, adds photon noise to a copy, and puts both through one
 * display stretch to get a noisy picture and its clean truth. The drawn star light is kept in
 * electrons beside them and serves as a mask for star-free sky. Faint, isolated stars are picked
 * while the scene is made, so the later scores need only their centres. The scores then compare
 * any plane of the same size with the clean picture, with blurs of the noisy one as the baseline.
 */
#include "support/denoise_scene.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/finishing/stretch.hpp"
#include "engine/pixels/blur.hpp"
#include "support/rng.hpp"
#include "support/synth.hpp"

namespace nightloom::testsupport {
namespace {

constexpr double faint_low = 3.0, faint_high = 10.0;  // drawn peak, in sigma_e
constexpr double star_free = 0.05;                     // stars' light, in sigma_e

// Core (3x3 about the centre pixel) and ring (2 FWHM .. 3 FWHM + 1) of a star.
template <typename Visit>
void core_and_ring(double cx, double cy, double fwhm, Visit&& visit) {
  // With fwhm 3 the ring spans radii 6 to 10 and the reach is 11. Nothing is checked against the
  // border, so callers must pass centres at least `reach` pixels inside.
  const int reach = static_cast<int>(std::ceil(3 * fwhm)) + 2;
  for (int dy = -reach; dy <= reach; ++dy)
    for (int dx = -reach; dx <= reach; ++dx) {
      const double r = std::hypot(dx, dy);
      const bool core = std::abs(dx) <= 1 && std::abs(dy) <= 1;
      const bool ring = r >= 2 * fwhm && r <= 3 * fwhm + 1;
      if (core || ring)
        visit(static_cast<std::size_t>(cx + dx), static_cast<std::size_t>(cy + dy), dx, dy, core);
    }
}

// Takes a copy because nth_element reorders it. An even count gives the upper middle value: 1, 2,
// 3, 4 gives 3.
double median_of(std::vector<double> v) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace

RandomStarOptions acceptance_star_options(std::size_t side, double sigma, double fwhm, Rng& rng) {
  const double s = sigma_from_fwhm(fwhm);
  // Flux of a Gaussian with peak 1, used to turn peaks given in sigmas into the fluxes the
  // renderer takes.
  const double peak_to_flux = 2 * 3.141592653589793 * s * s;
  RandomStarOptions so;
  so.count = static_cast<std::size_t>(static_cast<double>(side * side) * rng.uniform(0.003, 0.006));
  so.width = side;
  so.height = side;
  so.flux_min = 0.5 * sigma * peak_to_flux;
  so.flux_max = 3000 * sigma * peak_to_flux;
  so.counts_slope_per_mag = 0.3;
  so.fwhm_px = fwhm;
  return so;
}

DenoiseScene make_denoise_scene(const DenoiseSceneOptions& o) {
  const std::size_t n = o.size;
  const double sky = o.sky_e, sigma = std::sqrt(sky);
  Rng rng = Rng::stream(o.seed, 0x38de);

  // Stars: drawn peaks from 0.5 sigma (lost in the noise) to 3000 sigma.
  const double fwhm = rng.uniform(2.0, 3.5);
  const double s = sigma_from_fwhm(fwhm);
  const double peak_to_flux = 2 * 3.141592653589793 * s * s;
  const std::vector<Star> stars = random_stars(acceptance_star_options(n, sigma, fwhm, rng), o.seed);
  StarField field = render_star_field(n, n, stars);

  DenoiseScene scene;
  scene.sigma_e = sigma;
  // Must be copied here, before the field's image is moved from below.
  scene.star_light.assign(field.image.data.begin(), field.image.data.end());

  // Sky with a gradient of up to 5 % across, and a faint nebula of soft blobs.
  ImageBuf linear = std::move(field.image);
  add_sky(linear, Sky{sky, sky * rng.uniform(-0.05, 0.05) / static_cast<double>(n),
                      sky * rng.uniform(-0.05, 0.05) / static_cast<double>(n), 0});
  const int blobs = 3 + static_cast<int>(rng.below(4));
  for (int b = 0; b < blobs; ++b) {
    const double bx = rng.uniform(0, static_cast<double>(n)), by = rng.uniform(0, static_cast<double>(n));
    const double bs = rng.uniform(0.06, 0.25) * static_cast<double>(n);
    const double amp = sky * rng.uniform(0.05, 0.4);
    for (std::size_t y = 0; y < n; ++y)
      for (std::size_t x = 0; x < n; ++x) {
        const double d2 = (static_cast<double>(x) - bx) * (static_cast<double>(x) - bx) +
                          (static_cast<double>(y) - by) * (static_cast<double>(y) - by);
        linear.data[y * n + x] += static_cast<float>(amp * std::exp(-d2 / (2 * bs * bs)));
      }
  }

  // The copy separates the two pictures: from here `linear` stays free of noise.
  ImageBuf noisy = linear;
  add_sensor_noise(noisy, SensorNoise{1.0, 0.0}, o.seed ^ 0x5eed);  // photon noise in electrons

  // One white level, then the program's display stretch fitted on the noisy copy.
  float white = 0;
  // Both pictures are divided by the noisy one's maximum, so they stay comparable; the clean one
  // may slightly pass 1.0 where noise lowered a peak.
  for (float v : noisy.data) white = std::max(white, v);
  for (float& v : linear.data) v /= white;
  for (float& v : noisy.data) v /= white;
  // Fitted once and applied to both. Separate fits would add a tone difference that the scores
  // would count as error.
  const StretchParams params = stretch::fit_stretch(noisy, false, 0.16f, 0.5f, 0.0f);
  scene.clean = stretch::apply_stretch(linear, params);
  scene.noisy = stretch::apply_stretch(noisy, params);

  // Known faint stars.
  for (const Star& st : stars) {
    // Drops clearly bright stars before the costly render. The limit is 20 sigma on the continuous
    // peak, twice the faint limit, because the drawn pixel peak can be lower.
    if (st.flux > 2 * faint_high * sigma * peak_to_flux) continue;
    const double cx = std::round(st.x), cy = std::round(st.y);
    const int reach = static_cast<int>(std::ceil(3 * fwhm)) + 2;
    // Keeps core_and_ring inside the picture: the largest centre allowed is n - reach - 1, whose
    // ring window ends at n - 1 at most.
    if (cx < reach || cy < reach || cx >= static_cast<double>(n) - reach || cy >= static_cast<double>(n) - reach)
      continue;
    const std::size_t side = 2 * static_cast<std::size_t>(reach) + 1;
    Star alone = st;
    // Moves the star into its own small stamp and keeps the subpixel offset: x = 100.3 with reach
    // 11 becomes 11.3.
    alone.x -= cx - reach;
    alone.y -= cy - reach;
    const StarField own = render_star_field(side, side, std::span<const Star>(&alone, 1));
    const double drawn = *std::max_element(own.image.data.begin(), own.image.data.end());
    if (drawn < faint_low * sigma || drawn > faint_high * sigma) continue;
    double core_others = 0, ring_others = 0;
    core_and_ring(cx, cy, fwhm, [&](std::size_t x, std::size_t y, int dx, int dy, bool core) {
      const double mine = own.image.data[static_cast<std::size_t>(dy + reach) * side +
                                         static_cast<std::size_t>(dx + reach)];
      // Subtracting the star rendered alone from all star light leaves what its neighbours add at
      // this pixel.
      const double others = scene.star_light[y * n + x] - mine;
      (core ? core_others : ring_others) = std::max(core ? core_others : ring_others, others);
    });
    // For a star drawn at 5 sigma, neighbours may add 0.5 sigma in the core and 1 sigma in the
    // ring. The core is stricter because light there would pass for the star's own.
    if (core_others > 0.1 * drawn || ring_others > 0.2 * drawn) continue;
    scene.faint.push_back({cx, cy, fwhm});
  }
  return scene;
}

// Compares only the length both planes share. A mean squared error of 0.0001 gives 40 dB;
// identical or empty planes give 200 dB.
double psnr_db(std::span<const float> plane, std::span<const float> truth) {
  double sum = 0;
  const std::size_t n = std::min(plane.size(), truth.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double d = static_cast<double>(plane[i]) - truth[i];
    sum += d * d;
  }
  const double mse = n ? sum / static_cast<double>(n) : 0;
  return std::min(200.0, 10 * std::log10(1.0 / std::max(mse, 1e-20)));
}

std::vector<float> blurred(const DenoiseScene& scene, float sigma) {
  return planetary::gaussian_blur(scene.noisy.data, scene.noisy.width, scene.noisy.height, sigma);
}

std::vector<double> blur_psnrs_db(const DenoiseScene& scene) {
  std::vector<double> out;
  for (float sg : baseline_blur_sigmas) out.push_back(psnr_db(blurred(scene, sg), scene.clean.data));
  return out;
}

// One value per faint star, in the order of scene.faint: the mean of the nine core pixels minus
// the ring's median, which a few neighbour pixels hardly move.
std::vector<double> faint_star_contrasts(const DenoiseScene& scene, std::span<const float> plane) {
  const std::size_t w = scene.clean.width;
  std::vector<double> out;
  for (const auto& [cx, cy, fwhm] : scene.faint) {
    double core = 0;
    std::vector<double> ring;
    core_and_ring(cx, cy, fwhm, [&](std::size_t x, std::size_t y, int, int, bool is_core) {
      if (is_core)
        core += plane[y * w + x];
      else
        ring.push_back(plane[y * w + x]);
    });
    out.push_back(core / 9 - median_of(std::move(ring)));
  }
  return out;
}

StageScore score_stage(const DenoiseScene& scene, std::span<const float> out) {
  StageScore score;
  score.noisy_db = psnr_db(scene.noisy.data, scene.clean.data);
  score.stage_db = psnr_db(out, scene.clean.data);
  const std::vector<double> blurs = blur_psnrs_db(scene);
  // The stage is held against the strongest blur for this scene, chosen with knowledge of the
  // truth. The list of blur widths must not be empty.
  score.best_blur_db = *std::max_element(blurs.begin(), blurs.end());
  for (const double c : faint_star_contrasts(scene, scene.clean.data)) score.truth_contrast += c;
  for (const double c : faint_star_contrasts(scene, out)) score.kept_contrast += c;
  score.faint = scene.faint.size();
  return score;
}

// Takes the median absolute deviation of plane minus truth over star-free pixels; 1.4826 turns it
// into a sigma for normal noise. Removing the median first keeps a constant offset from counting
// as noise.
double sky_noise_sigma(const DenoiseScene& scene, std::span<const float> plane) {
  std::vector<double> resid;
  for (std::size_t i = 0; i < scene.star_light.size(); ++i) {
    if (scene.star_light[i] >= star_free * scene.sigma_e) continue;
    resid.push_back(static_cast<double>(plane[i]) - scene.clean.data[i]);
  }
  if (resid.empty()) return std::numeric_limits<double>::quiet_NaN();
  const double centre = median_of(resid);
  for (double& r : resid) r = std::fabs(r - centre);
  return 1.4826 * median_of(std::move(resid));
}

// Mean offset from the truth in units of the noisy input's noise, positive when the plane is too
// bright. The unit comes from the input and not from `plane`, so smoothing cannot inflate the
// result: an offset of 0.002 at input noise 0.02 gives 0.1.
double sky_bias_sigma(const DenoiseScene& scene, std::span<const float> plane) {
  std::vector<double> resid;
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < scene.star_light.size(); ++i) {
    if (scene.star_light[i] >= star_free * scene.sigma_e) continue;
    resid.push_back(static_cast<double>(scene.noisy.data[i]) - scene.clean.data[i]);
    sum += static_cast<double>(plane[i]) - scene.clean.data[i];
    ++count;
  }
  if (count == 0) return std::numeric_limits<double>::quiet_NaN();
  const double centre = median_of(resid);
  for (double& r : resid) r = std::fabs(r - centre);
  const double noise = 1.4826 * median_of(std::move(resid));
  return sum / static_cast<double>(count) / std::max(noise, 1e-12);
}

}  // namespace nightloom::testsupport

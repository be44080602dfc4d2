// Held-out deep-sky scenes for judging a learned denoiser where the
// finishing chain runs it: on the stretched picture. A scene is a linear
// field in electrons per pixel (sky with a gentle gradient, a faint nebula
// of soft blobs, stars with power-law fluxes from below the noise to very
// bright), its photon-noise copy, both divided by one white level and
// stretched with the program's own display stretch fitted on the noisy copy.
// The scene keeps what the measures need: the stars' share of the clean
// field and the known faint stars.
//
// Measures, all in the stretched domain (white at 1):
// - PSNR against the clean plane;
// - the best fixed Gaussian blur of the noisy plane (the sigma, from a fixed
//   list, that scores best);
// - faint-star contrast: per known faint star, its 3x3 core mean minus the
//   median of a ring 2-3 FWHM out;
// - sky bias: the mean of (plane - clean) on star-free pixels, in units of
//   the noisy plane's robust noise there.
//
// Everything random draws through testsupport::Rng: a seed gives the same
// scene on every machine with the same C library.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "imagebuf/imagebuf.hpp"
#include "support/rng.hpp"
#include "support/synth.hpp"

namespace nightloom::testsupport {

struct DenoiseSceneOptions {
  std::size_t size = 256;  ///< width and height
  double sky_e = 80;       ///< sky level, electrons per pixel
  std::uint64_t seed = 1;
};

struct DenoiseScene {
  ImageBuf clean;  ///< one plane, stretched (the truth)
  ImageBuf noisy;  ///< one plane, stretched with the same parameters
  std::vector<float> star_light;  ///< the stars' share of the linear clean field, e-/px
  double sigma_e = 0;             ///< the sky's photon noise, e-
  /// Known faint stars: isolated (neighbours add under 10 % of the peak to
  /// the core and under 20 % on the ring), drawn peak 3-10 sigma_e, a ring's
  /// reach inside the border; (column, row, FWHM px).
  std::vector<std::array<double, 3>> faint;
};

[[nodiscard]] DenoiseScene make_denoise_scene(const DenoiseSceneOptions& options);

/// 10 log10(1 / mean squared difference), peak 1 (capped at 200 dB).
[[nodiscard]] double psnr_db(std::span<const float> plane, std::span<const float> truth);

/// The fixed blur sigmas the baseline chooses from.
inline constexpr std::array<float, 6> baseline_blur_sigmas{0.5f, 0.7f, 1.0f, 1.4f, 2.0f, 2.8f};

/// PSNR of the noisy plane blurred with each baseline sigma, in list order.
[[nodiscard]] std::vector<double> blur_psnrs_db(const DenoiseScene& scene);

/// The noisy plane blurred with `sigma`.
[[nodiscard]] std::vector<float> blurred(const DenoiseScene& scene, float sigma);

/// Per known faint star, its contrast in `plane` (see above).
[[nodiscard]] std::vector<double> faint_star_contrasts(const DenoiseScene& scene, std::span<const float> plane);

/// What a denoising stage made of a scene: PSNR of the noisy plane, of the
/// stage's output and of the best fixed blur, and the summed faint-star
/// contrasts of the truth and of the output.
struct StageScore {
  double noisy_db = 0, stage_db = 0, best_blur_db = 0;
  double truth_contrast = 0, kept_contrast = 0;
  std::size_t faint = 0;  ///< known faint stars measured
};

[[nodiscard]] StageScore score_stage(const DenoiseScene& scene, std::span<const float> out);

/// Robust spread (1.4826 x MAD) of (plane - clean) on star-free pixels (stars'
/// light under 0.05 sigma_e); NaN without any.
[[nodiscard]] double sky_noise_sigma(const DenoiseScene& scene, std::span<const float> plane);

/// Mean (plane - clean) on star-free pixels (stars' light under 0.05
/// sigma_e) over the noisy plane's robust noise there; NaN without any.
[[nodiscard]] double sky_bias_sigma(const DenoiseScene& scene, std::span<const float> plane);

/// The stars of the acceptance scenes on a side x side field: a count of
/// 0.3-0.6 % of the pixels (drawn from `rng`), Gaussian stars of `fwhm` px
/// whose peaks run from 0.5 to 3000 `sigma` (electrons), 0.3 more a magnitude.
[[nodiscard]] RandomStarOptions acceptance_star_options(std::size_t side, double sigma, double fwhm, Rng& rng);

}  // namespace nightloom::testsupport

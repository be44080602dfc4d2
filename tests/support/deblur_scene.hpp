// Held-out scenes for judging the learned deblur where the stacking driver
// runs it: on the linear luminance of a deep-sky master (white 1.0). The
// recipe follows the training tools' deblur fields with draws of its own:
// sky, gradient and soft nebula blobs; circular Moffat stars (one FWHM and
// beta per scene) sampled at the pixel centres, each star's samples
// normalised to its flux, with power-law peaks from below the noise to past
// white and a few bright ones, drawn 16 px beyond the border too; photon
// noise of the stacked sky (sqrt of the clean electrons); the input clipped
// at 1.0. The truth is the same field with every star at 0.7 of the FWHM and
// the same flux, no noise, clipped at 1.0 and 1.0 wherever the input clips.
// The picture is grey (three equal channels), so its luminance is the plane.
//
// Measures, in master units, on any plane against the scene (the same on the
// truth, the input and a result):
// - measured stars: isolated (no other star adds 10 % of its peak within
//   4 FWHM + 4 px), inside the border, input peak at least 20 sky sigmas;
//   unsaturated: the truth's core below 0.9;
// - fitted FWHM: the scene's Moffat centred on the star's known position,
//   sampled at the pixel centres, fitted in amplitude and width (least
//   squares) to plane - background within 3 FWHM + 2 px (a 41-step log grid
//   over 0.3 px .. 4 FWHM, then 40 golden-section steps);
// - flux: the sum of plane - background within 3 FWHM + 1 px;
// - ring: the deepest mean of plane - background over the 1-px annuli from
//   FWHM to 4 FWHM + 3 px, below 0, in sky sigmas;
// - PSNR (peak 1) against the truth, over the whole plane or the star-free
//   pixels (both star planes below 0.05 sky sigma).
//
// Everything random draws through testsupport::Rng.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::testsupport {

struct DeblurSceneOptions {
  std::size_t size = 256;   ///< width and height
  double sky_e = 1200;      ///< stacked sky level, electrons per pixel
  double fwhm = 3;          ///< the input's Moffat FWHM, px
  double beta = 3;          ///< the Moffat's beta
  double sky_share = 0.03;  ///< sky level / white
  std::uint64_t seed = 1;
};

struct DeblurStar {
  double x = 0, y = 0;  ///< centre, px (may lie outside the plane)
  double flux = 0;      ///< electrons
  double peak = 0;      ///< the input profile's continuous peak, electrons
  int reach = 0;        ///< stamp half-side, px
};

struct DeblurScene {
  ImageBuf picture;                 ///< three equal channels: the input (clipped, noisy)
  std::vector<float> input;         ///< the input plane
  std::vector<float> truth;         ///< sharper, noise-free, clipped as documented
  std::vector<float> background;    ///< sky, gradient and nebula
  std::vector<float> stars_in;      ///< the input's star light
  std::vector<float> stars_truth;   ///< the truth's star light
  std::vector<DeblurStar> stars;
  double fwhm = 0, beta = 0;
  double white_e = 0;  ///< electrons at 1.0
  double sigma = 0;    ///< the sky's noise in master units
};

[[nodiscard]] DeblurScene make_deblur_scene(const DeblurSceneOptions& options);

/// A measured star: its position and whether it is unsaturated.
struct MeasuredStar {
  double x = 0, y = 0;
  bool unsaturated = false;
};

[[nodiscard]] std::vector<MeasuredStar> measured_stars(const DeblurScene& scene);

/// The fitted FWHM (NaN when no width fits a positive star).
[[nodiscard]] double fitted_fwhm(const DeblurScene& scene, std::span<const float> plane, double x, double y);
[[nodiscard]] double aperture_flux(const DeblurScene& scene, std::span<const float> plane, double x, double y);
/// The ring depth in sky sigmas (0 when no annulus dips below the background).
[[nodiscard]] double ring_depth_sigma(const DeblurScene& scene, std::span<const float> plane, double x, double y);
[[nodiscard]] double deblur_psnr_db(const DeblurScene& scene, std::span<const float> plane);
[[nodiscard]] double deblur_sky_psnr_db(const DeblurScene& scene, std::span<const float> plane);

/// What a deblur made of one scene, summed for means over scenes: per
/// unsaturated measured star the fitted FWHMs and fluxes of the input and
/// the result (the truth's too), per measured star the result's ring depth.
struct DeblurScore {
  std::size_t stars = 0;      ///< unsaturated stars with finite FWHMs in all three planes
  std::size_t ring_stars = 0;
  double fwhm_ratio_sum = 0;        ///< sum of result / input FWHM
  double truth_fwhm_ratio_sum = 0;  ///< sum of truth / input FWHM
  double flux_input = 0, flux_result = 0, flux_truth = 0;
  double ring_worst_sigma = 0;
  double psnr_input_db = 0, psnr_result_db = 0;
  double sky_psnr_input_db = 0, sky_psnr_result_db = 0;
};

[[nodiscard]] DeblurScore score_deblur(const DeblurScene& scene, std::span<const float> result);

/// The scores of several scenes summed, with the Richardson-Lucy
/// deconvolution's PSNR beside the network's; the means the bars take.
struct DeblurTotals {
  std::size_t scenes = 0, stars = 0, ring_stars = 0, rl_applied = 0;
  double fwhm_ratio_sum = 0, truth_ratio_sum = 0, flux_input = 0, flux_result = 0, ring_worst_sigma = 0;
  double sky_change_db_sum = 0, psnr_input_db_sum = 0, psnr_deblur_db_sum = 0, psnr_rl_db_sum = 0;

  void add(const DeblurScore& s, double rl_psnr_db, bool rl_applied);
  [[nodiscard]] double fwhm_ratio() const { return per_star(fwhm_ratio_sum); }
  [[nodiscard]] double truth_fwhm_ratio() const { return per_star(truth_ratio_sum); }
  [[nodiscard]] double flux_ratio() const;
  [[nodiscard]] double sky_change_db() const { return per_scene(sky_change_db_sum); }
  [[nodiscard]] double psnr_input_db() const { return per_scene(psnr_input_db_sum); }
  [[nodiscard]] double psnr_deblur_db() const { return per_scene(psnr_deblur_db_sum); }
  [[nodiscard]] double psnr_rl_db() const { return per_scene(psnr_rl_db_sum); }

 private:
  [[nodiscard]] double per_star(double sum) const;
  [[nodiscard]] double per_scene(double sum) const;
};

}  // namespace nightloom::testsupport

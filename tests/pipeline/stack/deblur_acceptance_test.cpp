// Acceptance of the deblur U-Net where the stacking driver runs it: the real
// `pipeline::deblur_luminance` (tiled asinh restoration, saturated-core
// guard, local floor, colour transfer) on grey 256 x 256 linear masters whose
// stars are Moffats of known FWHM, against the same field with every star at
// 0.7 of its FWHM and the same flux (support/deblur_scene.hpp). Taken over
// eight scenes (sky 300, 1200 and 5000 e-/px, FWHM 2-5.5 px, some cores
// clipped): the unsaturated measured stars' mean fitted FWHM must fall by at
// least 15 % and their summed flux stay within 5 %; no measured star may get
// a ring deeper than 3 sky sigmas below the background; the mean sky PSNR on
// star-free pixels may lose at most 0.5 dB; and the mean PSNR against the
// truth must beat the program's own Richardson-Lucy deconvolution
// (`deconvolve::deconvolve_deep_sky`, which returns the input where it
// declines). Runs when the build packs the model, or when
// NIGHTLOOM_DEBLUR_MODEL names a candidate file; the harness's own measures
// are checked on the fixtures whatever the slot holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/finishing/scene_measurement.hpp"
#include "engine/restoration/deep_sky_deconvolution.hpp"
#include "engine/restoration/model_files.hpp"
#include "pipeline/stack/deblur_luminance.hpp"
#include "support/deblur_scene.hpp"

namespace nightloom {
namespace {

constexpr double bar_fwhm_ratio = 0.85, bar_flux = 0.05, bar_ring_sigma = 3.0, bar_sky_psnr_loss_db = 0.5;

struct Case {
  double sky, fwhm, beta, share;
};

constexpr Case cases[] = {
    {300, 2.5, 3.0, 0.02},  {300, 4.5, 2.5, 0.05},  {300, 3.0, 4.5, 0.01}, {1200, 2.0, 4.0, 0.01},
    {1200, 3.5, 3.0, 0.03}, {5000, 3.0, 3.5, 0.1}, {5000, 5.5, 2.8, 0.05}, {5000, 2.2, 3.0, 0.02},
};

testsupport::DeblurScene scene_of(std::size_t k) {
  const Case& c = cases[k];
  return testsupport::make_deblur_scene({256, c.sky, c.fwhm, c.beta, c.share, 71000 + 17 * k});
}

TEST(DeblurScene, TruthIsTheSameStarsSharperAndTheInputScoresAsUnchanged) {
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(k);
    const testsupport::DeblurScene sc = scene_of(k);
    const testsupport::DeblurScore same = testsupport::score_deblur(sc, sc.input);
    ASSERT_GE(same.stars, 2u) << "each scene must have unsaturated isolated stars to measure";
    EXPECT_NEAR(same.fwhm_ratio_sum / static_cast<double>(same.stars), 1.0, 1e-12);
    EXPECT_NEAR(same.truth_fwhm_ratio_sum / static_cast<double>(same.stars), 0.7, 0.05);
    EXPECT_NEAR(same.flux_truth / same.flux_input, 1.0, 0.05);
    EXPECT_EQ(same.psnr_result_db, same.psnr_input_db);
    // The truth itself clears every bar the network must clear.
    const testsupport::DeblurScore ideal = testsupport::score_deblur(sc, sc.truth);
    EXPECT_LE(ideal.fwhm_ratio_sum / static_cast<double>(ideal.stars), 0.75);
    EXPECT_LE(ideal.ring_worst_sigma, bar_ring_sigma);
    EXPECT_GT(ideal.psnr_result_db, ideal.psnr_input_db);
    // Clipped input pixels are clipped in the truth.
    for (std::size_t i = 0; i < sc.input.size(); ++i) {
      if (sc.input[i] >= 1.0f) {
        ASSERT_EQ(sc.truth[i], 1.0f) << i;
      }
    }
  }
}

TEST(DeblurAcceptance, PackedDeblurSharpensStarsKeepsFluxAndBeatsRichardsonLucy) {
  const auto model = learned::load_deblur_model();
  if (!model) GTEST_SKIP() << "no deblur U-Net is packed in this build (data/models/deblur.nlun)";
  const EnvLookup quiet = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };

  testsupport::DeblurTotals t;
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const testsupport::DeblurScene sc = scene_of(k);
    ImageBuf out = sc.picture.clone();
    pipeline::deblur_luminance(out, *model, std::nullopt, 1.0f);
    const testsupport::DeblurScore s = testsupport::score_deblur(sc, imagebuf::luminance(out));
    const auto rl = deconvolve::deconvolve_deep_sky(sc.picture, false, autotune::measure_scene(sc.picture), 1.0f,
                                                    quiet);
    t.add(s, testsupport::deblur_psnr_db(sc, imagebuf::luminance(rl.picture)), rl.applied);
  }
  ASSERT_GE(t.stars, 20u);
  const double fwhm_ratio = t.fwhm_ratio(), flux_ratio = t.flux_ratio(), ring = t.ring_worst_sigma;
  const double sky_change = t.sky_change_db(), psnr_net = t.psnr_deblur_db(), psnr_rl = t.psnr_rl_db();
  RecordProperty("fwhm_ratio", std::to_string(fwhm_ratio));
  RecordProperty("flux_ratio", std::to_string(flux_ratio));
  RecordProperty("ring_sigma_worst", std::to_string(ring));
  RecordProperty("sky_psnr_change_db", std::to_string(sky_change));
  RecordProperty("psnr_input_db", std::to_string(t.psnr_input_db()));
  RecordProperty("psnr_deblur_db", std::to_string(psnr_net));
  RecordProperty("psnr_richardson_lucy_db", std::to_string(psnr_rl));
  const std::string figures = "fwhm ratio " + std::to_string(fwhm_ratio) + " (truth " +
                              std::to_string(t.truth_fwhm_ratio()) + ", " + std::to_string(t.stars) +
                              " stars), flux ratio " + std::to_string(flux_ratio) + ", worst ring " +
                              std::to_string(ring) + " sigma (" + std::to_string(t.ring_stars) +
                              " stars), sky PSNR change " + std::to_string(sky_change) + " dB, PSNR input " +
                              std::to_string(t.psnr_input_db()) + " / deblur " + std::to_string(psnr_net) +
                              " / Richardson-Lucy " + std::to_string(psnr_rl) + " dB (applied on " +
                              std::to_string(t.rl_applied) + " of " + std::to_string(std::size(cases)) + ")";
  std::printf("deblur acceptance: %s\n", figures.c_str());
  EXPECT_LE(fwhm_ratio, bar_fwhm_ratio) << figures;
  EXPECT_NEAR(flux_ratio, 1.0, bar_flux) << figures;
  EXPECT_LE(ring, bar_ring_sigma) << figures;
  EXPECT_GE(sky_change, -bar_sky_psnr_loss_db) << figures;
  EXPECT_GT(psnr_net, psnr_rl) << figures;
}

}  // namespace
}  // namespace nightloom

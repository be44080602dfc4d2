// Acceptance of the packed plain denoiser where the finishing chain runs it:
// `pipeline::learned_denoise` (its tiling, its network and its sky
// weighting) on stretched synthetic scenes that share nothing with the
// training data (another generator, other seeds, plain photon noise), eight
// scenes of 256 x 256 at a low and a high sky level. On the mean over a
// level's scenes, in the stage's own output domain, it must beat the noisy
// picture by 7 dB and each scene's best fixed blur by 1 dB; the known faint
// stars of all scenes must keep at least 0.85 of their contrast above their
// local sky. Runs when the build packs the model (or NIGHTLOOM_LEARNED_MODEL
// names a candidate file).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "engine/restoration/model_files.hpp"
#include "pipeline/finish/learned_stages.hpp"
#include "support/denoise_scene.hpp"

namespace nightloom {
namespace {

constexpr double bar_over_noisy_db = 7.0, bar_over_blur_db = 1.0, bar_contrast = 0.85;
constexpr std::size_t scenes_per_level = 8;

double summed(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

// The scene and its measures, with no model: the noisy picture keeps its
// stars' contrast, a wide blur loses it, and an offset reads as sky bias.
TEST(DenoiseAcceptance, TheMeasuresReadKnownChanges) {
  const testsupport::DenoiseScene scene = testsupport::make_denoise_scene({256, 80.0, 3801});
  ASSERT_GE(scene.faint.size(), 3u);
  const double truth = summed(testsupport::faint_star_contrasts(scene, scene.clean.data));
  ASSERT_GT(truth, 0.0);
  EXPECT_NEAR(summed(testsupport::faint_star_contrasts(scene, scene.noisy.data)) / truth, 1.0, 0.15);
  EXPECT_LT(summed(testsupport::faint_star_contrasts(scene, testsupport::blurred(scene, 2.8f))) / truth, 0.7);

  // The sky's noise: none on the truth, less after a blur.
  const double noise = testsupport::sky_noise_sigma(scene, scene.noisy.data);
  EXPECT_GT(noise, 0.0);
  EXPECT_EQ(testsupport::sky_noise_sigma(scene, scene.clean.data), 0.0);
  EXPECT_LT(testsupport::sky_noise_sigma(scene, testsupport::blurred(scene, 2.0f)), 0.5 * noise);

  EXPECT_EQ(testsupport::sky_bias_sigma(scene, scene.clean.data), 0.0);
  // The stretch is concave, so the noisy picture's mean sits a little under the truth.
  EXPECT_NEAR(testsupport::sky_bias_sigma(scene, scene.noisy.data), 0.0, 0.1);
  // A raise of the whole picture reads in proportion, in noise units.
  std::vector<float> raised(scene.clean.data.begin(), scene.clean.data.end());
  for (float& v : raised) v += 0.01f;
  const double per_hundredth = testsupport::sky_bias_sigma(scene, raised);
  EXPECT_GT(per_hundredth, 0.0);
  for (float& v : raised) v += 0.01f;
  EXPECT_NEAR(testsupport::sky_bias_sigma(scene, raised), 2 * per_hundredth, 1e-3 * per_hundredth);

  // A stage that changes nothing scores as the noisy picture.
  const testsupport::StageScore unchanged = testsupport::score_stage(scene, scene.noisy.data);
  EXPECT_EQ(unchanged.stage_db, unchanged.noisy_db);
  EXPECT_GT(unchanged.best_blur_db, unchanged.noisy_db);
  EXPECT_EQ(unchanged.truth_contrast, truth);
  EXPECT_EQ(unchanged.faint, scene.faint.size());

  EXPECT_EQ(testsupport::psnr_db(scene.clean.data, scene.clean.data), 200.0);
  const std::vector<double> blurs = testsupport::blur_psnrs_db(scene);
  EXPECT_GT(*std::max_element(blurs.begin(), blurs.end()), testsupport::psnr_db(scene.noisy.data, scene.clean.data));
}

TEST(DenoiseAcceptance, PackedDenoiserBeatsNoiseAndBlurAndKeepsFaintStars) {
  const auto model = learned::load_plain_denoiser();
  if (!model) GTEST_SKIP() << "no plain denoiser is packed in this build (data/models/denoise.nldn)";

  double truth_contrast = 0, kept_contrast = 0;
  std::size_t faint = 0;
  for (const double sky : {20.0, 1280.0}) {
    SCOPED_TRACE(sky);
    double over_noisy = 0, over_blur = 0;
    for (std::size_t i = 0; i < scenes_per_level; ++i) {
      const testsupport::DenoiseScene scene = testsupport::make_denoise_scene(
          {256, sky, static_cast<std::uint64_t>(3800 + sky) + 10000 * i});
      ImageBuf out = scene.noisy;
      pipeline::learned_denoise(out, model);
      const testsupport::StageScore score = testsupport::score_stage(scene, out.data);
      over_noisy += score.stage_db - score.noisy_db;
      over_blur += score.stage_db - score.best_blur_db;
      truth_contrast += score.truth_contrast;
      kept_contrast += score.kept_contrast;
      faint += score.faint;
    }
    over_noisy /= scenes_per_level, over_blur /= scenes_per_level;
    const std::string level = std::to_string(static_cast<int>(sky));
    RecordProperty("over_noisy_db_" + level, std::to_string(over_noisy));
    RecordProperty("over_blur_db_" + level, std::to_string(over_blur));
    EXPECT_GE(over_noisy, bar_over_noisy_db);
    EXPECT_GE(over_blur, bar_over_blur_db);
  }
  ASSERT_GE(faint, 32u);
  RecordProperty("faint_star_contrast", std::to_string(kept_contrast / truth_contrast));
  EXPECT_GE(kept_contrast / truth_contrast, bar_contrast) << faint << " faint stars";
}

}  // namespace
}  // namespace nightloom

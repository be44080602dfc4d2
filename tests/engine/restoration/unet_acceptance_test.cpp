// Acceptance of the general U-Net where every deep-sky look runs it: the
// learned pass (`pipeline::learned_pass`: tiling, network, the change faded
// above the sky, structure and star holds) on stretched synthetic scenes that
// share nothing with the training data, eight scenes of 256 x 256 at a low
// and a high sky level. On the mean over a level's scenes, in the pass's own
// output domain, it must beat the noisy picture by 10 dB and each scene's
// best fixed blur by 4 dB, leave at most half the sky noise and move the sky
// by no more than 0.1 of its noise; the known faint stars of all scenes
// must keep at least 0.95 of their contrast above their local sky. (One
// scene alone spreads by about 2 dB around the mean, so the bars are taken
// on the means, as the acceptance benchmark takes them.) Runs when the build
// packs the model (or NIGHTLOOM_UNET_MODEL names a candidate file).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/restoration/model_files.hpp"
#include "pipeline/finish/learned_stages.hpp"
#include "support/denoise_scene.hpp"

namespace nightloom {
namespace {

constexpr double unet_bar_over_noisy_db = 10.0, unet_bar_over_blur_db = 4.0, bar_sky_noise = 0.5,
                 bar_sky_bias = 0.1, unet_bar_contrast = 0.95;
constexpr std::size_t unet_scenes_per_level = 8;

TEST(UnetAcceptance, PackedUnetBeatsNoiseAndBlurAndKeepsFaintStars) {
  const auto model = learned::load_unet_model();
  if (!model) GTEST_SKIP() << "no general U-Net is packed in this build (data/models/unet.nlun)";
  const EnvLookup quiet = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };

  double truth_contrast = 0, kept_contrast = 0;
  std::size_t faint = 0;
  for (const double sky : {20.0, 1280.0}) {
    SCOPED_TRACE(sky);
    double over_noisy = 0, over_blur = 0, noise_ratio = 0, bias = 0;
    for (std::size_t i = 0; i < unet_scenes_per_level; ++i) {
      const testsupport::DenoiseScene scene = testsupport::make_denoise_scene(
          {256, sky, static_cast<std::uint64_t>(3900 + sky) + 10000 * i});
      ImageBuf out = scene.noisy;
      pipeline::learned_pass(out, *model, true, quiet);
      const testsupport::StageScore score = testsupport::score_stage(scene, out.data);
      over_noisy += score.stage_db - score.noisy_db;
      over_blur += score.stage_db - score.best_blur_db;
      noise_ratio += testsupport::sky_noise_sigma(scene, out.data) /
                     testsupport::sky_noise_sigma(scene, scene.noisy.data);
      bias += testsupport::sky_bias_sigma(scene, out.data);
      truth_contrast += score.truth_contrast;
      kept_contrast += score.kept_contrast;
      faint += score.faint;
    }
    const double n = unet_scenes_per_level;
    over_noisy /= n, over_blur /= n, noise_ratio /= n, bias /= n;
    const std::string level = std::to_string(static_cast<int>(sky));
    RecordProperty("over_noisy_db_" + level, std::to_string(over_noisy));
    RecordProperty("over_blur_db_" + level, std::to_string(over_blur));
    RecordProperty("sky_noise_ratio_" + level, std::to_string(noise_ratio));
    RecordProperty("sky_bias_sigma_" + level, std::to_string(bias));
    EXPECT_GE(over_noisy, unet_bar_over_noisy_db);
    EXPECT_GE(over_blur, unet_bar_over_blur_db);
    EXPECT_LE(noise_ratio, bar_sky_noise);
    EXPECT_LE(std::fabs(bias), bar_sky_bias);
  }
  ASSERT_GE(faint, 32u);
  RecordProperty("faint_star_contrast", std::to_string(kept_contrast / truth_contrast));
  EXPECT_GE(kept_contrast / truth_contrast, unet_bar_contrast) << faint << " faint stars";
}

}  // namespace
}  // namespace nightloom

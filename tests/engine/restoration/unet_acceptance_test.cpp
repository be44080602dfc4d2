// Acceptance of the general U-Net where every deep-sky look runs it: the
// learned pass (`pipeline::learned_pass`: tiling, network, the change faded
// above the sky, structure and star holds) on stretched synthetic scenes that
// share nothing with the training data. In the pass's own output domain it
// must beat the noisy picture by 10 dB and the best fixed blur by 4 dB, leave
// at most half the sky noise, move the sky by no more than 0.1 of its noise,
// and keep at least 0.9 of the known faint stars' contrast above their local
// sky. Runs when the build packs the model (or NIGHTLOOM_UNET_MODEL names a
// candidate file).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/restoration/model_files.hpp"
#include "pipeline/learned_stages.hpp"
#include "support/denoise_scene.hpp"

namespace nightloom {
namespace {

constexpr double bar_over_noisy_db = 10.0, bar_over_blur_db = 4.0, bar_sky_noise = 0.5, bar_sky_bias = 0.1,
                 bar_contrast = 0.9;

TEST(UnetAcceptance, PackedUnetBeatsNoiseAndBlurAndKeepsFaintStars) {
  const auto model = learned::load_unet_model();
  if (!model) GTEST_SKIP() << "no general U-Net is packed in this build (data/models/unet.nlun)";
  const EnvLookup quiet = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };

  double truth_contrast = 0, kept_contrast = 0;
  std::size_t faint = 0;
  for (const double sky : {20.0, 1280.0}) {
    SCOPED_TRACE(sky);
    const testsupport::DenoiseScene scene =
        testsupport::make_denoise_scene({256, sky, static_cast<std::uint64_t>(3900 + sky)});
    ImageBuf out = scene.noisy;
    pipeline::learned_pass(out, *model, true, quiet);

    const testsupport::StageScore score = testsupport::score_stage(scene, out.data);
    const double noise_ratio = testsupport::sky_noise_sigma(scene, out.data) /
                               testsupport::sky_noise_sigma(scene, scene.noisy.data);
    const double bias = testsupport::sky_bias_sigma(scene, out.data);
    const std::string level = std::to_string(static_cast<int>(sky));
    RecordProperty("over_noisy_db_" + level, std::to_string(score.stage_db - score.noisy_db));
    RecordProperty("over_blur_db_" + level, std::to_string(score.stage_db - score.best_blur_db));
    RecordProperty("sky_noise_ratio_" + level, std::to_string(noise_ratio));
    RecordProperty("sky_bias_sigma_" + level, std::to_string(bias));
    EXPECT_GE(score.stage_db - score.noisy_db, bar_over_noisy_db)
        << "stage " << score.stage_db << " dB, noisy " << score.noisy_db << " dB";
    EXPECT_GE(score.stage_db - score.best_blur_db, bar_over_blur_db)
        << "stage " << score.stage_db << " dB, best blur " << score.best_blur_db << " dB";
    EXPECT_LE(noise_ratio, bar_sky_noise);
    EXPECT_LE(std::fabs(bias), bar_sky_bias);
    truth_contrast += score.truth_contrast;
    kept_contrast += score.kept_contrast;
    faint += score.faint;
  }
  ASSERT_GE(faint, 4u);
  RecordProperty("faint_star_contrast", std::to_string(kept_contrast / truth_contrast));
  EXPECT_GE(kept_contrast / truth_contrast, bar_contrast) << faint << " faint stars";
}

}  // namespace
}  // namespace nightloom

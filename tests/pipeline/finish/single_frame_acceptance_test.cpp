// Acceptance of the single-frame U-Net where the finishing chain runs it:
// `pipeline::single_frame_restoration` itself (the tiled asinh-domain
// network, its repairs, the 70 : 30 mix with the plain finish and the
// restoration guard) on masters of one to three short frames whose PSF is
// wider than the deep truth's, five scenes of 512 x 512 at a low and a high
// sky level, seeded apart from anything the model was trained on. At least
// 90 % of the scenes must pass the guard, and at each level the mean PSNR of
// the stage's output against the stretched truth must stand 2 dB above the
// plain finish (the general U-Net's learned pass, which the stage forms
// itself; a scene set aside scores as the plain finish it falls back to).
// One scene alone spreads by a dB or more, so the bar is taken on the means;
// the scenes are 512 x 512 because the guard's share of patchy sky tiles
// counts only a handful of tiles on a smaller picture (one tile in three
// fails a scene).
// Runs when the build packs the model, or when NIGHTLOOM_SINGLE_FRAME_MODEL
// names a candidate file, which it then judges before it is packed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/restoration/model_files.hpp"
#include "support/single_frame_scene.hpp"

namespace nightloom {
namespace {

constexpr double bar_over_plain_db = 2.0, bar_guard_passed = 0.9;
constexpr std::size_t scenes_per_level = 5;

TEST(SingleFrameAcceptance, RestoresPassingTheGuardAndBeatsThePlainFinish) {
  const EnvLookup env = testsupport::model_overrides_only();
  if (!learned::load_single_frame_model(env))
    GTEST_SKIP() << "no single-frame U-Net is packed in this build (data/models/single_frame.nlun) "
                    "nor named by NIGHTLOOM_SINGLE_FRAME_MODEL";

  std::size_t runs = 0, passed = 0;
  std::string set_aside;
  for (const double sky : {5.0, 60.0}) {
    SCOPED_TRACE(sky);
    double gain = 0;
    for (std::size_t i = 0; i < scenes_per_level; ++i) {
      const testsupport::SingleFrameScene scene = testsupport::make_single_frame_scene(
          {512, sky, 0, 7'700'000 + static_cast<std::uint64_t>(sky) * 100 + i});
      const testsupport::SingleFrameStageRun run = testsupport::run_single_frame_stage(scene, env);
      ASSERT_TRUE(run.outcome == pipeline::SingleFrameOutcome::passed ||
                  run.outcome == pipeline::SingleFrameOutcome::set_aside)
          << run.note;
      ++runs;
      if (run.outcome == pipeline::SingleFrameOutcome::passed)
        ++passed;
      else
        set_aside += "\n  sky " + std::to_string(static_cast<int>(sky)) + ", scene " +
                     std::to_string(i) + ": " + run.note;
      gain += run.stage_db - run.plain_db;
    }
    gain /= static_cast<double>(scenes_per_level);
    RecordProperty("over_plain_db_" + std::to_string(static_cast<int>(sky)), std::to_string(gain));
    EXPECT_GE(gain, bar_over_plain_db);
  }
  const double share = static_cast<double>(passed) / static_cast<double>(runs);
  RecordProperty("guard_passed", std::to_string(share));
  EXPECT_GE(share, bar_guard_passed)
      << passed << " of " << runs << " scenes passed the guard" << set_aside;
}

}  // namespace
}  // namespace nightloom

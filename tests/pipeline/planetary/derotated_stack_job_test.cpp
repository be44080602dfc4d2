// Derotated stacking of two rendered Jupiter videos twenty minutes apart:
// the combined stack matches a render of the middle moment far better than
// the sharpest single stack does; a cancel while the second video is
// stacked leaves the session as it was; the noise factor's clamps.
#include "pipeline/planetary/derotated_stack_job.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "engine/derotate/stack_measures.hpp"
#include "support/globe_video.hpp"
#include "support/planet_capture.hpp"
#include "support/planet_scene.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::pipeline {
namespace {

namespace ts = testsupport;
constexpr double kPi = std::numbers::pi;
constexpr std::int64_t kStart = 1629423000000;  // 2021-08-20T01:30:00Z
constexpr std::size_t kSize = 160;
// The globe spans 100 of the 160 pixels, which leaves sky on all sides.
constexpr double kRadius = 50;

ts::GlobeScene jupiter() {
  return ts::banded_jupiter(kSize / 2.0 + 0.3, kSize / 2.0 - 0.2, kRadius, -kPi - 10.0 * kPi / 180.0, 90, 5);
}

// start_s counts seconds from kStart, so the two videos differ only in their start and their seed.
ts::GlobeVideoOptions video_at(double start_s, std::uint64_t seed) {
  ts::GlobeVideoOptions o = ts::GlobeVideoOptions::stamped(start_s, seed, kStart);
  o.width = o.height = kSize;
  return o;
}

// Keeping every frame lets the frame counts be added up exactly. Without cropping or upscaling the
// stack stays on the 160 x 160 grid of the scene, so it can be compared pixel by pixel with a
// direct render.
PlanetaryOptions plain_options() {
  PlanetaryOptions o;
  o.keep_fraction = 1.0f;
  o.auto_crop = false;
  o.upscale = 1.0f;
  return o;
}

// The directory is kept beside the paths because the files have to exist for as long as the paths
// are used.
struct Night {
  ts::TempDir dir;
  std::vector<std::string> paths;
};

// The videos are written once, on the first call, and shared by the tests that need them. Callers
// get a const reference and must not change the files.
const Night& night() {
  static const std::unique_ptr<Night> made = [] {
    auto n = std::make_unique<Night>();
    for (int k = 0; k < 2; ++k) {
      // The second video starts 1200 s, or 20 minutes, after the first and uses seed 21 instead of
      // 20.
      const auto path = n->dir.file(k == 0 ? "Jupiter_a.ser" : "Jupiter_b.ser");
      (void)ts::write_globe_video(path, jupiter(), video_at(1200.0 * k, 20 + k));
      n->paths.push_back(path.string());
    }
    return n;
  }();
  return *made;
}

Session opened(const std::string& path) {
  Job job("open");
  auto s = open_video_session(path, job);
  // An ASSERT would not compile here, since it returns without a value from a function that
  // returns a Session.
  EXPECT_TRUE(s.has_value()) << s.error();
  return std::move(*s);
}

TEST(DerotatedStackJob, CombinedStackMatchesTheMiddleMomentBetterThanAnySingleStack) {
  const Night& n = night();
  SessionEntry shared(opened(n.paths[0]));
  // Copied before the job runs, so the checks below can tell whether the session kept its
  // identity.
  const std::string id = shared.session.analysis.session_id;
  Job job("derotate");
  auto out = stack_videos_derotated_job(shared, job, n.paths, id, plain_options());
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_TRUE(shared.session.planetary_stack_picture.has_value());
  EXPECT_EQ(shared.session.analysis.session_id, id);
  EXPECT_EQ(out->result.session_id, id);
  ASSERT_TRUE(out->planetary.capture_mid_utc_ms.has_value());
  // The angle follows from the rotation period of 35740.632 s: 1200 / 35740.632 * 360 is about
  // 12.1 degrees. Only the start of the line is compared.
  EXPECT_TRUE(out->planetary.log.front().starts_with(
      "Derotated 2 captures over 20.0 min to their middle moment (the planet turned 12.1 degrees"))
      << out->planetary.log.front();

  // Each video alone, as the plain stacking gives it.
  std::vector<ImageBuf> singles;
  std::uint64_t frames = 0;
  std::vector<std::int64_t> mids;
  for (const std::string& p : n.paths) {
    Session s = opened(p);
    Job single("single");
    auto stacked = stack_video_job(s, plain_options(), single);
    ASSERT_TRUE(stacked.has_value()) << stacked.error();
    frames += stacked->planetary.frames_stacked;
    mids.push_back(*stacked->planetary.capture_mid_utc_ms);
    // The picture is copied because its session ends with this pass of the loop.
    singles.push_back(*s.planetary_stack_picture);
  }
  EXPECT_EQ(out->planetary.frames_stacked, frames);
  // The middle is half-way between the two captures' own middle times, in whole milliseconds.
  EXPECT_EQ(*out->planetary.capture_mid_utc_ms, mids[0] + (mids[1] - mids[0]) / 2);

  ts::GlobeScene middle = jupiter();
  // The scene clock runs in seconds from kStart, so the reference globe is turned to exactly the
  // moment the job reports.
  middle.time_s = static_cast<double>(*out->planetary.capture_mid_utc_ms - kStart) / 1000.0;
  const ImageBuf truth = ts::render_globe(kSize, kSize, 1, middle);
  // 0.65 * 50 is cut down to 32, so the compared square runs from 48 to 112. Its corners lie about
  // 45 pixels from the centre, inside the radius of 50, which keeps the limb and the sky out of
  // the comparison.
  const auto inner = static_cast<std::size_t>(0.65 * kRadius);
  const std::array<std::size_t, 4> box{kSize / 2 - inner, kSize / 2 - inner, kSize / 2 + inner, kSize / 2 + inner};
  // The combined stack has to beat the better of the two single stacks; on a tie the second one is
  // used.
  const std::size_t sharpest =
      derotate::stack_sharpness(singles[1]) >= derotate::stack_sharpness(singles[0]) ? 1 : 0;
  const double single_rms = ts::rms_after_fit(singles[sharpest], truth, box);
  const double combined_rms = ts::rms_after_fit(*shared.session.planetary_stack_picture, truth, box);
  // The combined error must be no more than half the single one, not merely smaller.
  EXPECT_LE(combined_rms * 2.0, single_rms) << combined_rms << " against " << single_rms;
}

TEST(DerotatedStackJob, CancelWhileTheSecondVideoIsStackedLeavesTheSessionAsItWas) {
  const Night& n = night();
  SessionEntry shared(opened(n.paths[0]));
  const std::string id = shared.session.analysis.session_id;
  Job job("derotate");
  std::vector<std::size_t> begun;
  // The callback receives the video's number, counted from 1, as its stacking begins. Setting the
  // flag at 2 therefore cancels after the first video has been worked on.
  auto out = stack_videos_derotated_job(shared, job, n.paths, id, plain_options(), [&](std::size_t video) {
    begun.push_back(video);
    if (video == 2) job.cancel_flag.store(true, std::memory_order_release);
  });
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "cancelled");
  // The job reports a plain error word, which is turned into the sentence shown to the user.
  EXPECT_EQ(job_failure_answer(job, out.error()), "Cancelled.");
  EXPECT_EQ(begun, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(shared.session.analysis.session_id, id);
  // The first video had already been started, yet no partial picture, result or master may appear
  // in the session.
  EXPECT_FALSE(shared.session.planetary_stack_picture.has_value());
  EXPECT_FALSE(shared.session.planetary_result.has_value());
  EXPECT_FALSE(shared.session.result.has_value());
  EXPECT_FALSE(shared.session.master.has_value());
}

TEST(DerotatedStackJob, NoiseFactorIsTheRatioClampedToAFifthAndOne) {
  struct Case {
    std::optional<float> combined, sharpest;
    float factor;
  };
  // The factor is combined / sharpest: 0.05 / 0.1 = 0.5, 0.3 / 0.1 = 3 is cut to 1, and 0.01 / 0.1
  // = 0.1 is raised to 0.2. If either value is absent, or the divisor is 0, the factor is 1.
  for (const Case& c : std::vector<Case>{{0.05f, 0.1f, 0.5f},
                                         {0.1f, 0.1f, 1.0f},
                                         {0.3f, 0.1f, 1.0f},
                                         {0.01f, 0.1f, 0.2f},
                                         {std::nullopt, 0.1f, 1.0f},
                                         {0.05f, std::nullopt, 1.0f},
                                         {0.05f, 0.0f, 1.0f}}) {
    EXPECT_FLOAT_EQ(noise_factor(c.combined, c.sharpest), c.factor);
  }
}

TEST(DerotatedStackJob, ThePlanetIsSettledByNameElseByRings) {
  Session named;
  named.analysis.target = Target{};
  named.analysis.target->name = "Jupiter";
  const ImageBuf round = ts::render_globe(kSize, kSize, 1, jupiter());
  // The name alone decides here; the exact comparison works because the period is a stored
  // constant and not a measurement.
  EXPECT_EQ(settle_planet(named, round)->period_s, 35740.632);
  Session unnamed;
  unnamed.analysis.target = Target{};
  unnamed.analysis.target->name = "capture_m1";
  // This name matches no planet and the round globe shows no ring, so the answer stays empty
  // instead of being a guess.
  EXPECT_FALSE(settle_planet(unnamed, round).has_value());
  ts::PlanetScene ringed = ts::disc_scene(100, 80, 36);
  // With the same unhelpful name, the ring is the only thing that can settle the planet.
  ringed.ring = ts::PlanetRing{48, 76, 22, 0, 0.45};
  const auto saturn = settle_planet(unnamed, ts::render_scene(200, 160, 1, ringed));
  ASSERT_TRUE(saturn.has_value());
  EXPECT_EQ(saturn->flattening, 0.09796);
}

TEST(DerotatedStackJob, UndatedVideoIsNamedByItsFile) {
  EXPECT_EQ(undated_video_message("/nights/2021/capture.ser"),
            "capture.ser does not say when it was recorded (no SER timestamps, capture notes or time in its name), "
            "so it cannot be derotated.");
  // A path that ends in a slash has an empty last component, so the message begins with the space
  // that would follow the file name.
  EXPECT_EQ(undated_video_message("/nights/2021/"),
            " does not say when it was recorded (no SER timestamps, capture notes or time in its name), so it "
            "cannot be derotated.");
}

}  // namespace
}  // namespace nightloom::pipeline

/*
 * Checks the command that judges whether a session's frames are dithered well enough to drizzle,
 * and the measurements behind it. One helper builds sessions whose star lists are a single random
 * field shifted by a known step per frame, so the expected offsets can be worked out by hand. The
 * command tests store such a session in the shared state and read the assessment and the decision
 * from the reply. The last test calls the pipeline functions directly, without a dispatcher.
 */
#include "api/assess_dither.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "lib/blocking_pool.hpp"
#include "lib/dispatcher.hpp"
#include "pipeline/session/dither_check.hpp"
#include "pipeline/session/session.hpp"
#include "support/rng.hpp"

namespace nightloom {
namespace {

constexpr const char* kTooFew =
    "Too few frames to drizzle: it needs a dithered set to have anything to recover.";

// A session of `n` selected frames of 400 x 300 whose star lists see one
// star field shifted by (0.37 k, 0.61 k) in frame k; frame `best` has the
// highest score.
Session dithered_session(std::size_t n, std::size_t best, float fwhm) {
  Session s;
  s.analysis.session_id = "dither";
  s.analysis.width = 400;
  s.analysis.height = 300;
  testsupport::Rng rng(12);
  std::vector<stars::StarRecord> field;
  for (int i = 0; i < 40; ++i) {
    stars::StarRecord r;
    // Stars start at least 20 pixels inside the 400 x 300 frame. The shifts below are not clipped,
    // so by frame 39 a y of 20 has become -3.79.
    r.x = static_cast<float>(20 + rng.uniform() * 360);
    r.y = static_cast<float>(20 + rng.uniform() * 260);
    r.flux = static_cast<float>(100 + rng.uniform() * 1000);
    r.fwhm = fwhm;
    r.pixels = 9;
    field.push_back(r);
  }
  for (std::size_t k = 0; k < n; ++k) {
    SessionFrame f;
    f.index = k;
    f.file_name = "light_" + std::to_string(k) + ".fit";
    f.metrics.fwhm = fwhm;
    f.quality.score = k == best ? 90.0f : 50.0f;
    f.selected = true;
    s.analysis.frames.push_back(f);
    std::vector<stars::StarRecord> seen = field;
    for (auto& r : seen) {
      // A star at x = 100 in frame 0 is seen at 98.52 in frame 4. Matching a frame back to the
      // reference therefore gives a positive shift.
      r.x -= 0.37f * static_cast<float>(k);
      r.y -= 0.61f * static_cast<float>(k);
    }
    // Star lists and frames are paired by index, so both must grow together in this loop.
    s.frame_stars.push_back(std::move(seen));
  }
  return s;
}

class AssessDitherCommand : public ::testing::Test {
 protected:
  Reply call(const std::string& id) {
    Dispatcher d(CommandServices{state_, nullptr}, pool_);
    return d.call("assess_dither", Json{{"sessionId", id}}).get();
  }
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  BlockingPool pool_{2};
};

TEST_F(AssessDitherCommand, UnknownSession) {
  const Reply r = call("nope");
  EXPECT_FALSE(r.resolved);
  EXPECT_EQ(r.value, Json("Unknown session."));
}

TEST_F(AssessDitherCommand, ThreeFramesAreTooFew) {
  store_session(*state_, dithered_session(3, 0, 1.6f));
  const Reply r = call("dither");
  ASSERT_TRUE(r.resolved) << r.value.dump();
  ASSERT_EQ(r.value.size(), 2u);
  EXPECT_EQ(r.value.begin().key(), "assessment");
  const Json& a = r.value["assessment"];
  EXPECT_EQ(a["reason"], kTooFew);
  EXPECT_EQ(a["frames"], 3);
  // With too few frames nothing is measured: the figures stay at zero and the scale below at 1.
  EXPECT_EQ(a["phaseSpread"], 0.0);
  EXPECT_EQ(a["excursion"], 0.0);
  EXPECT_EQ(a["recommended"], false);
  const Json& d = r.value["decision"];
  EXPECT_EQ(d.begin().key(), "scale");
  EXPECT_EQ(d["scale"], 1.0);
  EXPECT_EQ(d["reason"], kTooFew);
}

TEST_F(AssessDitherCommand, DitheredUndersampledSetDrizzlesAtTwice) {
  store_session(*state_, dithered_session(40, 7, 1.6f));
  const Reply r = call("dither");
  ASSERT_TRUE(r.resolved) << r.value.dump();
  EXPECT_EQ(r.value.begin().key(), "assessment");
  const Json& a = r.value["assessment"];
  EXPECT_EQ(a["frames"], 40);
  EXPECT_EQ(a["recommended"], true);
  EXPECT_GT(a["phaseSpread"].get<double>(), 0.9);
  // Offsets relative to frame 7 run from -7 to 32 steps of (0.37, 0.61).
  EXPECT_NEAR(a["excursion"].get<double>(), 39 * 0.61, 0.01);
  EXPECT_EQ(r.value["decision"]["scale"], 2.0);
  // A search limited to position 0 is a prefix test, so the end of the sentence stays free. The
  // 23.8 is 39 * 0.61 = 23.79 rounded, the larger of the two axes and not the diagonal of about
  // 27.8.
  EXPECT_EQ(r.value["decision"]["reason"].get<std::string>().rfind(
                "Reconstructing on a 2.0x finer grid: stars span only 1.6 px, so the pixel grid "
                "is coarser than the optics, and 40 frames dithered across 23.8 px",
                0),
            0u);
}

TEST(DitherCheck, MedianFwhmAndSampling) {
  std::vector<SessionFrame> frames(5);
  // Zero and NaN stand for frames without a usable width and are left out of the median. If
  // nothing remains, there is no value at all.
  const float widths[] = {2.0f, 0.0f, std::nanf(""), 3.0f, 1.0f};
  for (std::size_t i = 0; i < 5; ++i) frames[i].metrics.fwhm = widths[i];
  const std::vector<std::uint64_t> all{0, 1, 2, 3, 4};
  EXPECT_EQ(pipeline::median_fwhm(frames, all), 2.0f);  // upper median of 1, 2, 3
  const std::vector<std::uint64_t> none{1, 2};
  EXPECT_FALSE(pipeline::median_fwhm(frames, none).has_value());

  // 100 frames: every fourth is matched, and only what matches counts.
  Session s = dithered_session(100, 0, 1.6f);
  s.frame_stars[8].resize(3);  // too few stars to match
  std::vector<std::uint64_t> sampled;
  for (std::uint64_t j = 0; j < 100; j += 4) sampled.push_back(j);
  const auto t = pipeline::dither_transforms(sampled, 0, s.frame_stars);
  // Frames 0, 4, ... 96 make 25 samples, and frame 8 drops out for want of stars. The results
  // close up behind it, so t[2] belongs to frame 12 and the position in t is no frame number.
  ASSERT_EQ(t.size(), 24u);
  EXPECT_EQ(t[0], AffineTransform::identity());
  EXPECT_NEAR(t[1].tx, 4 * 0.37f, 0.01f);
  EXPECT_NEAR(t[2].tx, 12 * 0.37f, 0.01f);  // frame 8 left out
  const auto check = pipeline::assess_session_dither(s);
  // The assessment reports all the session's frames, not the smaller number that was matched.
  EXPECT_EQ(check.assessment.frames, 100u);
}

}  // namespace
}  // namespace nightloom

// A render's progress as its job sees it: the span a look is given, the
// places of the chain's checkpoints, the long step between them, and the two
// rules of every write: forward only, and only at a new whole percent.
#include "pipeline/finish/render_progress.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "imagebuf/imagebuf.hpp"
#include "pipeline/finish/stage_checkpoint.hpp"

namespace nightloom::pipeline {
namespace {

/// A job whose every progress write is recorded.
struct Watched {
  Job job{"render-progress"};
  std::vector<float> written;
  Watched() {
    job.observer = [this](const JobStatus& s) { written.push_back(s.progress); };
  }
};

TEST(ForwardProgress, WritesAcrossItsSpanAtWholePercentsOnly) {
  Watched w;
  ForwardProgress p(w.job, 0.2f, 0.4f);
  // share -> fraction 0.2 + 0.2 x share; written only when a new whole
  // percent of the stage is reached.
  const struct {
    float share;
    bool writes;
  } steps[] = {
      {0.01f, false},  // 20.2 %
      {0.05f, true},   // 21 %
      {0.06f, false},  // 21.2 %
      {0.03f, false},  // lower than reached
      {0.5f, true},    // 30 %
      {0.499f, false}, // lower
      {1.0f, true},    // 40 %
      {1.5f, false},   // clamped to 1, reached already
  };
  std::size_t expected = 0;
  for (const auto& s : steps) {
    p.at(s.share);
    if (s.writes) ++expected;
    EXPECT_EQ(w.written.size(), expected) << s.share;
  }
  ASSERT_EQ(w.written.size(), 3u);
  EXPECT_NEAR(w.written[0], 21.0f, 1e-4f);
  EXPECT_NEAR(w.written[1], 30.0f, 1e-4f);
  EXPECT_NEAR(w.written[2], 40.0f, 1e-4f);
  EXPECT_FLOAT_EQ(p.reached(), 1.0f);
}

TEST(ForwardProgress, NeverLowersWhatTheJobShows) {
  Watched w;
  set_job_progress(w.job, 0.5f);
  w.written.clear();
  ForwardProgress p(w.job, 0.0f, 1.0f);
  p.at(0.3f);  // 30 % < 50 %: the job keeps 50
  EXPECT_TRUE(w.written.empty());
  p.at(0.7f);
  ASSERT_EQ(w.written.size(), 1u);
  EXPECT_NEAR(w.written[0], 70.0f, 1e-4f);
}

TEST(CheckpointPlace, FollowsTheChainsOrderAndEndsAtOne) {
  // The labels in the order a render may pass them.
  const char* order[] = {"pre_single", "pre_unet", "single",  "unet",     "tilt",      "start",    "halo",
                         "tighten",    "enhance",  "reduce",  "starsat",  "green",     "neutralize", "skygreen",
                         "wchroma",    "magenta",  "nbstars", "saturation", "blackpoint", "faintlift", "desat_hi",
                         "end"};
  float last = 0.0f;
  for (const char* label : order) {
    const auto place = checkpoint_place(label);
    ASSERT_TRUE(place.has_value()) << label;
    EXPECT_GE(*place, last) << label;
    EXPECT_LE(*place, 1.0f) << label;
    last = *place;
  }
  EXPECT_FLOAT_EQ(*checkpoint_place("end"), 1.0f);
  EXPECT_FLOAT_EQ(*checkpoint_place("unet"), network_end_place);
  EXPECT_LT(*checkpoint_place("pre_unet"), 0.01f) << "the network's gap starts at the render's start";
  EXPECT_FALSE(checkpoint_place("Halo").has_value());
  EXPECT_FALSE(checkpoint_place("").has_value());
}

TEST(RenderProgress, CheckpointsAndTheLongStepMoveTheJobAcrossTheLooksSpan) {
  const ImageBuf picture(8, 8, 3);
  Watched w;
  // Without a scope nothing moves and the hook is empty.
  stage_checkpoint(picture, "enhance");
  EXPECT_TRUE(w.written.empty());
  EXPECT_FALSE(long_step_progress());
  {
    // The second of three looks: [1/3, 2/3] of the stage.
    RenderProgressScope scope(w.job, 1.0f / 3.0f, 2.0f / 3.0f);
    stage_checkpoint(picture, "pre_unet");
    const auto hook = long_step_progress();
    ASSERT_TRUE(hook);
    for (int k = 1; k <= 10; ++k) hook(static_cast<float>(k) / 10.0f);
    stage_checkpoint(picture, "unet");
    stage_checkpoint(picture, "start");
    stage_checkpoint(picture, "enhance");
    stage_checkpoint(picture, "end");
    {
      // A nested scope (another render on this thread) has its own span
      // and gives the outer one back.
      Watched inner;
      RenderProgressScope nested(inner.job, 0.0f, 1.0f);
      stage_checkpoint(picture, "end");
      EXPECT_EQ(inner.written.size(), 1u);
    }
  }
  // The tiles moved it ten times over the network's gap (3.2 points each),
  // the detail once more; never back, inside the look's third.
  ASSERT_GE(w.written.size(), 10u);
  for (std::size_t i = 1; i < w.written.size(); ++i) EXPECT_GT(w.written[i], w.written[i - 1]) << i;
  EXPECT_GT(w.written.front(), 100.0f / 3.0f);
  EXPECT_LE(w.written.back(), 200.0f / 3.0f + 1e-4f);
  EXPECT_GE(w.written.back(), 66.0f);
  // The scope is gone: checkpoints no longer move the job.
  const std::size_t before = w.written.size();
  stage_checkpoint(picture, "end");
  EXPECT_EQ(w.written.size(), before);
}

}  // namespace
}  // namespace nightloom::pipeline

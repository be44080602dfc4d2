/*
 * Checks the finishing of a session from its linear master to the result the page receives. A
 * session is built by opened, adjusted for the case, and handed with a job to finish_session,
 * which changes the session, returns the previews and texts, and reports through the job.
 * Assertions therefore look in three places: the returned result, the session's own fields and the
 * job's status. The source and flags set on the session decide whether the master is balanced,
 * flattened or copied as it is. Later tests cover cancelling, progress and equal results at
 * different thread counts.
 */
#include "pipeline/finish/finish_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "pipeline/finish/render_slots.hpp"
#include "pipeline/finish/tone_kernels.hpp"
#include "pipeline/finish_test_env.hpp"
#include "support/dualband_field.hpp"
#include "support/png_data_url.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {
namespace {

// A linear colour master with a faint sky, a tilt and stars.
ImageBuf linear_master(std::size_t w, std::size_t h, std::size_t channels = 3) {
  // Channels start at 0.03, 0.04 and 0.05, and each rises by almost 0.02 from left to right. The
  // separate levels give the colour balance something to do, and the tilt gives the background fit
  // something to remove.
  ImageBuf m(w, h, channels);
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x)
        m.at(c, x, y) = 0.03f + 0.01f * static_cast<float>(c) + 0.02f * static_cast<float>(x) / static_cast<float>(w);
  std::vector<testsupport::Star> stars;
  // Multiplying by 5 modulo 9 visits each of the nine rows once in a mixed order, so the stars are
  // scattered and not lined up on a diagonal.
  for (int k = 0; k < 9; ++k) {
    testsupport::Star s;
    s.x = 10.0 + static_cast<double>(w - 20) * k / 8.0;
    s.y = 8.0 + static_cast<double>(h - 16) * ((k * 5) % 9) / 8.0;
    s.flux = 3.0;
    s.fwhm_px = 3.0;
    stars.push_back(s);
  }
  testsupport::add_stars(m, stars);
  testsupport::add_gaussian_noise(m, 0.002, 11);
  return m;
}

// Takes over the master, so a test that needs the picture again must pass a clone. Source 3 is the
// starting point here; tests overwrite picture_source to reach the other paths.
Session opened(ImageBuf master) {
  Session s;
  s.analysis.session_id = "fin";
  s.master = std::move(master);
  s.picture_source = 3;
  s.stack_reason = "Opened.";
  s.notes = {"one", "two"};
  return s;
}

// A URL that cannot be read gives 0 x 0, so the comparison fails with a readable message instead
// of throwing on an empty optional.
std::pair<std::uint32_t, std::uint32_t> size_of(const std::string& url) {
  return testsupport::png_data_url_size(url).value_or(std::pair<std::uint32_t, std::uint32_t>{0, 0});
}

TEST(SceneCaption, PhrasesByMeasurement) {
  struct Case {
    float sky, noise, density;
    const char* caption;
  };
  // NaN must land in a definite phrase: as noise it reads as a noisy stack, and as sky fraction it
  // reads as a frame filled with signal. The densities 12.4 and 3.6 show that the star count is
  // rounded, to 12 and 4, and not cut off.
  const float nan = std::nanf("");
  const Case cases[] = {
      {0.95f, 0.01f, 12.4f, "a small object in a wide field, a clean stack (12 stars per megapixel)."},
      {0.9f, 0.06f, 0.0f, "an object with plenty of sky around it, a reasonably clean stack (0 stars per megapixel)."},
      {0.7f, 0.25f, 3.6f, "an object filling much of the frame, a noisy stack (4 stars per megapixel)."},
      {0.4f, nan, 1.0f, "a frame filled with signal, a noisy stack (1 stars per megapixel)."},
      {nan, 0.0f, 1.0f, "a frame filled with signal, a clean stack (1 stars per megapixel)."},
  };
  for (const Case& c : cases) {
    SceneMeasurement m;
    m.sky_fraction = c.sky;
    m.relative_noise = c.noise;
    m.star_density = c.density;
    EXPECT_EQ(scene_caption(m), c.caption);
  }
}

// The error must come before anything is stored, so the session still has no result and no looks
// afterwards.
TEST(FinishSession, NoMasterChangesNothing) {
  Session s;
  Job job("j");
  auto r = finish_session(s, Style::enhanced, job);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "This session has no image yet.");
  EXPECT_FALSE(s.result.has_value());
  EXPECT_TRUE(s.render_table.empty());
}

TEST(FinishSession, OpenedColourMasterIsBalancedOnceAndFinished) {
  Session s = opened(linear_master(160, 120));
  // Set so that the test can see it cleared: a quick preview must not outlive the finished result.
  s.quick_preview = QuickPreview{};
  Job job("j");
  auto r = finish_session(s, Style::enhanced, job);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(s.colour_balanced);
  EXPECT_FALSE(s.quick_preview.has_value());
  EXPECT_TRUE(s.stack_reason.starts_with("Opened. Colour: ")) << s.stack_reason;
  ASSERT_EQ(r->previews.size(), 3u);
  EXPECT_EQ(r->previews[0].label, "Natural");
  EXPECT_EQ(r->previews[1].label, "Enhanced");
  EXPECT_EQ(r->previews[2].description, "Bold and shareable, without inventing anything.");
  // Only the active look has its own large picture; the others copy their thumbnails.
  EXPECT_EQ(r->previews[0].data_url, r->previews[0].thumb_data_url);
  // The master is small enough to be shown at its own size, so both the active look and the before
  // picture stay 160 x 120.
  EXPECT_EQ(size_of(r->previews[1].data_url), (std::pair<std::uint32_t, std::uint32_t>{160, 120}));
  EXPECT_EQ(size_of(r->before_data_url), (std::pair<std::uint32_t, std::uint32_t>{160, 120}));
  EXPECT_EQ(r->background_model, "not applied");
  EXPECT_EQ(r->color_method, "channel composition");
  EXPECT_EQ(r->log, r->warnings);
  EXPECT_EQ(r->log, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(r->tuning.has_value());
  EXPECT_EQ(r->histogram.size(), 3u);
  EXPECT_EQ(s.render_table.size(), 3u);
  // The session keeps star data for the requested look alone, and the shared slot checked below
  // must be empty again when the call returns.
  ASSERT_TRUE(s.render_stars.has_value());
  EXPECT_EQ(s.render_stars->style, Style::enhanced);
  EXPECT_EQ(s.active_style, Style::enhanced);
  EXPECT_TRUE(s.before.has_value());
  ASSERT_TRUE(s.measurement.has_value());
  EXPECT_TRUE(s.measurement->deep_stack);
  EXPECT_EQ(job.status.progress, 100.0f);
  EXPECT_FALSE(render_stars_slot().has_value());

  // A second call does not balance again.
  auto again = finish_session(s, Style::natural, job);
  ASSERT_TRUE(again.has_value());
  // The first and last occurrence being the same means the sentence stands there exactly once; its
  // presence was already checked after the first call.
  EXPECT_EQ(s.stack_reason.find("Colour:"), s.stack_reason.rfind("Colour:"));
}

// With an empty reason the colour sentence has to start the text itself, with no leading space or
// stray full stop from joining.
TEST(FinishSession, ColourSentenceAloneWhenThereWasNoReason) {
  Session s = opened(linear_master(96, 64));
  s.stack_reason.clear();
  Job job("j");
  auto r = finish_session(s, Style::enhanced, job);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(s.stack_reason.starts_with("Colour: ")) << s.stack_reason;
  EXPECT_TRUE(s.stack_reason.ends_with(".")) << s.stack_reason;
  EXPECT_EQ(r->stack_reason, s.stack_reason);
}

// For a HOO or Hubble session the histogram (and the colour cast the page
// reads from it) describes the picture shown, after the palette.
TEST(FinishSession, HistogramOfTheLookAsShownAfterThePalette) {
  const finish_test::ScopedEnv no_net("NIGHTLOOM_LEARNED_OFF", "1");
  testsupport::DualBandFieldOptions o;
  o.width = 320;
  o.height = 240;
  o.star_count = 60;
  const auto field = testsupport::make_dual_band_field(o);
  // Natural is the control: the same field and the same comparison with no palette applied.
  for (const auto palette : {DualBandPalette::natural, DualBandPalette::hoo}) {
    Session s = opened(field.picture.clone());
    s.picture_source = 4;
    s.dual_band_palette = palette;
    // Storing an empty list beforehand keeps the region lookup out of this test.
    s.deep_sky_regions = std::vector<starmgmt::DeepSkyRegion>{};
    Job job("j");
    auto r = finish_session(s, Style::enhanced, job);
    ASSERT_TRUE(r.has_value()) << r.error();
    // The expected histogram is computed from the stored look, so one taken before the palette
    // step would differ for HOO.
    EXPECT_EQ(r->histogram, channel_histograms(s.render_table.at(Style::enhanced)))
        << static_cast<int>(palette);
  }
}

// One channel has no colour to balance, so the flag stays false, the reason gains no sentence and
// a single histogram comes back.
TEST(FinishSession, GreyOpenedMasterSkipsTheBalance) {
  Session s = opened(linear_master(96, 64, 1));
  Job job("j");
  auto r = finish_session(s, Style::enhanced, job);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(s.colour_balanced);
  EXPECT_EQ(s.stack_reason, "Opened.");
  EXPECT_EQ(r->histogram.size(), 1u);
}

TEST(FinishSession, AsIsLooksArePlainCopies) {
  Session s = opened(linear_master(96, 64));
  s.picture_source = 4;
  s.as_is = true;
  Job job("j");
  auto r = finish_session(s, Style::enhanced, job);
  ASSERT_TRUE(r.has_value()) << r.error();
  // All looks share the master's pixels, so their encoded pictures must be equal as strings,
  // thumbnails included.
  for (const StylePreview& p : r->previews) {
    EXPECT_EQ(p.data_url, r->previews[0].data_url);
    EXPECT_EQ(p.thumb_data_url, r->previews[0].thumb_data_url);
  }
  EXPECT_EQ(r->before_data_url, r->previews[0].data_url);
  EXPECT_EQ(s.render_table.at(Style::natural).data, std::vector<float>(s.render_table.at(Style::dramatic).data));
  EXPECT_EQ(s.render_table.at(Style::natural).data, std::vector<float>(s.master->data));
  EXPECT_FALSE(r->tuning.has_value());
  // No look is tuned for such a session, yet the result still carries these fixed stretch values.
  EXPECT_EQ(r->stretch.midtone, 0.5f);
  EXPECT_EQ(r->stretch.target_background, 0.16f);
  EXPECT_EQ(r->stretch.highlight_protection, 0.6f);
  EXPECT_EQ(r->histogram.size(), 3u);
  EXPECT_EQ(r->background_model, "not applied");
}

TEST(FinishSession, ComposedMasterKeepsItsPedestal) {
  Session s = opened(linear_master(128, 96));
  s.picture_source = 0;
  // Together with source 0 this makes it a session composed from channels, which gets a linear
  // background fit where the opened master above reports none.
  s.colour_source = {1, 3};
  Job job("j");
  auto r = finish_session(s, Style::enhanced, job);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->background_model, "linear");
  EXPECT_GT(r->gradient_amplitude, 0.0f);
  EXPECT_EQ(r->stack_method, "Channels composed");
  // The tilt is gone but each plane keeps its level.
  const float left = s.master->at(0, 2, 40), right = s.master->at(0, 125, 40);
  // The tilt alone would make these columns differ by 0.02 x 123 / 128, about 0.019, so a
  // tolerance of 0.004 shows that it was removed.
  EXPECT_NEAR(left, right, 0.004f);
  // Blue starts at 0.05 and the tilt adds about 0.01 at mid-width. Staying near 0.06 means the fit
  // took away the slope but not the plane's level.
  EXPECT_NEAR(s.master->at(2, 60, 2), 0.05f + 0.01f, 0.006f);
}

TEST(FinishSession, CancelledBeforeALookKeepsTheTable) {
  Session s = opened(linear_master(96, 64));
  // A 1 x 1 marker for an earlier look. The table must still hold one entry afterwards, so a
  // cancelled run may not leave new looks beside old ones.
  s.render_table[Style::natural] = ImageBuf(1, 1, 3);
  Job job("j");
  // The flag is up before the call, so the run stops at the first point where it is looked at.
  job.cancel_flag = true;
  auto r = finish_session(s, Style::enhanced, job);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cancelled");
  EXPECT_EQ(s.render_table.size(), 1u);
  EXPECT_FALSE(s.result.has_value());
  EXPECT_FALSE(s.before.has_value());
  // The balance and the measurement made before the looks stay.
  EXPECT_TRUE(s.colour_balanced);
  EXPECT_TRUE(s.measurement.has_value());
}

// What the job shows while the looks are made. A planetary stack stays in
// its own "Finishing" stage (the page's planetary stage list has no
// deep-sky stretching stage) and its progress only moves forward from the
// 85 % its stack job entered the finishing with; a deep-sky master shows
// "Bringing out the faint detail" for each look.
TEST(FinishSession, LooksAreReportedInTheSessionsOwnStages) {
  struct Step {
    JobStage stage;
    const char* label;
    float progress;
  };
  struct Case {
    const char* name;
    bool planetary;
    JobStage start;
    float start_progress;
    std::vector<Step> steps;  // after steps 0, 1, 2 (before each look) and 3 (looks done)
  };
  // A deep-sky look k begins at 100 k / 3. A planetary step aims at 85 + 5 k but never goes below
  // what a job already in finishing shows: from 92 the targets 85 and 90 both stay at 92, then 95
  // and 100 take over. Progress from another stage does not count, so a stacking job at 40 begins
  // at 85.
  const std::vector<Case> cases = {
      {"deep sky", false, JobStage::stacking, 40.0f,
       {{JobStage::stretching, "Bringing out the faint detail", 0.0f},
        {JobStage::stretching, "Bringing out the faint detail", 100.0f / 3.0f},
        {JobStage::stretching, "Bringing out the faint detail", 200.0f / 3.0f},
        {JobStage::finishing, "Finishing", 0.0f}}},
      {"planetary stack", true, JobStage::finishing, 85.0f,
       {{JobStage::finishing, "Finishing", 85.0f},
        {JobStage::finishing, "Finishing", 90.0f},
        {JobStage::finishing, "Finishing", 95.0f},
        {JobStage::finishing, "Finishing", 100.0f}}},
      {"planetary, job further on", true, JobStage::finishing, 92.0f,
       {{JobStage::finishing, "Finishing", 92.0f},
        {JobStage::finishing, "Finishing", 92.0f},
        {JobStage::finishing, "Finishing", 95.0f},
        {JobStage::finishing, "Finishing", 100.0f}}},
      {"planetary, job elsewhere", true, JobStage::stacking, 40.0f,
       {{JobStage::finishing, "Finishing", 85.0f},
        {JobStage::finishing, "Finishing", 90.0f},
        {JobStage::finishing, "Finishing", 95.0f},
        {JobStage::finishing, "Finishing", 100.0f}}},
  };
  for (const Case& c : cases) {
    Session s = opened(linear_master(8, 8));
    if (c.planetary) s.planetary = PlanetaryAnalysis{};
    Job job("j");
    set_job_stage(job, c.start);
    // The setter takes a fraction while the status reports percent, hence the division. The stage
    // is set first because progress belongs to the stage the job is in.
    set_job_progress(job, c.start_progress / 100.0f);
    // The steps run on one job in order, since the forward-only rule depends on what the step
    // before has left.
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      report_finishing_step(job, s, i);
      const JobStatus st = snapshot_job_status(job);
      EXPECT_EQ(st.stage, c.steps[i].stage) << c.name << " step " << i;
      EXPECT_EQ(st.stage_label, c.steps[i].label) << c.name << " step " << i;
      EXPECT_NEAR(st.progress, c.steps[i].progress, 1e-3f) << c.name << " step " << i;
    }
  }
}

// A whole planetary finishing ends in "Finishing" at 100 %.
// Every progress change the job's observer sees while the looks are made:
// inside each look's third, not only from one look to the next, and never back.
TEST(FinishSession, EachLookMovesTheProgressAcrossItsThird) {
  Session s = opened(linear_master(160, 120));
  Job job("j");
  std::vector<float> looks;
  job.observer = [&](const JobStatus& st) {
    // Just the stage in which the looks are made is recorded, and repeats are dropped, so the list
    // holds real changes.
    if (st.stage == JobStage::stretching && (looks.empty() || looks.back() != st.progress)) looks.push_back(st.progress);
  };
  ASSERT_TRUE(finish_session(s, Style::enhanced, job).has_value());
  for (std::size_t i = 1; i < looks.size(); ++i) EXPECT_GE(looks[i], looks[i - 1]) << i;
  for (int k = 0; k < 3; ++k) {
    // For the middle look the third runs from 33.3 to 66.7, and its last report inside must reach
    // at least 65.7.
    const float from = 100.0f * static_cast<float>(k) / 3.0f;
    const float to = 100.0f * static_cast<float>(k + 1) / 3.0f;
    // Without the network (as here) a render passes the network's share in
    // one step, so a look may move only once inside its third; it ends near
    // the third's end all the same.
    std::vector<float> inside;
    // The margin of 0.01 leaves out reports on the boundaries themselves, which would otherwise
    // pass for movement within a look.
    std::copy_if(looks.begin(), looks.end(), std::back_inserter(inside),
                 [&](float p) { return p > from + 0.01f && p < to - 0.01f; });
    ASSERT_FALSE(inside.empty()) << "look " << k << ": " << ::testing::PrintToString(looks);
    EXPECT_GE(inside.back(), to - 1.0f) << "look " << k << ": " << ::testing::PrintToString(looks);
  }
}

TEST(FinishSession, PlanetaryFinishingEndsInItsOwnStage) {
  Session s = opened(linear_master(64, 48));
  s.planetary = PlanetaryAnalysis{};
  Job job("j");
  set_job_stage(job, JobStage::finishing);
  // The job enters as a planetary stack job would leave it, at 85 %, so the finishing has the last
  // part of the bar to fill.
  set_job_progress(job, 0.85f);
  ASSERT_TRUE(finish_session(s, Style::enhanced, job).has_value());
  const JobStatus st = snapshot_job_status(job);
  EXPECT_EQ(st.stage, JobStage::finishing);
  EXPECT_EQ(st.stage_label, "Finishing");
  EXPECT_EQ(st.progress, 100.0f);
}

TEST(FinishSession, SameBitsAtOneAndEightThreads) {
  auto run = [](int threads) {
    // The limit holds for this scope, so each run has its own and the comparison afterwards is not
    // affected.
    par::ThreadLimit limit(threads);
    Session s = opened(linear_master(120, 90));
    Job job("j");
    auto r = finish_session(s, Style::enhanced, job);
    // EXPECT is needed here because a fatal ASSERT returns void and cannot be used in a lambda
    // that returns a session.
    EXPECT_TRUE(r.has_value());
    return s;
  };
  const Session one = run(1);
  const Session eight = run(8);
  for (Style style : {Style::natural, Style::enhanced, Style::dramatic}) {
    // Compared exactly, without tolerance: floating-point sums depend on the order of addition, so
    // work split by thread count would show up here.
    EXPECT_EQ(one.render_table.at(style).data, std::vector<float>(eight.render_table.at(style).data));
  }
  // The master is compared as well, because the colour balance rewrites it before the looks are
  // made.
  EXPECT_EQ(one.master->data, std::vector<float>(eight.master->data));
}

}  // namespace
}  // namespace nightloom::pipeline

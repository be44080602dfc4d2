/*
 * Runs the finishing chain on small synthetic star fields and checks which stages run, in what
 * order, and what the finished render holds. Order is observed through hooks: each one reads the
 * job's message at the moment it is called, so an entry such as "detail after star cores" ties a
 * stage to the checkpoint passed just before it. A reporter scope held around the call links the
 * job to the chain. Environment variables can switch stages off, so the tests that compare stage
 * lists set them first. Other tests look at the picture, the tuning and histogram fields, the
 * colour ratio setting and the effect of the thread count.
 */
#include "pipeline/finish/finish_style.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/finish_test_env.hpp"
#include "pipeline/finish/render_slots.hpp"
#include "pipeline/finish/stage_checkpoint.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;
using finish_test::ScopedEnv;
using pipeline::FinishContext;
using pipeline::FinishingStages;
using pipeline::FinishRequest;

const ColorAdjustments kNeutralColour{};
const Adjustments kNoAdjustments{};

/// A linear colour master: sky with a gradient, stars with colours, noise.
ImageBuf synthetic_master(std::size_t w, std::size_t h, std::uint64_t seed) {
  ImageBuf p(w, h, 3);
  ts::add_sky(p, {0.02, 0.00005, 0.00003, 0.0});
  ts::RandomStarOptions o;
  o.count = 60;
  o.width = w;
  o.height = h;
  o.margin_px = 4;
  o.flux_min = 0.5;
  o.flux_max = 40;
  const std::vector<ts::Star> stars = ts::random_stars(o, seed);
  const std::vector<double> gains = {1.1, 1.0, 0.8};
  ts::add_stars(p, stars, {}, gains);
  // The noise gets its own seed, one above that of the stars, so the two do not start from the
  // same number.
  ts::add_gaussian_noise(p, 0.002, seed + 1);
  return p;
}

/// The stages of the chain, each recording the job message it finds when it
/// runs: the name the previous checkpoint posted.
struct Recorder {
  std::shared_ptr<Job> job = std::make_shared<Job>("render");
  std::vector<std::string> seen;

  // The hooks capture this, so the Recorder must stay alive and in place for as long as the
  // returned stages can be called. The single_frame hook is left unset; a test that needs it adds
  // its own.
  FinishingStages stages() {
    FinishingStages s;
    const auto note = [this](const char* stage) {
      return [this, stage](FinishContext&) {
        // The message is read when the stage runs, not when the hook is made. A job that has no
        // message yet is written as "-", which is why the first entry usually reads "stars after
        // -".
        seen.push_back(std::string(stage) + " after " + snapshot_job_status(*job).message.value_or("-"));
      };
    };
    s.render_stars = note("stars");
    s.star_halos = note("halo");
    s.star_tighten = note("tighten");
    s.detail = note("detail");
    s.star_reduce = note("reduce");
    s.star_colour = note("starsat");
    s.star_green = note("green");
    s.sky_colour = note("neutralize");
    // This hook has to return a bool, so it cannot be a plain note; it builds the note and calls
    // it on the spot.
    s.sky_green = [note](FinishContext& c) {
      note("skygreen")(c);
      return true;
    };
    s.colour_noise = note("wchroma");
    s.magenta = note("magenta");
    s.narrowband_stars = note("nbstars");
    s.faint_lift = note("faintlift");
    return s;
  }
};

/// A measurement of a small-aperture deep-sky stack (the faint lift's gate holds).
SceneMeasurement small_aperture_measurement() {
  SceneMeasurement m;
  m.sky_fraction = 0.6f;
  m.dynamic_range = 80.0f;
  m.relative_noise = 0.1f;
  m.star_density = 1000.0f;
  m.object_snr = 30.0f;
  m.small_aperture = true;
  return m;
}

// Runs the chain once and returns a copy of the entries. The list in the Recorder is not cleared,
// so a second run on the same Recorder would append to the first; the tests take a new one for
// each run. Without a stages argument the Recorder's own hooks are used.
std::vector<std::string> run(Recorder& rec, const ImageBuf& master, std::optional<SceneMeasurement> m,
                             TargetKind kind = TargetKind::nebula, bool learned = false,
                             const FinishingStages* stages = nullptr) {
  const FinishRequest rq{master, kind, Style::enhanced, kNoAdjustments, kNeutralColour, {}, std::move(m), {}, 0,
                         learned};
  // Must be in place before finish_style starts, because the hooks read the messages that the
  // checkpoints post to this job during the call.
  const pipeline::StageReporterScope reporter(rec.job);
  const FinishingStages own = rec.stages();
  (void)pipeline::finish_style(rq, stages ? *stages : own);
  return rec.seen;
}

TEST(FinishStyle, SameSizeAndDisplayRange) {
  const ImageBuf master = synthetic_master(160, 120, 7);
  for (const Style style : {Style::natural, Style::enhanced, Style::dramatic}) {
    // Neither a measurement nor a levels adjustment is passed, so the tuning and the histograms
    // are expected to be empty below.
    const pipeline::FinishedRender r = pipeline::finish_style(master, TargetKind::nebula, style, kNoAdjustments,
                                                              kNeutralColour, {0, 0}, std::nullopt, {}, 0, false);
    EXPECT_EQ(r.picture.width, 160u);
    EXPECT_EQ(r.picture.height, 120u);
    EXPECT_EQ(r.picture.channels, 3u);
    // Written as a positive range test so that NaN fails too. ASSERT stops at the first bad sample
    // instead of reporting thousands.
    for (const float v : r.picture.data) ASSERT_TRUE(v >= 0.0f && v <= 1.0f) << v;
    EXPECT_FALSE(r.tuning.has_value());
    EXPECT_FALSE(r.levels_histograms.has_value());
    EXPECT_GT(r.stretch.midtone, 0.0f);
  }
}

TEST(FinishStyle, StageNamesReachTheJobInChainOrder) {
  const ScopedEnv no_skip("NIGHTLOOM_DIAG_SKIP", nullptr);
  const ImageBuf master = synthetic_master(96, 64, 3);
  Recorder rec;
  set_job_stage(*rec.job, JobStage::finishing);
  // The label is taken before the run to show that the checkpoints change only the job's message
  // and leave the stage label as it was.
  const std::string label = snapshot_job_status(*rec.job).stage_label;
  // A stage that does not run leaves no entry, but its neighbours may still see a message for that
  // place: starsat is missing here, yet green finds "star colour". The list is compared whole, so
  // an extra, missing or moved stage fails.
  EXPECT_EQ(run(rec, master, small_aperture_measurement()),
            (std::vector<std::string>{"stars after -", "halo after the stretch", "tighten after star halos",
                                      "detail after star cores", "reduce after detail", "green after star colour",
                                      "neutralize after colour cast", "skygreen after sky colour",
                                      "faintlift after the black point"}));
  EXPECT_EQ(snapshot_job_status(*rec.job).message, "finishing");
  EXPECT_EQ(snapshot_job_status(*rec.job).stage_label, label);
}

TEST(FinishStyle, NarrowbandStages) {
  const ScopedEnv no_skip("NIGHTLOOM_DIAG_SKIP", nullptr);
  const ImageBuf master = synthetic_master(96, 64, 3);
  SceneMeasurement m = small_aperture_measurement();
  m.narrowband = true;
  m.subject_fills_frame = true;  // narrowband keeps the sky colour; the faint lift is left out
  {
    const ScopedEnv nb("NIGHTLOOM_DIAG_NB_STARS", nullptr);
    Recorder rec;
    // Against the broadband list, green and skygreen are gone and magenta and nbstars come in. The
    // message "colour cast" is met twice, before neutralize and again before nbstars, so a message
    // alone does not tell the place in the chain.
    EXPECT_EQ(run(rec, master, m),
              (std::vector<std::string>{"stars after -", "halo after the stretch", "tighten after star halos",
                                        "detail after star cores", "reduce after detail",
                                        "neutralize after colour cast", "magenta after sky colour",
                                        "nbstars after colour cast"}));
  }
  {
    const ScopedEnv nb("NIGHTLOOM_DIAG_NB_STARS", "00");  // only "0" exactly switches the stage off
    Recorder rec;
    EXPECT_EQ(run(rec, master, m).back(), "nbstars after colour cast");
  }
  const ScopedEnv nb("NIGHTLOOM_DIAG_NB_STARS", "0");
  Recorder rec;
  const auto seen = run(rec, master, m);
  EXPECT_EQ(seen.back(), "magenta after sky colour");
}

TEST(FinishStyle, SkippedStagesKeepTheirCheckpoints) {
  const ImageBuf master = synthetic_master(96, 64, 3);
  // The blanks around the names are deliberate: "halo " and " tighten" must still match. The halo
  // hook is not called, yet tighten finds "star halos", so the checkpoint was posted all the same.
  // faintlift drops off the end of the list.
  const ScopedEnv skip("NIGHTLOOM_DIAG_SKIP", "halo , tighten,faintlift");
  Recorder rec;
  EXPECT_EQ(run(rec, master, small_aperture_measurement()),
            (std::vector<std::string>{"stars after -", "tighten after star halos",  // makes the wide mask
                                      "detail after star cores", "reduce after detail",
                                      "green after star colour", "neutralize after colour cast",
                                      "skygreen after sky colour"}));
}

TEST(FinishStyle, WithoutMeasurement) {
  const ScopedEnv no_skip("NIGHTLOOM_DIAG_SKIP", nullptr);
  const ImageBuf master = synthetic_master(96, 64, 3);
  Recorder rec;
  const auto seen = run(rec, master, std::nullopt);
  EXPECT_EQ(seen.back(), "skygreen after sky colour");  // no faint lift
}

TEST(FinishStyle, SingleFrameRestorationAndColourNoise) {
  const ScopedEnv no_skip("NIGHTLOOM_DIAG_SKIP", nullptr);
  const ImageBuf master = synthetic_master(96, 64, 3);
  SceneMeasurement m = small_aperture_measurement();
  // The restoration needs both this flag and the learned argument of run; the second half keeps
  // the flag and drops the argument.
  m.single_frame = true;
  Recorder rec;
  FinishingStages st = rec.stages();
  st.single_frame = [&rec](FinishContext&) {
    rec.seen.push_back("single after " + snapshot_job_status(*rec.job).message.value_or("-"));
    return pipeline::SingleFrameOutcome::passed;
  };
  const auto seen = run(rec, master, m, TargetKind::nebula, true, &st);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "single after noise");  // "pre_single"
  EXPECT_EQ(seen[1], "stars after noise");   // "single"
  // Only the presence of this stage is checked. With neither single_frame nor learned set, as in
  // the exact lists above, it does not run.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "wchroma after colour cast"), seen.end());

  Recorder off;
  FinishingStages st_off = off.stages();
  bool called = false;
  st_off.single_frame = [&called](FinishContext&) {
    called = true;
    return pipeline::SingleFrameOutcome::passed;
  };
  (void)run(off, master, m, TargetKind::nebula, false, &st_off);
  EXPECT_FALSE(called) << "the learned flag gates the single-frame restoration";
}

TEST(FinishStyle, PlanetSourcePostsNoCheckpoint) {
  ImageBuf master = synthetic_master(64, 48, 5);
  // A sample above the display range; it must come out as exactly 1.
  master.data[0] = 1.7f;
  Recorder rec;
  const FinishRequest rq{master, TargetKind::solarSystem, Style::enhanced, kNoAdjustments, kNeutralColour, {},
                         small_aperture_measurement(), {}, 4, false};
  pipeline::FinishedRender r;
  {
    // The chain is called directly instead of through run, since run drops the render and this
    // test needs it.
    const pipeline::StageReporterScope reporter(rec.job);
    r = pipeline::finish_style(rq, rec.stages());
  }
  EXPECT_TRUE(rec.seen.empty());
  EXPECT_FALSE(snapshot_job_status(*rec.job).message.has_value());
  EXPECT_EQ(r.picture.width, 64u);
  EXPECT_EQ(r.picture.data[0], 1.0f);
  EXPECT_EQ(r.stretch.highlight_protection, 0.6f);
  EXPECT_TRUE(r.tuning.has_value());
}

TEST(FinishStyle, MilkyWaySetsTheColourRatioForTheRenderOnly) {
  const ImageBuf master = synthetic_master(64, 48, 5);
  // Both outer values are tried, so that a render which merely inherits the setting, or resets it
  // to a fixed value afterwards, fails in one of the two rounds.
  for (const bool outer : {false, true}) {
    const pipeline::LearnedColourRatioScope before(outer);
    std::vector<bool> during;
    FinishingStages st;
    // The setting is sampled from inside the chain, because after the call it is back at the outer
    // value.
    st.render_stars = [&during](FinishContext&) { during.push_back(pipeline::learned_colour_ratio()); };
    const FinishRequest mw{master, TargetKind::milkyWay, Style::enhanced, kNoAdjustments, kNeutralColour, {},
                           std::nullopt, {}, 0, false};
    (void)pipeline::finish_style(mw, st);
    const FinishRequest neb{master, TargetKind::nebula, Style::enhanced, kNoAdjustments, kNeutralColour, {},
                            std::nullopt, {}, 0, false};
    (void)pipeline::finish_style(neb, st);
    // The nebula render sees false even when the outer value is true: the setting follows the
    // target kind of each request.
    EXPECT_EQ(during, (std::vector<bool>{true, false}));
    EXPECT_EQ(pipeline::learned_colour_ratio(), outer);
  }
}

TEST(FinishStyle, LevelsHistogramsOnlyWithLevels) {
  const ImageBuf master = synthetic_master(64, 48, 5);
  Adjustments adj;
  adj.levels_mid = 0.4f;
  const auto r = pipeline::finish_style(master, TargetKind::galaxy, Style::natural, adj, kNeutralColour, {0, 0},
                                        std::nullopt, {}, 0, false);
  ASSERT_TRUE(r.levels_histograms.has_value());
  ASSERT_EQ(r.levels_histograms->size(), 3u);
  std::uint64_t total = 0;
  // Each of the 64 x 48 = 3072 pixels must land in exactly one bin of the middle channel.
  for (const auto n : (*r.levels_histograms)[1]) total += n;
  EXPECT_EQ(total, 64u * 48u);
}

TEST(FinishStyle, SameBitsForAnyThreadCount) {
  const ImageBuf master = synthetic_master(300, 200, 11);
  // Contrast, colour balance and the hydrogen flag are set so that their steps take part in the
  // comparison as well.
  Adjustments adj;
  adj.contrast = 0.4f;
  adj.color_balance = std::array<float, 3>{1.1f, 1.0f, 0.9f};
  SceneMeasurement m = small_aperture_measurement();
  m.ha_in_green = true;
  const auto render = [&] {
    return pipeline::finish_style(master, TargetKind::galaxy, Style::dramatic, adj, kNeutralColour, {0, 0}, m, {}, 0,
                                  false);
  };
  pipeline::FinishedRender one;
  {
    // The limit ends with the block, so the second render runs with the default thread count. The
    // pictures are compared without tolerance.
    const par::ThreadLimit limit(1);
    one = render();
  }
  const pipeline::FinishedRender many = render();
  EXPECT_EQ(one.picture.data, static_cast<std::vector<float>>(many.picture.data));
}

}  // namespace
}  // namespace nightloom

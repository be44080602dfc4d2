// The deep-sky stacking driver over a small synthetic capture folder,
// analysed by the real session analysis: the looks, the report, the result
// stored on the session, the same pictures at 1 and 8 threads, and a
// cancelled run that leaves the session as it was. Then the driver's
// small rules: deferral, the scene sentence, exposure sums and the
// registration failures taken by frame index.
#include "pipeline/stack/stack_session.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pipeline/session/session_analysis.hpp"
#include "pipeline/finish/dual_band_palette.hpp"
#include "pipeline/finish/job_looks.hpp"
#include "pipeline/finish/render_slots.hpp"
#include "pipeline/finish/render_table.hpp"
#include "pipeline/finish/tone_kernels.hpp"
#include "support/deep_sky_folder.hpp"
#include "support/temp_dir.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {
namespace {
namespace fs = std::filesystem;
namespace ts = testsupport;

struct Folder {
  ts::TempDir dir;
  ts::DeepSkyFolder truth;
};

const Folder& folder() {
  static const std::unique_ptr<Folder> made = [] {
    auto f = std::make_unique<Folder>();
    ts::DeepSkyFolderPlan plan;
    plan.width = 480;
    plan.height = 320;
    plan.lights = 8;
    plan.stars = 140;
    plan.darks = 2;
    plan.flats = 2;
    plan.bias = 2;
    f->truth = ts::write_deep_sky_folder(f->dir.path(), plan);
    return f;
  }();
  return *made;
}

Session analysed() {
  Job job("analysis");
  auto session = analyze_session({folder().dir.path().string()}, job);
  EXPECT_TRUE(session.has_value());
  return std::move(*session);
}

struct Machine {
  ts::TempDir tmp;
  std::function<void(std::string_view)> on_lookup;
  StackMachine get(std::optional<std::string> defer = std::string("0")) {
    StackMachine m;
    const fs::path t = tmp.path();
    auto hook = on_lookup;
    m.env = [t, defer, hook](std::string_view name) -> std::optional<std::string> {
      if (hook) hook(name);
      if (name == "NIGHTLOOM_TMP_DIR") return t.string();
      if (name == "NIGHTLOOM_DEFER_STYLES") return defer;
      return std::nullopt;
    };
    m.memory.total_bytes = 16ull << 30;
    m.processors = 8;
    m.pool_threads = 8;
    m.free_space = [](const std::string&) { return std::optional<std::uint64_t>(500ull << 30); };
    return m;
  }
  [[nodiscard]] std::size_t leftovers() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      if (e.path().filename().string().starts_with("session_")) ++n;
    }
    return n;
  }
};

std::size_t position_of(const std::vector<std::string>& log, std::string_view start) {
  const auto it = std::find_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(start); });
  return static_cast<std::size_t>(it - log.begin());
}

bool same_pixels(const ImageBuf& a, const ImageBuf& b) {
  return a.width == b.width && a.height == b.height && a.channels == b.channels &&
         std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(float)) == 0;
}

TEST(StackSession, FinishesTheLooksAndStoresTheResult) {
  Session session = analysed();
  Machine machine;
  const auto job = std::make_shared<Job>("stack");
  const auto result = stack_session(session, ProcessOptions{}, job, machine.get());
  ASSERT_TRUE(result) << result.error();

  const std::uint64_t selected = selected_frame_indices(session).size();
  EXPECT_EQ(result->frames_stacked, selected);
  EXPECT_EQ(result->frames_rejected, session.analysis.frames.size() - selected);
  EXPECT_EQ(result->active_style, Style::enhanced) << "without a style option the enhanced look is shown";
  ASSERT_EQ(result->previews.size(), 3u);
  const char* labels[] = {"Natural", "Enhanced", "Dramatic"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(result->previews[i].label, labels[i]);
    EXPECT_TRUE(result->previews[i].data_url.starts_with("data:image/png;base64,"));
    EXPECT_TRUE(result->previews[i].thumb_data_url.starts_with("data:image/png;base64,"));
  }
  EXPECT_EQ(result->previews[0].description, "Scientifically conservative. What the data actually holds.");
  EXPECT_TRUE(result->before_data_url.starts_with("data:image/png;base64,"));
  ASSERT_TRUE(session.master.has_value());
  EXPECT_EQ(result->width, session.master->width);
  EXPECT_LE(result->width, 480u) << "the edges may be trimmed, never grown";

  // The run's notes in order: scene, stacked frames, timing last.
  const auto& log = result->log;
  const std::size_t scene = position_of(log, "Scene: ");
  const std::size_t stacked = position_of(log, fmt::format("Stacked {} of {} selected frames; ", selected, selected));
  const std::size_t timing = position_of(log, "Timing: ");
  ASSERT_LT(timing, log.size());
  EXPECT_LT(scene, stacked);
  EXPECT_EQ(timing, log.size() - 1);
  EXPECT_NE(log[timing].find(" · Total: "), std::string::npos) << log[timing];
  EXPECT_TRUE(log[timing].starts_with("Timing: Applying calibration: ")) << log[timing];

  // Every frame of the session is either stacked or explained.
  ASSERT_EQ(result->left_out.size(), session.analysis.frames.size() - selected);
  const auto unreadable = std::find_if(result->left_out.begin(), result->left_out.end(),
                                       [](const LeftOutFrame& f) { return f.group == "unreadable"; });
  ASSERT_NE(unreadable, result->left_out.end());
  EXPECT_EQ(unreadable->file_name, "light_008.fits");
  EXPECT_DOUBLE_EQ(result->total_exposure_sec, 120.0 * static_cast<double>(selected));

  // The session holds this run.
  ASSERT_TRUE(session.result.has_value());
  EXPECT_EQ(session.result->log, result->log);
  ASSERT_TRUE(session.master && session.linear_stack && session.before);
  EXPECT_EQ(session.render_table.size(), 3u);
  EXPECT_TRUE(session.deferred_looks.empty());
  ASSERT_TRUE(session.render_stars.has_value());
  EXPECT_EQ(session.render_stars->style, Style::enhanced);
  EXPECT_EQ(machine.leftovers(), 0u) << "no processing cache is left behind";
  {
    std::lock_guard lock(job->status_mutex);
    EXPECT_EQ(job->status.stage, JobStage::finishing);
    EXPECT_FLOAT_EQ(job->status.progress, 100.0f);
  }
}

// Every status change of the run, as the job's observer sees it: during
// the looks the progress moves inside each look's third of the stage (not
// only from one look to the next), never goes back across looks and
// stages, and is written at whole percents only.
TEST(StackSession, TheLooksMoveTheProgressForwardInsideEachLook) {
  Session session = analysed();
  Machine machine;
  const auto job = std::make_shared<Job>("stack");
  struct Seen {
    JobStage stage;
    float progress;
  };
  std::vector<Seen> seen;
  job->observer = [&](const JobStatus& s) { seen.push_back({s.stage, s.progress}); };
  const auto result = stack_session(session, ProcessOptions{}, job, machine.get());
  ASSERT_TRUE(result) << result.error();

  // The looks: from the first event in stretching to the first in finishing after it.
  const auto first = std::find_if(seen.begin(), seen.end(), [](const Seen& e) { return e.stage == JobStage::stretching; });
  ASSERT_NE(first, seen.end());
  const auto last = std::find_if(first, seen.end(), [](const Seen& e) { return e.stage == JobStage::finishing; });
  ASSERT_NE(last, seen.end());
  std::vector<float> looks;
  for (auto it = first; it != last; ++it) {
    ASSERT_TRUE(it->stage == JobStage::stretching || it->stage == JobStage::denoising)
        << "stage " << job_stage_name(it->stage);
    // Stage names come as messages with the figure unchanged: one entry per change.
    if (looks.empty() || looks.back() != it->progress) looks.push_back(it->progress);
  }
  for (std::size_t i = 1; i < looks.size(); ++i) {
    EXPECT_GE(looks[i], looks[i - 1]) << "the looks' progress went back at event " << i;
  }
  // Inside each look's third the figure takes at least two values of its own
  // (the network's tiles or the stages after it, then the detail), and it
  // ends the look near the third's end.
  for (int k = 0; k < 3; ++k) {
    const float from = 100.0f * static_cast<float>(k) / 3.0f;
    const float to = 100.0f * static_cast<float>(k + 1) / 3.0f;
    std::vector<float> inside;
    for (const float p : looks) {
      if (p > from + 0.01f && p < to - 0.01f) inside.push_back(p);
    }
    EXPECT_GE(inside.size(), 2u) << "look " << k;
    if (!inside.empty()) EXPECT_GE(inside.back(), to - 1.0f) << "look " << k;
  }
  // Throttled: no two writes inside one whole percent, except where a look
  // begins (its start is a third, not a whole percent).
  std::size_t same_whole = 0;
  for (std::size_t i = 1; i < looks.size(); ++i) {
    if (std::floor(looks[i]) == std::floor(looks[i - 1])) ++same_whole;
  }
  EXPECT_LE(same_whole, 3u);
}

TEST(StackSession, SameMasterAndLooksAtOneAndEightThreads) {
  struct Run {
    Session session;
    SessionResult result;
  };
  const auto run = [](int threads) {
    par::ThreadLimit limit(threads);
    Run r{analysed(), {}};
    Machine machine;
    auto out = stack_session(r.session, ProcessOptions{}, nullptr, machine.get());
    EXPECT_TRUE(out) << out.error();
    if (out) r.result = std::move(*out);
    return r;
  };
  const Run one = run(1);
  const Run eight = run(8);
  ASSERT_TRUE(one.session.linear_stack && eight.session.linear_stack);
  EXPECT_TRUE(same_pixels(*one.session.linear_stack, *eight.session.linear_stack));
  EXPECT_TRUE(same_pixels(*one.session.master, *eight.session.master));
  for (const Style s : {Style::natural, Style::enhanced, Style::dramatic}) {
    EXPECT_TRUE(same_pixels(one.session.render_table.at(s), eight.session.render_table.at(s))) << style_name(s);
  }
  const auto untimed = [](std::vector<std::string> log) {
    log.erase(std::remove_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("Timing: "); }),
              log.end());
    return log;
  };
  EXPECT_EQ(untimed(one.result.log), untimed(eight.result.log));
  EXPECT_EQ(one.result.previews[1].data_url, eight.result.previews[1].data_url);
}

// With the user's black point and highlights the three looks are stretched
// alike and feed the learned pass the same luminance, which the job's
// learned cache evaluates once: each look still equals its own render made
// without the cache, and the cache is off and empty once the job is done.
TEST(StackSession, LooksStretchedAlikeShareTheNetworkAndKeepTheirBits) {
  Session session = analysed();
  session.adjustments.black_point = 0.07f;
  session.adjustments.highlights = 0.5f;
  Machine machine;
  const std::uint64_t before = learned_evaluations();
  ASSERT_TRUE(stack_session(session, ProcessOptions{}, nullptr, machine.get()));
  EXPECT_EQ(learned_evaluations() - before, 1u) << "three looks, one run of the network";
  EXPECT_FALSE(learned_cache_enabled());
  EXPECT_FALSE(learned_result_cache().has_value());
  ASSERT_TRUE(session.learned) << "the learned pass must run for this test to mean anything";
  const std::uint64_t uncached = learned_evaluations();
  ASSERT_TRUE(session.master.has_value());
  ASSERT_EQ(session.render_table.size(), 3u);
  for (const Style style : {Style::natural, Style::enhanced, Style::dramatic}) {
    LookInputs inputs = session_look_inputs(session, *session.master, style);
    FinishedRender alone = render_job_look(nullptr, inputs);
    (void)take_render_notes();
    (void)take_faint_lift_note();
    const ImageBuf shown = apply_dual_band_palette(session, std::move(alone.picture));
    EXPECT_TRUE(same_pixels(session.render_table.at(style), shown)) << style_name(style);
  }
  // Without the cache each look runs the network itself.
  EXPECT_EQ(learned_evaluations() - uncached, 3u);
}

TEST(StackSession, ACancelledRunPutsTheSessionBack) {
  Session session = analysed();
  Machine first;
  ASSERT_TRUE(stack_session(session, ProcessOptions{}, nullptr, first.get()));
  const ImageBuf master = session.master->clone();
  const ImageBuf natural = session.render_table.at(Style::natural).clone();
  const auto measurement = session.measurement;
  const auto sky_weight = session.sky_weight;
  const auto log = session.result->log;

  // The second run is cancelled once it reaches the looks, after it has
  // measured the scene and written its own choices into the session.
  const auto job = std::make_shared<Job>("second");
  Machine second;
  second.on_lookup = [job](std::string_view name) {
    if (name == "NIGHTLOOM_DEFER_STYLES") job->cancel_flag.store(true);
  };
  ProcessOptions options;
  options.style = Style::natural;
  options.learned = false;
  const auto result = stack_session(session, options, job, second.get());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cancelled");
  ASSERT_TRUE(session.master.has_value());
  EXPECT_TRUE(same_pixels(*session.master, master));
  ASSERT_EQ(session.render_table.size(), 3u);
  EXPECT_TRUE(same_pixels(session.render_table.at(Style::natural), natural));
  EXPECT_EQ(session.sky_weight, sky_weight);
  ASSERT_TRUE(session.measurement.has_value());
  EXPECT_EQ(session.measurement->star_density, measurement->star_density);
  EXPECT_EQ(session.result->log, log) << "no result of the cancelled run is stored";
  EXPECT_EQ(second.leftovers(), 0u);
}

TEST(StackSession, NoSelectedFrameFailsWithTheSentence) {
  Session session = analysed();
  for (auto& f : session.analysis.frames) session.selection_overrides[f.index] = false;
  Machine machine;
  const auto result = stack_session(session, ProcessOptions{}, nullptr, machine.get());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No frames are selected. Pick at least one frame to process.");
  EXPECT_FALSE(session.result.has_value());
}

TEST(LookDeferral, RulesInOrder) {
  struct Case {
    const char* name;
    std::size_t w, h, c;
    DeferFacts facts;
    bool defer;
  };
  const std::uint64_t gib = 1ull << 30;
  const Case cases[] = {
      {"4000 x 3000 x 3 on 8 threads and 16 GiB", 4000, 3000, 3, {std::nullopt, 8, 16 * gib, 0}, false},
      {"24 megapixels always", 6000, 4000, 1, {std::nullopt, 64, 512 * gib, 0}, true},
      {"four threads", 1000, 1000, 1, {std::nullopt, 4, 64 * gib, 0}, true},
      {"8 GiB", 1000, 1000, 1, {std::nullopt, 8, 8 * gib, 0}, true},
      {"a third of memory too small", 4000, 3000, 4, {std::nullopt, 8, 9 * gib, 0}, true},
      {"a third of memory enough", 4000, 3000, 3, {std::nullopt, 8, 9 * gib, 0}, false},
      {"memory unknown", 1000, 1000, 1, {std::nullopt, 8, std::nullopt, 0}, false},
      {"variable 0 turns the size rules off", 6000, 4000, 3, {std::string("0"), 2, 1 * gib, 0}, false},
      {"variable 1 always defers", 100, 100, 1, {std::string("1"), 64, 512 * gib, 0}, true},
      {"variable yes always defers", 100, 100, 1, {std::string("yes"), 64, 512 * gib, 0}, true},
      {"finishing kind 4 defers even with 0", 100, 100, 1, {std::string("0"), 64, 512 * gib, 4}, true},
      {"finishing kind 3 does not", 100, 100, 1, {std::nullopt, 64, 512 * gib, 3}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(defer_other_looks(c.w, c.h, c.c, c.facts), c.defer) << c.name;
}

TEST(SceneSentence, SubjectAndNoiseWords) {
  struct Case {
    float sky, noise, density;
    const char* sentence;
  };
  const Case cases[] = {
      {0.95f, 0.05f, 120.4f, "a small object in a wide field, a clean stack (120 stars per megapixel)."},
      {0.8f, 0.1f, 3.0f, "an object with plenty of sky around it, a reasonably clean stack (3 stars per megapixel)."},
      {0.5f, 0.25f, 0.0f, "an object filling much of the frame, a noisy stack (0 stars per megapixel)."},
      {0.4f, 0.06f, 9.6f, "a frame filled with signal, a reasonably clean stack (10 stars per megapixel)."},
  };
  for (const Case& c : cases) {
    SceneMeasurement m;
    m.sky_fraction = c.sky;
    m.relative_noise = c.noise;
    m.star_density = c.density;
    EXPECT_EQ(scene_sentence(m), c.sentence);
  }
}

TEST(StackReport, FailuresByIndexAndExposureSums) {
  Session session;
  for (std::uint64_t i = 0; i < 3; ++i) {
    SessionFrame f;
    f.index = i;
    f.file_name = i == 2 ? "night: 2.fits" : "light.fits";
    if (i != 1) f.meta.exposure_s = 30.0;
    session.analysis.frames.push_back(f);
  }
  FrameBook book;
  book.failures = {"night: 2.fits: no matching star pattern found", "light.fits: could not be read: short"};
  book.failure_frames = {2, 0};
  const auto failures = registration_failures(session, book);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].index, 2u);
  EXPECT_EQ(failures[0].message, "no matching star pattern found") << "a name holding \": \" is taken off whole";
  EXPECT_EQ(failures[1].index, 0u);
  EXPECT_EQ(failures[1].message, "could not be read: short");

  const std::vector<std::uint64_t> frames{0, 1, 2};
  EXPECT_DOUBLE_EQ(total_exposure(session, frames), 60.0) << "a frame without an exposure adds nothing";
}

TEST(LookPreviews, ThreeLooksAndTheBeforePictureOrAFailure) {
  ImageBuf a(64, 40, 3);
  std::fill(a.data.begin(), a.data.end(), 0.25f);
  const std::vector<LookRender> looks{{Style::natural, &a}, {Style::enhanced, &a}, {Style::dramatic, &a}};
  const auto ok = encode_look_previews(looks, a);
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->first.size(), 3u);
  EXPECT_EQ(ok->first[2].label, "Dramatic");
  EXPECT_EQ(ok->first[2].description, "Bold and shareable, without inventing anything.");
  EXPECT_TRUE(ok->second.starts_with("data:image/png;base64,"));
  const auto failed = encode_look_previews(looks, ImageBuf{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the preview could not be made");
}

// In a dual-band session the looks not on screen get their palette on a
// reduced copy for their previews; their full renders wait for it until
// they are asked for, and then match a look finished at once.
TEST(StackSession, DualBandLooksNotOnScreenWaitForTheirPalette) {
  Machine machine;
  ProcessOptions options;
  options.dual_band_palette = DualBandPalette::hoo;
  Session session = analysed();
  session.analysis.dual_band = true;
  const auto result = stack_session(session, options, std::make_shared<Job>("stack"), machine.get());
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(session.dual_band_palette, DualBandPalette::hoo);
  EXPECT_EQ(result->previews.size(), 3u);
  EXPECT_EQ(session.render_table.size(), 1u);
  EXPECT_TRUE(session.render_table.contains(Style::enhanced));
  ASSERT_EQ(session.palette_pending.size(), 2u);
  EXPECT_TRUE(session.palette_pending.contains(Style::natural));
  EXPECT_TRUE(session.palette_pending.contains(Style::dramatic));
  EXPECT_TRUE(session.deferred_looks.empty());
  EXPECT_EQ(result->histogram, channel_histograms(session.render_table.at(Style::enhanced)));

  // Asked for, a waiting look is given its palette at full size.
  const ImageBuf waiting = session.palette_pending.at(Style::natural).clone();
  ASSERT_TRUE(ensure_style_render(session, Style::natural));
  EXPECT_FALSE(session.palette_pending.contains(Style::natural));
  ASSERT_TRUE(session.render_table.contains(Style::natural));
  const ImageBuf& finished = session.render_table.at(Style::natural);
  EXPECT_EQ(finished.width, session.master->width);
  EXPECT_TRUE(same_pixels(finished, apply_dual_band_palette(session, waiting.clone())));
}

}  // namespace
}  // namespace nightloom::pipeline

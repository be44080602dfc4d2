#include "pipeline/session/session_analysis.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "lib/memory_budget.hpp"
#include "pipeline/session/session_json.hpp"
#include "pipeline/session/filter_names.hpp"
#include "pipeline/session/quality.hpp"
#include "pipeline/session_fixture.hpp"
#include "support/deep_sky_folder.hpp"
#include "support/fits_writer.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace nightloom::pipeline {
namespace {

namespace fs = std::filesystem;
namespace tf = testsupport::fits;
using testsupport::LightSpec;
using testsupport::TempDir;
using testsupport::write_light;
using Strings = std::vector<std::string>;

void write_dark(const fs::path& path, double exptime) {
  tf::FitsFile file;
  file.primary.bitpix = 16;
  file.primary.axes = {160, 120};
  file.primary.stored.assign(160 * 120, 0.0);
  file.primary.cards.push_back({"IMAGETYP", std::string("Dark Frame"), ""});
  file.primary.cards.push_back({"EXPTIME", exptime, ""});
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(tf::write_file(path, file).has_value());
}

std::shared_ptr<Job> make_job() { return std::make_shared<Job>("job-1"); }

/// A session folder in which every rule that sets frames aside has
/// something to do, plus calibration folders and a loose stack.
struct BusySession {
  TempDir dir;
  fs::path root;
  BusySession() {
    root = dir.path() / "NGC 7000";
    const fs::path lights = root / "Lights";
    LightSpec ha;
    ha.filter = "Ha";
    ha.twelve_bit = true;
    ha.ellipticity = 0.4;
    for (int i = 1; i <= 11; ++i) {
      ha.seed = static_cast<std::uint64_t>(i);
      write_light(lights / fmt::format("l{:02}.fits", i), ha);
    }
    LightSpec oiii = ha;
    oiii.filter = "OIII";
    write_light(lights / "o01.fits", oiii);
    LightSpec sixteen = ha;
    sixteen.twelve_bit = false;
    sixteen.seed = 40;
    write_light(lights / "l12.fits", sixteen);
    LightSpec odd = ha;
    odd.width = 150;
    write_light(lights / "odd.fits", odd);
    LightSpec scope = ha;
    scope.width = 320;
    scope.height = 240;
    write_light(lights / "app.fits", scope);
    write_light(lights / "starless_NGC7000.fits", ha);
    write_light(lights / "r_0001.fits", ha);
    testsupport::write_text_file(lights / "broken.fits", "not a picture");
    write_dark(root / "Darks" / "d1.fits", 300.0);
    write_dark(root / "FLATS" / "f1.fits", 1.0);
    write_dark(root / "Bias " / "b1.fits", 0.001);
    write_light(root / "stack.fits", ha);
  }
};

TEST(AnalyzeSession, BusySessionSortsSetsAsideAndOrdersItsWarnings) {
  BusySession s;
  auto job = make_job();
  AnalysisTrace trace;
  auto result = analyze_session({s.root.string()}, *job, &trace);
  ASSERT_TRUE(result.has_value());
  const Session& session = *result;
  const SessionAnalysis& a = session.analysis;

  EXPECT_EQ(a.name, "NGC 7000");
  EXPECT_EQ(session.calibration_sets.darks, Strings{(s.root / "Darks" / "d1.fits").string()});
  EXPECT_EQ(session.calibration_sets.flats.size(), 1u);
  EXPECT_EQ(session.calibration_sets.bias.size(), 1u);
  EXPECT_EQ(a.dark_count, 1u);
  EXPECT_EQ(a.flat_count, 1u);
  EXPECT_EQ(a.bias_count, 1u);
  EXPECT_EQ(a.ignored_count, 1u);
  // 18 files in Lights: the working copy and the starless picture are gone.
  EXPECT_EQ(a.light_count, 16u);
  EXPECT_EQ(a.total_files, 16u);
  EXPECT_EQ(a.frames.size(), 16u);
  EXPECT_EQ(session.frame_stars.size(), 16u);
  EXPECT_EQ(a.width, 160u);
  EXPECT_EQ(a.height, 120u);
  EXPECT_EQ(a.scope_stacks_excluded, 1u);
  EXPECT_EQ(a.usable_files, 12u);
  ASSERT_TRUE(a.full_scale.has_value());
  EXPECT_EQ(*a.full_scale, 4095.0f);

  for (const auto& f : a.frames) {
    if (f.file_name == "app.fits") {
      EXPECT_EQ(f.error, "the telescope app's own stacked image (320x240), not a raw frame");
    } else if (f.file_name == "odd.fits") {
      EXPECT_EQ(f.error, "150x120 does not match the session's 160x120");
    } else if (f.file_name == "o01.fits") {
      EXPECT_EQ(f.error, "taken through OIII, while the session is Ha: left out");
    } else if (f.file_name == "broken.fits") {
      EXPECT_TRUE(f.error.has_value());
      EXPECT_FALSE(f.selected);
    } else {
      EXPECT_FALSE(f.error.has_value()) << f.file_name;
      EXPECT_EQ(f.selected, !f.quality.auto_rejected) << f.file_name;
    }
  }

  ASSERT_EQ(a.warnings.size(), 9u) << testing::PrintToString(a.warnings);
  EXPECT_EQ(a.warnings[0], derived_products_warning(1));
  EXPECT_EQ(a.warnings[1],
            "1 Siril working file (pp_, r_, bkg_) was left out: they are copies of the frames in "
            "this folder, and stacking both would count each frame twice.");
  EXPECT_EQ(a.warnings[2],
            "1 frame were read at a different bit depth from the rest of the session and was "
            "re-read at 12-bit.");
  EXPECT_EQ(a.warnings[3],
            "1 frame had a different size to the rest of the session and was excluded.");
  EXPECT_TRUE(a.warnings[4].starts_with("1 file could not be read and was skipped: broken.fits ("))
      << a.warnings[4];
  EXPECT_EQ(a.warnings[5],
            "1 frame through OIII was left out: the session is Ha. A frame or two through another "
            "filter is usually from another night or target; shoot a full set to use it as a "
            "channel.");
  std::vector<FrameMetrics> kept;
  for (const auto& f : a.frames) {
    if (f.selected) kept.push_back(f.metrics);
  }
  EXPECT_EQ(a.warnings[6], quality::describe_elongation(kept).value_or("none"));
  EXPECT_TRUE(a.warnings[7].contains("dark")) << a.warnings[7];
  EXPECT_EQ(a.warnings[8],
            "1 file beside the lights folder was ignored: stack.fits. Previously stacked "
            "results, most likely. If any is a light, move it into the lights folder.");

  // Reads: every light decoded once (the starless picture too: its filter
  // is read from its header), the one 16-bit frame again; later loads only
  // of representative frames.
  EXPECT_EQ(trace.light_reads.load(), 17u);
  EXPECT_EQ(trace.bit_depth_rereads.load(), 1u);
  EXPECT_LE(trace.representative_loads.load(), 4u);
  EXPECT_EQ(trace.fixed_pattern_loads.load(), 0u);

  const JobStatus st = snapshot_job_status(*job);
  EXPECT_EQ(st.stage, JobStage::analyzing);
  EXPECT_EQ(st.stage_label, "Analysing frame quality");
  EXPECT_EQ(st.files_processed, 17u);
  EXPECT_EQ(st.total_files, 17u);
  EXPECT_EQ(st.progress, 100.0f);

  // The analysis JSON is written with its keys in a fixed order, and what
  // is written reads back to the same text.
  Json enclosing = Json::object();
  serialize_session_analysis(enclosing, a);
  const std::string text = json::dump(enclosing);
  const auto parsed = json::parse_strict(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(json::dump(*parsed), text);
  const Json& o = (*parsed)["analysis"];
  std::vector<std::string> keys;
  for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(keys[0], "sessionId");
  EXPECT_EQ(o["frames"].size(), 16u);
  EXPECT_EQ(o["warnings"].size(), 9u);
  EXPECT_EQ(o["sessionId"].get<std::string>().size(), 36u);
}

TEST(AnalyzeSession, EightLightsCountEightFiles) {
  TempDir dir;
  for (int i = 0; i < 8; ++i) {
    LightSpec spec;
    spec.seed = static_cast<std::uint64_t>(i + 1);
    write_light(dir.path() / "night" / fmt::format("l{}.fits", i), spec);
  }
  auto job = make_job();
  auto result = analyze_session({(dir.path() / "night").string()}, *job);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->analysis.frames.size(), 8u);
  EXPECT_EQ(result->analysis.name, "night");
  const JobStatus st = snapshot_job_status(*job);
  EXPECT_EQ(st.files_processed, 8u);
  EXPECT_EQ(st.total_files, 8u);
  EXPECT_EQ(st.progress, 100.0f);
}

TEST(AnalyzeSession, CancelledWhileReadingOpensNothing) {
  auto job = make_job();
  job->cancel_flag.store(true);
  const Strings paths = {"/nonexistent/a.fits", "/nonexistent/b.fits"};
  const auto frames = read_frames(paths, *job);
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& f : frames) {
    EXPECT_EQ(f.error, "cancelled");  // not the reader's "could not be opened"
    EXPECT_TRUE(f.meta.path.empty());
  }
  TempDir dir;
  write_light(dir.file("a.fits"), {});
  EXPECT_FALSE(analyze_session({dir.file("a.fits").string()}, *job).has_value());
}

// ---------------------------------------------------------------------------
// The reads in flight are held to what the job may take.

/// Six small lights, and what one read of them takes on.
class ReadsInFlight : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    for (int i = 0; i < 6; ++i) {
      LightSpec spec;
      spec.seed = static_cast<std::uint64_t>(i + 1);
      spec.twelve_bit = i == 2;  // one frame re-read at the others' white point
      const fs::path p = dir_->path() / fmt::format("l{}.fits", i);
      write_light(p, spec);
      paths_->push_back(p.string());
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    paths_->clear();
  }

  /// What a read of one of the lights (160 x 120, 16-bit grey) takes on.
  static std::uint64_t one_read() { return measure_frame_cost_bytes({160, 120, 2, 1}); }

  static TempDir* dir_;
  static Strings* const paths_;
};
TempDir* ReadsInFlight::dir_ = nullptr;
Strings* const ReadsInFlight::paths_ = new Strings;

/// Everything the analysis found in a frame, as text.
std::string analysis_text(const FrameAnalysis& a) {
  std::string out = fmt::format("{} {}x{} white {} error {} metrics {} stars", a.meta.file_name, a.meta.width,
                                a.meta.height, a.meta.full_scale.value_or(-1.0f), a.error.value_or("none"),
                                json::dump(frame_metrics_json(a.metrics)));
  for (const auto& star : a.stars) out += fmt::format(" ({} {} {} {})", star.x, star.y, star.flux, star.fwhm);
  return out;
}

// With room for two reads beside what the process holds, six lights are
// read two at a time at most (also when re-read), each read counted at
// what it holds, and the results are those of reads not held back; with
// room for all, nothing changes; with room for less than one, every read
// is refused with the rule's sentence.
TEST_F(ReadsInFlight, AreHeldToWhatFitsWithTheSameResults) {
  const Strings& paths = *paths_;
  auto reference_job = make_job();
  const auto reference = read_frames(paths, *reference_job);
  const std::vector<std::size_t> all = {0, 1, 2, 3, 4, 5};
  const auto reference_reread = reread_frames(paths, all, 65535.0f);
  for (const auto& a : reference) ASSERT_FALSE(a.error.has_value()) << *a.error;

  constexpr std::uint64_t held = 300ull << 20;  // what the process holds already
  const std::uint64_t read = one_read();
  const struct {
    const char* what;
    std::uint64_t room;             ///< beside what is held
    std::uint64_t most_in_flight;   ///< 0: every read refused
  } cases[] = {
      {"room for all", 10 * read, 6},
      {"room for two", 2 * read + read / 2, 2},
      {"room for one", read + read / 2, 1},
      {"room for less than one", read / 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryStatus machine;
    machine.total_bytes = 8ull << 30;
    machine.resident_bytes = held;
    const std::uint64_t limit = held + c.room;
    const auto facts = [&machine] { return machine; };
    const auto rule = [limit](const MemoryStatus&) { return limit; };
    std::string refusal;
    {
      MemoryLedger probe(facts, rule);
      JobMemory alone(probe);
      const auto r = probe.reserve(alone, 160, 120, read);
      if (!r) refusal = r.error();
    }
    ASSERT_EQ(refusal.empty(), c.most_in_flight > 0) << refusal;

    MemoryLedger ledger(facts, rule);
    JobMemory account(ledger);
    AnalysisTrace trace;
    auto job = make_job();
    const auto frames = read_frames(paths, *job, &trace);
    const auto reread = reread_frames(paths, all, 65535.0f, &trace);
    ASSERT_EQ(frames.size(), paths.size());
    ASSERT_EQ(reread.size(), all.size());
    if (c.most_in_flight == 0) {
      for (const auto& a : frames) EXPECT_EQ(a.error, refusal);
      for (const auto& [i, a] : reread) EXPECT_EQ(a.error, refusal);
      EXPECT_EQ(trace.peak_reads_in_flight.load(), 0u);
      continue;
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(analysis_text(frames[i]), analysis_text(reference[i]));
      EXPECT_EQ(reread[i].first, reference_reread[i].first);
      EXPECT_EQ(analysis_text(reread[i].second), analysis_text(reference_reread[i].second));
    }
    EXPECT_GE(trace.peak_reads_in_flight.load(), 1u);
    EXPECT_LE(trace.peak_reads_in_flight.load(), c.most_in_flight);
    // Each read in flight was counted at what it holds, and given back.
    EXPECT_GE(ledger.peak_reserved(), read);
    EXPECT_LE(ledger.peak_reserved(), c.most_in_flight * read);
    EXPECT_EQ(ledger.reserved(), 0u);
  }
}

TEST(AnalyzeSession, EmptyDropGivesAnEmptySession) {
  auto job = make_job();
  auto result = analyze_session({}, *job);
  ASSERT_TRUE(result.has_value());
  const SessionAnalysis& a = result->analysis;
  EXPECT_TRUE(a.frames.empty());
  EXPECT_EQ(a.name, "Session");
  EXPECT_EQ(a.total_files, 0u);
  EXPECT_EQ(a.usable_files, 0u);
  EXPECT_FALSE(a.target.has_value());
  EXPECT_EQ(a.width, 0u);
  const JobStatus st = snapshot_job_status(*job);
  EXPECT_EQ(st.stage, JobStage::analyzing);
  EXPECT_EQ(st.total_files, 0u);
  EXPECT_EQ(st.progress, 0.0f);
  EXPECT_EQ(a.warnings, Strings{"Nothing was dropped, so there is nothing to analyse."});
}

// A drop whose paths give no frame still answers a session, but its first
// warning names each path and why it gave nothing.
TEST(AnalyzeSession, PathsThatGaveNothingAreNamedInTheFirstWarning) {
  TempDir dir;
  fs::create_directories(dir.file("empty"));
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  fs::create_symlink(dir.file("loop_b"), dir.file("loop_a"));
  fs::create_symlink(dir.file("loop_a"), dir.file("loop_b"));
  auto job = make_job();
  const Strings dropped = {"", "/dev/zero", dir.file("pipe").string(), dir.file("loop_a").string(),
                           dir.file("empty").string()};
  auto result = analyze_session(dropped, *job);
  ASSERT_TRUE(result.has_value());
  const SessionAnalysis& a = result->analysis;
  EXPECT_TRUE(a.frames.empty());
  ASSERT_FALSE(a.warnings.empty());
  EXPECT_EQ(a.warnings[0], "Nothing to analyse came from \"\" (an empty path), /dev/zero (a device, not a file), " +
                               dir.file("pipe").string() + " (a named pipe, not a file), " +
                               dir.file("loop_a").string() + " (a loop of links), " + dir.file("empty").string() +
                               " (an empty folder).");

  // With one light among them the light is analysed and the rest named.
  write_light(dir.file("night") / "l1.fits", {});
  auto with_light = analyze_session({dir.file("night").string(), "/dev/zero"}, *make_job());
  ASSERT_TRUE(with_light.has_value());
  EXPECT_EQ(with_light->analysis.frames.size(), 1u);
  EXPECT_EQ(with_light->analysis.warnings.front(), "Nothing to analyse came from /dev/zero (a device, not a file).");
}

TEST(AnalyzeSession, ACancelDuringTheWalksStoresNothing) {
  TempDir dir;
  write_light(dir.file("night") / "l1.fits", {});
  auto job = make_job();
  job->cancel_flag.store(true);
  EXPECT_FALSE(analyze_session({dir.file("night").string()}, *job).has_value());
  // Nothing was read: the walk ended before any light was listed.
  EXPECT_EQ(snapshot_job_status(*job).total_files, 0u);
}

TEST(AnalyzeSession, SingleFileIsASingleImageNamedAfterItsFolder) {
  TempDir dir;
  const fs::path path = dir.path() / "Orion" / "one.fits";
  write_light(path, {});
  auto job = make_job();
  auto result = analyze_session({path.string()}, *job);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->analysis.name, "Orion");
  EXPECT_EQ(result->analysis.frames.size(), 1u);
  EXPECT_TRUE(result->analysis.warnings.back().starts_with("A single image, so there is no stacking to do."));
  ASSERT_TRUE(result->analysis.dual_band_evidence.has_value());
  EXPECT_EQ(result->analysis.dual_band_evidence->text, "A monochrome session.");
}

TEST(SetAside, DerivedProducts) {
  struct Case {
    const char* name;
    std::optional<std::string> filter;
    bool derived;
  };
  const Case cases[] = {
      {"starless_M42.tif", std::nullopt, true},  {"M42_Thumbnail.png", std::nullopt, true},
      {"M42_starless.tif", std::nullopt, false}, {"Starmask_x.fits", std::nullopt, true},
      {"Unsaved Star Recomposition 3.tif", std::nullopt, true},
      {"light.fits", std::string(" Starless "), true}, {"light.fits", std::string("ha-starmask"), true},
      {"light.fits", std::string("Ha"), false},  {"starless.fits", std::nullopt, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_derived_product(c.name, c.filter), c.derived) << c.name;
  EXPECT_EQ(derived_products_warning(2),
            "2 files made from the frames by another program were left out (starless and star "
            "mask images, star recompositions, thumbnails): they are not raw frames.");
}

TEST(SetAside, ScopeStacks) {
  EXPECT_TRUE(looks_like_scope_stack(2160, 3840, 1080, 1920, "x.fits"));
  EXPECT_TRUE(looks_like_scope_stack(1000, 700, 1080, 1920, "Stacked_12.fits"));
  EXPECT_FALSE(looks_like_scope_stack(1000, 700, 1080, 1920, "x.fits"));
  EXPECT_FALSE(looks_like_scope_stack(1080, 1920, 1080, 1920, "stacked.fits"));
  EXPECT_FALSE(looks_like_scope_stack(100, 100, 0, 0, "stacked.fits"));
}

FrameAnalysis sized(std::uint64_t w, std::uint64_t h, std::optional<std::string> error = {}) {
  FrameAnalysis a;
  a.meta.width = w;
  a.meta.height = h;
  a.error = std::move(error);
  return a;
}

TEST(SetAside, SessionSizeTieGoesToTheSizeMetFirst) {
  const std::vector<FrameAnalysis> tie = {sized(200, 100, "bad"), sized(300, 200), sized(100, 100),
                                          sized(100, 100), sized(300, 200)};
  EXPECT_EQ(session_size(tie), (std::pair<std::uint64_t, std::uint64_t>{300, 200}));
  const std::vector<FrameAnalysis> most = {sized(300, 200), sized(100, 100), sized(100, 100)};
  EXPECT_EQ(session_size(most), (std::pair<std::uint64_t, std::uint64_t>{100, 100}));
  EXPECT_EQ(session_size({}), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

TEST(SetAside, UnreadableListShowsThreeThenAndOthers) {
  std::vector<FrameAnalysis> frames;
  Strings paths;
  for (int i = 0; i < 5; ++i) {
    frames.push_back(sized(0, 0, i == 1 ? std::optional<std::string>() : std::string("bad data")));
    paths.push_back(fmt::format("/s/f{}.fits", i));
  }
  const Strings listed = unreadable_summaries(frames, paths, 3);
  EXPECT_EQ(listed, (Strings{"f0.fits (bad data)", "f2.fits (bad data)", "f3.fits (bad data)"}));
  EXPECT_EQ(unreadable_warning(4, listed),
            "4 files could not be read and were skipped: f0.fits (bad data); f2.fits (bad data); "
            "f3.fits (bad data), and others");
  EXPECT_EQ(unreadable_warning(3, listed),
            "3 files could not be read and were skipped: f0.fits (bad data); f2.fits (bad data); "
            "f3.fits (bad data)");
}

TEST(SetAside, BitDepthHarmonisation) {
  const auto with_white = [](const char* path, float white) {
    FrameAnalysis a;
    a.meta.path = path;
    a.meta.full_scale = white;
    return a;
  };
  // FITS frames go to the smallest white point, still images to the largest.
  const std::vector<FrameAnalysis> fits = {with_white("/a.fits", 65535), with_white("/b.fits", 4095),
                                           with_white("/c.png", 255), with_white("/d.fits", 100)};
  const auto fc = bit_depth_candidates(fits);
  EXPECT_EQ(fc.indices, (std::vector<std::size_t>{0, 1}));
  EXPECT_FALSE(fc.all_still);
  EXPECT_EQ(harmonised_white_point(fits, fc), 4095.0f);
  const std::vector<FrameAnalysis> pngs = {with_white("/a.png", 4095), with_white("/b.png", 65535)};
  EXPECT_EQ(harmonised_white_point(pngs, bit_depth_candidates(pngs)), 65535.0f);
  const std::vector<FrameAnalysis> close = {with_white("/a.fits", 65535), with_white("/b.fits", 65534.6f)};
  EXPECT_EQ(harmonised_white_point(close, bit_depth_candidates(close)), std::nullopt);
  EXPECT_EQ(bit_depth_warning(3, 16383.0f),
            "3 frames were read at a different bit depth from the rest of the session and were "
            "re-read at 14-bit.");
}

TEST(Filters, SeveralFiltersSentence) {
  const std::map<std::string, std::size_t> census = {{"SII", 1}, {"OIII", 20}, {"Ha", 20}};
  EXPECT_EQ(*several_filters_warning(census),
            "These frames were taken through 3 different filters: Ha (20), OIII (20), SII (1). "
            "Each one will be stacked separately and the results combined into colour, which "
            "takes longer than an ordinary session but is the only way these frames make an "
            "image.");
  EXPECT_FALSE(several_filters_warning({{"Ha", 3}}).has_value());
}

TEST(FixedPattern, StarsWithinFourPixelsOfADefectAreDropped) {
  std::vector<stars::StarRecord> found(3);
  found[0].x = 10.0f;
  found[0].y = 10.0f;
  found[1].x = 30.0f;
  found[1].y = 30.0f;
  found[2].x = 50.0f;
  found[2].y = 50.0f;
  const std::vector<fixedpattern::Defect> defects = {{13.9f, 10.0f}, {30.0f, 34.1f}};
  const auto kept = stars_away_from_defects(found, defects);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].x, 30.0f);
  EXPECT_EQ(kept[1].x, 50.0f);
}

TEST(FixedPattern, RepairedFrameLosesItsHotPixelButKeepsItsStars) {
  ImageBuf image(128, 128, 1);
  for (float& v : image.data) v = 0.05f;
  const std::vector<testsupport::Star> stars = {{40.0, 64.0, 4.0, 6.0}, {90.0, 40.0, 4.0, 6.0}};
  testsupport::add_stars(image, stars);
  testsupport::add_gaussian_noise(image, 0.001, 2);
  // A hot 3 x 3 patch that the blurred detection would take for a star.
  for (std::size_t y = 99; y <= 101; ++y) {
    for (std::size_t x = 99; x <= 101; ++x) image.at(0, x, y) = 1.0f;
  }
  ASSERT_EQ(stars_clear_of_defects(image, {}).size(), 3u);
  const std::vector<fixedpattern::Defect> defects = {{100.0f, 100.0f}};
  const auto kept = stars_clear_of_defects(image, defects);
  ASSERT_EQ(kept.size(), 2u);
  for (const auto& s : kept) EXPECT_GT(std::hypot(s.x - 100.0f, s.y - 100.0f), 20.0f);
}

/// Lights through each filter of `counts`, analysed as one folder; `soft`
/// names a filter whose frames are drawn elongated and with fewer stars.
Session analysed_filters(const fs::path& lights, const std::vector<std::pair<std::string, int>>& counts,
                         const std::string& soft = {}) {
  std::uint64_t seed = 1;
  for (const auto& [filter, count] : counts) {
    for (int i = 0; i < count; ++i) {
      LightSpec spec;
      spec.filter = filter;
      spec.seed = seed++;
      spec.ellipticity = filter == soft ? 0.5 : 0.0;
      spec.stars = filter == soft ? 12 : 30;
      write_light(lights / fmt::format("{}_{:02}.fits", filter, i), spec);
    }
  }
  auto job = make_job();
  auto result = analyze_session({lights.string()}, *job);
  EXPECT_TRUE(result.has_value());
  return result ? std::move(*result) : Session{};
}

// Ha (20), OIII (20), SII (1): the lone SII frame is left out with its
// warning before the filters are counted, so the session has 2 filters and
// its palettes come from Ha and OIII.
TEST(Filters, LoneThirdFilterIsLeftOutBeforeTheFiltersAreCounted) {
  TempDir dir;
  const Session session = analysed_filters(dir.path() / "lights", {{"Ha", 20}, {"OIII", 20}, {"SII", 1}});
  const SessionAnalysis& a = session.analysis;
  EXPECT_EQ(a.frames.size(), 41u);
  EXPECT_EQ(a.usable_files, 40u);
  for (const auto& f : a.frames) {
    if (f.meta.filter == "SII") EXPECT_EQ(f.error, "taken through SII, while the session is Ha: left out");
  }
  const std::string left_out =
      "1 frame through SII was left out: the session is Ha. A frame or two through another filter is usually from "
      "another night or target; shoot a full set to use it as a channel.";
  const std::string two_filters = *several_filters_warning({{"Ha", 20}, {"OIII", 20}});
  ASSERT_TRUE(two_filters.starts_with("These frames were taken through 2 different filters: Ha (20), OIII (20). "));
  EXPECT_EQ(std::count(a.warnings.begin(), a.warnings.end(), left_out), 1) << testing::PrintToString(a.warnings);
  EXPECT_EQ(std::count(a.warnings.begin(), a.warnings.end(), two_filters), 1) << testing::PrintToString(a.warnings);
  EXPECT_EQ(a.palettes, classify_filter_names(Strings{"Ha", "OIII"}));
}

// With fewer than 10 frames in the largest filter nothing is left out: a
// filter of one frame is counted and named, but palettes come only from
// filters with at least two frames; and each filter is graded on its own.
TEST(Filters, PalettesFromFiltersOfTwoFramesAndGradingPerFilter) {
  TempDir dir;
  // The OIII frames are all much softer than the Ha frames.
  const Session session = analysed_filters(dir.path() / "lights", {{"Ha", 5}, {"OIII", 5}, {"SII", 1}}, "OIII");
  const SessionAnalysis& a = session.analysis;
  ASSERT_EQ(a.frames.size(), 11u);
  EXPECT_EQ(a.usable_files, 11u);
  EXPECT_EQ(a.palettes, classify_filter_names(Strings{"Ha", "OIII"}));
  EXPECT_EQ(std::count(a.warnings.begin(), a.warnings.end(),
                       *several_filters_warning({{"Ha", 5}, {"OIII", 5}, {"SII", 1}})),
            1)
      << testing::PrintToString(a.warnings);

  // Grading: one call per filter, each grade back at its frame's place.
  std::vector<FrameMetrics> all;
  std::map<std::string, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < a.frames.size(); ++i) {
    all.push_back(a.frames[i].metrics);
    groups[*a.frames[i].meta.filter].push_back(i);
  }
  std::vector<float> expected(a.frames.size());
  for (const auto& [name, members] : groups) {
    std::vector<FrameMetrics> part;
    for (const std::size_t i : members) part.push_back(all[i]);
    const auto grades = quality::grade_frame(part, true);
    for (std::size_t k = 0; k < members.size(); ++k) expected[members[k]] = grades[k].score;
  }
  const auto together = quality::grade_frame(all, true);
  bool differs = false;
  for (std::size_t i = 0; i < a.frames.size(); ++i) {
    EXPECT_EQ(a.frames[i].quality.score, expected[i]) << a.frames[i].file_name;
    differs = differs || together[i].score != expected[i];
  }
  EXPECT_TRUE(differs) << "the session must be one where grading per filter changes a score";
}

// Few frames: two lights that are both selected are warned about, three
// are not.
TEST(AnalyzeSession, FewFramesWarning) {
  const std::string few = "Very few usable frames. The result will be noisy.";
  for (const int count : {2, 3}) {
    TempDir dir;
    for (int i = 0; i < count; ++i) {
      LightSpec spec;
      spec.seed = static_cast<std::uint64_t>(i + 1);
      write_light(dir.path() / "night" / fmt::format("l{}.fits", i), spec);
    }
    auto job = make_job();
    auto result = analyze_session({(dir.path() / "night").string()}, *job);
    ASSERT_TRUE(result.has_value());
    const SessionAnalysis& a = result->analysis;
    ASSERT_EQ(a.recommended_frames, static_cast<std::uint64_t>(count)) << count;
    EXPECT_EQ(std::count(a.warnings.begin(), a.warnings.end(), few), count == 2 ? 1 : 0)
        << count << ": " << testing::PrintToString(a.warnings);
  }
}

// Deep-sky sessions of stars on the sky alone, as the benchmark writes
// them (vignetting, hot pixels, lights read before calibration): with a
// star or less to a 64 px tile, the middle light's starless tiles are
// chance gaps between stars, not a landscape, so the session gets no
// subject.
TEST(AnalyzeSession, SparseStarFieldIsNotALandscape) {
  struct Case {
    const char* name;
    std::size_t width, height, lights, stars;
  };
  const Case cases[] = {
      {"the benchmark's small session", 1600, 1200, 16, 400},
      {"fewer stars on smaller lights", 1200, 800, 4, 150},
  };
  for (const Case& c : cases) {
    TempDir dir;
    testsupport::DeepSkyFolderPlan plan;
    plan.width = c.width;
    plan.height = c.height;
    plan.lights = c.lights;
    plan.stars = c.stars;
    plan.unreadable = false;
    (void)testsupport::write_deep_sky_folder(dir.path() / "night", plan);
    auto job = make_job();
    auto result = analyze_session({(dir.path() / "night").string()}, *job);
    ASSERT_TRUE(result.has_value()) << c.name;
    const SessionAnalysis& a = result->analysis;
    EXPECT_EQ(a.usable_files, c.lights) << c.name;
    EXPECT_FALSE(a.target.has_value()) << c.name << ": " << (a.target ? a.target->source : "");
  }
}

// Three lights of a starry sky over a dark, starless landscape filling the
// lowest third: the session is taken for the Milky Way over a landscape.
TEST(AnalyzeSession, LandscapeUnderStarsIsTheMilkyWay) {
  TempDir dir;
  const fs::path night = dir.path() / "night";
  fs::create_directories(night);
  const std::size_t w = 1024, h = 768, star_rows = 512;
  for (std::uint64_t i = 0; i < 3; ++i) {
    testsupport::RandomStarOptions o;
    o.count = 25 * w * star_rows / (64 * 64);
    o.width = w;
    o.height = star_rows;
    o.margin_px = 2;
    o.flux_min = 0.4;
    o.flux_max = 6;
    o.fwhm_px = 3;
    o.min_separation_px = 5;
    const std::vector<testsupport::Star> stars = testsupport::random_stars(o, 1);
    testsupport::StarField f = testsupport::render_star_field(w, h, stars);
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) f.image.at(0, x, y) += y < star_rows ? 0.1f : 0.03f;
    testsupport::add_gaussian_noise(f.image, 0.002, 10 + i);
    for (float& v : f.image.data) v = std::clamp(v, 0.0f, 1.0f);
    tf::FitsFile file;
    file.primary = tf::image_hdu(f.image, {});
    file.primary.cards.push_back({"IMAGETYP", std::string("Light Frame"), ""});
    file.primary.cards.push_back({"EXPTIME", 20.0, ""});
    ASSERT_TRUE(tf::write_file(night / fmt::format("l{}.fits", i), file).has_value());
  }
  auto job = make_job();
  auto result = analyze_session({night.string()}, *job);
  ASSERT_TRUE(result.has_value());
  const SessionAnalysis& a = result->analysis;
  ASSERT_TRUE(a.target.has_value());
  EXPECT_EQ(a.target->id, "milkyway");
  EXPECT_EQ(a.target->kind, TargetKind::milkyWay);
  EXPECT_EQ(a.target->confidence, 0.6f);
  EXPECT_EQ(a.target->source, "a landscape along 33% of the frame's edge");
}

// A tripod nightscape: six lights of a starry sky over hills that fill the
// lower third, crossed by a lit road (a straight, bright line in the ground)
// that is in every frame at the same place; the sky turns a little from frame
// to frame. `trailed` names the light that a satellite also crosses, high in
// the sky (none when out of range).
struct TripodNight {
  TempDir dir;
  fs::path night;
};

std::unique_ptr<TripodNight> write_tripod_night(std::size_t trailed) {
  auto out = std::make_unique<TripodNight>();
  out->night = out->dir.path() / "night";
  fs::create_directories(out->night);
  const std::size_t w = 640, h = 426, horizon = 284;
  testsupport::RandomStarOptions o;
  o.count = 110;
  o.width = w;
  o.height = horizon - 12;
  o.margin_px = 8;
  o.flux_min = 0.4;
  o.flux_max = 6;
  o.fwhm_px = 3;
  o.min_separation_px = 8;
  const std::vector<testsupport::Star> sky = testsupport::random_stars(o, 5);
  for (std::size_t i = 0; i < 6; ++i) {
    std::vector<testsupport::Star> seen = sky;
    for (auto& star : seen) star.x += 1.5 * static_cast<double>(i);
    testsupport::StarField f = testsupport::render_star_field(w, h, seen);
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        // Hills with a ridged texture below the horizon, a dark ground.
        const double ridges = 0.004 * std::sin(2.0 * M_PI * static_cast<double>(x + y) / 23.0);
        float& v = f.image.at(0, x, y);
        v = y < horizon ? v + 0.1f : static_cast<float>(0.03 + ridges);
      }
    }
    testsupport::add_trail(f.image, testsupport::Trail{40, 405, 600, 318, 3, 0.05});  // the road
    if (i == trailed)
      testsupport::add_trail(f.image, testsupport::Trail{30, 40, 610, 190, 3, 0.05});
    testsupport::add_gaussian_noise(f.image, 0.002, 20 + i);
    for (float& v : f.image.data) v = std::clamp(v, 0.0f, 1.0f);
    tf::FitsFile file;
    file.primary = tf::image_hdu(f.image, {});
    file.primary.cards.push_back({"IMAGETYP", std::string("Light Frame"), ""});
    file.primary.cards.push_back({"EXPTIME", 20.0, ""});
    EXPECT_TRUE(tf::write_file(out->night / fmt::format("n{}.fits", i), file).has_value());
  }
  return out;
}

std::size_t trail_labels(const SessionFrame& f) {
  return static_cast<std::size_t>(
      std::count_if(f.quality.issues.begin(), f.quality.issues.end(),
                    [](const std::string& s) { return s.find("satellite") != std::string::npos; }));
}

// The road is in every frame at the same place: part of the landscape, not a
// trail, so no frame is marked or left out for it.
TEST(TripodTrails, AStraightFeatureOfTheGroundInEveryFrameIsNoTrail) {
  const auto tripod = write_tripod_night(99);
  auto job = make_job();
  auto result = analyze_session({tripod->night.string()}, *job);
  ASSERT_TRUE(result.has_value());
  const SessionAnalysis& a = result->analysis;
  ASSERT_EQ(a.usable_files, 6u);
  for (const SessionFrame& f : a.frames) {
    EXPECT_EQ(f.metrics.streak_count, 0u) << f.file_name;
    EXPECT_EQ(f.metrics.longest_streak, 0.0f) << f.file_name;
    EXPECT_EQ(trail_labels(f), 0u)
        << f.file_name << ": " << testing::PrintToString(f.quality.issues);
    EXPECT_TRUE(f.selected) << f.file_name << ": " << testing::PrintToString(f.quality.issues);
  }
}

// A satellite crossing the sky in one frame is still that frame's trail, and
// only that frame's; the road beside it still counts for nothing.
TEST(TripodTrails, ATrailAcrossTheSkyInOneFrameIsStillFound) {
  const auto tripod = write_tripod_night(2);
  auto job = make_job();
  auto result = analyze_session({tripod->night.string()}, *job);
  ASSERT_TRUE(result.has_value());
  const SessionAnalysis& a = result->analysis;
  ASSERT_EQ(a.frames.size(), 6u);
  for (const SessionFrame& f : a.frames) {
    const bool trailed = f.file_name == "n2.fits";
    EXPECT_EQ(f.metrics.streak_count, trailed ? 1u : 0u) << f.file_name;
    EXPECT_EQ(trail_labels(f), trailed ? 1u : 0u)
        << f.file_name << ": " << testing::PrintToString(f.quality.issues);
    if (trailed) {
      // The trail is about 600 px long: 4 sigma of a uniform line of that length.
      EXPECT_NEAR(f.metrics.longest_streak, 4.0 * std::hypot(580.0, 150.0) / std::sqrt(12.0), 15.0);
      EXPECT_NE(std::ranges::find(f.quality.issues, std::string("1 satellite/aircraft trail")),
                f.quality.issues.end());
    }
  }
}

}  // namespace
}  // namespace nightloom::pipeline

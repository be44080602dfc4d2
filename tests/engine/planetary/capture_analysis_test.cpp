/*
 * Checks the capture analysis from its inputs to its advice: parsed overrides, thinned frame
 * indices, grades, keep share, named body, wavelet preset, warnings and error sentences. Most
 * tests render small synthetic frames, hold them in memory and pass them with a hand-made
 * VideoInfo to analyze_frames through one helper. One parameterised test instead writes a SER
 * file, opens it and calls analyze_capture, so the decoding path is covered too. Tables of cases
 * drive the parsing and naming tests, with an empty optional meaning that nothing is expected to
 * be set or named.
 */
#include "engine/planetary/capture_analysis.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "engine/analysis/measure_marks.hpp"

#include "support/planet_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/parallel.hpp"
#include "video/open_video.hpp"

namespace nightloom::planetary {
namespace {

using testsupport::MemoryFrames;

// ---------------------------------------------------------------- overrides

struct OverrideCase {
  const char* name;
  // Stands in for the process environment. A variable that is missing here reaches the parser as a
  // null pointer.
  std::map<std::string, std::string> env;
  // Expected results in the order the rows below fill them. An empty optional means the parser
  // must report no override, which differs from an override of zero.
  std::optional<float> upscale, drizzle, keep, point_keep, restoration;
  bool diag = false;
};

TEST(CaptureOverrides, EveryFormOfTheVariables) {
  // Out-of-range numbers are pulled to the nearest limit, while text that does not parse as a
  // whole leaves the value empty. So an upscale of 5 becomes 3, but a drizzle of 0.5x gives
  // nothing, not 0.5. Restoration has no limits and keeps 1.7.
  const std::vector<OverrideCase> cases = {
      {"unset", {}, {}, {}, {}, {}, {}},
      {"upscale 5 clamps to 3", {{"NIGHTLOOM_UPSCALE", "5"}}, 3.0f, {}, {}, {}, {}},
      {"leading space is unreadable", {{"NIGHTLOOM_UPSCALE", " 2"}}, {}, {}, {}, {}, {}},
      {"trailing text is unreadable", {{"NIGHTLOOM_DRIZZLE", "0.5x"}}, {}, {}, {}, {}, {}},
      {"drizzle clamps to 1", {{"NIGHTLOOM_DRIZZLE", "7"}}, {}, 1.0f, {}, {}, {}},
      {"keep 0.01 clamps to 0.02", {{"NIGHTLOOM_KEEP_FRACTION", "0.01"}}, {}, {}, 0.02f, {}, {}},
      {"point keep clamps to 0.05", {{"NIGHTLOOM_POINT_KEEP", "0"}}, {}, {}, {}, 0.05f, {}},
      {"restoration off", {{"NIGHTLOOM_RESTORATION", "off"}}, {}, {}, {}, {}, 0.0f},
      {"restoration auto", {{"NIGHTLOOM_RESTORATION", "auto"}}, {}, {}, {}, {}, {}},
      {"restoration Auto is other text", {{"NIGHTLOOM_RESTORATION", "Auto"}}, {}, {}, {}, {}, {}},
      {"restoration number unclamped", {{"NIGHTLOOM_RESTORATION", "1.7"}}, {}, {}, {}, {}, 1.7f},
      {"non-UTF-8 is unset", {{"NIGHTLOOM_UPSCALE", "2\xff"}}, {}, {}, {}, {}, {}},
      {"diag set empty", {{"NIGHTLOOM_DIAG_STATS", ""}}, {}, {}, {}, {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The returned pointer refers to the string inside the case's own map, which outlives the
    // parse call.
    const CaptureOverrides o = parse_capture_overrides([&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(o.upscale, c.upscale);
    EXPECT_EQ(o.drizzle, c.drizzle);
    EXPECT_EQ(o.keep_fraction, c.keep);
    EXPECT_EQ(o.point_keep, c.point_keep);
    EXPECT_EQ(o.restoration, c.restoration);
    EXPECT_EQ(o.diag_stats, c.diag);
  }
  // The clamps pass a NaN through.
  const CaptureOverrides nan = parse_capture_overrides(
      [](const char* name) -> const char* {
        return std::strcmp(name, "NIGHTLOOM_UPSCALE") == 0 ? "nan" : nullptr;
      });
  // The value must exist before the next line dereferences it. NaN compares unequal to itself, so
  // isnan does the check where an equality test would fail.
  ASSERT_TRUE(nan.upscale);
  EXPECT_TRUE(std::isnan(*nan.upscale));
}

// 120000 frames are taken with a step of 2, giving indices 0, 2, 4 up to 119998, which makes
// 60000. At 99999 frames nothing is skipped. An empty capture gives an empty list, not index 0.
TEST(CaptureSampling, LongCapturesAreThinnedShortOnesGradedWhole) {
  const auto a = sample_indices(120000);
  ASSERT_EQ(a.size(), 60000u);
  EXPECT_EQ(a[1], 2u);
  EXPECT_EQ(a.back(), 119998u);
  EXPECT_EQ(sample_indices(99999).size(), 99999u);
  EXPECT_EQ(sample_indices(1), std::vector<std::uint64_t>{0});
  EXPECT_TRUE(sample_indices(0).empty());
}

// ---------------------------------------------------------------- frames

/// A small banded planet blurred by `sigma`.
ImageBuf planet_frame(double sigma, std::size_t size = 64) {
  testsupport::Planet p;
  // The centre lies off the pixel grid: a 64 pixel frame puts it at 31.7, and the radius below
  // becomes 14.08.
  p.centre_x = p.centre_y = static_cast<double>(size) / 2 - 0.3;
  p.radius_px = static_cast<double>(size) * 0.22;
  p.band_count = 4;
  p.band_contrast = 0.4;
  p.blur_sigma_px = sigma;
  ImageBuf f = testsupport::render_planet(size, size, 1, p);
  // The last argument follows the blur, 2500 for a sigma of 2.5, so calls with the same sigma pass
  // the same values and frames of different blur pass different ones.
  testsupport::apply_sensor(f, {.read_noise = 0.002}, 3, static_cast<std::uint64_t>(sigma * 1000));
  return f;
}

VideoInfo info_for(std::size_t frames, std::string file_name = "jupiter.ser") {
  VideoInfo info;
  info.file_name = std::move(file_name);
  info.frame_count = frames;
  // Matches the default size of planet_frame. The body test, whose frames are larger, overwrites
  // both fields.
  info.width = info.height = 64;
  info.channels = 1;
  info.bit_depth = 16;
  info.codec = "SER mono 16-bit";
  return info;
}

/// Frames whose blur cycles through ten levels.
std::vector<ImageBuf> cycling_frames(std::size_t n) {
  std::vector<ImageBuf> levels;
  // Sigma runs from 0.6 for level 0 to 2.85 for level 9, so a lower level is a sharper frame.
  for (int k = 0; k < 10; ++k) levels.push_back(planet_frame(0.6 + 0.25 * k));
  std::vector<ImageBuf> out;
  // Each level is rendered once and then cloned, so frames 3, 13 and 23 hold the same pixels.
  for (std::size_t i = 0; i < n; ++i) out.push_back(levels[i % 10].clone());
  return out;
}

std::expected<CaptureAnalysis, std::string> run(const FrameSource& frames, const VideoInfo& info,
                                                const CaptureOverrides& o = {},
                                                const PlanetaryJob& job = {}) {
  // The overrides come before the job in the helper but after it in analyze_frames. A test that
  // needs just a job passes empty braces for the overrides.
  return analyze_frames(frames, info, {}, job, o);
}

// Compared word for word. The tests expect it for 30 frames, but neither for 100 frames nor for a
// single one.
const char* const kShort =
    "This capture is short. Planetary results improve sharply with more frames. A few hundred "
    "is a good target.";

// A lone frame has nothing to be ranked against: its score is 0 although its sharpness is
// positive. It must still be selected, with a keep share of 1 and wavelets of its own.
TEST(CaptureAnalysis, SingleFrameCapture) {
  const MemoryFrames frames(cycling_frames(1));
  const auto a = run(frames, info_for(1));
  ASSERT_TRUE(a) << a.error();
  ASSERT_EQ(a->analysis.grades.size(), 1u);
  EXPECT_EQ(a->analysis.grades[0].score, 0.0f);
  EXPECT_GT(a->analysis.grades[0].sharpness, 0.0f);
  EXPECT_EQ(a->analysis.recommended_keep, 1.0f);
  EXPECT_EQ(a->analysis.selected_frames, 1u);
  EXPECT_EQ(a->analysis.recommended_wavelets.layers, single_frame_wavelets().layers);
  EXPECT_TRUE(a->analysis.warnings.empty());
}

// The seven sharper frames have sigmas from 0.6 to 1.2 against 2.5 for the rest. Keeping just the
// positive scores would leave 7 of 30 frames, so the share must stay at 1 here.
TEST(CaptureAnalysis, ShortCaptureWithFewSharpFramesKeepsAll) {
  // 23 equal frames and 7 sharper ones: seven positive scores.
  std::vector<ImageBuf> f;
  for (int i = 0; i < 23; ++i) f.push_back(planet_frame(2.5));
  for (int i = 0; i < 7; ++i) f.push_back(planet_frame(0.6 + 0.1 * i));
  const MemoryFrames frames(std::move(f));
  const auto a = run(frames, info_for(30));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->analysis.recommended_keep, 1.0f);
  EXPECT_EQ(a->analysis.warnings, std::vector<std::string>{kShort});
  EXPECT_EQ(a->analysis.recommended_wavelets.layers, lossless_planet_wavelets().layers);
  EXPECT_EQ(a->analysis.best_score, 100.0f);
}

TEST(CaptureAnalysis, WhiteRowsAndUnreadableFrames) {
  struct Case {
    const char* name;
    // Indices of the frames that get a white row.
    std::vector<std::size_t> white;
    // Indices that MemoryFrames is told to fail on.
    std::set<std::uint64_t> failing;
    // The complete list of expected warnings, so an additional warning fails the case as well.
    std::vector<std::string> notes;
  };
  const std::vector<Case> cases = {
      {"one white row of 100", {40}, {}, {"1 frame could not be decoded and will be skipped."}},
      {"three white rows of 100 are ignored", {40, 41, 42}, {}, {}},
      {"two unreadable frames", {}, {5, 77}, {"2 frames could not be decoded and will be skipped."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ImageBuf> f = cycling_frames(100);
    for (const std::size_t k : c.white) {
      // Paints row 3 of channel 0 at full scale across the whole width and leaves the other rows
      // as rendered.
      for (std::size_t x = 0; x < f[k].width; ++x) f[k].at(0, x, 3) = 1.0f;
    }
    const MemoryFrames frames(std::move(f), c.failing);
    const auto a = run(frames, info_for(100));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->analysis.warnings, c.notes);
    for (const std::size_t k : c.white) {
      // Compares two truth values, so it checks both directions: a single white-row frame must
      // have zero sharpness, and with three of them each must keep a sharpness other than zero.
      EXPECT_EQ(a->analysis.grades[k].sharpness == 0.0f, c.white.size() == 1);
    }
    // An unreadable frame keeps its place in the grades with zero sharpness, so positions still
    // match frame numbers.
    for (const auto k : c.failing) EXPECT_EQ(a->analysis.grades[k].sharpness, 0.0f);
  }
}

TEST(CaptureAnalysis, KeepOverrideGoesToTheOptionsOnly) {
  const MemoryFrames frames(cycling_frames(100));
  CaptureOverrides o;
  // Chosen far below the computed share: if this value leaked into the selection, 2 of the 100
  // frames would be selected instead of at least 50.
  o.keep_fraction = 0.02f;
  o.upscale = 3.0f;
  o.restoration = 0.0f;
  const auto a = run(frames, info_for(100), o);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->options.keep_fraction, 0.02f);
  EXPECT_EQ(a->options.upscale, 3.0f);
  // A restoration of zero must arrive as a set value, since an empty optional would mean that no
  // override was given.
  EXPECT_EQ(a->options.restoration, std::optional<float>(0.0f));
  // This field and the two after it were not overridden and must keep their usual values.
  EXPECT_EQ(a->options.point_keep_fraction, 0.25f);
  EXPECT_EQ(a->options.search_radius, 12);
  EXPECT_EQ(a->options.max_frames, 50000u);
  const float keep = a->analysis.recommended_keep;
  EXPECT_GE(keep, 0.5f);
  EXPECT_LE(keep, 1.0f);
  // The selection used the computed share, never the override.
  std::size_t selected = 0;
  for (const auto& g : a->analysis.grades) selected += g.selected ? 1 : 0;
  EXPECT_EQ(selected, a->analysis.selected_frames);
  // With 100 frames the share converts directly to a count: a keep of 0.5 must select 50 frames.
  EXPECT_EQ(selected, static_cast<std::size_t>(std::lround(keep * 100.0f)));
}

TEST(CaptureAnalysis, FailuresKeepTheirSentences) {
  const MemoryFrames none({});
  EXPECT_EQ(run(none, info_for(0)).error(), "the video contains no frames");
  // A failing first frame ends the whole analysis, whereas frames 5 and 77 failing in the test
  // above cost just a warning.
  const MemoryFrames first_bad(cycling_frames(3), {0});
  EXPECT_EQ(run(first_bad, info_for(3)).error(), "the video is damaged or incomplete");

  // Cancelled after the tenth graded frame, whatever the order of grading.
  const MemoryFrames frames(cycling_frames(60));
  std::atomic<bool> cancel{false};
  PlanetaryJob job;
  job.cancel_flag = &cancel;
  job.progress = [&](float, std::uint64_t done, std::uint64_t) {
    // Testing for at least ten, not exactly ten, still cancels if a report jumps past that count.
    // With 60 frames there is work left to abandon at that point.
    if (done >= 10) cancel.store(true);
  };
  EXPECT_EQ(run(frames, info_for(60), {}, job).error(), "cancelled");
}

// The body and the target name are found separately. Notes or header texts can name the Moon while
// the target stays cap, taken from the file name, and moon.ser gives the target The Moon without
// naming a body.
TEST(CaptureAnalysis, NamesFromNotesAndHeaderTexts) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::string notes;  ///< empty: no notes file
    std::optional<std::string> observer;
    std::string file_name;
    std::optional<CaptureBody> body;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"Object= Moon with spaces", "Camera=x\r\nObject=  Moon  \r\n", {}, "cap.ser", CaptureBody::moon, "cap"},
      {"sun and moon name none", "Object=Sun\n", "Moon watchers", "cap.ser", {}, "cap"},
      {"sunset names none", "Object=Sunset over the bay\n", {}, "cap.ser", {}, "cap"},
      // Sun, moon and luna are whole words: an observer or observatory
      // whose name begins with them names no body.
      {"observatory name", "", "Sunny Hill Observatory", "cap.ser", {}, "cap"},
      {"observer name", "", "Sunil", "cap.ser", {}, "cap"},
      {"solar inside a word", "", "Solarscope club", "cap.ser", CaptureBody::sun, "cap"},
      {"Jupiter moons name none", "Object=Jupiter moons\n", {}, "cap.ser", {}, "cap"},
      {"file name not searched", "", {}, "moon.ser", {}, "The Moon"},
      {"dotted file name", "", {}, "capture.2024.ser", {}, "capture.2024"},
      {"H-alpha in notes", "Profile=H-alpha\n", {}, "cap.ser", CaptureBody::sun, "cap"},
      // Where the user names the target, a body's name counts anywhere.
      {"Object=fullmoon", "Object=fullmoon\n", {}, "cap.ser", CaptureBody::moon, "cap"},
      {"Object=moonsurface", "Object=moonsurface\n", "Sunil", "cap.ser", CaptureBody::moon, "cap"},
      {"Profile=sunha", "Profile=sunha\n", {}, "cap.ser", CaptureBody::sun, "cap"},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Many cases share the name cap.ser, so each gets its own folder. In a common one, a case
    // without notes would find the notes file of an earlier case.
    const auto sub = dir.file("c" + std::to_string(k++));
    std::filesystem::create_directories(sub);
    VideoInfo info = info_for(3, c.file_name);
    info.path = (sub / c.file_name).string();
    info.observer = c.observer;
    // The notes sit beside the capture under its full name plus .txt, such as cap.ser.txt. Binary
    // mode keeps the carriage returns of the first case as written. The capture itself is never
    // created, because the frames come from memory.
    if (!c.notes.empty()) std::ofstream(info.path + ".txt", std::ios::binary) << c.notes;
    const MemoryFrames frames(cycling_frames(3));
    const auto a = run(frames, info);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->analysis.body, c.body);
    EXPECT_EQ(a->target_name, c.target);
    // Holds because info_for does not mark the capture as lossy. The next test shows that a lossy
    // Moon loses this preset.
    EXPECT_EQ(a->lunar_preset, c.body == CaptureBody::moon);
  }
}

TEST(CaptureAnalysis, LossyMoonGetsTheGeneralPreset) {
  VideoInfo info = info_for(3);
  info.lossy = true;
  // The instrument text alone names the body here. Being lossy changes the preset and the
  // wavelets, not the body found.
  info.instrument = "Moon";
  const MemoryFrames frames(cycling_frames(3));
  const auto a = run(frames, info);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->analysis.body, CaptureBody::moon);
  EXPECT_FALSE(a->lunar_preset);
  EXPECT_EQ(a->analysis.recommended_wavelets.layers, general_wavelets().layers);
}

TEST(CaptureAnalysis, DiagnosticLineNamesRecordPictureAndBody) {
  const MemoryFrames frames(cycling_frames(3));
  CaptureOverrides o;
  o.diag_stats = true;
  testing::internal::CaptureStderr();
  const auto a = run(frames, info_for(3), o);
  // Reading the text also ends the capture of stderr, so it comes before the assertion, which
  // could leave the test early.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a);
  // Only the start and the end of the line are compared, which leaves the measured picture part
  // between them free.
  EXPECT_TRUE(err.starts_with("disc body: record None picture ")) << err;
  EXPECT_TRUE(err.ends_with(" -> None\n")) << err;
}

// ---------------------------------------------------------------- bodies

struct BodyCase {
  const char* name;
  // A function rather than a picture, so each large frame is rendered when its case runs.
  std::function<ImageBuf()> frame;
  std::optional<CaptureBody> body;
  // Checked apart from the body, since the surface case expects the lunar preset although no body
  // is named.
  bool lunar_preset;
};

// The first two discs share size, position and blur and differ just in limb darkening, 0.5 against
// 0, so that alone must separate Sun from Moon. The neutral file name and bare header give no
// hint.
TEST(CaptureAnalysis, DiscMeasureDecidesSunMoonAndLunarSurface) {
  const std::vector<BodyCase> cases = {
      {"limb-darkened disc of radius 300",
       [] {
         testsupport::Planet p;
         p.centre_x = p.centre_y = 350;
         p.radius_px = 300;
         p.limb_darkening = 0.5;
         p.blur_sigma_px = 1.0;
         return testsupport::render_planet(700, 700, 1, p);
       },
       CaptureBody::sun, false},
      {"full moon of radius 300 without limb darkening",
       [] {
         testsupport::Planet p;
         p.centre_x = p.centre_y = 350;
         p.radius_px = 300;
         p.limb_darkening = 0.0;
         p.blur_sigma_px = 1.0;
         return testsupport::render_planet(700, 700, 1, p);
       },
       CaptureBody::moon, true},
      // The disc finder refuses a crescent (most of its light lies away
      // from the centre), so the picture names no body and the planet
      // preset stands.
      {"thin crescent",
       [] {
         testsupport::PlanetScene s;
         s.planet.centre_x = s.planet.centre_y = 250;
         s.planet.radius_px = 200;
         s.planet.blur_sigma_px = 1.0;
         s.shadow_offset_px = std::array<double, 2>{120.0, 0.0};
         return testsupport::render_scene(500, 500, 1, s);
       },
       std::nullopt, false},
      {"1200 x 900 surface filling the frame",
       [] {
         testsupport::TexturedScene s;
         s.width = 1200;
         s.height = 900;
         return testsupport::render_surface_frame(testsupport::make_texture(s), {.blur_sigma_px = 1.0});
       },
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ImageBuf> f;
    f.push_back(c.frame());
    f.push_back(f[0].clone());
    VideoInfo info = info_for(2, "capture.ser");
    // Both sizes must be read before the frames are moved into MemoryFrames below.
    info.width = f[0].width;
    info.height = f[0].height;
    const MemoryFrames frames(std::move(f));
    const auto a = run(frames, info);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->analysis.body, c.body);
    EXPECT_EQ(a->lunar_preset, c.lunar_preset);
  }
}

// ---------------------------------------------------------------- a real capture

testsupport::SeeingVideo capture_seeing_video(std::size_t frames, std::size_t channels = 1) {
  testsupport::PlanetScene scene;
  scene.planet.centre_x = scene.planet.centre_y = 100;
  scene.planet.radius_px = 55;
  scene.planet.band_count = 5;
  scene.planet.band_contrast = 0.35;
  // The planet spans 45 to 155 pixels across, so this moon at 180 lies clear of the disc but still
  // inside the 200 pixel frame.
  scene.moons.push_back({.x = 180, .y = 95, .radius_px = 2.5, .brightness = 0.6});
  testsupport::SeeingVideoOptions o;
  o.frame_count = frames;
  o.sensor = {.photons_at_white = 4000, .read_noise = 0.002, .bits = 8};
  scene.planet.colour = {0.9, 1.0, 0.7};
  return testsupport::render_seeing_video(200, 200, channels, scene, o);
}

// The parameter chooses between a mono capture and an RGGB mosaic.
class SeeingCapture : public testing::TestWithParam<bool> {};

TEST_P(SeeingCapture, SharpnessFollowsTheSeeingOfASerCapture) {
  const bool rggb = GetParam();
  // The mosaic needs three colour channels to sample from, while the mono case renders one. The
  // planet's unequal channel colours make neighbouring mosaic pixels differ.
  auto video = capture_seeing_video(300, rggb ? 3 : 1);
  if (rggb) {
    for (auto& f : video.frames) f = testsupport::mosaic_rggb(f);
  }
  testsupport::TempDir dir;
  const auto path = dir.file("jupiter.ser");
  testsupport::write_planet_ser(path, video.frames, rggb ? 16 : 8, rggb);
  auto source = video::open_video(path.string());
  ASSERT_TRUE(source) << source.error();
  // The opened source is moved in and must come back inside the result, which the check on
  // a->source confirms.
  const auto a = analyze_capture(std::move(*source), {path.string()}, {}, {});
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(a->source);
  ASSERT_EQ(a->analysis.grades.size(), 300u);
  std::vector<double> sharp, neg_sigma;
  for (std::size_t i = 0; i < 300; ++i) {
    EXPECT_EQ(a->analysis.grades[i].index, i);
    sharp.push_back(a->analysis.grades[i].sharpness);
    // More blur means less sharpness, so the sign is turned to make both lists rise together.
    // Spearman compares ranks, so the two need the same order, not the same scale.
    neg_sigma.push_back(-video.sigma_px[i]);
  }
  EXPECT_GE(testsupport::spearman(sharp, neg_sigma), 0.9);
  EXPECT_EQ(a->target_name, "Jupiter");
  EXPECT_FALSE(a->analysis.body);
  EXPECT_EQ(a->analysis.recommended_wavelets.layers, lossless_planet_wavelets().layers);
  EXPECT_TRUE(a->analysis.warnings.empty());
}

INSTANTIATE_TEST_SUITE_P(MonoAndMosaic, SeeingCapture, testing::Bool());

TEST(CaptureAnalysis, GradesAreBitIdenticalForAnyThreadCount) {
  const auto video = capture_seeing_video(40);
  const MemoryFrames frames(video.frames);
  const auto grade = [&](int threads) {
    // The limit is held by this local object while the analysis below runs, so each call grades
    // under its own thread count.
    par::ThreadLimit limit(threads);
    auto a = run(frames, info_for(40));
    // A fatal assertion cannot be used in a function that returns a value. A failed run therefore
    // yields an empty list, which the size checks below catch.
    EXPECT_TRUE(a);
    return a ? a->analysis.grades : std::vector<PlanetaryFrameGrade>{};
  };
  const auto one = grade(1);
  const auto eight = grade(8);
  ASSERT_EQ(one.size(), 40u);
  ASSERT_EQ(eight.size(), 40u);
  for (std::size_t i = 0; i < one.size(); ++i) {
    // Comparing bytes is stricter than comparing floats: it tells 0.0 from -0.0 and accepts a NaN
    // with identical bits.
    EXPECT_EQ(std::memcmp(&one[i].sharpness, &eight[i].sharpness, sizeof(float)), 0);
    EXPECT_EQ(std::memcmp(&one[i].brightness, &eight[i].brightness, sizeof(float)), 0);
    EXPECT_EQ(one[i].center, eight[i].center);
    EXPECT_EQ(one[i].score, eight[i].score);
    EXPECT_EQ(one[i].selected, eight[i].selected);
  }
}

// The capture analysis measures the marks of earlier processing on its
// best frame.
TEST(CaptureAnalysis, MarksOfEarlierProcessingOnTheBestFrame) {
  // A second rendering of the same frames, kept so that the best one can be measured directly
  // after the analysis.
  const std::vector<ImageBuf> made = cycling_frames(10);
  const MemoryFrames frames(cycling_frames(10));
  const auto a = run(frames, info_for(10));
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(a->marks.has_value());
  std::size_t best = 0;
  for (std::size_t i = 0; i < a->analysis.grades.size(); ++i) {
    // Ties go to the later frame: scores of 5, 9 and 9 give index 2. The expected marks depend on
    // this choice whenever two frames share the top score.
    if (!(a->analysis.grades[i].score < a->analysis.grades[best].score)) best = i;
  }
  // The grade's own index finds the frame. The comparisons below are exact, so the analysis has to
  // measure the same pixels in the same way.
  const ProcessingMarks want = marks::measure_marks(made[a->analysis.grades[best].index]);
  EXPECT_EQ(a->marks->blotch, want.blotch);
  EXPECT_EQ(a->marks->blocks, want.blocks);
  EXPECT_EQ(a->marks->frame_px, want.frame_px);

}

}  // namespace
}  // namespace nightloom::planetary

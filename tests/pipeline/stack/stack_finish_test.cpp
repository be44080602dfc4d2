// The finishing half of a stacking run over hand-made run states: the
// ground accumulation and edge trim, the colour-dot hook, the orientation
// rules, the before picture and the background step's decisions and notes.
#include "pipeline/stack/stack_finish.hpp"

#include <algorithm>
#include <filesystem>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/rng.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::pipeline {
namespace {
namespace ts = testsupport;

// Stands in for the process environment, so a test sets switches without touching real variables.
// The list is captured by value and stays alive as long as the lookup does. A missing name gives
// nullopt, which differs from a present but empty value, and the first entry wins if a name occurs
// twice.
EnvLookup env_of(std::vector<std::pair<std::string, std::string>> values) {
  return [values](std::string_view name) -> std::optional<std::string> {
    for (const auto& [k, v] : values) {
      if (k == name) return v;
    }
    return std::nullopt;
  };
}

// Matches on the start of a line only, so a test can check a message without fixing the measured
// figures that follow. An empty list gives false.
bool has_finish_line(const std::vector<std::string>& lines, std::string_view start) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
}

// ---- ground stack ------------------------------------------------------------

TEST(GroundStack, OnlyGroundPixelsWithEveryChannelFinite) {
  // 10 x 10, the bottom 4 rows ground (40 %).
  std::vector<float> weights(100, 1.0f);
  // Index 60 is the start of row 6, so weight 0 marks rows 6 to 9 as ground and weight 1 marks the
  // sky.
  for (std::size_t i = 60; i < 100; ++i) weights[i] = 0.0f;
  GroundAccumulator ground(10, 10, 3);
  ImageBuf a(10, 10, 3);
  ImageBuf b(10, 10, 3);
  std::fill(a.data.begin(), a.data.end(), 0.2f);
  std::fill(b.data.begin(), b.data.end(), 0.4f);
  // Samples are stored plane by plane, so channel c of pixel i sits at c * 100 + i.
  b.data[1 * 100 + 75] = NAN;  // green of pixel 75 in frame b
  // The offset comes before the gain in the arguments. Offset 0 and gain 1 leave frame a at 0.2,
  // so ground seen in both frames averages (0.2 + 0.3) / 2 = 0.25.
  ASSERT_TRUE(ground.add(a, weights, 0.0f, 1.0f));
  ASSERT_TRUE(ground.add(b, weights, 0.1f, 0.5f));  // 0.1 + 0.5 x 0.4 = 0.3
  // A frame with a different channel count is refused, and the frame count checked at the end must
  // not include it.
  EXPECT_FALSE(ground.add(ImageBuf(10, 10, 1), weights, 0.0f, 1.0f));
  const ImageBuf image = ground.image();
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t i = 0; i < 100; ++i) {
      const float v = image.data[c * 100 + i];
      if (i < 60) {
        // Pixels without a ground sample come out as NaN, not 0, so they cannot be mistaken for
        // black ground.
        EXPECT_TRUE(std::isnan(v)) << i;
      } else if (i == 75) {
        EXPECT_FLOAT_EQ(v, 0.2f) << "frame b left out in every channel";
      } else {
        EXPECT_FLOAT_EQ(v, 0.25f) << i;
      }
    }
  }
  // Frame b still counts as a frame although one of its pixels was left out.
  EXPECT_EQ(ground.frames, 2u);
}

TEST(GroundStack, GainIsClampedAndOffsetFollows) {
  struct Case {
    float level, spread, gain, offset;
  };
  // The gain is the reference spread 0.04 over the frame's spread, and the offset is what remains
  // to reach the reference level 0.2. In the second row 0.2 - 0.1 x 0.25 = 0.175.
  const Case cases[] = {{0.1f, 0.02f, 2.0f, 0.0f},    // S0 0.04 / 0.02
                        {0.1f, 1.0f, 0.25f, 0.175f},  // 0.04 / 1 clamped up to 0.25
                        {0.1f, 0.0f, 1.0f, 0.1f}};    // no spread: gain 1
  for (const Case& c : cases) {
    const GroundMatch m = ground_match(c.level, c.spread, 0.2f, 0.04f);
    EXPECT_FLOAT_EQ(m.gain, c.gain);
    // Whatever the clamp does to the gain, the offset must be worked out from the final gain, so
    // that the frame's own level still lands on 0.2.
    EXPECT_FLOAT_EQ(m.offset, 0.2f - c.level * c.gain);
  }
}

// ---- edge trim and colour dots --------------------------------------------------

StackRunState& trim_state(StackRunState& state, float share) {
  state.stack = ImageBuf(64, 48, 3);
  std::fill(state.stack.data.begin(), state.stack.data.end(), 0.2f);
  stack::IntegrationResult integration;
  integration.width = 64;
  integration.height = 48;
  // The mask has one entry per pixel in row order, shared by the three channels; 1 marks partial
  // coverage.
  integration.low_coverage_mask.assign(64 * 48, 0);
  // Marks the five leftmost columns over the full height, so a trim leaves 64 - 5 = 59 columns.
  for (std::size_t y = 0; y < 48; ++y) {
    for (std::size_t x = 0; x < 5; ++x) integration.low_coverage_mask[y * 64 + x] = 1;
  }
  // The share is set apart from the mask. Five columns of 64 are about 0.08, but a caller may pass
  // 0 with the same mask to show that the share alone can hold the trim back.
  integration.low_coverage_share = share;
  state.integration = std::move(integration);
  state.frames_in_stack = 12;
  return state;
}

TEST(EdgeTrim, CutsPartialCoverageOnlyWhenAskedAndNeeded) {
  const std::string note =
      "Trimmed the frame edge where field rotation left partial coverage: 5 px left, 0 right, 0 top, 0 bottom.";
  struct Case {
    const char* name;
    std::optional<bool> trim;
    float share;
    bool trimmed;
  };
  // An unset option behaves as on. The last row keeps the marked columns and the option on, so
  // only the zero share prevents the cut.
  const Case cases[] = {{"trim absent means on", std::nullopt, 0.08f, true},
                        {"trim on", true, 0.08f, true},
                        {"trim off", false, 0.08f, false},
                        {"share 0", true, 0.0f, false}};
  for (const Case& c : cases) {
    // Each case needs a fresh state, because finishing resizes the stack and appends to the log.
    StackRunState state;
    trim_state(state, c.share);
    ProcessOptions options;
    options.trim_border = c.trim;
    Session session;
    StackFinish finish;
    ASSERT_TRUE(finish_linear_stack(state, finish, session, options, env_of({}), nullptr))
        << c.name;
    EXPECT_EQ(state.stack.width, c.trimmed ? 59u : 64u) << c.name;
    EXPECT_EQ(has_finish_line(state.log, note), c.trimmed) << c.name;
  }
}

TEST(EdgeTrim, DrizzledRunsTrimTheWeakGrid) {
  StackRunState state;
  // Share 0 rules out a trim from the integration mask, whose five left columns are still marked.
  // The expected "0 px left" shows that the drizzle grid alone decided the cut.
  trim_state(state, 0.0f);
  state.drizzled = true;
  state.weak_coverage.assign(64 * 48, 0);
  // Marks only the bottom row, so the height goes from 48 to 47 and the width is not cut.
  for (std::size_t x = 0; x < 64; ++x) state.weak_coverage[47 * 64 + x] = 1;
  StackFinish finish;
  ASSERT_TRUE(finish_linear_stack(state, finish, Session{}, ProcessOptions{}, env_of({}), nullptr));
  // The whole log is compared, so any further line, such as one for the rotation trim, would fail
  // the test.
  EXPECT_EQ(state.log, std::vector<std::string>{"Trimmed the frame edge where the drizzle grid was only partly "
                                                "covered: 0 px left, 0 right, 0 top, 1 bottom."});
  EXPECT_EQ(state.stack.height, 47u);
}

TEST(ColourDotHook, RepairsAFewFrameStackButNotASolarOne) {
  for (const bool solar : {false, true}) {
    StackRunState state;
    state.stack = ImageBuf(64, 64, 3);
    // The generator is seeded anew in each pass, so both runs get the same noise and differ only
    // in the solar flag.
    ts::Rng rng(3);
    for (float& v : state.stack.data) v = static_cast<float>(0.2 + 0.01 * rng.normal());
    // Raises one pixel in one channel by fifty times the noise of 0.01, which makes it a coloured
    // dot and not a white star.
    state.stack.at(0, 30, 30) += 0.5f;
    state.frames_in_stack = 3;
    state.solar = solar;
    StackFinish finish;
    ASSERT_TRUE(finish_linear_stack(state, finish, Session{}, ProcessOptions{}, env_of({}), nullptr));
    // The count is part of the expected text, so a noise pixel wrongly repaired along with the dot
    // would also fail the test.
    EXPECT_EQ(has_finish_line(state.log, "Repaired 1 single-pixel colour dots"), !solar);
  }
}

// ---- orientation and the before picture -------------------------------------------

TEST(Orientation, FollowsTheCameraOnlyWithAReason) {
  struct Case {
    const char* name;
    std::size_t frames;
    std::optional<double> lens;
    TargetKind kind;
    // An empty reason means the picture must stay as recorded; otherwise this text has to close
    // the log line.
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"a single photo", 1, std::nullopt, TargetKind::unknown, "it is a single photo"},
      {"a telescope session", 5, std::nullopt, TargetKind::galaxy, std::nullopt},
      {"a lens", 5, 14.0, TargetKind::galaxy, "a lens was on the camera"},
      {"a nightscape", 5, std::nullopt, TargetKind::milkyWay, "the session is a nightscape"},
  };
  for (const Case& c : cases) {
    Session session;
    session.analysis.frames.resize(c.frames);
    // Only the first frame is given an orientation code, so the decision in the five-frame cases
    // has to come from that frame. Code 6 is the quarter turn clockwise.
    session.analysis.frames[0].meta.orientation = 6;
    session.analysis.frames[0].meta.lens_focal_mm = c.lens;
    StackRunState state;
    state.kind = c.kind;
    // The sides differ, so the width alone tells whether the picture was turned: 40 x 20 becomes
    // 20 x 40.
    state.stack = ImageBuf(40, 20, 1);
    for (std::size_t i = 0; i < state.stack.data.size(); ++i) state.stack.data[i] = 0.01f * static_cast<float>(i % 37);
    StackFinish finish;
    orient_and_keep_before(state, finish, session, env_of({}));
    if (c.reason) {
      EXPECT_EQ(state.stack.width, 20u) << c.name;
      EXPECT_EQ(state.log, std::vector<std::string>{
                               "The camera recorded the frames turned a quarter clockwise, so the picture was turned "
                               "to match (20 x 40): " + *c.reason + "."})
          << c.name;
    } else {
      EXPECT_EQ(state.stack.width, 40u) << c.name;
      EXPECT_TRUE(state.log.empty()) << c.name;
    }
    // The linear copy must match the stack after any turn, so it has to be taken once the
    // orientation is settled. The before picture's width is checked for the same reason.
    EXPECT_TRUE(finish.linear.data == std::vector<float>(state.stack.data)) << c.name;
    EXPECT_EQ(finish.before.width, state.stack.width);
    // A NaN would fail here too, since both comparisons are false for it.
    for (const float v : finish.before.data) EXPECT_TRUE(v >= 0.0f && v <= 1.0f);
  }
}

TEST(Orientation, WordsForEveryCode) {
  EXPECT_EQ(orientation_name(2), "mirrored left to right");
  EXPECT_EQ(orientation_name(5), "turned a quarter clockwise and mirrored");
  EXPECT_EQ(orientation_name(8), "turned a quarter anticlockwise");
  EXPECT_EQ(orientation_name(1), "as recorded");
  // 9 lies outside the EXIF codes 1 to 8 and gets the same words as code 1, not an error.
  EXPECT_EQ(orientation_name(9), "as recorded");
}

TEST(BeforePicture, BlackPointIsTheDarkestChannelsMedianLessNoise) {
  ImageBuf image(100, 100, 2);
  ts::Rng rng(5);
  for (std::size_t i = 0; i < 10000; ++i) {
    image.data[i] = 0.3f;                                                  // flat: sigma floor 1e-7
    image.data[10000 + i] = static_cast<float>(0.1 + 0.01 * rng.normal());  // noisy, darker
  }
  // A NaN in the brighter channel must not upset the statistics or the choice of the darkest
  // channel.
  image.data[17] = NAN;
  std::vector<float> green(image.data.begin() + 10000, image.data.end());
  std::vector<float> sorted = green;
  std::sort(sorted.begin(), sorted.end());
  // Takes element 5000 of 10000, the upper of the two middle values, without averaging them. The
  // float comparison below is tight enough that the median's definition matters.
  const float m = sorted[sorted.size() / 2];
  std::vector<float> dev;
  for (const float v : green) dev.push_back(std::fabs(v - m));
  std::sort(dev.begin(), dev.end());
  // The factor 1.4826 turns the median absolute deviation into a standard deviation for normal
  // noise. Here that is about 0.01, so the black point lies near 0.1 - 0.028 = 0.072.
  const float s = 1.4826f * dev[dev.size() / 2];
  EXPECT_FLOAT_EQ(before_black_point(image), m - 2.8f * s);
  ImageBuf flat(10, 10, 1);
  std::fill(flat.data.begin(), flat.data.end(), 0.3f);
  // A flat image has zero deviation, so the floor of 1e-7 applies. The resulting step of 2.8e-7 is
  // about nine float steps at 0.3, enough for this comparison to tell it from a plain 0.3.
  EXPECT_FLOAT_EQ(before_black_point(flat), 0.3f - 2.8f * 1e-7f);
}

// ---- background decisions ----------------------------------------------------------

TEST(BackgroundStep, CurvedFitHeldToAPlaneAboveFortyPercentRejected) {
  using background::BackgroundModel;
  // The counts are rejected samples, then kept ones: 41 of 100 is above the limit, while exactly
  // 40 of 100 is not.
  EXPECT_TRUE(held_to_plane(BackgroundModel::quadratic, 41, 59));
  EXPECT_FALSE(held_to_plane(BackgroundModel::quadratic, 40, 60));
  EXPECT_TRUE(held_to_plane(BackgroundModel::adaptive, 90, 10));
  // A linear model is already a plane, so even 90 % rejected changes nothing.
  EXPECT_FALSE(held_to_plane(BackgroundModel::linear, 90, 10));
  // With no samples there is no share to work out, and the answer must be false.
  EXPECT_FALSE(held_to_plane(BackgroundModel::cubic, 0, 0));
}

TEST(BackgroundStep, FisheyeFigures) {
  nightscape::GroundSplit g;
  // The base case sits exactly on several limits: sky 0.4, intrusion 0.01 and misfit 0.03 must all
  // still pass. Each check below then pushes one figure just past its limit.
  g.measured = true;
  g.dark_corners = 2;
  g.sky_fraction = 0.4f;
  g.corner_intrusion = 0.01f;
  g.circle_misfit = 0.03f;
  EXPECT_TRUE(looks_fisheye(g));
  // Edits a copy of the base figures, so changes do not add up from one check to the next.
  auto changed = [&](auto edit) {
    nightscape::GroundSplit c = g;
    edit(c);
    return looks_fisheye(c);
  };
  EXPECT_FALSE(changed([](auto& c) { c.measured = false; }));
  EXPECT_FALSE(changed([](auto& c) { c.dark_corners = 1; }));
  EXPECT_FALSE(changed([](auto& c) { c.sky_fraction = 0.39f; }));
  EXPECT_FALSE(changed([](auto& c) { c.corner_intrusion = 0.009f; }));
  // Corner intrusion also has an upper limit, and 0.5 itself is still accepted.
  EXPECT_TRUE(changed([](auto& c) { c.corner_intrusion = 0.5f; }));
  EXPECT_FALSE(changed([](auto& c) { c.corner_intrusion = 0.51f; }));
  EXPECT_FALSE(changed([](auto& c) { c.circle_misfit = 0.031f; }));
}

TEST(BackgroundStep, TargetNamedFromTheLens) {
  // Having no target at all counts as not named from the lens.
  EXPECT_FALSE(target_from_lens(std::nullopt));
  EXPECT_TRUE(target_from_lens(Target{"milkyway", "Milky Way", TargetKind::milkyWay, 0.6f, "a fisheye image circle", {}}));
  EXPECT_TRUE(target_from_lens(Target{"milkyway", "Milky Way", TargetKind::milkyWay, 0.6f, "taken with a 14 mm lens", {}}));
  EXPECT_FALSE(target_from_lens(Target{"m31", "M31", TargetKind::galaxy, 0.9f, "plate solve", {}}));
}

// A colour star field whose corners the lens darkened to about 60 %.
ImageBuf vignetted_field() {
  ts::RandomStarOptions o;
  o.count = 400;
  o.width = 800;
  o.height = 500;
  o.flux_min = 0.5;
  o.flux_max = 20.0;
  o.fwhm_px = 2.5;
  o.min_separation_px = 8;
  const auto stars = ts::random_stars(o, 77);
  ImageBuf image(800, 500, 3);
  ts::add_sky(image, ts::Sky{0.1, 0, 0, 0});
  ts::add_stars(image, stars);
  ts::add_gaussian_noise(image, 0.002, 9);
  // The darkening comes last so that it acts on sky, stars and noise alike, as a multiplying
  // fall-off. It takes the sky of 0.1 to about 0.06 in the corners.
  ts::apply_vignetting(image, 0.42);
  return image;
}

TEST(BackgroundStep, LensFallOffOnlyWhenTheSwitchIsExactlyOne) {
  const ImageBuf field = vignetted_field();
  const std::string fall_off = "The lens darkened the corners to ";
  const std::string no_foreground = "These frames were processed as a nightscape, but there is no foreground";
  struct Case {
    const char* name;
    std::optional<std::string> vignette;
    std::optional<Target> target;
    bool corrected;
    bool warned;
  };
  const Target fisheye{"milkyway", "Milky Way", TargetKind::milkyWay, 0.6f, "a fisheye image circle", {}};
  // Only the text "1" turns the correction on; "true" behaves like no switch. The fisheye row
  // shows that the warning is separate from the correction: a target named from the lens silences
  // it.
  const Case cases[] = {
      {"switch 1", "1", std::nullopt, true, true},
      {"switch true", "true", std::nullopt, false, true},
      {"no switch", std::nullopt, std::nullopt, false, true},
      {"fisheye target", "1", fisheye, true, false},
  };
  for (const Case& c : cases) {
    StackRunState state;
    state.kind = TargetKind::milkyWay;
    // Background removal changes the stack in place, so each case works on its own copy of the one
    // costly field.
    state.stack = field.clone();
    Session session;
    session.analysis.target = c.target;
    ProcessOptions options;
    options.protect_foreground = false;
    StackFinish finish;
    std::vector<std::pair<std::string, std::string>> env;
    // Without a value the variable is left out entirely, so the lookup returns nullopt and not an
    // empty string.
    if (c.vignette) env.emplace_back("NIGHTLOOM_VIGNETTE", *c.vignette);
    ASSERT_TRUE(remove_background(state, finish, session, options, env_of(env), nullptr)) << c.name;
    EXPECT_EQ(has_finish_line(state.log, fall_off), c.corrected) << c.name;
    EXPECT_EQ(has_finish_line(state.warnings, no_foreground), c.warned) << c.name;
    EXPECT_TRUE(has_finish_line(state.log, "Sky gradient: ")) << c.name;
    EXPECT_TRUE(has_finish_line(state.log, "Nightscape: the sky's own colour was kept")) << c.name;
    EXPECT_TRUE(has_finish_line(state.log, "Removed a linear gradient of amplitude ")) << c.name;
    EXPECT_TRUE(session.sky_weight.empty()) << c.name;
    // The linear model is used in every case, with or without the lens correction.
    EXPECT_EQ(finish.background_model, "linear") << c.name;
  }
}

TEST(BackgroundStep, SolarStackHasNoGradientModel) {
  StackRunState state;
  state.kind = TargetKind::sun;
  state.stack = ImageBuf(64, 64, 1);
  std::fill(state.stack.data.begin(), state.stack.data.end(), 0.5f);
  Session session;
  session.analysis.target = Target{"sun", "Sun", TargetKind::sun, 1.0f, "disc", {}};
  StackFinish finish;
  ASSERT_TRUE(remove_background(state, finish, session, ProcessOptions{}, env_of({}), nullptr));
  EXPECT_EQ(state.log,
            std::vector<std::string>{"Solar frame: no background gradient was modelled, because there is no sky in it."});
  // 0.5 is exact in binary and nothing may touch the pixels, so an exact comparison is right here.
  EXPECT_TRUE(std::all_of(state.stack.data.begin(), state.stack.data.end(), [](float v) { return v == 0.5f; }));
}

}  // namespace
}  // namespace nightloom::pipeline

namespace nightloom::pipeline {
namespace {

// The unnamed namespace reopened above is the same one as before within this source file, so ts,
// env_of and vignetted_field are still visible.
TEST(BackgroundStep, SavesThePictureBeforeTheGradientRemovalWhenAsked) {
  ts::TempDir dir;
  StackRunState state;
  state.kind = TargetKind::galaxy;
  state.stack = vignetted_field();
  // Copied before the call because background removal works on the stack itself; the copy supplies
  // the sample count for the size check.
  const ImageBuf before = state.stack.clone();
  Session session;
  session.analysis.target = Target{"m31", "M31", TargetKind::galaxy, 0.9f, "plate solve", {}};
  StackFinish finish;
  ASSERT_TRUE(remove_background(state, finish, session, ProcessOptions{},
                                env_of({{"NIGHTLOOM_SAVE_PREBG", dir.path().string()}}), nullptr));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "prebg.fits"));
  // No file under the temporary ".part" name may remain once the save is complete.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "prebg.fits.part"));
  // 800 x 500 x 3 samples of 4 bytes make 4,800,000 bytes, and the FITS header has to push the
  // file above that.
  EXPECT_GT(std::filesystem::file_size(dir.path() / "prebg.fits"), before.data.size() * 4);
  EXPECT_FALSE(has_finish_line(state.warnings, "These frames were processed as a nightscape"));
}

}  // namespace
}  // namespace nightloom::pipeline

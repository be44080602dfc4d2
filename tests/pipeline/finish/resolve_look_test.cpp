/*
 * Checks how a finishing request turns into style parameters and a stretch. Most tests go through
 * `resolve`, which wraps a target, a style, the user's adjustments and an optional measurement
 * into a request and hands back the parameters together with the tuning notes. They start from
 * `quiet()` and push one or a few fields past a threshold, so the notes and changed values can be
 * traced to those fields. The later tests build their own pictures, because the bright core, the
 * filled-sky search and the stretch depend on pixel values.
 */
#include "pipeline/finish/resolve_look.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/finishing/stretch.hpp"
#include "pipeline/finish_test_env.hpp"
#include "pipeline/finish/render_slots.hpp"

namespace nightloom {
namespace {

using finish_test::ScopedEnv;
using pipeline::FinishRequest;
using pipeline::StyleParams;
using pipeline::StyleTuning;

const ColorAdjustments kNeutralColour{};

/// A quiet measurement: no rule of the tuning fires on it.
SceneMeasurement quiet() {
  SceneMeasurement m;
  // Half sky stays below the empty-sky rule, which 0.95 sets off in a later test.
  m.sky_fraction = 0.5f;
  m.dynamic_range = 60.0f;  // log2(1) = 0: no exposure
  // Between the two noise branches: 0.03 counts as a clean stack and 0.3 as a noisy one.
  m.relative_noise = 0.1f;
  // Between the sparse field of 200 and the crowded field of 3000 used below.
  m.star_density = 1000.0f;
  // Well clear of 6, the value at which a small aperture gets doubled denoising.
  m.object_snr = 50.0f;
  return m;
}

// The parameters and the tuning behind them, kept together because the resolver returns one and
// fills the other.
struct Resolved {
  StyleParams params;
  std::optional<StyleTuning> tuning;
};

// The defaults for `source` and `colour_source` leave the planetary path and the saturation
// damping out, so a test names them when it wants either one.
Resolved resolve(TargetKind kind, Style style, const Adjustments& adj, std::optional<SceneMeasurement> m,
                 std::uint8_t source = 0, std::array<std::uint64_t, 2> colour_source = {0, 0}) {
  const ImageBuf picture(8, 8, 3);
  const FinishRequest rq{picture, kind, style, adj, kNeutralColour, colour_source, std::move(m), {}, source, false};
  Resolved r;
  // The tuning is an out-parameter: it stays empty when the request has no measurement, so tests
  // check `has_value` or pass a measurement before they read notes.
  r.params = pipeline::resolve_parameters(rq, r.tuning);
  return r;
}

// Keeps the order of the notes, so a comparison checks which rules fired and in what sequence.
std::vector<std::string> parameters_of(const StyleTuning& t) {
  std::vector<std::string> out;
  for (const auto& n : t.notes) out.push_back(n.parameter);
  return out;
}

// The user's 0.5 goes into the background target as a factor of 1.5 (0.075 becomes 0.1125), and
// the exposure parameter itself stays 0.
TEST(ResolveLook, WithoutMeasurementNoTuningAndExposureOnce) {
  Adjustments adj;
  adj.exposure = 0.5f;
  const Resolved r = resolve(TargetKind::nebula, Style::enhanced, adj, std::nullopt);
  EXPECT_FALSE(r.tuning.has_value());
  EXPECT_EQ(r.params.exposure, 0.0f);
  EXPECT_FLOAT_EQ(r.params.target_background, 0.075f * 1.5f);
}

// With a measurement the same factor of 1.5 is applied a second time: 0.075 x 2.25 = 0.16875. The
// quiet measurement adds no change of its own, so the difference from the test above comes from
// its presence alone.
TEST(ResolveLook, UserExposureScalesTheBackgroundTwiceWithAMeasurement) {
  Adjustments adj;
  adj.exposure = 0.5f;
  const Resolved r = resolve(TargetKind::nebula, Style::enhanced, adj, quiet());
  ASSERT_TRUE(r.tuning.has_value());
  EXPECT_FLOAT_EQ(r.params.target_background, 0.075f * 1.5f * 1.5f);
}

// At 95% sky the background falls to 0.73 of its table value, 0.075 to 0.05475. The note, the
// effective map and the parameters must agree on that number.
TEST(ResolveLook, EmptySkyDarkensTheBackground) {
  SceneMeasurement m = quiet();
  m.sky_fraction = 0.95f;
  const Resolved r = resolve(TargetKind::nebula, Style::enhanced, {}, m);
  ASSERT_TRUE(r.tuning.has_value());
  ASSERT_EQ(r.tuning->notes.size(), 1u);
  const TuningNote& n = r.tuning->notes[0];
  EXPECT_EQ(n.parameter, "background");
  EXPECT_EQ(n.reason, "95% of the frame is empty sky, so the background is set darker to keep it from washing out");
  EXPECT_FLOAT_EQ(n.from, 0.075f);
  EXPECT_FLOAT_EQ(n.to, 0.05475f);
  EXPECT_FLOAT_EQ(r.params.target_background, 0.05475f);
  EXPECT_FLOAT_EQ(r.tuning->effective.at("background"), 0.05475f);

  // The same sky fraction on a Milky Way target fires no rule.
  EXPECT_TRUE(resolve(TargetKind::milkyWay, Style::enhanced, {}, m).tuning->notes.empty());
}

// The expected values follow 0.12 x log2(60 / d), with the logarithm held within -1 and 1. For d =
// 120 that gives -0.12, and for d = 50 it gives 0.12 x 0.263 = 0.03156.
TEST(ResolveLook, ExposureFromDynamicRange) {
  struct Case {
    float d;
    bool small, fills;
    float want;
  };
  // 600 would give a logarithm of -3.3 and shows the cap; 0 has no logarithm and must give no
  // exposure. A small aperture suppresses the rule unless the subject fills the frame, hence the
  // two cases at 50.
  for (const Case c : {Case{120, false, false, -0.12f}, Case{30, false, false, 0.12f}, Case{600, false, false, -0.12f},
                       Case{0, false, false, 0.0f}, Case{50, true, false, 0.0f}, Case{50, true, true, 0.0315641f}}) {
    SceneMeasurement m = quiet();
    m.dynamic_range = c.d;
    m.small_aperture = c.small;
    m.subject_fills_frame = c.fills;
    const Resolved r = resolve(TargetKind::nebula, Style::enhanced, {}, m);
    EXPECT_NEAR(r.params.exposure, c.want, 1e-6f) << c.d;
    // `at` throws on a missing key, so the effective map must hold the exposure even in the cases
    // that write no note.
    EXPECT_NEAR(r.tuning->effective.at("exposure"), c.want, 1e-6f);
    bool noted = false;
    for (const auto& n : r.tuning->notes) {
      if (n.parameter != "exposure") continue;
      noted = true;
      EXPECT_EQ(n.reason, fmt::format("the brightest structure reaches {:.0f}x the sky noise, so the exposure is "
                                      "set to suit it",
                                      c.d));
    }
    // A note belongs to a real change: the cases that expect 0 must not write one.
    EXPECT_EQ(noted, std::fabs(c.want) > 1e-4f) << c.d;
  }
}

// Spells the sentence out in full, whereas the case table above builds it with a format string,
// and checks that it is the sole note.
TEST(ResolveLook, ExposureSentence) {
  SceneMeasurement m = quiet();
  m.dynamic_range = 120.0f;
  const Resolved r = resolve(TargetKind::nebula, Style::enhanced, {}, m);
  ASSERT_EQ(r.tuning->notes.size(), 1u);
  EXPECT_EQ(r.tuning->notes[0].reason,
            "the brightest structure reaches 120x the sky noise, so the exposure is set to suit it");
}

// One measurement can fire several rules, and the notes must come in a fixed order. The noisy
// galaxy gets three notes, while the planetary target with the same measurement gets the
// saturation note alone.
TEST(ResolveLook, NoiseBranchesInNoteOrder) {
  SceneMeasurement m = quiet();
  m.relative_noise = 0.3f;
  m.banded_planet = true;
  EXPECT_EQ(parameters_of(*resolve(TargetKind::solarSystem, Style::enhanced, {}, m).tuning),
            (std::vector<std::string>{"saturation"}));
  const Resolved g = resolve(TargetKind::galaxy, Style::enhanced, {}, m);
  EXPECT_EQ(parameters_of(*g.tuning), (std::vector<std::string>{"denoise", "contrast", "saturation"}));
  EXPECT_FLOAT_EQ(g.params.denoise_scale, 1.1f * 1.5f);
  EXPECT_FLOAT_EQ(g.params.local_contrast, 0.55f * 0.6f);
  // The damping acts on the part above 1, so 1.12 becomes 1.084 and a saturation of 1 would stay
  // as it is.
  EXPECT_FLOAT_EQ(g.params.saturation, (1.12f - 1.0f) * 0.7f + 1.0f);
  EXPECT_EQ(g.tuning->notes[2].reason, "saturation is held back on a noisy stack to avoid colour mottling");

  m = quiet();
  m.small_aperture = true;
  m.subject_fills_frame = true;  // keeps the grain rule out
  m.object_snr = 6.0f;
  const Resolved s = resolve(TargetKind::nebula, Style::enhanced, {}, m);
  ASSERT_EQ(parameters_of(*s.tuning), (std::vector<std::string>{"denoise"}));
  EXPECT_EQ(s.tuning->notes[0].reason,
            "the subject reaches only 6x the sky noise, so denoising is doubled to keep the grain down");
  // The nebula's denoise scale of 1 is doubled by the low signal of the subject.
  EXPECT_FLOAT_EQ(s.params.denoise_scale, 2.0f);

  m = quiet();
  m.relative_noise = 0.03f;
  // A very clean stack moves the other way: denoising drops from 1 to 0.65 and local contrast
  // rises from 0.5 to 0.6.
  const Resolved c = resolve(TargetKind::nebula, Style::enhanced, {}, m);
  EXPECT_EQ(parameters_of(*c.tuning), (std::vector<std::string>{"denoise", "contrast"}));
  EXPECT_FLOAT_EQ(c.params.denoise_scale, 0.65f);
  EXPECT_FLOAT_EQ(c.params.local_contrast, 0.6f);
}

// Three independent rules fire at once: the small aperture cuts contrast to 0.275, the crowded
// field sets star reduction to 0.5, and the clipped pixels raise highlight protection from 0.55 to
// 0.715.
TEST(ResolveLook, SmallApertureGrainAndStarsAndClipping) {
  SceneMeasurement m = quiet();
  m.small_aperture = true;
  m.star_density = 3000.0f;
  m.saturated_fraction = 0.01f;
  const Resolved r = resolve(TargetKind::nebula, Style::enhanced, {}, m);
  EXPECT_EQ(parameters_of(*r.tuning), (std::vector<std::string>{"contrast", "stars", "highlights"}));
  EXPECT_FLOAT_EQ(r.params.local_contrast, 0.5f * 0.55f);
  EXPECT_FLOAT_EQ(r.params.star_reduction, 0.5f);
  EXPECT_FLOAT_EQ(r.params.highlight_protection, 0.55f * 1.3f);

  // Clusters: crowding changes nothing; a sparse field halves 0, which is no change and no note.
  m = quiet();
  m.star_density = 3000.0f;
  EXPECT_TRUE(resolve(TargetKind::openCluster, Style::enhanced, {}, m).tuning->notes.empty());
  m.star_density = 200.0f;
  EXPECT_TRUE(resolve(TargetKind::openCluster, Style::enhanced, {}, m).tuning->notes.empty());
}

// The range of 300 and the clipped fraction both write a highlights note, yet the user's 0.3 is
// the value that ends up in the parameters.
TEST(ResolveLook, UserHighlightsWinButTheRulesStillNote) {
  SceneMeasurement m = quiet();
  m.dynamic_range = 300.0f;
  m.saturated_fraction = 0.01f;
  Adjustments adj;
  adj.highlights = 0.3f;
  const Resolved r = resolve(TargetKind::nebula, Style::enhanced, adj, m);
  EXPECT_FLOAT_EQ(r.params.highlight_protection, 0.3f);
  int highlight_notes = 0;
  // Counts by parameter, not by the size of the list, because a range of 300 also brings an
  // exposure note.
  for (const auto& n : r.tuning->notes) highlight_notes += n.parameter == "highlights";
  EXPECT_EQ(highlight_notes, 2);
}

TEST(ResolveLook, DetailStops) {
  Adjustments adj;
  adj.detail = 2.0f;
  const StyleParams p = resolve(TargetKind::nebula, Style::enhanced, adj, std::nullopt).params;
  EXPECT_FLOAT_EQ(p.sharpening, 0.8f);
  EXPECT_FLOAT_EQ(p.star_tighten, 1.0f);
  EXPECT_FLOAT_EQ(p.local_contrast, 1.25f);  // max(2.5 x 0.5, 1.0) within 1.8
  EXPECT_FLOAT_EQ(p.denoise_scale, 1.15f);

  const StyleParams plain = resolve(TargetKind::nebula, Style::enhanced, {}, std::nullopt).params;
  // A detail this close to 1 must resolve exactly like untouched adjustments, not to slightly
  // shifted values.
  adj.detail = 1.0005f;
  EXPECT_EQ(pipeline::debug_form(resolve(TargetKind::nebula, Style::enhanced, adj, std::nullopt).params),
            pipeline::debug_form(plain));
  // Detail is capped at 3, so 3.7 and 3 give the same parameters.
  adj.detail = 3.7f;
  Adjustments three;
  three.detail = 3.0f;
  EXPECT_EQ(pipeline::debug_form(resolve(TargetKind::nebula, Style::enhanced, adj, std::nullopt).params),
            pipeline::debug_form(resolve(TargetKind::nebula, Style::enhanced, three, std::nullopt).params));

  adj.detail = 2.0f;
  adj.sharpening = 0.1f;  // the user's own value is kept
  EXPECT_FLOAT_EQ(resolve(TargetKind::nebula, Style::enhanced, adj, std::nullopt).params.sharpening, 0.1f);
}

// Differing colour sources cut the saturation above 1 to a quarter, 1.18 to 1.045. Equal values,
// or a zero in second place, keep the table value.
TEST(ResolveLook, ColourSourceDampingAndPlanetarySource) {
  const float table = 1.18f;
  EXPECT_FLOAT_EQ(resolve(TargetKind::nebula, Style::enhanced, {}, std::nullopt, 0, {3, 2}).params.saturation,
                  (table - 1.0f) * 0.25f + 1.0f);
  EXPECT_FLOAT_EQ(resolve(TargetKind::nebula, Style::enhanced, {}, std::nullopt, 0, {3, 3}).params.saturation, table);
  EXPECT_FLOAT_EQ(resolve(TargetKind::nebula, Style::enhanced, {}, std::nullopt, 0, {2, 0}).params.saturation, table);

  Adjustments adj;
  adj.highlights = 0.7f;
  adj.saturation = 1.5f;
  // A non-zero picture source on a planetary target overrides even the user's own highlights and
  // saturation.
  const StyleParams p = resolve(TargetKind::solarSystem, Style::enhanced, adj, std::nullopt, 5).params;
  EXPECT_EQ(p.highlight_protection, 0.0f);
  EXPECT_EQ(p.saturation, 1.0f);
}

TEST(ResolveLook, BrightCoreRaisesHighlightProtection) {
  ImageBuf picture(200, 200, 1);
  for (auto& v : picture.data) v = 0.1f;
  // The brightest 10 of 13334 sampled values are ten times the 99.9th percentile.
  for (std::size_t i = 0; i < 10; ++i) picture.data[i * 3 * 7] = 1.0f;
  const Adjustments none;
  const FinishRequest rq{picture, TargetKind::nebula, Style::enhanced, none, kNeutralColour, {}, std::nullopt, {}, 0,
                         false};
  std::optional<StyleTuning> tuning;
  // Ten samples are 0.075% of 13334, less than the top 0.1%, so the percentile stays at 0.1 while
  // the peak is 1. Their indices are multiples of 3 and so fall on the sampling step.
  EXPECT_FLOAT_EQ(pipeline::resolve_parameters(rq, tuning).highlight_protection, 0.9f);

  Adjustments user;
  user.highlights = 0.3f;
  const FinishRequest rq2{picture, TargetKind::nebula, Style::enhanced, user, kNeutralColour, {}, std::nullopt, {}, 0,
                          false};
  // The user's value also wins over the raise for a bright core.
  EXPECT_FLOAT_EQ(pipeline::resolve_parameters(rq2, tuning).highlight_protection, 0.3f);
}

/// A flat linear picture with a little texture, `level` in every plane.
ImageBuf flat_picture(std::size_t w, std::size_t h, float level) {
  ImageBuf p(w, h, 3);
  // The texture cycles through 13 steps, so the values run from `level` to `level` + 0.012 and are
  // the same on every run.
  for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] = level + 0.001f * static_cast<float>((i * 7919) % 13);
  return p;
}

TEST(ResolveLook, FilledSkySearch) {
  // Clears the variable first, since a value from the surrounding environment would replace the
  // search.
  const ScopedEnv no_env("NIGHTLOOM_FILLED_SKY", nullptr);
  const ImageBuf picture = flat_picture(64, 64, 0.2f);
  const float t = pipeline::filled_sky_background(picture, 0.08f, 0.5f);
  EXPECT_GE(t, 0.08f);
  EXPECT_LE(t, 0.3f);
  // The level reached at the searched background is the target itself (or above it at the bounds).
  ImageBuf small(10, 10, 3);  // fewer than 1000 pixels: the target stays
  EXPECT_EQ(pipeline::filled_sky_background(small, 0.08f, 0.5f), 0.08f);
  const ScopedEnv env("NIGHTLOOM_FILLED_SKY", "0.11");
  // The override applies even to a picture too small to search.
  EXPECT_EQ(pipeline::filled_sky_background(small, 0.08f, 0.5f), 0.11f);
}

TEST(ResolveLook, StretchUsesTheFixedBlackPointAndPlanetaryCopies) {
  const ImageBuf picture = flat_picture(64, 64, 0.2f);
  const Adjustments none;
  FinishRequest rq{picture, TargetKind::nebula, Style::enhanced, none, kNeutralColour, {}, std::nullopt, {}, 0, false};
  {
    // The inner block ends the fixed black point before the next call, which must measure its own:
    // above 0.1 for a picture at 0.2.
    const pipeline::FixedBlackPointScope fixed(0.05f);
    EXPECT_FLOAT_EQ(pipeline::resolve_look(rq).stretch.shadow_clip, 0.05f);
  }
  const pipeline::ResolvedLook plain = pipeline::resolve_look(rq);
  EXPECT_GT(plain.stretch.shadow_clip, 0.1f);
  for (const float v : plain.picture.data) ASSERT_TRUE(v >= 0.0f && v <= 1.0f);

  // A planetary source passes the pixels through unchanged and reports fixed stretch values, with
  // a midtone of 0.5 and no background target.
  rq.picture_source = 4;
  const pipeline::ResolvedLook planet = pipeline::resolve_look(rq);
  EXPECT_EQ(planet.picture.data, static_cast<std::vector<float>>(picture.data));
  EXPECT_EQ(planet.stretch.midtone, 0.5f);
  EXPECT_EQ(planet.stretch.highlight_protection, 0.6f);
  EXPECT_EQ(planet.stretch.target_background, 0.0f);
}

}  // namespace
}  // namespace nightloom

#include "pipeline/session/frame_analysis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/stars/stars.hpp"
#include "pipeline/session/quality.hpp"
#include "pipeline/session_fixture.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "support/trail_session.hpp"

namespace nightloom::pipeline {
namespace {

using testsupport::TempDir;

TEST(MeasureFrame, TextFileGivesErrorRecordWithZeroMetrics) {
  TempDir dir;
  const auto path = dir.file("notes.fits");
  testsupport::write_text_file(path, "this is not a picture at all");
  const FrameAnalysis a = measure_frame(path.string(), std::nullopt);
  ASSERT_TRUE(a.error.has_value());
  EXPECT_EQ(a.meta.file_name, "notes.fits");
  EXPECT_EQ(a.meta.path, path.string());
  EXPECT_TRUE(a.stars.empty());
  EXPECT_EQ(a.metrics.star_count, 0u);
  EXPECT_EQ(a.metrics.snr, 0.0f);
  EXPECT_EQ(a.metrics.background_noise, 0.0f);
}

TEST(MeasureFrame, StarFieldIsMeasured) {
  TempDir dir;
  const auto path = dir.file("light.fits");
  testsupport::LightSpec spec;
  spec.width = 256;
  spec.height = 192;
  spec.stars = 40;
  testsupport::write_light(path, spec);
  const FrameAnalysis a = measure_frame(path.string(), std::nullopt);
  ASSERT_FALSE(a.error.has_value()) << *a.error;
  EXPECT_EQ(a.meta.width, 256u);
  EXPECT_GE(a.metrics.star_count, 30u);
  EXPECT_EQ(a.metrics.star_count, a.stars.size());
  EXPECT_NEAR(a.metrics.fwhm, 3.0f, 0.8f);
  EXPECT_NEAR(a.metrics.background_level, 0.05f, 0.005f);
  EXPECT_NEAR(a.metrics.background_noise, 0.002f, 0.0007f);
  EXPECT_GT(a.metrics.snr, 5.0f);
  ASSERT_TRUE(a.meta.full_scale.has_value());
  EXPECT_EQ(*a.meta.full_scale, 65535.0f);
}

stars::StarRecord star(float fwhm, float peak, bool saturated) {
  stars::StarRecord s;
  s.fwhm = fwhm;
  s.peak = peak;
  s.eccentricity = fwhm / 10.0f;
  s.axis_ratio = 1.0f - fwhm / 100.0f;
  s.saturated = saturated;
  return s;
}

// The star medians use the unsaturated stars only when at least five remain.
TEST(FrameMetrics, SaturatedStarsFollowTheMedianRule) {
  struct Case {
    int saturated;  // bright, wide stars (fwhm 20, peak 1)
    int clean;      // fwhm 2, 3, ... and peak 0.1, 0.2, ...
    float fwhm;
    float snr;
  };
  // noise comes out at the floor 1e-7 with an empty grid.
  const Case cases[] = {
      {10, 2, 20.0f, 1.0f / 0.0000001f},  // 12 stars, 2 clean: all 12, upper median is a saturated one
      {6, 6, 5.0f, 0.4f / 0.0000001f},    // 6 clean: 2..7 -> index 3 -> 5; peaks 0.1..0.6 -> 0.4
  };
  for (const auto& c : cases) {
    stars::StarList list;
    for (int i = 0; i < c.clean; ++i) list.stars.push_back(star(2.0f + i, 0.1f * (i + 1), false));
    for (int i = 0; i < c.saturated; ++i) list.stars.push_back(star(20.0f, 1.0f, true));
    const std::vector<float> lum(100, 0.0f);
    const FrameMetrics m = frame_metrics_of(lum, list);
    EXPECT_EQ(m.star_count, static_cast<std::uint64_t>(c.saturated + c.clean));
    EXPECT_EQ(m.fwhm, c.fwhm) << c.saturated;
    EXPECT_FLOAT_EQ(m.snr, c.snr) << c.saturated;
    EXPECT_EQ(m.background_noise, 0.0000001f);
  }
}

TEST(FrameMetrics, FewStarsTakeSnrFromLuminancePercentiles) {
  stars::StarList list;
  for (int i = 0; i < 3; ++i) list.stars.push_back(star(2.0f + i, 0.5f, true));
  // 101 values 0..100: P99 at round(100 * 0.99) = 99, median at 50.
  std::vector<float> lum;
  for (int i = 100; i >= 0; --i) lum.push_back(static_cast<float>(i));
  lum.push_back(std::numeric_limits<float>::quiet_NaN());
  const FrameMetrics m = frame_metrics_of(lum, list);
  EXPECT_EQ(m.fwhm, 3.0f);  // all three stars
  EXPECT_FLOAT_EQ(m.snr, 49.0f / 0.0000001f);
}

TEST(FrameMetrics, ConstantFrameHasSnrZeroAndNoStarsZeroShape) {
  const std::vector<float> lum(64 * 64, 0.25f);
  const stars::StarList list = stars::detect_stars(lum, 64, 64, frame_detect_options(false));
  const FrameMetrics m = frame_metrics_of(lum, list);
  EXPECT_EQ(m.star_count, 0u);
  EXPECT_EQ(m.fwhm, 0.0f);
  EXPECT_EQ(m.eccentricity, 0.0f);
  EXPECT_EQ(m.roundness, 0.0f);
  EXPECT_EQ(m.snr, 0.0f);
}

// A frame of Moffat beta 3 stars on a sky of 800 e- with its shot noise,
// measured as the session analysis measures its lights. The same seed gives
// the same stars; the noise seed and a sub-pixel shift vary.
FrameMetrics moffat_frame_metrics(double fwhm, double ellipticity, std::uint64_t noise_seed = 7,
                                  double shift = 0) {
  const double e_per_unit = 65535.0;
  testsupport::RandomStarOptions o;
  o.count = 500;
  o.width = 1000;
  o.height = 800;
  o.margin_px = 20;
  o.flux_min = 2000 / e_per_unit;
  o.flux_max = 2e6 / e_per_unit;
  o.fwhm_px = fwhm;
  o.ellipticity = ellipticity;
  o.angle_deg = 30;
  testsupport::PsfOptions psf;
  psf.shape = testsupport::PsfShape::moffat;
  psf.moffat_beta = 3;
  auto stars = testsupport::random_stars(o, 31);
  for (auto& s : stars) s.x += shift;
  auto field = testsupport::render_star_field(o.width, o.height, stars, psf);
  for (float& v : field.image.data) v += static_cast<float>(800.0 / e_per_unit);
  testsupport::SensorNoise noise;
  noise.electrons_per_unit = e_per_unit;
  noise.read_noise_e = 5;
  testsupport::add_sensor_noise(field.image, noise, noise_seed);
  const auto lum = field.image.plane(0);
  const auto list = stars::detect_stars(lum, o.width, o.height, frame_detect_options(false));
  return frame_metrics_of(lum, list);
}

// Against the truth of the stars: round stars read round whether sharp or
// soft (a median over every star's own isophote read about 0.5 for both),
// below the 0.45 from which a session's stars are called oval; an
// ellipticity of 0.10 stays within the grading's trailing step of them, and
// one of 0.30 stands well clear.
TEST(FrameMetrics, EccentricityReadsRoundStarsRoundAtAnyFocus) {
  const float sharp = moffat_frame_metrics(2.8, 0.0).eccentricity;
  const float soft = moffat_frame_metrics(4.0, 0.0).eccentricity;
  const float elongated = moffat_frame_metrics(3.1, 0.10).eccentricity;
  const float soft_elongated = moffat_frame_metrics(4.0, 0.10).eccentricity;
  const float trailed = moffat_frame_metrics(3.1, 0.30).eccentricity;
  for (const float round : {sharp, soft}) {
    EXPECT_GT(round, 0.40f);
    EXPECT_LT(round, 0.45f);
  }
  EXPECT_NEAR(soft, sharp, 0.02f);
  for (const float slight : {elongated, soft_elongated}) {
    EXPECT_GT(slight, std::max(sharp, soft) + 0.03f);
    EXPECT_LT(slight, std::min(sharp, soft) + 0.55f * 0.12f);
  }
  EXPECT_GT(trailed, std::max(elongated, soft_elongated) + 0.12f);
}

// Frames that differ only by their noise and a shift read the same to well
// within the grading's trailing step (0.12), so the trailing rule does not
// sort equal frames by chance.
TEST(FrameMetrics, EccentricityIsSteadyFromFrameToFrame) {
  float lo = 1, hi = 0;
  for (const auto& [seed, shift] : {std::pair{7, 0.0}, {8, 0.3}, {9, 0.5}, {10, 1.7}}) {
    const float e = moffat_frame_metrics(3.0, 0.0, seed, shift).eccentricity;
    lo = std::min(lo, e);
    hi = std::max(hi, e);
  }
  EXPECT_LT(hi - lo, 0.02f);
}

// Sessions graded as the analysis grades them: which frames are called
// trailed, and whether the whole session's stars are called oval.
TEST(FrameMetrics, OnlyFramesStretchedBeyondTheRestAreGradedAsTrailed) {
  struct Light {
    double fwhm;
    double ellipticity;
  };
  const auto lights = [](std::initializer_list<Light> some, std::size_t times = 1) {
    std::vector<Light> out;
    for (std::size_t k = 0; k < times; ++k) out.insert(out.end(), some.begin(), some.end());
    return out;
  };
  const struct {
    const char* session;
    std::vector<Light> frames;
    std::vector<std::size_t> trailed;
    std::optional<bool> oval_session;  ///< none: either is true of such stars
  } cases[] = {
      {"round, FWHM 2-4", lights({{2.0, 0.0}, {2.5, 0.0}, {3.0, 0.0}, {3.5, 0.0}, {4.0, 0.0}, {2.2, 0.0}, {3.9, 0.0}}),
       {},
       false},
      // Frames a little oval (ellipticity up to 0.1) among round ones, FWHM 2 to 4.
      {"slightly oval among round, FWHM 2-4",
       lights({{2.0, 0.0}, {2.5, 0.063}, {3.0, 0.0}, {3.5, 0.091}, {4.0, 0.05}, {2.2, 0.1}, {3.9, 0.0}, {2.8, 0.075}}),
       {},
       std::nullopt},
      {"soft round among sharp", lights({{3.0, 0.0}, {3.0, 0.0}, {3.0, 0.0}, {3.0, 0.0}, {3.0, 0.0}, {4.0, 0.0}, {4.0, 0.0}}),
       {},
       false},
      {"one trailed among round", lights({{3.0, 0.0}, {3.0, 0.05}, {3.0, 0.0}, {3.0, 0.08}, {3.0, 0.0}, {3.0, 0.3}, {3.0, 0.0}}),
       {5},
       false},
      {"every frame stretched", lights({{3.0, 0.3}}, 6), {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    std::vector<FrameMetrics> session;
    std::uint64_t seed = 1;
    for (const Light& l : c.frames) session.push_back(moffat_frame_metrics(l.fwhm, l.ellipticity, seed++));
    const auto grades = quality::grade_frame(session, true);
    std::vector<std::size_t> trailed;
    for (std::size_t i = 0; i < grades.size(); ++i) {
      if (std::ranges::count(grades[i].issues, std::string("Star trailing")) > 0) trailed.push_back(i);
    }
    EXPECT_EQ(trailed, c.trailed);
    const auto sentence = quality::describe_elongation(session, trailed.size());
    if (c.oval_session) EXPECT_EQ(sentence.has_value(), *c.oval_session) << sentence.value_or("");
    if (c.oval_session == true && sentence) {
      EXPECT_TRUE(sentence->starts_with("Stars are noticeably oval across the whole session")) << *sentence;
      EXPECT_TRUE(sentence->ends_with("Every frame shares it, so no frames were rejected for it alone.")) << *sentence;
    }
  }
}

// A colour camera's 16-bit mosaic, demosaiced by the reader, reads as the
// same sky taken in mono: round stars round, the same width.
TEST(MeasureFrame, ColourMosaicReadsAsTheSameSkyInMono) {
  std::vector<FrameMetrics> read;
  for (const std::string pattern : {"", "RGGB"}) {
    testsupport::TrailSessionPlan plan;
    plan.width = 1600;
    plan.height = 1200;
    plan.lights = 1;
    plan.trailed = {};
    plan.stars = 1200;
    plan.calibrated = true;
    plan.sixteen_bit = true;
    plan.star_flux_scale = 0.003;
    plan.bayer_pattern = pattern;
    const auto session = testsupport::make_trail_session(plan);
    const FrameAnalysis a = measure_frame(session->session.analysis.frames[0].path, std::nullopt);
    ASSERT_FALSE(a.error.has_value()) << *a.error;
    EXPECT_GE(a.metrics.star_count, 200u) << pattern;
    read.push_back(a.metrics);
  }
  const FrameMetrics& mono = read[0];
  const FrameMetrics& mosaic = read[1];
  EXPECT_LT(mono.eccentricity, 0.45f) << "round: below where a session's stars are called oval";
  EXPECT_NEAR(mosaic.eccentricity, mono.eccentricity, 0.05f);
  EXPECT_NEAR(mosaic.roundness, mono.roundness, 0.05f);
  EXPECT_NEAR(mosaic.fwhm, mono.fwhm, 0.25f);
}

TEST(FrameAnalysis, SmartTelescopePreSmoothingNeedsAModelOfAtMost80mm) {
  FrameMeta m;
  m.telescope = "Seestar S50";
  EXPECT_TRUE(taken_with_small_smart_telescope(m));
  m.telescope = "Celestron EdgeHD 8";
  EXPECT_FALSE(taken_with_small_smart_telescope(m));
  EXPECT_TRUE(frame_detect_options(true).pre_smooth);
  EXPECT_FALSE(frame_detect_options(false).pre_smooth);
}

}  // namespace
}  // namespace nightloom::pipeline

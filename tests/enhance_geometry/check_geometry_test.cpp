#include "enhance_geometry/check_geometry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include <fmt/format.h>

#include "support/planet_scene.hpp"
#include "support/synth.hpp"

namespace nightloom::enhance_geometry {
namespace {

namespace ts = testsupport;
using enhance::SubjectClass;
using enhance_align::AnswerTransform;

// A filled ellipse of brightness `level` on a sky of 0.02 (4 x 4 sub-samples
// per pixel): semi-axes a along angle_deg (turning towards growing rows), b across.
ImageBuf ellipse(std::size_t w, std::size_t h, double cx, double cy, double a, double b, double angle_deg) {
  ImageBuf img(w, h, 3);
  const double t = angle_deg * std::numbers::pi / 180.0;
  const double c = std::cos(t), s = std::sin(t);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      int inside = 0;
      for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
          const double dx = static_cast<double>(x) - 0.375 + 0.25 * i - cx;
          const double dy = static_cast<double>(y) - 0.375 + 0.25 * j - cy;
          const double u = (c * dx + s * dy) / a, v = (-s * dx + c * dy) / b;
          inside += u * u + v * v <= 1.0;
        }
      }
      const float value = 0.02f + 0.78f * static_cast<float>(inside) / 16.0f;
      for (std::size_t k = 0; k < 3; ++k) img.at(k, x, y) = value;
    }
  }
  return img;
}

ImageBuf crescent(double turn_deg) {
  ts::PlanetScene s = ts::disc_scene(256, 256, 150);
  s.planet.limb_darkening = 0.0;
  const double t = (30.0 + turn_deg) * std::numbers::pi / 180.0;
  s.shadow_offset_px = std::array<double, 2>{0.6 * 150 * std::cos(t), 0.6 * 150 * std::sin(t)};
  return ts::render_scene(512, 512, 3, s);
}

ImageBuf jupiter(double band_angle_deg) {
  ts::PlanetScene s = ts::disc_scene(256, 256, 150);
  s.planet.band_count = 7;
  s.planet.band_contrast = 0.4;
  s.planet.band_angle_deg = band_angle_deg;
  return ts::render_scene(512, 512, 3, s);
}

// Saturn as it shows: a disc of 70 px with its rings opened 20 degrees,
// from 1.2 to about 2.3 disc radii, crossing in front of the disc. The body
// comparison sees the disc; the outline at level 0.15 takes in the faint
// rings too, whose long axis is 320 px times the scale.
ImageBuf saturn(double ring_scale) {
  ts::PlanetScene s = ts::disc_scene(256, 256, 70);
  s.ring = ts::PlanetRing{84 * ring_scale, 160 * ring_scale, 20, 0, 0.3};
  return ts::render_scene(512, 512, 3, s);
}

// A deep-sky field: stars on a soft nebula, light noise. `count` stars.
ImageBuf field(std::size_t count, std::uint64_t seed, std::vector<ts::Star>* truth = nullptr, double flux_min = 0.6) {
  ImageBuf img(600, 400, 3);
  ts::RandomStarOptions o;
  o.count = count;
  o.width = 600;
  o.height = 400;
  o.margin_px = 20;
  o.flux_min = flux_min;  // 0.6: peaks of about 0.06 to 0.7 above the sky
  o.flux_max = 7;
  o.fwhm_px = 3;
  o.min_separation_px = 12;
  const auto stars = ts::random_stars(o, seed);
  for (std::size_t y = 0; y < 400; ++y) {
    for (std::size_t x = 0; x < 600; ++x) {
      const double dx = (static_cast<double>(x) - 300) / 120, dy = (static_cast<double>(y) - 200) / 80;
      const float v = 0.05f + 0.25f * static_cast<float>(std::exp(-0.5 * (dx * dx + dy * dy)));
      for (std::size_t c = 0; c < 3; ++c) img.at(c, x, y) = v;
    }
  }
  ts::add_stars(img, stars);
  ts::add_gaussian_noise(img, 0.002, seed + 1);
  if (truth) *truth = stars;
  return img;
}

GeometryResult check(const ImageBuf& sent, const ImageBuf& answer, SubjectClass cls, float size,
                     const enhance_request::LimitsStore& limits, bool saturn_flag = false) {
  return check_geometry(sent, answer, AnswerTransform::identity(sent.width, sent.height), cls, saturn_flag, size,
                        limits);
}

// The number in a why-text after `prefix`.
float number_after(const std::string& text, const std::string& prefix) {
  const auto at = text.find(prefix);
  if (at == std::string::npos) return std::numeric_limits<float>::quiet_NaN();
  return std::stof(text.substr(at + prefix.size()));
}

TEST(CheckGeometry, BodyTouchingTwoEdgesLowersTheOutlineThreshold) {
  enhance_request::LimitsStore limits;
  // A Moon over the top-left corner; the answer's disc sits elsewhere.
  const ImageBuf sent = ellipse(400, 400, 60, 60, 150, 150, 0);
  const ImageBuf answer = ellipse(400, 400, 150, 150, 150, 150, 0);
  const auto r = check(sent, answer, SubjectClass::moon, 300, limits);
  ASSERT_FALSE(r.check.pass);
  ASSERT_TRUE(r.check.why);
  EXPECT_NE(r.check.why->find("(needs 80%)"), std::string::npos) << *r.check.why;
  // In the middle of the frame the threshold stays 88%.
  const ImageBuf mid = ellipse(400, 400, 200, 200, 60, 60, 0);
  const ImageBuf off = ellipse(400, 400, 200, 200, 90, 90, 0);
  const auto m = check(mid, off, SubjectClass::moon, 120, limits);
  ASSERT_TRUE(m.check.why);
  EXPECT_NE(m.check.why->find("(needs 88%)"), std::string::npos) << *m.check.why;
}

TEST(CheckGeometry, BodyChecksInOrder) {
  enhance_request::LimitsStore limits;
  struct Case {
    const char* name;
    ImageBuf sent;
    ImageBuf answer;
    SubjectClass cls;
    bool saturn;
    std::string prefix;  // the why-text's start
    float low, high;     // its first number
  };
  std::vector<Case> cases;
  cases.push_back({"crescent turned 3 degrees", crescent(0), crescent(3), SubjectClass::moon, false,
                   "the object turned ", 2.6f, 3.4f});
  cases.push_back({"saturn's rings 10% longer", saturn(1.0), saturn(1.1), SubjectClass::planet, true,
                   "the object's long axis came back +", 9.5f, 11.0f});
  cases.push_back({"belts turned 35 degrees", jupiter(10), jupiter(45), SubjectClass::planet, false,
                   "the belts were turned ", 33.0f, 37.0f});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = check(c.sent, c.answer, c.cls, 300, limits, c.saturn);
    EXPECT_FALSE(r.check.pass);
    ASSERT_TRUE(r.check.why);
    EXPECT_EQ(r.check.why->rfind(c.prefix, 0), 0u) << *r.check.why;
    const float v = number_after(*r.check.why, c.prefix);
    EXPECT_GE(v, c.low) << *r.check.why;
    EXPECT_LE(v, c.high) << *r.check.why;
  }
  // The exact sentences of the limits in force.
  const auto turned = check(crescent(0), crescent(3), SubjectClass::moon, 300, limits);
  ASSERT_TRUE(turned.check.why);
  EXPECT_TRUE(turned.check.why->ends_with(" degrees (allowed 2.5)")) << *turned.check.why;
  const auto rings = check(saturn(1.0), saturn(1.1), SubjectClass::planet, 300, limits, true);
  ASSERT_TRUE(rings.check.objectIou);
  EXPECT_GE(*rings.check.objectIou, 0.8f);  // check 4 passes at the default limit
  ASSERT_TRUE(rings.check.why);
  EXPECT_TRUE(rings.check.why->ends_with("% (allowed 8%)")) << *rings.check.why;
  const auto belts = check(jupiter(10), jupiter(45), SubjectClass::planet, 300, limits);
  ASSERT_TRUE(belts.check.bandTurnDeg);
  ASSERT_TRUE(belts.check.why);
  EXPECT_EQ(*belts.check.why, fmt::format("the belts were turned {:.0f} degrees (allowed 30)", *belts.check.bandTurnDeg));
}

TEST(CheckGeometry, AnglesWrapAt180) {
  enhance_request::LimitsStore limits;
  // Long axes at 179 and 1 degrees: a turn of 2.
  const auto r = check(ellipse(400, 400, 200, 200, 120, 50, 179), ellipse(400, 400, 200, 200, 120, 50, 1),
                       SubjectClass::moon, 240, limits);
  ASSERT_TRUE(r.check.angleChangeDeg);
  EXPECT_NEAR(*r.check.angleChangeDeg, 2.0f, 0.3f);
  // Belts at 179 and 1 degrees.
  const auto b = check(jupiter(179), jupiter(1), SubjectClass::planet, 300, limits);
  ASSERT_TRUE(b.check.bandTurnDeg);
  EXPECT_NEAR(*b.check.bandTurnDeg, 2.0f, 1.0f);
  EXPECT_TRUE(b.check.pass) << b.check.why.value_or("");
}

TEST(CheckGeometry, DeepSkyFields) {
  enhance_request::LimitsStore limits;
  // Seven stars: no star check, the correlation decides.
  // A flat sky: the normalised plane keeps its noise honest.
  ImageBuf seven(600, 400, 3);
  for (auto& v : seven.data) v = 0.05f;
  std::vector<ts::Star> seven_stars;
  for (int i = 0; i < 7; ++i) seven_stars.push_back(ts::Star{60.0 + 70.0 * i, 100.0 + 30.0 * (i % 3), 2.0 + 0.5 * i, 3});
  ts::add_stars(seven, seven_stars);
  ts::add_gaussian_noise(seven, 0.002, 3);
  const auto few = check(seven, seven, SubjectClass::deepsky, 600, limits);
  ASSERT_TRUE(few.check.starsChecked);
  EXPECT_EQ(*few.check.starsChecked, 7u);
  EXPECT_FALSE(few.check.starsMatchedShare);
  EXPECT_FALSE(few.check.starMedianShiftPx);
  EXPECT_FALSE(few.check.starsInventedShare);
  ASSERT_TRUE(few.check.nebulaIou);
  EXPECT_GT(*few.check.nebulaIou, 0.99f);
  EXPECT_TRUE(few.check.pass);

  // Every star 1.5 px away: they count as matched; the median shift refuses.
  std::vector<ts::Star> truth;
  const ImageBuf sent = field(80, 5, &truth, 4.0);  // bright, well measured stars
  ImageBuf moved = sent.clone();
  std::vector<ts::Star> delta;
  for (const auto& s : truth) {
    ts::Star old = s;
    old.flux = -s.flux;
    ts::Star now = s;
    now.x += 1.5;
    delta.push_back(old);
    delta.push_back(now);
  }
  ts::add_stars(moved, delta);
  const auto far = check(sent, moved, SubjectClass::nightscape, 600, limits);
  ASSERT_TRUE(far.check.starsMatchedShare);
  // 1.5 px counts as matched; centroid noise moves a few a hair beyond.
  EXPECT_GE(*far.check.starsMatchedShare, 0.9f);
  ASSERT_TRUE(far.check.why);
  EXPECT_EQ(far.check.why->rfind("the stars moved 1.", 0), 0u) << *far.check.why;
  EXPECT_TRUE(far.check.why->ends_with(" px (allowed 0.8)")) << *far.check.why;

  // A blank answer: nothing measured, the matched share refuses first.
  ImageBuf blank(600, 400, 3);
  const auto none = check(sent, blank, SubjectClass::deepsky, 600, limits);
  EXPECT_EQ(*none.check.starsMatchedShare, 0.0f);
  EXPECT_EQ(*none.check.starMedianShiftPx, std::numeric_limits<float>::max());
  EXPECT_EQ(*none.check.nebulaIou, 0.0f);
  EXPECT_EQ(none.check.why, "0% of the brightest stars are where they were (needs 80%)");
}

TEST(CheckGeometry, ImpossibleComparisons) {
  enhance_request::LimitsStore limits;
  const ImageBuf sent = ellipse(200, 200, 100, 100, 50, 50, 0);
  const auto wrong = check_geometry(sent, ellipse(220, 200, 100, 100, 50, 50, 0),
                                    AnswerTransform::identity(200, 200), SubjectClass::planet, false, 100, limits);
  // The warp keeps the answer's size.
  EXPECT_EQ(wrong.check.why, kNotAtSentSize);
  EXPECT_FALSE(wrong.check.pass);
  ImageBuf dark(200, 200, 3);
  const auto none = check(dark, dark, SubjectClass::sun, 100, limits);
  EXPECT_EQ(none.check.why, kNoObject);
  EXPECT_FALSE(none.check.bodyIou);
}

TEST(CheckGeometry, LightCorrelation) {
  const std::vector<float> a{1, 2, 3, 4}, b{2, 4, 6, 8}, c{4, 3, 2, 1}, flat{5, 5, 5, 5};
  EXPECT_DOUBLE_EQ(light_correlation(a, b), 1.0);
  EXPECT_DOUBLE_EQ(light_correlation(a, c), -1.0);
  EXPECT_EQ(light_correlation(a, flat), 0.0);
}

}  // namespace
}  // namespace nightloom::enhance_geometry

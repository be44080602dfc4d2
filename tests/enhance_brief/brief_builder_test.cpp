/*
 * Feeds drawn discs, ovals, rings and star fields, together with names, target kinds, flags and
 * dates, to the code that builds an EnhanceBrief, and checks what it concludes. A brief rests on a
 * class and perhaps a body, taken from the inputs or from the picture; geometry and faults are
 * then worked out for that class. The later tests go below build_brief to its measures: quantiles,
 * sky level, listed faults, band angle and the geometry read straight from a framed canvas. Scenes
 * use fixed seeds and known shapes, so expected values follow from the drawing.
 */
#include "enhance_brief/brief_builder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "enhance/answer_picture.hpp"
#include "enhance/picture_to_send.hpp"
#include "enhance_geometry/shape_measures.hpp"
#include "util/json.hpp"
#include "support/planet_scene.hpp"
#include "support/synth.hpp"

namespace nightloom::enhance_brief {
namespace {

namespace ts = testsupport;
using enhance::SubjectClass;

// A flat sky of 0.02 with a filled disc of `level` in every plane scaled by
// the colour gains.
ImageBuf disc(std::size_t w, std::size_t h, float cx, float cy, float r, std::array<float, 3> colour = {0.8f, 0.8f, 0.8f}) {
  ImageBuf img(w, h, 3);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        const bool inside = std::hypot(static_cast<float>(x) - cx, static_cast<float>(y) - cy) <= r;
        img.at(c, x, y) = inside ? colour[c] : 0.02f;
      }
  return img;
}

// About `count` stars of FWHM `fwhm` on a sky of 0.05 with noise 0.002 over
// the top `sky_rows` rows; the rows below are a dark ground of 0.01.
ImageBuf star_field(std::size_t w, std::size_t h, std::size_t count, double fwhm, std::size_t sky_rows,
                    std::uint64_t seed = 3) {
  // Star positions are drawn within sky_rows, not h, so no star centre falls on the dark ground;
  // the background is added afterwards on top of the stars' light.
  const ts::RandomStarOptions o{.count = count,
                                .width = w,
                                .height = sky_rows,
                                .margin_px = 8,
                                .flux_min = 0.5,
                                .flux_max = 8,
                                .fwhm_px = fwhm,
                                .min_separation_px = 10};
  ts::StarField f = ts::render_star_field(w, h, ts::random_stars(o, seed), {}, 3);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) f.image.at(c, x, y) += y < sky_rows ? 0.05f : 0.01f;
  ts::add_gaussian_noise(f.image, 0.002, seed + 10);
  // image is a member of a local object, which a plain return would copy; std::move avoids that.
  return std::move(f.image);
}

TEST(BriefClass, Rules) {
  // 60 px long, under 0.33 x 300 = 99, so by its size it does not count as the Moon; the larger
  // disc does.
  const ImageBuf planet = disc(400, 300, 200, 150, 30);
  const ImageBuf moon = disc(400, 300, 200, 150, 70);  // 140 px long: more than 0.33 x 300
  const ImageBuf red_moon = disc(400, 300, 200, 150, 70, {0.8f, 0.5f, 0.4f});
  struct Case {
    const char* what;
    BriefInputs in;
    const ImageBuf* render;
    SubjectClass cls;
    std::optional<std::string> body;
  };
  // Several rows pair inputs with a picture that contradicts them, which shows what wins. Jupiter
  // is named over a Moon-sized disc, the Moon over a small one; pluto gives no body, so the next
  // name is tried; a wide lens, the nightscape flag and a Milky Way target each override the disc.
  // The picture decides where the inputs leave it open: of two discs of equal size the grey one is
  // the Moon, the coloured one a planet. A body is expected only in the rows with names.
  const std::vector<Case> cases{
      {"a solar filter", {.planetary = true, .solar_filter = 2}, &planet, SubjectClass::sun, std::nullopt},
      {"a target of kind sun", {.target_kind = TargetKind::sun}, &planet, SubjectClass::sun, std::nullopt},
      {"pluto then jupiter", {.names = {"pluto.fits", "jupiter_001.ser"}}, &moon, SubjectClass::planet, "Jupiter"},
      {"the Moon by name", {.names = {"The Moon"}}, &planet, SubjectClass::moon, "Moon"},
      {"the Sun by name", {.names = {"the sun at noon"}}, &planet, SubjectClass::sun, "Sun"},
      {"a 24 mm lens", {.wide_lens = true}, &planet, SubjectClass::nightscape, std::nullopt},
      {"planetary with the nightscape flag",
       {.solar_system = true, .planetary = true, .nightscape = true},
       &planet,
       SubjectClass::nightscape,
       std::nullopt},
      {"planetary, unnamed disc", {.solar_system = true, .planetary = true}, &planet, SubjectClass::planet, std::nullopt},
      {"deep sky, a lone filled disc", {}, &moon, SubjectClass::moon, std::nullopt},
      {"solar-system target, grey disc",
       {.solar_system = true, .target_kind = TargetKind::solarSystem},
       &moon,
       SubjectClass::moon,
       std::nullopt},
      {"solar-system target, coloured disc",
       {.solar_system = true, .target_kind = TargetKind::solarSystem},
       &red_moon,
       SubjectClass::planet,
       std::nullopt},
      {"milky way target", {.target_kind = TargetKind::milkyWay}, &moon, SubjectClass::nightscape, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ClassDecision d = decide_class(c.in, *c.render);
    EXPECT_EQ(d.cls, c.cls);
    EXPECT_EQ(d.body, c.body);
  }
}

TEST(BriefClass, SolarFilterWords) {
  const ImageBuf sun = disc(400, 300, 200, 150, 60);
  const float min = 0.35f;
  // The words follow the inputs, not the picture: one and the same disc yields white light for a
  // Sun target without a filter, hydrogen alpha for filter 2, and nothing once the name is Mars.
  EXPECT_EQ(build_brief({.target_kind = TargetKind::sun}, sun, sun, nullptr, min).solarFilter, "whiteLight");
  EXPECT_EQ(build_brief({.planetary = true, .solar_filter = 2}, sun, sun, nullptr, min).solarFilter, "hydrogenAlpha");
  EXPECT_EQ(build_brief({.planetary = true, .solar_filter = 1}, sun, sun, nullptr, min).solarFilter, "whiteLight");
  EXPECT_FALSE(build_brief({.names = {"Mars"}}, sun, sun, nullptr, min).solarFilter.has_value());
}

TEST(BriefClass, MoonAndSaturnDates) {
  const ImageBuf picture = disc(400, 300, 200, 150, 30);
  // A marker used by this table alone: near new and full Moon either direction is accepted,
  // provided one is given.
  constexpr std::uint8_t kEither = 9;
  struct Case {
    const char* name;
    const char* date;
    std::optional<std::string> brief_date;
    std::uint8_t waxing;
    std::uint8_t pct;
    std::optional<float> ring;
  };
  // Only the first ten characters form the date, so the time is dropped. Month 13 and the year
  // 1899 give no date at all, while 1975 and 2040 keep their date but have no ring opening: the
  // ring covers fewer years than the date does. Openings are compared exactly, so they must come
  // rounded to one decimal, with their sign kept.
  const std::vector<Case> cases{
      {"The Moon", "2024-01-11T11:57", "2024-01-11", kEither, 0, std::nullopt},
      {"The Moon", "2024-01-25T17:54", "2024-01-25", kEither, 100, std::nullopt},
      {"The Moon", "2024-01-18", "2024-01-18", 1, 54, std::nullopt},
      {"The Moon", "2024-02-02", "2024-02-02", 0, 55, std::nullopt},
      {"The Moon", "2024-13-01", std::nullopt, kWaxingUnknown, 0, std::nullopt},
      {"Saturn", "2017-10-16", "2017-10-16", kWaxingUnknown, 0, 26.6f},
      {"Saturn", "2003-01-01", "2003-01-01", kWaxingUnknown, 0, -26.7f},
      {"Saturn", "2025-12-01", "2025-12-01", kWaxingUnknown, 0, -3.6f},
      {"Saturn", "1975-01-01", "1975-01-01", kWaxingUnknown, 0, std::nullopt},
      {"Saturn", "2040-01-01", "2040-01-01", kWaxingUnknown, 0, std::nullopt},
      {"Saturn", "1899-12-31", std::nullopt, kWaxingUnknown, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.date);
    const EnhanceBrief b = build_brief({.names = {c.name}, .date = c.date}, picture, picture, nullptr, 0.35f);
    EXPECT_EQ(b.date, c.brief_date);
    // At new and full Moon the direction is a tie the date alone decides.
    if (c.waxing == kEither)
      EXPECT_NE(b.waxing, kWaxingUnknown);
    else
      EXPECT_EQ(b.waxing, c.waxing);
    // Rows with an unknown direction carry 0 as a filler, so the lit share is compared only in the
    // others.
    if (c.waxing != kWaxingUnknown) EXPECT_EQ(b.illuminatedPct, c.pct);
    EXPECT_EQ(b.ringOpeningDeg, c.ring);
  }
  // The first ten bytes must end on a character boundary.
  EXPECT_FALSE(build_brief({.names = {"Mars"}, .date = "2024-01-1\xC3\xA9"}, picture, picture, nullptr, 0.35f).date);
}

TEST(BriefClass, DeepSkyKindAndCatalogue) {
  const ImageBuf field = star_field(640, 480, 300, 3, 480);
  const EnhanceBrief b =
      build_brief({.target_name = "M 31", .target_kind = TargetKind::galaxy}, field, field, nullptr, 0.35f);
  EXPECT_EQ(b.cls, SubjectClass::deepsky);
  EXPECT_EQ(b.dsoType, "galaxy");
  EXPECT_EQ(b.catalogue, "M 31");
  EXPECT_EQ(b.geometry.frameW, 640u);
  // A deep-sky frame has no measured body: the object length is 0 and the flatness 1, the value of
  // a round shape.
  EXPECT_EQ(b.geometry.objectPx, 0.0f);
  EXPECT_EQ(b.geometry.flatness, 1.0f);
}

TEST(BriefClass, PictureTests) {
  // 2000 x 1500 with a bright region 400 px long: 400 > 0.25 x 1500.
  EXPECT_EQ(planet_from_picture(disc(2000, 1500, 1000, 750, 200)), "Moon");
  // Same proportions at half the size: 200 px is still more than 0.25 x 750 = 187.5, yet no body
  // is named, so the share of the short side is not enough by itself.
  EXPECT_EQ(planet_from_picture(disc(1000, 750, 500, 375, 100)), std::nullopt);
  EXPECT_EQ(planet_from_picture(disc(400, 300, 200, 150, 20, {0.9f, 0.6f, 0.5f})), "Mars");
  EXPECT_EQ(planet_from_picture(ImageBuf(64, 64, 3)), std::nullopt);  // nothing bright
  EXPECT_TRUE(looks_like_planet(disc(400, 300, 200, 150, 30)));
  EXPECT_FALSE(looks_like_planet(star_field(640, 480, 300, 3, 480)));
  EXPECT_FALSE(lacks_star_field(star_field(640, 480, 300, 3, 480)));
  EXPECT_TRUE(lacks_star_field(star_field(640, 480, 40, 12, 480)));  // few bloated stars
  EXPECT_TRUE(grey_disc(disc(400, 300, 200, 150, 70)));
  EXPECT_FALSE(grey_disc(disc(400, 300, 200, 150, 70, {0.8f, 0.5f, 0.4f})));
  EXPECT_TRUE(grey_disc(ImageBuf(32, 32, 1)));
  EXPECT_TRUE(lone_moon(disc(400, 300, 200, 150, 70)));
  EXPECT_FALSE(lone_moon(disc(400, 300, 200, 150, 30)));  // not a Moon at all

  // At 0 the points with u 0, 1 and -1.4 count, giving 3 - (-2) + 1 = 6 with both end pixels
  // included. The point at u = 1.5 lies on the bound and is left out; counting it would give 9 -
  // (-2) + 1 = 12.
  const std::vector<std::array<float, 2>> points{{0.0f, -2.0f}, {1.0f, 3.0f}, {-1.4f, 1.0f}, {1.5f, 9.0f}};
  EXPECT_FLOAT_EQ(thickness_at(points, 0.0f), 6.0f);  // |u| < 1.5: v from -2 to 3
  EXPECT_FLOAT_EQ(thickness_at(points, 3.0f), 0.0f);  // one point only
}

TEST(BriefMeasures, QuantileAndSky) {
  // The finite values sort to 1, 2, 3, 4, 5, so the median is 3. A share outside 0 to 1 is held to
  // the nearest end, and a list without finite values gives 0.
  const std::vector<float> v{5, NAN, 1, 3, INFINITY, 2, 4};
  EXPECT_EQ(quantile(v, 0.5f), 3.0f);
  EXPECT_EQ(quantile(v, 2.0f), 5.0f);
  EXPECT_EQ(quantile(v, -1.0f), 1.0f);
  EXPECT_EQ(quantile(std::vector<float>{NAN}, 0.5f), 0.0f);

  // Left half sky tinted red, right half bright and grey.
  ImageBuf img(5, 1, 3);
  const float r[5] = {0.12f, 0.14f, 0.16f, 0.9f, 0.9f};
  const float gb[5] = {0.10f, 0.10f, 0.10f, 0.9f, 0.9f};
  for (std::size_t x = 0; x < 5; ++x) {
    img.at(0, x, 0) = r[x];
    img.at(1, x, 0) = gb[x];
    img.at(2, x, 0) = gb[x];
  }
  // The median of grey is 0.12, so the first three pixels count as sky. Their medians are 0.11 in
  // grey, 0.14 in red and 0.10 in green and blue; the cast is the largest colour median minus the
  // smallest, 0.04.
  const std::vector<float> grey{0.1f, 0.11f, 0.12f, 0.9f, 0.9f};
  const SkyMeasures s = sky_measures(img, grey);
  EXPECT_FLOAT_EQ(s.sky_level, 0.11f);
  EXPECT_FLOAT_EQ(s.colour_cast, 0.14f - 0.10f);
  ImageBuf mono(5, 1, 1);
  EXPECT_EQ(sky_measures(mono, grey).colour_cast, 0.0f);
}

// Large inputs take the radix selection: the same values as a selection.
TEST(BriefMeasures, LargeQuantilesMatchSelection) {
  ImageBuf img(400, 300, 3);
  ts::add_gaussian_noise(img, 0.3, 21);  // negatives included
  img.data[7] = NAN;
  img.data[400 * 300 + 9] = INFINITY;
  img.data[11] = -0.0f;
  const auto plane = img.plane(0);
  for (float q : {0.0f, 0.2f, 0.5f, 0.995f, 1.0f})
    EXPECT_EQ(quantile(plane, q), enhance_geometry::quantile(plane, q)) << q;

  const std::vector<float> grey = imagebuf::luminance(img);
  const float t = enhance_geometry::quantile(grey, 0.5f);
  std::array<float, 4> medians{};
  for (std::size_t c = 0; c < 4; ++c) {
    const auto values = c < 3 ? img.plane(c) : std::span<const float>(grey);
    std::vector<float> below;
    // A NaN compares false and an infinity exceeds t, so neither pixel enters below. c = 3 stands
    // for the grey plane itself, whose median is the sky level.
    for (std::size_t i = 0; i < grey.size(); ++i)
      if (grey[i] <= t) below.push_back(values[i]);
    medians[c] = enhance_geometry::quantile(below, 0.5f);
  }
  const SkyMeasures s = sky_measures(img, grey);
  EXPECT_EQ(s.sky_level, medians[3]);
  EXPECT_EQ(s.colour_cast, std::max({medians[0], medians[1], medians[2]}) - std::min({medians[0], medians[1], medians[2]}));
}

// Returns -1 when the fault is not listed, so one comparison covers both absence and value.
float severity_of(const std::vector<enhance::EnhanceFault>& faults, const std::string& name) {
  for (const auto& f : faults)
    if (f.name == name) return f.severity;
  return -1;
}

TEST(BriefMeasures, FaultsOfMeasuredRenders) {
  // A planet render without a bright region: low_detail at its end.
  const ImageBuf flat = [] {
    ImageBuf img(128, 128, 3);
    for (auto& v : img.data) v = 0.3f;
    return img;
  }();
  const auto planet_faults = brief_faults(SubjectClass::planet, flat, nullptr);
  ASSERT_FALSE(planet_faults.empty());
  bool low_detail = false;
  for (const auto& f : planet_faults)
    if (f.name == "low_detail") {
      low_detail = true;
      EXPECT_EQ(f.value, 0.0f);
      EXPECT_EQ(f.severity, 1.0f);
    }
  EXPECT_TRUE(low_detail);

  // Deep sky: 1 % of the samples at 0.98 is below the listing threshold, 2 % is listed.
  const auto burnt = [](std::size_t share_per_mille) {
    ImageBuf img(100, 100, 1);
    // The share counts within each run of 1000 samples: 10 makes 100 of the 10000 pixels bright, 1
    // percent; 20 makes 200, 2 percent, listed at severity 0.33.
    for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = i % 1000 < share_per_mille ? 0.98f : 0.2f;
    return img;
  };
  EXPECT_EQ(severity_of(brief_faults(SubjectClass::deepsky, burnt(10), nullptr), "overexposed"), -1.0f);
  EXPECT_EQ(severity_of(brief_faults(SubjectClass::deepsky, burnt(20), nullptr), "overexposed"), 0.33f);
  // A grey render never lists a colour cast.
  EXPECT_EQ(severity_of(brief_faults(SubjectClass::deepsky, burnt(20), nullptr), "sky_cast"), -1.0f);

  // Seven bloated stars: no blur fault; a dozen: blur.
  const ImageBuf seven = star_field(512, 512, 7, 9, 512);
  const ImageBuf dozen = star_field(512, 512, 12, 9, 512);
  // Both fields have stars of the same width, so the number of stars decides whether blur is
  // reported.
  EXPECT_EQ(severity_of(brief_faults(SubjectClass::deepsky, seven, nullptr), "blur"), -1.0f);
  EXPECT_GT(severity_of(brief_faults(SubjectClass::deepsky, dozen, nullptr), "blur"), 0.5f);

  // Sorted by severity, highest first.
  const auto faults = brief_faults(SubjectClass::deepsky, dozen, nullptr);
  for (std::size_t i = 1; i < faults.size(); ++i) EXPECT_GE(faults[i - 1].severity, faults[i].severity);
}

TEST(BriefMeasures, BandAngleNeedsRoundnessAndCoherence) {
  ts::PlanetScene round = ts::disc_scene(200, 200, 120);
  round.planet.band_count = 7;
  round.planet.band_contrast = 0.4;
  round.planet.band_angle_deg = 20;
  const ImageBuf picture = ts::render_scene(400, 400, 3, round);
  const auto belts = enhance_geometry::belt_direction(picture);
  ASSERT_TRUE(belts.found);
  // The picture's own coherence serves as the threshold: equal is enough, and the next float above
  // it, from nextafter, removes the band angle.
  const EnhanceGeometry kept = brief_geometry(SubjectClass::planet, picture, belts.coherence);
  ASSERT_TRUE(kept.bandAngleDeg.has_value());
  EXPECT_EQ(*kept.bandAngleDeg, std::round(belts.angle_deg));
  EXPECT_FALSE(kept.angleDeg.has_value());
  const EnhanceGeometry below =
      brief_geometry(SubjectClass::planet, picture, std::nextafter(belts.coherence, 2.0f));
  EXPECT_FALSE(below.bandAngleDeg.has_value());
  // Coherence cannot be the reason here, as the threshold is 0: the same picture taken as the Moon
  // gets no band angle because of its class.
  EXPECT_FALSE(brief_geometry(SubjectClass::moon, picture, 0.0f).bandAngleDeg.has_value());

  // Flatness 0.85: neither angle nor band angle.
  ImageBuf oval(400, 400, 3);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < 400; ++y)
      for (std::size_t x = 0; x < 400; ++x) {
        // Half axes of 100 and 85 px give a flatness of 85 / 100 = 0.85, a length of 200 px and a
        // centre at 200 / 400 = 0.5 of the width.
        const float dx = (static_cast<float>(x) - 200) / 100.0f;
        const float dy = (static_cast<float>(y) - 200) / 85.0f;
        oval.at(c, x, y) = dx * dx + dy * dy <= 1 ? 0.8f : 0.02f;
      }
  const EnhanceGeometry g = brief_geometry(SubjectClass::planet, oval, 0.0f);
  EXPECT_NEAR(g.flatness, 0.85f, 0.01f);
  EXPECT_FALSE(g.angleDeg.has_value());
  EXPECT_FALSE(g.bandAngleDeg.has_value());
  EXPECT_NEAR(g.centreX, 0.5f, 0.005f);
  EXPECT_NEAR(g.objectPx, 200.0f, 3.0f);
}

// The geometry read from the canvas in place equals the geometry of the
// unpadded copy, for every class, on canvases with and without margins, and
// so does the whole brief.
TEST(BriefMeasures, FrameGeometryEqualsTheUnpaddedCopys) {
  ts::PlanetScene banded = ts::disc_scene(200, 150, 60);
  banded.planet.band_count = 7;
  banded.planet.band_contrast = 0.4;
  banded.planet.band_angle_deg = 20;
  // The oval lies off centre, at 240 of 500 and 160 of 300, so an offset lost with the margins
  // would show in the centre.
  ImageBuf oblong(500, 300, 3);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < 300; ++y)
      for (std::size_t x = 0; x < 500; ++x) {
        const float dx = (static_cast<float>(x) - 240) / 150.0f, dy = (static_cast<float>(y) - 160) / 60.0f;
        oblong.at(c, x, y) = dx * dx + dy * dy <= 1 ? 0.7f + 0.05f * static_cast<float>(c) : 0.03f;
      }
  const ImageBuf pictures[] = {ts::render_scene(400, 300, 3, banded), ts::render_scene(300, 300, 3, banded),
                               ts::render_scene(400, 300, 1, banded), oblong};
  const BriefInputs inputs{.names = {"jupiter_001.ser"}, .date = "2024-01-18"};
  for (const ImageBuf& picture : pictures) {
    const enhance::PictureFrame frame = enhance::frame_picture(picture, 0, 0, picture.width, picture.height);
    const ImageBuf unpadded = enhance::resample_rgb(frame.picture, frame);
    for (const SubjectClass cls :
         {SubjectClass::planet, SubjectClass::moon, SubjectClass::sun, SubjectClass::deepsky, SubjectClass::nightscape}) {
      SCOPED_TRACE(testing::Message() << picture.width << "x" << picture.height << "x" << picture.channels << " class "
                                      << static_cast<int>(cls));
      const EnhanceGeometry want = brief_geometry(cls, unpadded, 0.2f);
      const EnhanceGeometry got = frame_geometry(cls, frame, 0.2f);
      // JSON covers the geometry as written in a brief; the centre is compared again as plain
      // floats, without passing through text.
      EXPECT_EQ(json::dump(brief_json(EnhanceBrief{.geometry = got})),
                json::dump(brief_json(EnhanceBrief{.geometry = want})));
      EXPECT_EQ(got.centreX, want.centreX);
      EXPECT_EQ(got.centreY, want.centreY);
    }
    const RenderFacts facts{.decision = {SubjectClass::planet, "Jupiter"}};
    EXPECT_EQ(json::dump(brief_json(brief_from_frame(inputs, facts, frame, 0.2f))),
              json::dump(brief_json(brief_from(inputs, facts, unpadded, 0.2f))));
  }
  // The banded disc's belts are found on the canvas (a planet's band angle).
  const ImageBuf& first = pictures[0];
  const enhance::PictureFrame frame = enhance::frame_picture(first, 0, 0, first.width, first.height);
  // The equality above would also hold if both sides lacked the band angle; this makes sure one is
  // found.
  EXPECT_TRUE(frame_geometry(SubjectClass::planet, frame, 0.2f).bandAngleDeg.has_value());
}

// Small discs with no body named, and star fields with and without ground.
TEST(BriefKnownTruth, SmallDiscsAndStarFields) {
  ts::PlanetScene ringed = ts::disc_scene(320, 240, 30);
  // With no names given, the body comes from the picture: a ring reaching 66 px around a disc of
  // 30 px means Saturn, and a disc with more red than blue, 1.5 to 0.8, means Mars.
  ringed.ring = ts::PlanetRing{.inner_px = 40, .outer_px = 66, .opening_deg = 12, .angle_deg = 0, .brightness = 0.7};
  ts::PlanetScene red = ts::disc_scene(320, 240, 30);
  red.planet.colour = {1.5, 1.0, 0.8};
  const BriefInputs planetary{.solar_system = true, .planetary = true};
  const EnhanceBrief saturn = build_brief(planetary, ts::render_scene(640, 480, 3, ringed),
                                          ts::render_scene(640, 480, 3, ringed), nullptr, 0.35f);
  EXPECT_EQ(saturn.cls, SubjectClass::planet);
  EXPECT_EQ(saturn.body, "Saturn");
  const ImageBuf mars_render = ts::render_scene(640, 480, 3, red);
  const EnhanceBrief mars = build_brief(planetary, mars_render, mars_render, nullptr, 0.35f);
  EXPECT_EQ(mars.cls, SubjectClass::planet);
  EXPECT_EQ(mars.body, "Mars");

  const ImageBuf field = star_field(640, 640, 300, 3, 640);
  EXPECT_EQ(build_brief({}, field, field, nullptr, 0.35f).cls, SubjectClass::deepsky);
  // 448 of 640 rows are sky, leaving 192 rows at 0.01 against 0.05 above. With empty inputs, that
  // ground is what separates a nightscape from the deep-sky field.
  const ImageBuf grounded = star_field(640, 640, 300, 3, 448);  // the lower 30 % is dark ground
  EXPECT_EQ(build_brief({}, grounded, grounded, nullptr, 0.35f).cls, SubjectClass::nightscape);
}

}  // namespace
}  // namespace nightloom::enhance_brief


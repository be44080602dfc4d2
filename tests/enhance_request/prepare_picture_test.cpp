/*
 * Builds small sessions around synthetic renders and checks the picture and brief that are
 * prepared from them. A render goes into a session entry, prepare_picture cuts and scales it, and
 * the tests compare the cut, the canvas, the margins and the measured geometry with what was
 * drawn. Scenes with a known radius, band angle or shadow direction give the true values. The last
 * test calls brief_inputs directly, since it needs session facts but no picture.
 */
#include "enhance_request/prepare_picture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>

#include "enhance/picture_to_send.hpp"
#include "support/planet_scene.hpp"
#include "support/synth.hpp"

namespace nightloom::enhance_request {
namespace {

namespace ts = testsupport;
using enhance::SubjectClass;

constexpr float kBandMin = 0.35f;

// Takes over the render and files it under the natural style, the one these tests ask for. The
// file names matter as well as the pixels: in the planet and Moon tests they are the only part of
// the session that names the body.
std::unique_ptr<SessionEntry> entry_with(ImageBuf render, std::vector<std::string> files) {
  Session session;
  session.analysis.name = "Session";
  for (auto& f : files) {
    SessionFrame frame;
    frame.path = "/data/" + f;
    frame.file_name = f;
    session.analysis.frames.push_back(std::move(frame));
  }
  session.render_table[Style::natural] = std::move(render);
  return std::make_unique<SessionEntry>(std::move(session));
}

// A grey sky of 0.1 with faint noise: a deep-sky render without a subject.
ImageBuf sky(std::size_t w, std::size_t h) {
  ImageBuf img(w, h, 3);
  for (auto& v : img.data) v = 0.1f;
  // The noise goes on after the flat fill, which would otherwise overwrite it.
  ts::add_gaussian_noise(img, 0.003, 9);
  return img;
}

TEST(PreparePicture, DeepSkyGeometries) {
  struct Case {
    std::uint64_t w, h, scaled_w, scaled_h, canvas_w, canvas_h, pad_x, pad_y;
  };
  // The canvas is 3:2, or 2:3 for an upright picture, and the scaled picture sits centred in it.
  // For 4000 x 3000 the scaled height 1364 needs a width of 1364 * 3 / 2 = 2046; the 227 spare
  // columns split into 113 on the left and 114 on the right. For 300 x 200 the one spare row goes
  // below, so pad_y is 0.
  const std::vector<Case> cases{
      {4000, 3000, 1819, 1364, 2046, 1364, 113, 0},
      {640, 480, 1024, 768, 1152, 768, 64, 0},
      {1000, 3000, 682, 2046, 1364, 2046, 341, 0},
      {300, 200, 1024, 683, 1026, 684, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto entry = entry_with(sky(c.w, c.h), {"light_001.fits"});
    const auto p = prepare_picture(*entry, Style::natural, false, kBandMin);
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_EQ(p->brief.cls, SubjectClass::deepsky);
    const std::array<std::uint64_t, 4> crop{p->crop_x, p->crop_y, p->crop_w, p->crop_h};
    const std::array<std::uint64_t, 4> whole{0, 0, c.w, c.h};
    // Without a subject to cut to, the whole render is sent.
    EXPECT_EQ(crop, whole);
    EXPECT_EQ(p->render_w, c.w);
    EXPECT_EQ(p->render_h, c.h);
    EXPECT_EQ(p->frame.scaled_w, c.scaled_w);
    EXPECT_EQ(p->frame.scaled_h, c.scaled_h);
    EXPECT_EQ(p->frame.canvas_w, c.canvas_w);
    EXPECT_EQ(p->frame.canvas_h, c.canvas_h);
    EXPECT_EQ(p->frame.pad_x, c.pad_x);
    EXPECT_EQ(p->frame.pad_y, c.pad_y);
    // The brief's geometry describes the picture sent, without its margins.
    EXPECT_EQ(p->brief.geometry.frameW, c.scaled_w);
    EXPECT_EQ(p->brief.geometry.frameH, c.scaled_h);
    EXPECT_EQ(p->render.width, c.w);
    // The size is asserted first so that reading index 1 stays in range. A PNG signature holds the
    // letter P as its second byte.
    ASSERT_GE(p->png.size(), 8u);
    EXPECT_EQ(p->png[1], 'P');
  }
}

TEST(PreparePicture, PlanetIsCutToItsDiscSquare) {
  const ImageBuf render = ts::render_scene(1920, 1080, 3, ts::disc_scene(700, 500, 87));
  // Measured on the same render by the function that finds the disc, so the cut can be compared
  // exactly and not only by its approximate size.
  const auto box = enhance::disc_box(render);
  auto entry = entry_with(render.clone(), {"jupiter_001.ser"});
  const auto p = prepare_picture(*entry, Style::natural, false, kBandMin);
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->brief.cls, SubjectClass::planet);
  const std::array<std::uint64_t, 4> crop{p->crop_x, p->crop_y, p->crop_w, p->crop_h};
  EXPECT_EQ(crop, box);
  // Five radii of 87 px would be 435, so the cut is roughly two and a half disc diameters wide.
  EXPECT_NEAR(static_cast<double>(p->crop_w), 432.0, 4.0);
  EXPECT_EQ(p->frame.canvas_w, 1024u);
  EXPECT_EQ(p->frame.canvas_h, 1024u);
  EXPECT_EQ(p->frame.pad_x, 0u);
  EXPECT_EQ(p->frame.pad_y, 0u);
  // The centre is a fraction of the cut and not of the render, where column 700 of 1920 would give
  // about 0.36.
  EXPECT_NEAR(p->brief.geometry.centreX, 0.5f, 0.01f);

  // A Moon filling most of the frame: the square would cover half of it or more.
  auto big = entry_with(ts::render_scene(800, 600, 3, ts::disc_scene(400, 300, 250)), {"moon_001.ser"});
  const auto whole = prepare_picture(*big, Style::natural, false, kBandMin);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->brief.cls, SubjectClass::moon);
  EXPECT_EQ(whole->crop_w, 800u);
  EXPECT_EQ(whole->crop_h, 600u);
}

TEST(PreparePicture, FailuresAreTheSentences) {
  Session session;
  // Made by hand because entry_with would store a render, and the missing render is what must lead
  // to the error.
  SessionEntry entry(std::move(session));
  const auto p = prepare_picture(entry, Style::natural, false, kBandMin);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), "This session has not been processed yet.");
}

// Banded Jupiter of radius 150: its length in the sent picture is 2 r times
// the sent scale, and its bands are read within 2 degrees.
TEST(PreparePictureKnownTruth, BandedJupiter) {
  ts::PlanetScene s = ts::disc_scene(900, 520, 150);
  s.planet.band_count = 7;
  s.planet.band_contrast = 0.4;
  s.planet.band_angle_deg = 15;
  auto entry = entry_with(ts::render_scene(1920, 1080, 3, s), {"jupiter_001.ser", "jupiter_002.ser"});
  const auto p = prepare_picture(*entry, Style::natural, false, kBandMin);
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->brief.cls, SubjectClass::planet);
  EXPECT_EQ(p->brief.body, "Jupiter");
  // Sent pixels per render pixel. The tolerance below is scaled too, so it stays at 3 px of the
  // render whatever the size of the cut.
  const double scale = static_cast<double>(p->frame.scaled_w) / static_cast<double>(p->crop_w);
  EXPECT_NEAR(p->brief.geometry.objectPx, 300.0 * scale, 3.0 * scale);
  ASSERT_TRUE(p->brief.geometry.bandAngleDeg.has_value());
  double diff = std::fabs(*p->brief.geometry.bandAngleDeg - 165.0);  // drawn turning towards growing rows
  // A band has no direction, so angles repeat every 180 degrees. A reading of 1 degree differs
  // from 165 by 164 at first, which this turns into the true 16.
  diff = std::min(diff, 180.0 - diff);
  EXPECT_LE(diff, 2.0);
}

TEST(PreparePictureKnownTruth, CrescentMoonAxis) {
  ts::PlanetScene s = ts::disc_scene(960, 540, 300);
  // An evenly bright disc leaves the shadow as the only thing that shapes the lit part.
  s.planet.limb_darkening = 0.0;
  const double theta = 30.0 * std::numbers::pi / 180.0;
  // The shadow is moved by 0.6 radii, 180 px, along 30 degrees: about 156 columns and 90 rows.
  s.shadow_offset_px = std::array<double, 2>{0.6 * 300 * std::cos(theta), 0.6 * 300 * std::sin(theta)};
  auto entry = entry_with(ts::render_scene(1920, 1080, 3, s), {"moon_001.ser"});
  const auto p = prepare_picture(*entry, Style::natural, false, kBandMin);
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->brief.cls, SubjectClass::moon);
  // The crescent's long axis lies across the shadow's offset: at 120 degrees
  // turning towards growing rows, that is 60 degrees counter-clockwise.
  ASSERT_TRUE(p->brief.geometry.angleDeg.has_value());
  EXPECT_NEAR(*p->brief.geometry.angleDeg, 60.0f, 1.0f);
}

TEST(PreparePicture, BriefInputsFromTheSession) {
  Session session;
  session.analysis.name = "Evening";
  session.analysis.target = Target{.id = "x", .name = "Jupiter", .kind = TargetKind::solarSystem};
  // Unlike entry_with, this sets only the path, so the expected names must come from its last
  // part. The path that ends in a slash has none and adds no entry to the list.
  for (const char* path : {"/data/pluto.fits", "/data/", "/data/jupiter_001.ser"}) {
    SessionFrame f;
    f.path = path;
    f.meta.lens_focal_mm = 24.0;
    session.analysis.frames.push_back(std::move(f));
  }
  session.analysis.date_obs = "2024-01-18T21:00:00";
  session.planetary_stack = PlanetaryStackFacts{};
  session.planetary_stack->capture_mid_utc_ms = 1705611840000;  // 2024-01-18 21:04 UTC
  session.planetary_stack->solar_filter = "hydrogenAlpha";
  const auto in = brief_inputs(session, false);
  EXPECT_EQ(in.names, (std::vector<std::string>{"Jupiter", "Evening", "pluto.fits", "jupiter_001.ser"}));
  EXPECT_FALSE(in.target_name.has_value());  // a solar-system target is no catalogue name
  // The middle of the capture, given to the minute, takes precedence over the 21:00:00 of
  // date_obs.
  EXPECT_EQ(in.date, "2024-01-18T21:04");
  EXPECT_TRUE(in.planetary);
  EXPECT_TRUE(in.solar_system);
  EXPECT_FALSE(in.wide_lens);  // planetary sessions never count as wide-lens
  EXPECT_FALSE(in.nightscape);
  EXPECT_EQ(in.solar_filter, 2);
  EXPECT_EQ(in.target_kind, TargetKind::solarSystem);

  // The same session without its planetary stack, with a galaxy as target and with sky weights.
  // The date falls back to date_obs unchanged, the target's name now counts as a catalogue name,
  // and the 24 mm lens that was ignored before makes the session wide-lens.
  session.planetary_stack.reset();
  session.analysis.target->kind = TargetKind::galaxy;
  session.sky_weight.assign(4, 1.0f);
  const auto deep = brief_inputs(session, false);
  EXPECT_EQ(deep.target_name, "Jupiter");
  EXPECT_EQ(deep.date, "2024-01-18T21:00:00");
  EXPECT_FALSE(deep.planetary);
  EXPECT_FALSE(deep.solar_system);
  EXPECT_TRUE(deep.wide_lens);
  EXPECT_TRUE(deep.nightscape);
  EXPECT_FALSE(deep.solar_filter.has_value());
}

}  // namespace
}  // namespace nightloom::enhance_request

/*
 * These tests run the last solar step, which opens the disc's contrast, treats the region beyond
 * the limb and tints the result, on rendered suns and on small planes built by hand. Most take a
 * picture through flatten_limb_darkening and hand its image and limb data to finish_solar; the
 * others fill in the limb data themselves to reach one branch. They check pixels, flags and the
 * wording of the note, because the note reports which branch was taken. One test depends on an
 * environment variable, so it clears that variable before its first call and sets it only for the
 * second.
 */
#include "engine/solar/solar_finishing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "engine/finishing/detail_enhancement.hpp"
#include "engine/planes.hpp"
#include "engine/solar/limb_darkening.hpp"
#include "engine/with_threads.hpp"
#include "imagebuf/stats.hpp"
#include "support/sun_scene.hpp"

namespace nightloom::solar {
namespace {

using testsupport::Prominence;
using testsupport::SunScene;
using testsupport::SunSpot;

// Shared ending of the note when the region beyond the limb was not stretched; the tests add the
// words before it and the full stop.
constexpr const char* left_black = "left black (nothing stood above the glow)";

/// A 400 x 400 Sun of radius 120 darkened with u = 0.6.
SunScene quiet_sun() {
  // The centre is off the pixel grid and off the middle of the frame. The other scenes start from
  // this one and add a single kind of feature.
  SunScene s;
  s.cx = 200.3;
  s.cy = 195.6;
  s.radius_px = 120;
  s.limb_u = 0.6;
  return s;
}

SunScene sun_with_prominences() {
  SunScene s = quiet_sun();
  s.prominences = {Prominence{0.4, 8, 5, 0.12}, Prominence{2.3, 12, 6, 0.10}, Prominence{4.4, 6, 4, 0.15}};
  return s;
}

SunScene sun_with_ring_glow() {
  SunScene s = quiet_sun();
  // Eleven rings from 1.05 to 1.55 radii, which is 126 to 186 px in steps of 6 px, so the glow
  // surrounds the whole limb instead of standing at a few angles as prominences do.
  for (int k = 0; k < 11; ++k) s.ring_radii_px.push_back(s.radius_px * (1.05 + 0.05 * k));
  return s;
}

/// Sets an environment variable for the life of the object and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string because the pointer from getenv may no longer be valid
    // after setenv. The flag tells a variable that was unset from one that was set but empty.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_, old_.c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Not owned: the name must outlive the object, since the destructor uses it again. A string
  // literal does.
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Measured from the centre the scene was drawn with, not the fitted one. The unsigned coordinate
// is converted to floating point before the subtraction, so pixels left of or above the centre do
// not wrap round.
double distance(const SunScene& s, std::size_t x, std::size_t y) { return std::hypot(x - s.cx, y - s.cy); }

TEST(SolarTint, PlanesAndWeightsByPalette) {
  // Samples below 0.9 take the weight; 0.95 is half way up the smooth step
  // (s = 0.5), 1.0 keeps its full value in every plane.
  ImageBuf mono(3, 1, 1);
  mono.data = std::vector<float>{0.5f, 0.95f, 1.0f};
  struct Case {
    SolarPalette palette;
    std::size_t planes;
    float g, b;
  };
  for (const Case& c : {Case{SolarPalette::neutral, 1, 1, 1}, Case{SolarPalette::whiteLight, 3, 0.94f, 0.82f},
                        Case{SolarPalette::hydrogenAlpha, 3, 0.55f, 0.2f}}) {
    const ImageBuf out = tint(mono, c.palette);
    ASSERT_EQ(out.channels, c.planes);
    EXPECT_EQ(out.at(0, 0, 0), 0.5f);
    EXPECT_EQ(out.at(0, 2, 0), 1.0f);
    // The neutral palette returns a single plane, so the reads of planes 1 and 2 below would run
    // past the image.
    if (c.planes == 1) continue;
    EXPECT_FLOAT_EQ(out.at(1, 0, 0), 0.5f * c.g);
    EXPECT_FLOAT_EQ(out.at(2, 0, 0), 0.5f * c.b);
    // For hydrogenAlpha the green weight here is 0.55 + 0.5 x 0.45 = 0.775, which turns 0.95 into
    // about 0.736. The weight rises to 1 with brightness so that highlights end up white instead
    // of coloured.
    EXPECT_NEAR(out.at(1, 1, 0), 0.95f * (c.g + 0.5f * (1 - c.g)), 1e-6);
    EXPECT_FLOAT_EQ(out.at(1, 2, 0), 1.0f);
    EXPECT_FLOAT_EQ(out.at(2, 2, 0), 1.0f);
  }
}

TEST(SolarTint, OddPlaneCountsReadOnlyWhatExists) {
  struct Case {
    std::size_t planes;
    float expect_green;  // from the plane tint reads for green
  };
  // With two planes green is read from the first (0.1), with five from the second (0.2). Each
  // plane holds its own constant, so the output shows which one was read.
  for (const Case& c : {Case{2, 0.1f}, Case{5, 0.2f}}) {
    ImageBuf img(2, 2, c.planes);
    for (std::size_t p = 0; p < c.planes; ++p)
      for (float& v : img.plane_mut(p)) v = 0.1f * static_cast<float>(p + 1);
    const ImageBuf out = tint(img, SolarPalette::hydrogenAlpha);
    ASSERT_EQ(out.channels, 3u) << c.planes;
    EXPECT_FLOAT_EQ(out.at(0, 1, 1), 0.1f);
    EXPECT_FLOAT_EQ(out.at(1, 1, 1), c.expect_green * 0.55f);
  }
}

TEST(SolarFinishing, NoUsableDiscIsOnlyTinted) {
  ImageBuf img(4, 3, 1);
  for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = 0.1f * static_cast<float>(i % 5);
  img.data[7] = 1.5f;  // left unclamped
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    bool found;
    float cx, radius;
  };
  // Being marked as found is not enough: the radius must be finite and above zero and the centre
  // finite. The first case has good numbers but was not found.
  for (const Case& c : {Case{false, 2, 50}, Case{true, 2, nan}, Case{true, 2, 0}, Case{true, 2, -3}, Case{true, 2, inf},
                        Case{true, nan, 50}}) {
    LimbResult limb;
    limb.found = c.found;
    limb.cx = c.cx;
    limb.cy = 1;
    limb.radius = c.radius;
    // The ratio and the flag are set to values the result must not pass on; without a usable disc
    // they come back as 1 and false.
    limb.ratio = 1.4f;
    limb.flattened = true;
    const SolarResult r = finish_solar(img, limb, SolarPalette::hydrogenAlpha);
    EXPECT_EQ(r.note, "No solar disc was found in this frame, so no solar corrections were applied.");
    EXPECT_EQ(r.radius, 0.0f);
    EXPECT_EQ(r.ratio, 1.0f);
    EXPECT_FALSE(r.flattened);
    EXPECT_FALSE(r.stretched);
    ASSERT_EQ(r.image.channels, 3u);
    for (std::size_t i = 0; i < img.data.size(); ++i) {
      const float v = img.data[i];
      EXPECT_EQ(r.image.data[i], v);
      // Only the sample of 1.5 is skipped here, as it lies above the range where the full palette
      // weight applies. Its first plane is still checked above.
      if (v < 0.9f) {
        EXPECT_FLOAT_EQ(r.image.data[img.plane_size() + i], v * 0.55f);
        EXPECT_FLOAT_EQ(r.image.data[2 * img.plane_size() + i], v * 0.2f);
      }
    }
  }
}

TEST(SolarFinishing, GainAndSpotPassGeometry) {
  EXPECT_FLOAT_EQ(contrast_gain(0.011f), 3.0f);  // 0.055 / 0.011 = 5, clamped
  // 0.055 / 0.1 is 0.55, raised to 1 so that a disc with strong contrast is never flattened.
  EXPECT_FLOAT_EQ(contrast_gain(0.1f), 1.0f);
  EXPECT_FLOAT_EQ(contrast_gain(0.0275f), 2.0f);
  // A spread of zero must give the upper limit and not a division by zero.
  EXPECT_FLOAT_EQ(contrast_gain(0.0f), 3.0f);
  const SpotPass two = second_spot_pass(40);
  EXPECT_NEAR(two.edge_px, 31.3f, 1e-5);
  EXPECT_NEAR(two.ramp_px, 0.8f, 1e-6);
  EXPECT_EQ(two.sigma_px, 2.5f);
  const SpotPass one = first_spot_pass(40);
  EXPECT_EQ(one.sigma_px, 2.0f);  // 0.025 r = 1 is below the floor of 2
  EXPECT_EQ(one.edge_px, 34.0f);
  EXPECT_EQ(one.ramp_px, 2.0f);
}

TEST(SolarFinishing, NoteWordingByLimbData) {
  // The disc is larger than the picture: every pixel lies inside it, which
  // is enough for the note's wording.
  const std::vector<float> noise = test::noise_plane(48, 48);
  ImageBuf img(48, 48, 1);
  for (std::size_t i = 0; i < noise.size(); ++i) img.data[i] = 0.6f + 0.02f * noise[i];
  struct Case {
    float ratio;
    bool compressed, flattened;
    std::string start;
  };
  // Limb darkening of 1.30x is worded by whether it was kept or divided out. At 1.05x the disc
  // counts as evenly lit, so the compressed flag makes no difference to the opening words.
  const std::vector<Case> cases = {
      {1.30f, true, false,
       "Solar disc 843 px across. Its limb darkening (1.30x) was kept: a compressed video's disc has no surface "
       "detail for flattening to bring out. The spots were opened "},
      {1.30f, false, true, "Solar disc 843 px across. The centre was 1.30x brighter than the limb, so the darkening "
                           "was divided out; the disc's contrast was opened "},
      {1.05f, true, false, "Solar disc 843 px across, already evenly lit (1.05x). The disc's contrast was opened "},
      {1.05f, false, false, "Solar disc 843 px across, already evenly lit (1.05x). The disc's contrast was opened "},
  };
  for (const Case& c : cases) {
    LimbResult limb;
    limb.found = true;
    limb.cx = 24;
    limb.cy = 24;
    // Twice this radius is 843.4, printed as 843. The farthest corner is only about 34 px from the
    // centre, so no pixel lies beyond the limb.
    limb.radius = 421.7f;
    limb.ratio = c.ratio;
    limb.compressed = c.compressed;
    limb.flattened = c.flattened;
    const SolarResult r = finish_solar(img, limb, SolarPalette::neutral);
    // The gain follows these opening words and depends on the noise, so only the start and the end
    // of the note are compared.
    EXPECT_TRUE(r.note.starts_with(c.start)) << r.note;
    EXPECT_TRUE(r.note.ends_with(std::string(" and the region beyond the limb ") + left_black + ".")) << r.note;
    EXPECT_EQ(r.radius, 421.7f);
    EXPECT_EQ(r.ratio, c.ratio);
    EXPECT_EQ(r.flattened, c.flattened);
    EXPECT_EQ(r.image.channels, 1u);
  }
}

TEST(SolarFinishing, EvenDiscIsOpenedThreeTimesAndATexturedOneNotAtAll) {
  // A quiet disc (spread far below 0.055 / 3) is opened 3.0x; a disc with a
  // coarse texture of spread ~0.1 gets 1.0x and no curve: inside the
  // boost's full-strength zone the output is the boosted picture itself.
  const LimbResult quiet = flatten_limb_darkening(testsupport::render_sun(400, 400, 1, quiet_sun()), true);
  ASSERT_TRUE(quiet.found);
  const SolarResult q = finish_solar(quiet.image, quiet, SolarPalette::neutral);
  EXPECT_NE(q.note.find("opened 3.0x"), std::string::npos) << q.note;

  SunScene rough = quiet_sun();
  rough.disc_texture_sigma = 0.12;
  const LimbResult limb = flatten_limb_darkening(testsupport::render_sun(400, 400, 1, rough), false);
  ASSERT_TRUE(limb.found);
  const SolarResult r = finish_solar(limb.image, limb, SolarPalette::neutral);
  EXPECT_NE(r.note.find("opened 1.0x"), std::string::npos) << r.note;
  // The reference uses the same boost settings as the finishing step. A gain of 1.0 adds no curve,
  // so the comparison can be exact.
  const ImageBuf boosted = enhance::boost_local_contrast(limb.image, 0.28f, 0.12f, 1.0f);
  std::size_t checked = 0;
  for (std::size_t y = 0; y < 400; ++y)
    for (std::size_t x = 0; x < 400; ++x) {
      // Nearer the limb the boost fades out and the output no longer equals the boosted picture.
      if (std::hypot(x - limb.cx, y - limb.cy) > 0.85 * limb.radius) continue;
      ASSERT_EQ(r.image.at(0, x, y), boosted.at(0, x, y)) << x << "," << y;
      ++checked;
    }
  // A circle of 0.85 x 120 = 102 px holds about 32,700 pixels. The count makes sure that the loop
  // compared them and did not pass by skipping everything.
  EXPECT_GT(checked, 30000u);
}

TEST(SolarFinishing, ProminencesAreStretchedAboveADarkSky) {
  const SunScene scene = sun_with_prominences();
  const LimbResult limb = flatten_limb_darkening(testsupport::render_sun(400, 400, 3, scene), true);
  ASSERT_TRUE(limb.found);
  ASSERT_TRUE(limb.flattened);
  const SolarResult r = finish_solar(limb.image, limb, SolarPalette::hydrogenAlpha);
  EXPECT_TRUE(r.stretched);
  EXPECT_TRUE(r.flattened);
  EXPECT_TRUE(r.note.ends_with("the region beyond the limb stretched for prominences.")) << r.note;
  EXPECT_TRUE(r.note.starts_with("Solar disc 240 px across. The centre was ")) << r.note;
  ASSERT_EQ(r.image.channels, 3u);
  for (const Prominence& p : scene.prominences) {
    // Turns angle and height above the limb into a pixel. The first prominence, at 0.4 rad and 8
    // px, gives x = 200.3 + 0.921 x 128 = 318 and y = 195.6 + 0.389 x 128 = 245.
    const auto px = static_cast<std::size_t>(std::lround(scene.cx + std::cos(p.angle_rad) * (scene.radius_px + p.height_px)));
    const auto py = static_cast<std::size_t>(std::lround(scene.cy + std::sin(p.angle_rad) * (scene.radius_px + p.height_px)));
    float peak = 0;
    // The brightest of 5 x 5 pixels is taken, so rounding the position cannot miss the peak.
    for (std::size_t y = py - 2; y <= py + 2; ++y)
      for (std::size_t x = px - 2; x <= px + 2; ++x) peak = std::max(peak, r.image.at(0, x, y));
    EXPECT_GE(peak, 0.3f) << p.angle_rad;
  }
  std::vector<float> sky;
  for (std::size_t y = 0; y < 400; ++y)
    for (std::size_t x = 0; x < 400; ++x)
      if (distance(scene, x, y) > 1.3 * scene.radius_px) sky.push_back(r.image.at(0, x, y));
  // Beyond 1.3 radii, or 156 px, the sample keeps clear of the prominences, whose heights reach 12
  // px. About 83,500 pixels qualify; the check rules out a median over next to nothing.
  ASSERT_GT(sky.size(), 1000u);
  EXPECT_LE(stats::upper_median(sky), 0.02f);
}

TEST(SolarFinishing, WhiteLightFadesBeyondTheLimbToBlack) {
  const SunScene scene = sun_with_prominences();
  const LimbResult limb = flatten_limb_darkening(testsupport::render_sun(400, 400, 1, scene), true);
  ASSERT_TRUE(limb.found);
  // The scene has the same prominences as the test above, so it is the palette that decides
  // against stretching.
  const SolarResult r = finish_solar(limb.image, limb, SolarPalette::whiteLight);
  EXPECT_FALSE(r.stretched);
  EXPECT_TRUE(r.note.ends_with(std::string("the region beyond the limb ") + left_black + ".")) << r.note;
  // For a radius of 120 the first term is 1.2 px, so the floor of 1.5 applies. From radius plus
  // ramp outwards the picture must be exactly black in all three planes.
  const float ramp = std::max(0.01f * limb.radius, 1.5f);
  for (std::size_t y = 0; y < 400; ++y)
    for (std::size_t x = 0; x < 400; ++x) {
      const float dx = static_cast<float>(x) - limb.cx, dy = static_cast<float>(y) - limb.cy;
      if (std::sqrt(dx * dx + dy * dy) < limb.radius + ramp) continue;
      for (std::size_t c = 0; c < 3; ++c) ASSERT_EQ(r.image.at(c, x, y), 0.0f) << x << "," << y;
    }
}

TEST(SolarFinishing, RingGlowIsVetoedUnlessLifted) {
  const LimbResult limb = flatten_limb_darkening(testsupport::render_sun(400, 400, 1, sun_with_ring_glow()), true);
  ASSERT_TRUE(limb.found);
  ::unsetenv("NIGHTLOOM_DIAG_RINGS_LIFT");
  // The variable has to be absent for this call: one inherited from the shell would lift the veto
  // and the stretch would go ahead.
  const SolarResult vetoed = finish_solar(limb.image, limb, SolarPalette::hydrogenAlpha);
  EXPECT_FALSE(vetoed.stretched);
  EXPECT_TRUE(vetoed.note.ends_with(std::string(left_black) + ".")) << vetoed.note;
  // Declared after the first call on purpose, so the variable is set for the second call alone and
  // restored when the test ends.
  const ScopedEnv lift("NIGHTLOOM_DIAG_RINGS_LIFT", "");
  const SolarResult lifted = finish_solar(limb.image, limb, SolarPalette::hydrogenAlpha);
  // The input is the same as before, so nothing but the veto had held the stretch back.
  EXPECT_TRUE(lifted.stretched);
}

TEST(SolarFinishing, DiscFillingTheFrameHasTooFewBlocksToStretch) {
  SunScene s = sun_with_prominences();
  s.cx = 100;
  s.cy = 100;
  // The disc touches the left and top edges and leaves about 10 px on the other two sides, so
  // beyond the limb there are little more than the corners. The scene still has prominences; what
  // is lacking is sky to judge them by.
  s.radius_px = 100;
  const ImageBuf img = testsupport::render_sun(210, 210, 1, s);
  LimbResult limb;
  limb.found = true;
  limb.cx = 100;
  limb.cy = 100;
  limb.radius = 100;
  limb.noise = 1e-4f;
  const SolarResult r = finish_solar(img, limb, SolarPalette::hydrogenAlpha);
  EXPECT_FALSE(r.stretched);
  EXPECT_TRUE(r.note.ends_with(std::string(left_black) + ".")) << r.note;
}

/// Depth of a dark spot: the mean of a ring 8-12 px round it minus the
/// smallest value within 2 px of its core.
double spot_depth(const ImageBuf& img, const SunSpot& spot) {
  double ring = 0;
  int n = 0;
  // Starts well above the sample values in these pictures, so the first core pixel replaces it.
  float core = 10;
  // Signed counters keep the arithmetic round the spot simple, but the casts below need a spot at
  // least 12 px from every edge, since a negative coordinate would become a huge index.
  for (long y = std::lround(spot.y) - 12; y <= std::lround(spot.y) + 12; ++y)
    for (long x = std::lround(spot.x) - 12; x <= std::lround(spot.x) + 12; ++x) {
      const double d = std::hypot(x - spot.x, y - spot.y);
      const float v = img.at(0, static_cast<std::size_t>(x), static_cast<std::size_t>(y));
      // Pixels between 2 and 8 px are left out of both measures, so the spot's soft flank does not
      // pull down the level of its surroundings.
      if (d >= 8 && d <= 12) ring += v, ++n;
      if (d <= 2) core = std::min(core, v);
    }
  return ring / n - core;
}

TEST(SolarFinishing, CompressedVideoDeepensKnownSpotsAndKeepsTheDisc) {
  SunScene s = quiet_sun();
  s.spots = {SunSpot{180, 170, 3, 0.3}, SunSpot{240, 220, 3.5, 0.25}, SunSpot{160, 240, 2.5, 0.35}};
  LimbResult limb = flatten_limb_darkening(testsupport::render_sun(400, 400, 1, s), false);
  ASSERT_TRUE(limb.found);
  // Set by hand after the limb was measured, because the rendered scene does not come from a
  // video. It sends finish_solar down the branch that keeps the limb darkening and opens only the
  // spots.
  limb.compressed = true;
  const SolarResult r = finish_solar(limb.image, limb, SolarPalette::neutral);
  EXPECT_NE(r.note.find("Its limb darkening ("), std::string::npos) << r.note;
  EXPECT_NE(r.note.find("The spots were opened 2.0x"), std::string::npos) << r.note;
  for (const SunSpot& spot : s.spots) {
    EXPECT_GE(spot_depth(r.image, spot), 1.5 * spot_depth(limb.image, spot)) << spot.x;
  }
  std::vector<float> before, after;
  for (std::size_t y = 0; y < 400; ++y)
    for (std::size_t x = 0; x < 400; ++x)
      if (std::hypot(x - limb.cx, y - limb.cy) < 0.8 * limb.radius) {
        before.push_back(limb.image.at(0, x, y));
        after.push_back(r.image.at(0, x, y));
      }
  const float m0 = stats::upper_median(before), m1 = stats::upper_median(after);
  EXPECT_NEAR(m1, m0, 0.01 * m0);
}

TEST(SolarFinishing, HostileShapesAndSamplesStayInside) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::size_t w, h, planes;
    float cx, cy, radius;
    bool nan_samples;
  };
  // The cases cover both extremes of coverage. In the first the only pixel lies inside the disc;
  // in the second it is 0.71 px from a centre of radius 0.25 and so outside. Values of 1e30 are
  // finite and pass a plain finiteness check, yet converting them to pixel indexes without a limit
  // would be undefined.
  for (const Case& c : {Case{1, 1, 1, 0, 0, 5, false}, Case{1, 1, 3, 0.5f, 0.5f, 0.25f, true},
                        Case{9, 7, 2, 4, 3, 3, true}, Case{9, 7, 5, 4, 3, 3, false},
                        Case{20, 20, 1, 1e30f, -1e30f, 4, false}, Case{20, 20, 3, 10, 10, 1e30f, true}}) {
    ImageBuf img(c.w, c.h, c.planes);
    // One tall noise plane supplies a separate value for each sample of each plane.
    const std::vector<float> noise = test::noise_plane(c.w, c.h * c.planes);
    for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = noise[i];
    if (c.nan_samples) img.data[0] = nan;
    LimbResult limb;
    limb.found = true;
    limb.cx = c.cx;
    limb.cy = c.cy;
    limb.radius = c.radius;
    for (const bool compressed : {false, true}) {
      limb.compressed = compressed;
      const SolarResult r = finish_solar(img, limb, SolarPalette::hydrogenAlpha);
      // Only the shape is checked, since such input has no meaningful picture: the call must
      // return, with the frame's size and three planes.
      EXPECT_EQ(r.image.width, c.w);
      EXPECT_EQ(r.image.height, c.h);
      EXPECT_EQ(r.image.channels, 3u);
      EXPECT_EQ(r.image.data.size(), c.w * c.h * 3);
    }
  }
}

TEST(SolarFinishing, SameBitsForOneAndManyThreads) {
  const LimbResult limb = flatten_limb_darkening(testsupport::render_sun(400, 400, 3, sun_with_prominences()), true);
  for (const bool compressed : {false, true}) {
    // A copy, so the flag changes while both rounds start from the same limb data.
    LimbResult l = limb;
    l.compressed = compressed;
    const SolarResult one = with_threads(1, [&] { return finish_solar(l.image, l, SolarPalette::hydrogenAlpha); });
    const SolarResult many = with_threads(8, [&] { return finish_solar(l.image, l, SolarPalette::hydrogenAlpha); });
    // Floating-point sums depend on the order of addition, so work divided differently among
    // threads could change the last bits. A tolerance would hide that.
    EXPECT_TRUE(test::same_bits(one.image.data, many.image.data));
    // The note prints measured figures, so it must not vary with the thread count either.
    EXPECT_EQ(one.note, many.note);
  }
}

}  // namespace
}  // namespace nightloom::solar

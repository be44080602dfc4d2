/*
 * Checks the colour balance of a planet's disc, the pull-down of a burnt globe, and the search for
 * the strongest lunar sharpening that keeps the grain under a target. The first two work in place,
 * so their tests compare the picture with a saved copy or with the flat level it started from. The
 * search raises the strength step by step and asks a callback for the grain at each one.
 * lunar_strength runs on whole pictures and takes its target through an EnvLookup, while
 * grain_measure and sort_tiles are fed small hand-made data.
 */
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "engine/planetary/disc_colour.hpp"
#include "engine/planetary/planetary_options.hpp"
#include "support/synth.hpp"
#include "support/fixed_env.hpp"

namespace nightloom {
namespace {

namespace pl = planetary;
namespace ts = testsupport;

using testsupport::fixed_env;

TEST(DiscColour, ScalePlanesTouchesOnlyTheFirstThree) {
  ImageBuf p(2, 1, 4);
  std::fill(p.data.begin(), p.data.end(), 0.5f);
  pl::scale_planes(p, {1.02f, 1.0f, 0.99995f});
  EXPECT_EQ(p.at(0, 1, 0), 0.5f * 1.02f);
  EXPECT_EQ(p.at(1, 1, 0), 0.5f);
  EXPECT_EQ(p.at(2, 1, 0), 0.5f * 0.99995f);
  EXPECT_EQ(p.at(3, 1, 0), 0.5f);
  ImageBuf mono(2, 1, 1);
  mono.data[0] = 0.5f;
  pl::scale_planes(mono, {2.0f, 3.0f, 4.0f});
  EXPECT_EQ(mono.data[0], 1.0f);
}

TEST(DiscColour, GatesLeaveThePictureAlone) {
  ts::Planet planet;
  planet.centre_x = 40;
  planet.centre_y = 40;
  planet.radius_px = 20;
  planet.colour = {1.0, 0.7, 0.5};
  const ImageBuf picture = ts::render_planet(80, 80, 3, planet);
  struct Case {
    bool grey, lossy_large, lunar;
  };
  // Grey, lossy large disc, or a small disc clear of the edge without the lunar flag.
  for (const Case c : {Case{true, false, true}, Case{false, true, true}, Case{false, false, false}}) {
    // A fresh copy for each case: the call works in place, and a false return must mean that no
    // sample changed.
    ImageBuf w = picture;
    EXPECT_FALSE(pl::neutralise_disc_colour(w, picture, c.grey, c.lossy_large, c.lunar, nullptr));
    EXPECT_EQ(w.data, picture.data);
  }
  // The lunar path balances the disc: red and blue move towards green.
  ImageBuf w = picture;
  ImageBuf half = picture;
  // The optional last picture gets the same gains as the first, so two equal inputs must end
  // equal.
  ASSERT_TRUE(pl::neutralise_disc_colour(w, picture, false, false, true, &half));
  // Green is the reference plane, so its value must stay exactly the same.
  EXPECT_EQ(w.at(1, 40, 40), picture.at(1, 40, 40));
  EXPECT_LT(std::fabs(w.at(0, 40, 40) - w.at(1, 40, 40)), std::fabs(picture.at(0, 40, 40) - picture.at(1, 40, 40)));
  EXPECT_EQ(half.data, w.data);
}

TEST(BurntGlobe, BaseTable) {
  struct Case {
    float level;
    bool acts;
  };
  for (const Case c : {Case{0.78f, false}, Case{0.5f, false}, Case{0.9f, true}}) {
    // A flat picture makes its brightest hundredth equal to the case's level.
    ImageBuf p(32, 32, 3);
    std::fill(p.data.begin(), p.data.end(), c.level);
    const auto note = pl::burnt_globe(p);
    EXPECT_EQ(note.has_value(), c.acts) << c.level;
    if (!c.acts) {
      EXPECT_TRUE(std::all_of(p.data.begin(), p.data.end(), [&](float v) { return v == c.level; }));
      continue;
    }
    EXPECT_EQ(*note,
              "The globe was burnt in the video (its brightest hundredth at 0.90), so the picture was pulled down 0.5 "
              "stops in linear light through a soft shoulder, to 0.75, so the belts show.");
    EXPECT_NEAR(p.data[0], 0.75f, 1e-5f);
  }
  // The gain for base 0.9, and the shoulder leaves non-finite samples alone.
  const float gain = 0.5310492f / (std::pow(0.9f, 2.2f) * 0.9203426f);
  // 0.9 to the power 2.2 is 0.7931, times 0.9203 is 0.7299, and 0.5310 / 0.7299 gives 0.7275. That
  // is 0.46 stops down, which prints as 0.5 in the note.
  EXPECT_NEAR(gain, 0.72753f, 1e-5f);
  std::vector<float> s{0.9f, std::numeric_limits<float>::quiet_NaN(), -0.5f, 0.0f};
  pl::globe_shoulder(s, gain);
  EXPECT_NEAR(s[0], 0.75f, 1e-5f);
  EXPECT_TRUE(std::isnan(s[1]));
  EXPECT_EQ(s[2], 0.0f);
  EXPECT_EQ(s[3], 0.0f);
  // At 0.95 this is brighter than the case that acted, so brightness is not what holds the
  // pull-down back.
  ImageBuf few(7, 9, 1);  // 63 samples
  std::fill(few.data.begin(), few.data.end(), 0.95f);
  EXPECT_FALSE(pl::burnt_globe(few));
}

TEST(LunarStrength, SearchTable) {
  // Strength 2 would pass with 0.01, but the search stops at the first failure above strength 1.
  // Strength 1 is the floor: it is chosen although its own 0.05 is over the target, which the last
  // search here places between 0.031 and 0.0311.
  const std::map<float, float> grains{{1.0f, 0.05f}, {1.5f, 0.06f}, {2.0f, 0.01f}};
  const pl::StrengthSearch first = pl::search_strength([&](float s) { return grains.at(s); }, pl::default_grain_target);
  EXPECT_EQ(first.chosen, 1.0f);
  EXPECT_EQ(first.trials, (std::vector<std::string>{"x1: 0.0500", "x1.5: 0.0600"}));
  // With no grain the search runs to its end: seven trials, as steps of 0.5 from 1 to 4 give.
  const pl::StrengthSearch all = pl::search_strength([](float) { return 0.0f; }, pl::default_grain_target);
  EXPECT_EQ(all.chosen, 4.0f);
  EXPECT_EQ(all.trials.size(), 7u);
  const pl::StrengthSearch mid =
      pl::search_strength([](float s) { return s <= 2.5f ? 0.031f : 0.0311f; }, pl::default_grain_target);
  EXPECT_EQ(mid.chosen, 2.5f);
}

TEST(LunarStrength, SmallPictureTakesTheStrongestAndPresetIsExact) {
  WaveletParams preset = pl::lunar_strength_gains(1.0f);
  EXPECT_TRUE(pl::is_seeing_preset(preset));
  preset.denoise[3] = 0.1f;
  EXPECT_FALSE(pl::is_seeing_preset(preset));
  // A width of 63 is one short of two tiles of 32, a size for which GrainMeasureOfKnownTiles gets
  // a grain of 0.
  ImageBuf p(63, 80, 3);
  for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] = 0.3f + 0.2f * static_cast<float>((i * 7919) % 13) / 13.0f;
  const pl::LunarStrength out = pl::lunar_strength(p, pl::lunar_strength_gains(1.0f), 1.0f, EnvLookup{});
  ASSERT_TRUE(out.chosen);
  EXPECT_EQ(*out.chosen, 4.0f);
  EXPECT_EQ(out.gains.layers, pl::lunar_strength_gains(4.0f).layers);
  // Without the preset the options' gains stay.
  const pl::LunarStrength plain = pl::lunar_strength(p, general_wavelets(), 1.0f, EnvLookup{});
  EXPECT_FALSE(plain.chosen);
  EXPECT_EQ(plain.gains.layers, general_wavelets().layers);
  EXPECT_EQ(plain.input.data, out.input.data);
}

TEST(LunarStrength, GrainTargetFromTheEnvironment) {
  ts::Planet moon;
  moon.centre_x = 96;
  moon.centre_y = 96;
  // The farthest corner is about 136 px from the centre, so even the corners show surface and no
  // sky.
  moon.radius_px = 200;  // fills the frame
  moon.band_count = 9;
  moon.band_contrast = 0.4;
  const ImageBuf p = ts::render_planet(192, 192, 1, moon);
  // A target nothing can meet stops at strength 1; "nan" falls back to the default.
  const pl::LunarStrength strict =
      pl::lunar_strength(p, pl::lunar_strength_gains(1.0f), 1.0f, fixed_env({{"NIGHTLOOM_LUNAR_GRAIN_TARGET", "-1"}}));
  EXPECT_EQ(strict.chosen, 1.0f);
  const pl::LunarStrength a =
      pl::lunar_strength(p, pl::lunar_strength_gains(1.0f), 1.0f, fixed_env({{"NIGHTLOOM_LUNAR_GRAIN_TARGET", "nan"}}));
  const pl::LunarStrength b = pl::lunar_strength(p, pl::lunar_strength_gains(1.0f), 1.0f, fixed_env({}));
  // Compared with each other and not with a number, so the test holds whatever strength this
  // texture leads to.
  EXPECT_EQ(a.chosen, b.chosen);
}

TEST(LunarStrength, GrainMeasureOfKnownTiles) {
  // Y - G alternates +-0.01 round a level of 0.5 on a flat surface: spread
  // 0.01, level 0.5, grain 0.02. A steep ramp in H keeps the other tiles out.
  const std::size_t w = 64, h = 64, T = 32;
  std::vector<float> Y(w * h), G(w * h, 0.5f), H(w * h, 0.0f);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      // The 2 by 2 checker covers all four tiles alike, so H alone decides which tile is measured.
      Y[y * w + x] = 0.5f + ((x / 2 + y / 2) % 2 == 0 ? 0.01f : -0.01f);
      if (x >= T || y >= T) H[y * w + x] = static_cast<float>(x + y);
    }
  }
  EXPECT_NEAR(pl::grain_measure(Y, G, H, w, h, T), 0.02f, 1e-4f);
  EXPECT_EQ(pl::grain_measure(Y, G, H, 63, 64, T), 0.0f);
}

TEST(LunarStrength, SortTilesIsStableInTheTotalOrder) {
  std::vector<pl::TileRecord> t{{0.5f, 1, 0}, {-0.0f, 2, 0}, {0.0f, 3, 0}, {-1.0f, 4, 0}, {0.5f, 5, 0}};
  pl::sort_tiles(t);
  std::vector<float> order;
  for (const auto& r : t) order.push_back(r.spread);
  // The first member is the sort key; spread carries the labels 1 to 5. Negative zero sorts before
  // zero (2, 3), and the two records at 0.5 keep their input order (1, 5).
  EXPECT_EQ(order, (std::vector<float>{4, 2, 3, 1, 5}));
}

}  // namespace
}  // namespace nightloom

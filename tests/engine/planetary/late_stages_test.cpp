/*
 * Exercises the tone, limb and colour corrections on small hand-written pixel lists and rendered
 * discs. Some functions return a new image, while floor_shadows, limit_limb_fringe and
 * balance_disc_colour edit their argument, so those tests copy the picture before the call. Pixel
 * data is planar, red first, and several checks index the planes directly. Cases where a
 * correction must do nothing are compared exactly; computed values mostly get a tolerance.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/planetary/late_stages.hpp"
#include "imagebuf/imagebuf.hpp"
#include "support/planet_scene.hpp"

namespace nightloom {
namespace {

namespace pl = planetary;
namespace ts = testsupport;

TEST(LateStages, LimitToReferenceHoldsEachSampleInItsBand) {
  struct Case {
    float reference, value, expected;
  };
  // The band is 8 % of the reference's magnitude: 0.5 allows 0.46 to 0.54, so 0.60 is pulled down
  // to 0.54 and 0.52 passes. A zero reference still gets a tiny band of 0.000008, as if its
  // magnitude were 0.0001. The negative reference shows that the width uses the absolute value.
  const std::vector<Case> cases{
      {0.5f, 0.60f, 0.54f}, {0.5f, 0.40f, 0.46f}, {0.5f, 0.52f, 0.52f},
      {0.0f, 1.00f, 0.000008f}, {0.0f, -1.0f, -0.000008f}, {-0.5f, 0.0f, -0.46f},
  };
  for (const Case& c : cases) {
    const ImageBuf picture(std::vector<float>{c.value}, 1, 1, 1);
    const std::vector<float> ref{c.reference};
    EXPECT_NEAR(pl::limit_to_reference(picture, ref, 0.08f).data[0], c.expected, 1e-7f)
        << c.reference << " " << c.value;
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const ImageBuf picture(std::vector<float>{nan, 0.9f, 0.9f}, 3, 1, 1);
  const std::vector<float> ref{0.5f, nan, 0.5f};
  const ImageBuf held = pl::limit_to_reference(picture, ref, 0.08f);
  EXPECT_TRUE(std::isnan(held.data[0]));
  EXPECT_EQ(held.data[1], 0.9f);  // no band round a NaN reference
  EXPECT_NEAR(held.data[2], 0.54f, 1e-7f);
  const std::vector<float> short_ref{0.5f};
  // Index 1 lies past the end of the one-entry reference and must keep its value.
  EXPECT_EQ(pl::limit_to_reference(picture, short_ref, 0.08f).data[1], 0.9f);
}

TEST(LateStages, ShadowFloorIsASoftToeOnTheLunarPathAndAClipElsewhere) {
  ImageBuf lunar(std::vector<float>{-0.1f, 0.0f, 0.08f, 0.5f}, 4, 1, 1);
  ImageBuf other = lunar;
  pl::floor_shadows(lunar, true);
  pl::floor_shadows(other, false);
  // The lunar values fit 0.08 * exp(v / 0.08 - 1): -0.1 gives about 0.0084 and 0 gives 0.0294. The
  // curve meets the identity at 0.08 with equal slope, and negative samples stay distinct instead
  // of collapsing to 0.
  EXPECT_NEAR(lunar.data[0], 0.0084f, 5e-5f);
  EXPECT_NEAR(lunar.data[1], 0.0294f, 5e-5f);
  EXPECT_EQ(lunar.data[2], 0.08f);
  EXPECT_EQ(lunar.data[3], 0.5f);
  EXPECT_EQ(other.data[0], 0.0f);
  EXPECT_EQ(other.data[3], 0.5f);
}

TEST(LateStages, FringeWeightFollowsDistanceAndSkyLevel) {
  struct Case {
    std::uint16_t dist;
    float L, w;
  };
  // Two factors multiply. Distance gives full weight at 24 and fades to 0 at 32, so 28 gives 0.5;
  // level rises from 0 at 0.003 to 1 at 0.013, so 0.008 gives 0.5, and the product is 0.25.
  // Distance 0 is the disc itself and gets no weight.
  const std::vector<Case> cases{{28, 0.008f, 0.25f}, {24, 0.02f, 1.0f}, {0, 1.0f, 0.0f},
                                {32, 1.0f, 0.0f},    {5, 0.003f, 0.0f}, {31, 0.013f, 0.125f}};
  for (const Case& c : cases) EXPECT_NEAR(pl::fringe_weight(c.dist, c.L), c.w, 1e-6f) << c.dist << " " << c.L;
}

TEST(LateStages, ChessboardDistanceIsCapped) {
  std::vector<std::uint8_t> mask(9 * 9, 0);
  mask[4 * 9 + 4] = 1;
  const auto d = pl::chessboard_distance(mask, 9, 9, 3);
  EXPECT_EQ(d[4 * 9 + 4], 0);
  // A diagonal step counts as 1, since the distance is the larger of the horizontal and vertical
  // offsets.
  EXPECT_EQ(d[3 * 9 + 5], 1);
  EXPECT_EQ(d[2 * 9 + 6], 2);
  EXPECT_EQ(d[0], 3);  // true distance 4, capped
}

/// A grey-bodied disc whose red spills past its limb, as a codec leaves it.
ImageBuf fringed_disc(std::size_t size, double r) {
  ts::PlanetScene s = ts::disc_scene(size / 2.0, size / 2.0, r);
  s.planet.blur_sigma_px = 1.5;
  s.planet.colour = {0.9, 1.0, 0.8};
  ImageBuf p = ts::render_scene(size, size, 3, s);
  ts::PlanetScene wide = s;
  wide.planet.radius_px = r + 6;
  const ImageBuf halo = ts::render_scene(size, size, 1, wide);
  // Only the first plane, red, is touched. Subtracting the sky level 0.02 keeps the far sky
  // unchanged, while the disc drawn 6 px wider leaves extra red beyond the real limb.
  for (std::size_t i = 0; i < p.plane_size(); ++i) p.data[i] += 0.15f * (halo.data[i] - 0.02f);
  return p;
}

TEST(LateStages, FringeLimitLowersRedOutsideTheLimbOnly) {
  const ImageBuf before = fringed_disc(128, 20);
  ImageBuf after = before;
  pl::limit_limb_fringe(after);
  const std::size_t w = 128;
  const auto at = [&](const ImageBuf& p, std::size_t c, std::size_t x, std::size_t y) { return p.at(c, x, y); };
  // Centre untouched, green and blue untouched where blue is not fringed.
  EXPECT_EQ(at(after, 0, 64, 64), at(before, 0, 64, 64));
  for (std::size_t i = 0; i < w * w; ++i) {
    ASSERT_LE(after.data[i], before.data[i]);                          // never raises red
    ASSERT_EQ(after.data[w * w + i], before.data[w * w + i]);          // green as it was
  }
  // Just outside the limb red falls towards the body's red:green ratio.
  const float ratio_before = at(before, 0, 64 + 24, 64) / at(before, 1, 64 + 24, 64);
  // This pixel is 4 px outside the limb of radius 20, within the 6 px spill.
  const float ratio_after = at(after, 0, 64 + 24, 64) / at(after, 1, 64 + 24, 64);
  EXPECT_GT(ratio_before, 1.2f);
  EXPECT_LT(ratio_after, ratio_before);
}

TEST(LateStages, FringeLimitSkipsLargeEdgeAndGreyDiscs) {
  const ImageBuf large = fringed_disc(64, 26);  // more than a third of the frame
  // Radius 26 in a 64 px frame covers about 2124 of 4096 pixels, roughly 52 %, so the size gate
  // must return the picture untouched.
  ImageBuf a = large;
  pl::limit_limb_fringe(a);
  EXPECT_EQ(a.data, large.data);
  // Centre 5 with radius 20 runs off the left side, so the disc has no complete limb inside the
  // frame.
  ts::PlanetScene s = ts::disc_scene(5, 32, 20);  // reaches the border
  const ImageBuf edge = ts::render_scene(128, 64, 3, s);
  ImageBuf b = edge;
  pl::limit_limb_fringe(b);
  EXPECT_EQ(b.data, edge.data);
  ImageBuf grey = ts::render_scene(128, 128, 3, ts::disc_scene(64, 64, 20));
  EXPECT_TRUE(pl::is_grey(grey));
  const ImageBuf g0 = grey;
  pl::limit_limb_fringe(grey);
  EXPECT_EQ(grey.data, g0.data);
}

TEST(LateStages, ColourFromBodyKeepsLuminanceAndTakesNeighbourhoodColour) {
  const ImageBuf before = fringed_disc(96, 20);
  const ImageBuf after = pl::colour_from_body(before, 1.0f);
  const std::vector<float> Lb = imagebuf::luminance(before), La = imagebuf::luminance(after);
  // The tolerance is absolute up to luminance 1 and relative above it, allowing only rounding
  // error from the recombination.
  for (std::size_t i = 0; i < Lb.size(); ++i) ASSERT_NEAR(La[i], Lb[i], 2e-6f * std::max(1.0f, Lb[i]));
  // At the limb, the colour moves towards the body's.
  const std::size_t x = 48 + 21, y = 48;
  // The body ratio is measured at the centre instead of taken from the 0.9 tint, because
  // fringed_disc adds red over the body as well.
  const float body = before.at(0, 48, 48) / before.at(1, 48, 48);
  const float edge_before = before.at(0, x, y) / before.at(1, x, y);
  const float edge_after = after.at(0, x, y) / after.at(1, x, y);
  EXPECT_LT(std::fabs(edge_after - body), std::fabs(edge_before - body));
  // A single-channel picture has no colour to move and must come back unchanged.
  const ImageBuf mono(std::vector<float>(16, 0.3f), 4, 4, 1);
  EXPECT_EQ(pl::colour_from_body(mono, 1.0f).data, mono.data);
}

TEST(LateStages, DiscColourBalanceClampsAndSkipsGreyPictures) {
  ts::PlanetScene s = ts::disc_scene(48, 48, 18);
  s.planet.colour = {1.3, 1.0, 0.7};
  ImageBuf tinted = ts::render_scene(96, 96, 3, s);
  const ImageBuf before = tinted;
  // Red starts at 1.3 times green. Balancing must bring the centre ratio closer to 1, not
  // necessarily onto it, with every sample inside 0..1.
  pl::balance_disc_colour(tinted, true, false);
  EXPECT_NE(tinted.data, before.data);
  for (const float v : tinted.data) ASSERT_TRUE(v >= 0.0f && v <= 1.0f);
  const float ratio_before = before.at(0, 48, 48) / before.at(1, 48, 48);
  const float ratio_after = tinted.at(0, 48, 48) / tinted.at(1, 48, 48);
  EXPECT_LT(std::fabs(ratio_after - 1.0f), std::fabs(ratio_before - 1.0f));

  ImageBuf grey = ts::render_scene(96, 96, 3, ts::disc_scene(48, 48, 18));
  const ImageBuf g0 = grey;
  pl::balance_disc_colour(grey, true, false);
  EXPECT_EQ(grey.data, g0.data);
  ImageBuf nan_pixel = g0;
  // Comparisons with NaN are false, so a check that only looks for a difference above a limit
  // would miss this pixel and call the picture grey.
  nan_pixel.data[5] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(pl::is_grey(nan_pixel));  // a NaN counts as a difference
}

TEST(LateStages, DiscChannelRatioIsAMedianRatio) {
  const ImageBuf p(std::vector<float>{0.2f, 0.4f, 0.6f, 9.0f,  // red
                                      0.1f, 0.2f, 0.3f, 9.0f,  // green
                                      0.0f, 0.0f, 0.0f, 0.0f},
                   4, 1, 3);
  // The three masked pixels each have red twice green, giving 2. The fourth, with ratio 1 and
  // large values, must not contribute.
  const std::vector<std::uint8_t> mask{1, 1, 1, 0};
  EXPECT_FLOAT_EQ(pl::disc_channel_ratio(mask, p, 0), 2.0f);
  const std::vector<std::uint8_t> none{0, 0, 0, 0};
  // An empty mask has no median, and the result is 0 instead of NaN.
  EXPECT_EQ(pl::disc_channel_ratio(none, p, 0), 0.0f);
}

}  // namespace
}  // namespace nightloom

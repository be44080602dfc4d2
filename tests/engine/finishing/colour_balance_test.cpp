/*
 * Checks sky neutralising and star-based white balance on synthetic pictures whose sky levels and
 * star colours are known. Most tests take a picture from star_frame, pass it to
 * neutralise_and_balance, which rewrites it in place, and compare the returned record (text, star
 * count, offsets, gains) with values worked out by hand. Tests that need the input afterwards
 * clone it before the call. The limits for accepting a balance are probed directly through
 * star_gains, where exact ratios can be set without noise.
 */
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/finishing/colour_balance.hpp"
#include "engine/planes.hpp"
#include "engine/with_threads.hpp"
#include "support/synth.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;
using colour_balance::neutralise_and_balance;

/// A 560 x 480 colour frame with a grey-ish sky of different levels per
/// channel, noise, and `coloured` stars of colour (1.2, 1, 0.75) on a grid
/// 80 px apart, plus `blueless` stars with no blue light at all (they are
/// detected in the luminance but cannot be measured in blue).
ImageBuf star_frame(std::size_t coloured, std::size_t blueless = 0, std::size_t zero_border = 0) {
  const std::size_t w = 560, h = 480;
  ImageBuf img(w, h, 3);
  std::vector<ts::Star> good, bad;
  // Coloured stars take the first grid cells and blueless ones follow, six to a row. With 14 stars
  // the last, k = 13, lands at x = 140, y = 220, so the lower half of the frame stays free of
  // stars.
  for (std::size_t k = 0; k < coloured + blueless; ++k) {
    const double x = 60.0 + 80.0 * static_cast<double>(k % 6);
    const double y = 60.0 + 80.0 * static_cast<double>(k / 6);
    (k < coloured ? good : bad).push_back({x, y, 5.0, 3.0});
  }
  const std::vector<double> colour{1.2, 1.0, 0.75};
  const std::vector<double> no_blue{1.0, 1.0, 0.0};
  ts::add_stars(img, good, {}, colour);
  ts::add_stars(img, bad, {}, no_blue);
  for (std::size_t c = 0; c < 3; ++c) {
    // The sky levels are 0.05, 0.06 and 0.07, so bringing red and blue to green takes offsets of
    // about +0.01 and -0.01, the values the tests expect.
    const float sky = 0.05f + 0.01f * static_cast<float>(c);
    for (float& v : img.plane_mut(c)) v += sky;
  }
  ts::add_gaussian_noise(img, 0.001, 11);
  // The border is zeroed last, because sky or noise added afterwards would lift it off exact zero.
  // It covers the left and top edges only, and a border of 0 clears nothing.
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x)
        if (x < zero_border || y < zero_border) img.at(c, x, y) = 0.0f;
  return img;
}

TEST(ColourBalance, MonoPictureIsLeftAlone) {
  ImageBuf mono(test::noise_plane(64, 48), 64, 48, 1);
  const ImageBuf before = mono.clone();
  const auto r = neutralise_and_balance(mono, std::nullopt, {}, true);
  EXPECT_EQ(r.text, "mono: no colour calibration needed");
  EXPECT_EQ(r.stars, 0u);
  // Offsets of 0 and gains of 1 describe a picture that was not changed, which the bit comparison
  // below confirms.
  EXPECT_EQ(r.offsets, (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(r.gains, (std::array<float, 3>{1, 1, 1}));
  EXPECT_TRUE(test::same_bits(mono.data, before.data));
}

TEST(ColourBalance, NarrowbandFilterIsNeutralisedButKeepsStarColours) {
  ImageBuf img = star_frame(14);
  // The filter name alone makes the difference here: the same 14-star frame without one has enough
  // stars for a balance.
  const auto r = neutralise_and_balance(img, std::string("Ha 7nm"), {}, true);
  EXPECT_EQ(r.text, "narrowband: background neutralised, star colours left untouched");
  EXPECT_EQ(r.stars, 0u);
  EXPECT_EQ(r.gains, (std::array<float, 3>{1, 1, 1}));
  // Red goes from 0.05 to 0.06 and blue from 0.07 to 0.06, so both meet green. The medians are
  // then read from the rewritten picture, with a tighter tolerance than the offsets.
  EXPECT_NEAR(r.offsets[0], 0.01f, 1e-3f);
  EXPECT_NEAR(r.offsets[2], -0.01f, 1e-3f);
  EXPECT_NEAR(imagebuf::plane_sky_median(img, 0), imagebuf::plane_sky_median(img, 2), 2e-4f);
}

TEST(ColourBalance, TwelveMeasuredStarsAreNeededForABalance) {
  struct Case {
    std::size_t coloured, blueless;
    bool balanced;
  };
  // 11 coloured stars, or 12 candidates of which one cannot be measured: too few.
  for (const Case c : {Case{11, 0, false}, Case{11, 1, false}, Case{12, 0, true}, Case{12, 1, true}}) {
    // The limit counts measured stars, not detected ones: 11 + 1 gives 12 candidates but 11
    // usable, while 12 + 1 gives 13 candidates and still passes with 12.
    ImageBuf img = star_frame(c.coloured, c.blueless);
    const auto r = neutralise_and_balance(img, std::nullopt, {}, true);
    if (!c.balanced) {
      EXPECT_EQ(r.text, "background neutralised (too few unsaturated stars for star-colour balance)")
          << c.coloured << "+" << c.blueless;
      // With too few stars the record says 0, not the 11 that were measured.
      EXPECT_EQ(r.stars, 0u);
      EXPECT_EQ(r.gains, (std::array<float, 3>{1, 1, 1}));
      EXPECT_NEAR(r.offsets[0], 0.01f, 1e-3f) << "the sky is still neutralised";
      continue;
    }
    EXPECT_EQ(r.stars, 12u) << c.coloured << "+" << c.blueless;
    EXPECT_EQ(r.text, fmt::format("background neutralised, white balance from 12 stars (R x{:.2f}, G x{:.2f}, B x{:.2f})",
                                  r.gains[0], r.gains[1], r.gains[2]));
    // t = (1.2 + 1 + 0.75)/3: gains t/1.2, t, t/0.75.
    const float t = (1.2f + 1.0f + 0.75f) / 3.0f;
    // t is 0.983, so the gains are about 0.82, 0.98 and 1.31, and each brings its channel of the
    // star colour to t: 1.2 x 0.82 = 0.98.
    EXPECT_NEAR(r.gains[0], t / 1.2f, 0.01f);
    EXPECT_NEAR(r.gains[1], t, 0.01f);
    EXPECT_NEAR(r.gains[2], t / 0.75f, 0.01f);
    // The sky must stay level although the gains differ. Scaling a sky of 0.06 outright by 0.82
    // and 1.31 would part red and blue to about 0.049 and 0.079.
    EXPECT_NEAR(imagebuf::plane_sky_median(img, 0), imagebuf::plane_sky_median(img, 1), 2e-4f);
    EXPECT_NEAR(imagebuf::plane_sky_median(img, 2), imagebuf::plane_sky_median(img, 1), 2e-4f);
  }
}

TEST(ColourBalance, TrialGainOfExactly2Point2IsAcceptedAndAppliedAs1Point7) {
  // With beta = 1, t/rho = (rho + 2)/(3 rho): find the rho whose trial red gain is exactly 2.2f.
  float rho = 2.0f / 5.6f;
  // Solving (rho + 2)/(3 rho) = 2.2 gives rho = 2/5.6, but float rounding can leave the trial gain
  // a few steps off. The gain falls as rho grows, so a gain that is too large moves rho up. The
  // limit of 64 steps ends the search if no rho hits 2.2f, and the assertion below then fails.
  for (int i = 0; i < 64 && colour_balance::star_gains(rho, 1.0f).trial[0] != 2.2f; ++i) {
    rho = colour_balance::star_gains(rho, 1.0f).trial[0] > 2.2f ? std::nextafter(rho, 1.0f) : std::nextafter(rho, 0.0f);
  }
  const auto at = colour_balance::star_gains(rho, 1.0f);
  ASSERT_EQ(at.trial[0], 2.2f);
  EXPECT_TRUE(at.neutral);
  // The upper limit is inclusive, and an accepted gain is still held to 1.7 when applied.
  EXPECT_EQ(at.applied[0], 1.7f);
  // A trial gain one step above 2.2 is far from neutral.
  float above = rho;
  while (colour_balance::star_gains(above, 1.0f).trial[0] <= 2.2f) above = std::nextafter(above, 0.0f);
  EXPECT_FALSE(colour_balance::star_gains(above, 1.0f).neutral);
  // t = 7/3 for green is above 2.2 as well.
  EXPECT_FALSE(colour_balance::star_gains(1.0f, 5.0f).neutral);
  // Here t = 5/3, so red and green get 1.67 and blue 0.56, all between 0.45 and 2.2.
  EXPECT_TRUE(colour_balance::star_gains(1.0f, 3.0f).neutral) << "t/beta = 0.56 is above 0.45";
}

TEST(ColourBalance, StarsFarFromNeutralAreReportedNotApplied) {
  // Stars with red three times green: trial red gain far below 0.45.
  const std::size_t w = 560, h = 480;
  ImageBuf img(w, h, 3);
  std::vector<ts::Star> s;
  for (std::size_t k = 0; k < 14; ++k) s.push_back({60.0 + 80.0 * (k % 6), 60.0 + 80.0 * (k / 6), 2.0, 3.0});
  // With this colour t = 8/3. The red gain is 2.67/6 = 0.444, under 0.45, and the green and blue
  // gains of 2.67 are over 2.2.
  const std::vector<double> red{6.0, 1.0, 1.0};
  ts::add_stars(img, s, {}, red);
  for (float& v : img.data) v += 0.05f;
  ts::add_gaussian_noise(img, 0.001, 3);
  const auto r = neutralise_and_balance(img, std::nullopt, {}, true);
  // Unlike the case with too few stars, the count is kept here although no gain is applied.
  EXPECT_EQ(r.stars, 14u);
  EXPECT_EQ(r.gains, (std::array<float, 3>{1, 1, 1}));
  const auto g = colour_balance::star_gains(6.0f, 1.0f);
  EXPECT_FALSE(g.neutral);
  // Searching backwards from position 0 makes this a prefix test. The measured gains that follow
  // depend on the noise, so they are not compared.
  EXPECT_EQ(r.text.rfind("background neutralised, star colours left untouched: the 14 stars measured are far from neutral (R x", 0), 0u)
      << r.text;
  EXPECT_NE(r.text.find("), which is a dual-band filter or a strong cast rather than a white balance to apply"),
            std::string::npos);
}

TEST(ColourBalance, ZeroSamplesStayZeroThroughEveryPass) {
  ImageBuf img = star_frame(14, 0, 12);
  const auto r = neutralise_and_balance(img, std::nullopt, {}, true);
  // Without this check the test could pass on a run that stopped after neutralising and never
  // reached the gains.
  ASSERT_EQ(r.stars, 14u) << r.text;
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < img.height; ++y)
      for (std::size_t x = 0; x < 12; ++x) ASSERT_EQ(img.at(c, x, y), 0.0f) << c << " " << x << " " << y;
}

TEST(ColourBalance, MaskOfWrongLengthOrAllSkyIsIgnored) {
  const ImageBuf base = star_frame(14);
  ImageBuf plain = base.clone();
  const auto expected = neutralise_and_balance(plain, std::nullopt, {}, true);
  // The short mask is all 0, so reading it would turn the picture into foreground. The full-length
  // mask is all 1 and leaves no foreground to balance. Both must give the bits of a run without a
  // mask.
  for (const std::vector<float>& mask :
       {std::vector<float>(base.plane_size() - 1, 0.0f), std::vector<float>(base.plane_size(), 1.0f)}) {
    ImageBuf img = base.clone();
    const auto r = neutralise_and_balance(img, std::nullopt, mask, true);
    EXPECT_EQ(r.text, expected.text);
    EXPECT_TRUE(test::same_bits(img.data, plain.data));
  }
}

TEST(ColourBalance, ForegroundUnderAMaskIsBalancedOnItsOwn) {
  // The lower fifth is warm foreground (mask 0); the rest is sky (mask 1).
  ImageBuf img = star_frame(14);
  const std::size_t w = img.width, h = img.height;
  std::vector<float> mask(w * h, 1.0f);
  // The foreground starts at row 384, well below the last star at y = 220, so all 14 stars remain
  // in the sky.
  for (std::size_t y = h * 4 / 5; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      mask[y * w + x] = 0.0f;
      img.at(0, x, y) = 0.30f;
      img.at(1, x, y) = 0.20f;
      img.at(2, x, y) = 0.10f;
    }
  const auto r = neutralise_and_balance(img, std::nullopt, mask, true);
  EXPECT_EQ(r.stars, 14u);
  // f = (0.3, 0.2, 0.1) before the sky passes (which do not touch mask 0): M = 0.2, green gain 1.
  EXPECT_EQ(r.text, "sky white balanced from 14 stars; the foreground balanced separately for its own illuminant (1.00x green)");
  // The foreground gets three quarters of its full correction. Red's full gain of 0.667 becomes
  // 0.75 and gives 0.225; blue's gain of 2 becomes 1.75 and gives 0.175.
  EXPECT_NEAR(img.at(0, 5, h - 1), 0.30f * (1 + 0.75f * (0.2f / 0.3f - 1)), 1e-6f);
  EXPECT_NEAR(img.at(2, 5, h - 1), 0.10f * (1 + 0.75f * (2.0f - 1)), 1e-6f);

  // A sliver of foreground gives too few samples.
  ImageBuf small = star_frame(14);
  std::vector<float> sliver(w * h, 1.0f);
  // A hundred pixels of the bottom row are marked as foreground; the sky is still balanced from
  // its 14 stars.
  for (std::size_t x = 0; x < 100; ++x) sliver[(h - 1) * w + x] = 0.0f;
  const auto s = neutralise_and_balance(small, std::nullopt, sliver, true);
  EXPECT_EQ(s.text, "sky background neutralised and white balanced from 14 stars; too little foreground to balance separately");
}

TEST(ColourBalance, BitIdenticalForOneAndEightThreads) {
  const ImageBuf base = star_frame(14, 0, 4);
  ImageBuf one = base.clone(), eight = base.clone();
  // Comparing bits rather than near values means that not even rounding may depend on how the work
  // is divided among threads.
  const auto a = with_threads(1, [&] { return neutralise_and_balance(one, std::nullopt, {}, true); });
  const auto b = with_threads(8, [&] { return neutralise_and_balance(eight, std::nullopt, {}, true); });
  EXPECT_EQ(a.text, b.text);
  EXPECT_TRUE(test::same_bits(one.data, eight.data));
}

}  // namespace
}  // namespace nightloom

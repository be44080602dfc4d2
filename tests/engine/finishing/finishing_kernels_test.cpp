// The colour-cast, saturation, shrink and star kernels of the finishing stages.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/finishing/colour_cast.hpp"
#include "engine/finishing/saturation.hpp"
#include "engine/finishing/star_detail.hpp"
#include "engine/planes.hpp"
#include "engine/with_threads.hpp"

namespace nightloom {
namespace {

/// A w x h colour picture of one colour.
ImageBuf solid(std::size_t w, std::size_t h, float r, float g, float b) {
  ImageBuf img(w, h, 3);
  // Planes lie one after another, so the green sample of pixel i is w * h places after its red one
  // and the blue sample twice as far.
  for (std::size_t i = 0; i < w * h; ++i) {
    img.data[i] = r;
    img.data[w * h + i] = g;
    img.data[2 * w * h + i] = b;
  }
  return img;
}

// Gathers the three samples of pixel i, counted row by row as y * width + x. The picture must have
// three planes.
std::array<float, 3> pixel(const ImageBuf& img, std::size_t i) {
  const std::size_t n = img.plane_size();
  return {img.data[i], img.data[n + i], img.data[2 * n + i]};
}

// ------------------------------------------------------------ colour casts

TEST(GreenCap, StarPixelIsCappedAtItsLimitByTheMaskWeight) {
  struct Case {
    float mask;
    float green;
  };
  // The cap is 0.42, which is 1.05 times the 0.4 of red and blue. The mask sets how far green
  // moves to it: at 0.5 it goes half of the 0.18 excess, from 0.6 to 0.51.
  for (const Case c : {Case{1.0f, 0.42f}, Case{0.5f, 0.51f}, Case{0.0f, 0.6f}}) {
    ImageBuf img = solid(4, 4, 0.4f, 0.6f, 0.4f);
    const ImageBuf reference(4, 4, 3);
    const std::vector<float> mask(16, c.mask);
    color::cap_green_excess(img, mask, reference);
    EXPECT_NEAR(pixel(img, 5)[1], c.green, 1e-6f) << "mask " << c.mask;
    EXPECT_EQ(pixel(img, 5)[0], 0.4f);
    EXPECT_EQ(pixel(img, 5)[2], 0.4f);
  }
  // The plain cap with sky levels 0 does the same.
  ImageBuf plain = solid(4, 4, 0.4f, 0.6f, 0.4f);
  color::cap_green_plain(plain, std::vector<float>(16, 1.0f), {0, 0, 0});
  EXPECT_NEAR(pixel(plain, 3)[1], 0.42f, 1e-6f);
  // Wrong lengths do nothing.
  ImageBuf untouched = solid(4, 4, 0.4f, 0.6f, 0.4f);
  // First the mask is one value short, then the reference lacks a row; either must leave the
  // picture as it was.
  color::cap_green_excess(untouched, std::vector<float>(15, 1.0f), ImageBuf(4, 4, 3));
  color::cap_green_excess(untouched, std::vector<float>(16, 1.0f), ImageBuf(4, 3, 3));
  EXPECT_EQ(pixel(untouched, 0)[1], 0.6f);
}

TEST(GreenCap, NoiseAllowanceNeedsSixtyFourBackgroundSamples) {
  // Background pixels are those with mask <= 0, sampled at 0, 7, 14, ...
  const auto allowance = [](std::size_t n) {
    ImageBuf img(n, 1, 3);
    // The samples at 0, 7, 14 and so on read 0, 0.01, 0.02 and 0.03 in turn, so they do vary. An
    // allowance of 0 for 63 of them therefore comes from their number, not from a flat plane.
    for (std::size_t i = 0; i < n; ++i) img.data[n + i] = 0.01f * static_cast<float>((i / 7) % 4);
    return color::green_noise_allowance(img, std::vector<float>(n, 0.0f), ImageBuf(n, 1, 3));
  };
  EXPECT_EQ(allowance(63 * 7), 0.0f) << "63 samples";
  EXPECT_GT(allowance(64 * 7), 0.0f) << "64 samples";
}

TEST(SkyGreen, PullsGreenTowardsRedBlueMeanFadingAboveTheSky) {
  ImageBuf img(3, 1, 3);
  // Pixel 0 at the sky level, pixel 1 half the range above it, pixel 2 with G = (R + B)/2.
  img.data = {0.1f, 0.1f, 0.2f, 0.14f, 0.19f, 0.2f, 0.1f, 0.1f, 0.2f};
  const std::array<float, 3> sky{0.1f, 0.14f, 0.1f};
  color::neutralise_sky_green(img, sky, 0.1f, 1.0f);
  EXPECT_NEAR(pixel(img, 0)[1], 0.1f, 1e-6f) << "full correction at the sky level";
  // This green is 0.05 above its sky level of 0.14, half the range of 0.1, so half the correction
  // applies: 0.19 - 0.045 = 0.145.
  EXPECT_NEAR(pixel(img, 1)[1], 0.19f - 0.5f * (0.19f - 0.1f), 1e-6f);
  EXPECT_EQ(pixel(img, 2)[1], 0.2f) << "G = (R + B)/2 is left alone";
}

TEST(MagentaLift, NoGreenStaysBelowBothRedAndBlueWithAmountOne) {
  ImageBuf img(2, 1, 3);
  img.data = {0.5f, 0.3f, 0.1f, 0.4f, 0.4f, 0.1f};  // R, then G, then B planes
  color::lift_magenta_green(img, 1.0f);
  EXPECT_FLOAT_EQ(pixel(img, 0)[1], 0.4f) << "(0.5, 0.1, 0.4): green lifted to min(R, B)";
  EXPECT_EQ(pixel(img, 1)[1], 0.4f) << "(0.3, 0.4, 0.1): green above min(R, B), unchanged";
  // A solid picture repeats the check with a larger lift: green rises from 0.2 to blue's 0.5, the
  // smaller of the two, and not to red's 0.6.
  ImageBuf low = solid(1, 1, 0.6f, 0.2f, 0.5f);
  color::lift_magenta_green(low, 1.0f);
  EXPECT_FLOAT_EQ(pixel(low, 0)[1], 0.5f);
}

TEST(GreenToRed, MovesTheExcessAndRenormalises) {
  ImageBuf img = solid(1, 1, 0.9f, 1.0f, 0.1f);
  color::move_green_to_red(img, 1.0f);
  const auto p = pixel(img, 0);
  EXPECT_FLOAT_EQ(p[0], 1.0f);
  // The excess is 1.0 - (0.9 + 0.1)/2 = 0.5. Red takes it whole and reaches 1.4, while green gives
  // up 0.15 and falls to 0.85. Dividing all three by 1.4 brings red back to 1 and keeps their
  // ratios.
  EXPECT_NEAR(p[1], 0.85f / 1.4f, 1e-6f);
  EXPECT_NEAR(p[1], 0.607f, 5e-4f);
  EXPECT_NEAR(p[2], 0.1f / 1.4f, 1e-6f);
  EXPECT_NEAR(p[2], 0.071f, 5e-4f);
  ImageBuf neutral = solid(1, 1, 0.2f, 0.3f, 0.4f);
  color::move_green_to_red(neutral, 1.0f);
  EXPECT_EQ(pixel(neutral, 0)[0], 0.2f) << "G = (R + B)/2: nothing moves";
}

TEST(FaintColour, LiftFollowsTheGuideThenFades) {
  std::vector<float> channel(5, 0.1f);
  const std::vector<float> guide = {0.5f + 0.01f, 0.5f + 0.03f, 0.5f + 0.05f, 0.5f + 0.2f, 0.45f};
  background::lift_faint_colour(channel, guide, 0.5f, 0.01f, 0.2f);
  // The lift is 0.2 x 0.01 = 0.002 where the guide is 0.01 above its level of 0.5, half that at
  // 0.03 above, and gone at 0.05.
  EXPECT_NEAR(channel[0], 0.102f, 1e-6f);
  EXPECT_NEAR(channel[1], 0.101f, 1e-6f);
  EXPECT_NEAR(channel[2], 0.1f, 1e-6f);
  // Exact comparison, because a guide far above the level or below it must leave the sample
  // untouched rather than nearly so.
  EXPECT_EQ(channel[3], 0.1f);
  EXPECT_EQ(channel[4], 0.1f);
}

// ------------------------------------------------------------ saturation

TEST(Saturation, ZeroTurnsEveryPixelGrey) {
  std::vector<float> r = {0.9f, 0.1f}, g = {0.5f, 0.2f}, b = {0.5f, 0.8f};
  // The luminance weights add up to 1, so a pixel set to L0 in all three channels keeps its
  // brightness, here about 0.585.
  const float L0 = 0.2126f * 0.9f + 0.7152f * 0.5f + 0.0722f * 0.5f;
  color::saturate(r, g, b, 0.0f);
  EXPECT_FLOAT_EQ(r[0], L0);
  EXPECT_FLOAT_EQ(g[0], L0);
  EXPECT_FLOAT_EQ(b[0], L0);
  EXPECT_EQ(r[1], g[1]);
}

TEST(Saturation, InGamutFactorStopsRedExactlyAtOne) {
  std::vector<float> r = {0.9f}, g = {0.5f}, b = {0.5f};
  color::saturate_in_gamut(r, g, b, 2.0f);
  const float L = 0.2126f * 0.9f + 0.7152f * 0.5f + 0.0722f * 0.5f;
  EXPECT_NEAR(L, 0.585f, 1e-4f);
  EXPECT_NEAR(r[0], 1.0f, 1e-6f);
  // The largest factor that keeps red within range: 0.415/0.315 = 1.317. The requested 2 would
  // take red to 0.585 + 2 x 0.315 = 1.215. Green uses the same reduced factor and lands at about
  // 0.473, so the distances from grey keep their proportions and the hue holds.
  const float k = (1.0f - L) / (0.9f - L);
  EXPECT_NEAR(k, 1.317f, 1e-3f);
  EXPECT_NEAR(g[0], L + k * (0.5f - L), 1e-6f);
  // The plain kernel has no such limit.
  std::vector<float> r2 = {0.9f}, g2 = {0.5f}, b2 = {0.5f};
  color::saturate(r2, g2, b2, 2.0f);
  EXPECT_GT(r2[0], 1.0f);
}

TEST(Saturation, StarsAreSaturatedByTheirMaskWeight) {
  std::vector<float> r = {0.8f, 0.8f}, g = {0.4f, 0.4f}, b = {0.2f, 0.2f};
  const float L = 0.2126f * 0.8f + 0.7152f * 0.4f + 0.0722f * 0.2f;
  color::saturate_stars(r, g, b, std::vector<float>{0.5f, 0.0f}, 0.0f);
  // A weight of 0.5 goes halfway from factor 1 to the requested 0, so the factor is 0.5 and red
  // falls from 0.8 to about 0.635.
  EXPECT_NEAR(r[0] - L, 0.5f * (0.8f - L), 1e-6f) << "half its distance from grey";
  EXPECT_NEAR(b[0] - L, 0.5f * (0.2f - L), 1e-6f);
  EXPECT_EQ(r[1], 0.8f) << "outside the mask";
}

TEST(Shrink, SoftThresholdAndMaskedThreshold) {
  std::vector<float> v = {0.25f, -0.25f, 0.05f};
  // Each magnitude drops by the threshold and keeps its sign; anything smaller than the threshold
  // becomes 0 instead of changing sign.
  color::shrink(v, 0.1f);
  EXPECT_FLOAT_EQ(v[0], 0.15f);
  EXPECT_FLOAT_EQ(v[1], -0.15f);
  EXPECT_EQ(v[2], 0.0f);
  std::vector<float> m = {0.05f, 0.25f, 0.05f};
  // The mask lowers the threshold locally, to 0.1 x (1 - 1.0 x mask). That gives 0, 0.1 and 0.05
  // here, and the last sample, equal to its threshold, becomes 0.
  color::shrink_masked(m, std::vector<float>{1.0f, 0.0f, 0.5f}, 0.1f, 1.0f);
  EXPECT_EQ(m[0], 0.05f) << "mask 1 with h = 1: unchanged";
  EXPECT_FLOAT_EQ(m[1], 0.15f);
  EXPECT_EQ(m[2], 0.0f) << "local threshold 0.05";
}

// ------------------------------------------------------------ stars

/// A grey-green sky (0.2, 0.3, 0.2) with one pinkish star disc at (20, 20).
ImageBuf nb_star(float disc_r, float disc_g, float disc_b) {
  ImageBuf img = solid(41, 41, 0.2f, 0.3f, 0.2f);
  // The disc is really a 5 x 5 square. Its corners lie 2.83 from the centre, which puts them
  // outside a disc limit of 2.5.
  for (std::size_t y = 18; y <= 22; ++y)
    for (std::size_t x = 18; x <= 22; ++x) {
      const std::size_t i = y * 41 + x;
      img.data[i] = disc_r;
      img.data[41 * 41 + i] = disc_g;
      img.data[2 * 41 * 41 + i] = disc_b;
    }
  return img;
}

TEST(NarrowbandStars, DiscTakesTheRingColourAndKeepsItsBrightness) {
  ImageBuf img = nb_star(0.9f, 0.5f, 0.9f);
  stars::StarRecord s;
  s.x = 20.0f;
  s.y = 20.0f;
  s.flux = 10.0f;
  s.fwhm = 0.5f;  // r = 1.5: disc d < 2.5, ring 2.5 <= d < 5.5
  const std::vector<stars::StarRecord> list = {s};
  color::neutralise_narrowband_stars(img, list);
  // The star stands (0.7, 0.2, 0.7) above the ring, a luminance of about 0.342. Adding that one
  // amount to each ring channel gives (0.542, 0.642, 0.542). The four bright corners fall inside
  // the ring, yet the expected ring colour is exactly the sky's, so a plain mean over the ring
  // would not pass.
  const float q = 0.2126f * 0.7f + 0.7152f * 0.2f + 0.0722f * 0.7f;
  const auto centre = pixel(img, 20 * 41 + 20);
  EXPECT_NEAR(centre[0], 0.2f + q, 1e-6f);
  EXPECT_NEAR(centre[1], 0.3f + q, 1e-6f);
  EXPECT_NEAR(centre[2], 0.2f + q, 1e-6f);
  // (22, 22) lies at 2.83 from the centre: in the ring, untouched.
  EXPECT_EQ(pixel(img, 22 * 41 + 22)[0], 0.9f);
}

TEST(NarrowbandStars, DarkDiscAndCornerStarsAreLeftAlone) {
  ImageBuf dark = nb_star(0.1f, 0.1f, 0.1f);
  const ImageBuf before = dark.clone();
  stars::StarRecord s;
  s.x = 20.0f;
  s.y = 20.0f;
  s.flux = 1.0f;
  s.fwhm = 1.0f;
  // The disc is darker than the sky in all three channels, so its weighted excess is about -0.17,
  // and the rest of the picture has none.
  color::neutralise_narrowband_stars(dark, std::vector<stars::StarRecord>{s});
  EXPECT_TRUE(test::same_bits(dark.data, before.data)) << "Q <= 0 everywhere";

  // A corner star with r = 1.5: its ring inside a 3 x 3 picture holds fewer than 8 pixels.
  ImageBuf corner = solid(3, 3, 0.2f, 0.3f, 0.2f);
  // Pixel 0 is brighter than its surroundings, so brightness does not rule the star out. Only (2,
  // 2), at 2.83 from the corner, falls in the ring, and that single pixel is too few.
  corner.data[0] = 0.9f;
  const ImageBuf corner_before = corner.clone();
  s.x = 0.0f;
  s.y = 0.0f;
  s.fwhm = 0.5f;
  color::neutralise_narrowband_stars(corner, std::vector<stars::StarRecord>{s});
  EXPECT_TRUE(test::same_bits(corner.data, corner_before.data));
}

TEST(NarrowbandStars, RadiusLimits) {
  // FWHM 100 gives r = 40: disc d < 41, ring 41 <= d < 44.
  ImageBuf img = solid(100, 100, 0.2f, 0.3f, 0.2f);
  for (std::size_t y = 0; y < 100; ++y)
    for (std::size_t x = 0; x < 100; ++x) {
      const float d = std::hypot(static_cast<float>(x) - 50.0f, static_cast<float>(y) - 50.0f);
      if (d < 41.0f) img.data[y * 100 + x] = 0.6f;  // red disc of radius 41
    }
  stars::StarRecord s;
  s.x = 50.0f;
  s.y = 50.0f;
  s.flux = 1.0f;
  s.fwhm = 100.0f;
  color::neutralise_narrowband_stars(img, std::vector<stars::StarRecord>{s});
  // Only red is raised, by 0.4, so the excess is about 0.085. Green, which the star never raised,
  // still gains that amount, because the excess is spread evenly over the ring colour.
  const float q = 0.2126f * 0.4f;
  EXPECT_NEAR(pixel(img, 50 * 100 + 50)[1], 0.3f + q, 1e-6f);
  EXPECT_NEAR(pixel(img, 50 * 100 + 90)[1], 0.3f + q, 1e-6f) << "d = 40 < 41 is disc";
}

TEST(ProtectStars, BlendTowardsTheReference) {
  std::vector<float> a = {0.8f, 0.5f, 0.8f, 0.8f};
  const std::vector<float> c = {0.6f, 0.6f, 0.6f, 0.6f};
  const std::vector<float> w = {0.5f, 0.5f, 1.0f, 0.0f};
  // Only samples above their reference move, by their weight: 0.8 goes halfway to 0.6 and gives
  // 0.7. The second sample is already below its reference and stays at 0.5 despite its weight.
  enhance::protect_stars(a, c, w);
  EXPECT_FLOAT_EQ(a[0], 0.7f);
  EXPECT_FLOAT_EQ(a[1], 0.5f);
  EXPECT_FLOAT_EQ(a[2], 0.6f);
  EXPECT_FLOAT_EQ(a[3], 0.8f);
}

TEST(FinishingKernels, BitIdenticalForOneAndEightThreads) {
  const std::size_t w = 400, h = 300;
  ImageBuf base(w, h, 3);
  // A noise plane three times as tall fills the three consecutive planes in one go.
  base.data = test::noise_plane(w, h * 3, 21);
  const std::vector<float> mask = test::noise_plane(w, h, 22);
  // The kernels run as a chain on one picture, so a difference in an early one can carry into the
  // final bits. Each run starts from its own clone, which leaves base the same for both thread
  // counts.
  const auto run = [&] {
    ImageBuf img = base.clone();
    color::cap_green_excess(img, mask, ImageBuf(w, h, 3));
    color::neutralise_sky_green(img, {0.3f, 0.4f, 0.3f}, 0.1f, 0.7f);
    color::move_green_to_red(img, 1.0f);
    color::saturate_in_gamut(img.plane_mut(0), img.plane_mut(1), img.plane_mut(2), 1.6f);
    color::shrink_masked(img.plane_mut(0), mask, 0.1f, 0.5f);
    return img;
  };
  const ImageBuf a = with_threads(1, run);
  const ImageBuf b = with_threads(8, run);
  EXPECT_TRUE(test::same_bits(a.data, b.data));
}

}  // namespace
}  // namespace nightloom

/*
 * Builds pictures whose noise, level and shape are known in advance and checks that
 * deep_sky_measures and planet_measures return the figures worked out from them. The sky cases
 * fill a picture and add seeded noise, the planet cases render or draw a small bright body. Either
 * way the result is a BodyMetrics record whose optional entries stay absent when there is nothing
 * to measure, so absence is tested as closely as the values.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/with_threads.hpp"
#include "enhance/weakness_measures.hpp"
#include "support/synth.hpp"

namespace nightloom::enhance {
namespace {

ImageBuf noisy_sky(std::size_t w, std::size_t h, std::size_t c, float level, double sigma, std::uint64_t seed) {
  ImageBuf image(w, h, c);
  std::fill(image.data.begin(), image.data.end(), level);
  testsupport::add_gaussian_noise(image, sigma, seed);
  return image;
}

TEST(DeepSkyMeasures, GrainIsNoiseOverTheSkysTwentiethPercentile) {
  // sigma 0.005 over p20 = 0.1 - 0.8416 sigma: 0.0522.
  const ImageBuf sky = noisy_sky(800, 600, 3, 0.1f, 0.005 / std::sqrt(0.2126 * 0.2126 + 0.7152 * 0.7152 + 0.0722 * 0.0722), 5);
  // Independent noise per plane: the grey plane's sigma is 0.005 by construction above.
  const BodyMetrics m = deep_sky_measures(sky, nullptr);
  ASSERT_TRUE(m.grain.has_value());
  EXPECT_NEAR(*m.grain, 0.0522f, 0.0522f * 0.03f);
  EXPECT_FALSE(m.faintSnr.has_value());
  // 2.326 is the normal distribution's 99th percentile in sigmas, so a sky of 0.1 should read 0.1
  // + 0.0116 = 0.1116.
  EXPECT_NEAR(*m.levelP99, 0.1f + 2.326f * 0.005f, 0.001f);
  EXPECT_EQ(*m.burntShare, 0.0f);
  EXPECT_FALSE(m.bodyP99.has_value());
}

TEST(DeepSkyMeasures, FaintSignalNeedsMoreThanAThousandPixels) {
  for (std::size_t faint : {1000u, 1001u}) {
    SCOPED_TRACE(faint);
    const std::size_t w = 400, h = 300;
    // The reference alternates 0.19 / 0.21: level 0.21, spread 1.4826 x 0.02.
    ImageBuf reference(w, h, 1);
    for (std::size_t i = 0; i < w * h; ++i) reference.data[i] = i % 2 == 0 ? 0.21f : 0.19f;
    ImageBuf picture = noisy_sky(w, h, 1, 0.2f, 0.01, 11);
    // Faint pixels: 3 spreads above the reference's level.
    for (std::size_t i = 0; i < faint; ++i) {
      // Three spreads are 3 x 1.4826 x 0.02 = 0.089, so 0.30 just clears 0.21 + 0.089 = 0.299. The
      // step of 97 keeps the largest index, 97000, inside the 120000 pixels.
      reference.data[i * 97] = 0.30f;
      picture.data[i * 97] = 0.23f;
    }
    const BodyMetrics m = deep_sky_measures(picture, &reference);
    EXPECT_EQ(m.faintSnr.has_value(), faint == 1001);
    if (m.faintSnr) EXPECT_GT(*m.faintSnr, 2.0f);
  }
  // A reference of another size is not used.
  const ImageBuf picture = noisy_sky(64, 64, 1, 0.2f, 0.01, 1);
  const ImageBuf other = noisy_sky(64, 65, 1, 0.2f, 0.01, 1);
  EXPECT_FALSE(deep_sky_measures(picture, &other).faintSnr.has_value());
}

TEST(WeaknessMeasures, TooLittleToMeasureIsAbsent) {
  EXPECT_EQ(deep_sky_measures(ImageBuf(15, 100, 3), nullptr), BodyMetrics{});
  EXPECT_EQ(deep_sky_measures(ImageBuf(100, 15, 3), nullptr), BodyMetrics{});
  ImageBuf nan_picture(10, 10, 1);
  for (std::size_t i = 0; i < 37; ++i) nan_picture.data[i] = std::nanf("");
  EXPECT_EQ(planet_measures(nan_picture), BodyMetrics{});  // 63 finite values
}

TEST(PlanetMeasures, DiscMeasures) {
  testsupport::Planet planet;
  planet.centre_x = 100;
  planet.centre_y = 100;
  planet.radius_px = 50;
  planet.limb_darkening = 0;
  planet.brightness = 0.7;
  planet.blur_sigma_px = 2;
  planet.colour = {1.0, 0.9, 0.8};
  const ImageBuf rgb = testsupport::render_planet(200, 200, 3, planet);
  const BodyMetrics m = planet_measures(rgb);
  ASSERT_TRUE(m.bodyP99 && m.edgeChroma && m.limbPx && m.limbShare && m.burntShare);
  EXPECT_NEAR(*m.bodyP99, 0.7f * 0.9f * 1.0f, 0.05f);
  // A Gaussian edge of sigma 2 climbs from 10 to 90 percent over about 2.56 x 2 = 5.1 px, which
  // fits the 5 px expected; the share divides by the diameter of 100 px.
  EXPECT_NEAR(*m.limbPx, 5.0f, 0.6f);
  EXPECT_NEAR(*m.limbShare, 5.0f / 100.0f, 0.01f);
  EXPECT_EQ(*m.burntShare, 0.0f);
  EXPECT_GT(*m.edgeChroma, 0.05f);
  EXPECT_FALSE(m.grain.has_value());
  const BodyMetrics grey = planet_measures(testsupport::render_planet(200, 200, 1, planet));
  EXPECT_FALSE(grey.edgeChroma.has_value());

  // A body of 15 pixels: bodyP99 is the bright level itself, no limb share.
  ImageBuf speck(30, 30, 1);
  // Index 300 starts row 10 of a picture 30 wide, so the speck is one run of 15 pixels.
  for (std::size_t i = 0; i < 15; ++i) speck.data[300 + i] = 0.5f;
  const BodyMetrics s = planet_measures(speck);
  EXPECT_EQ(s.bodyP99, 0.5f);
  EXPECT_FALSE(s.limbShare.has_value());
}

TEST(WeaknessMeasures, SameRecordOnOneAndEightThreads) {
  ImageBuf reference = noisy_sky(1200, 900, 3, 0.2f, 0.01, 4);
  ImageBuf picture = noisy_sky(1200, 900, 3, 0.2f, 0.01, 5);
  // The largest index, 39999 x 13 = 519987, stays below 1200 x 900, so only the first plane is
  // raised.
  for (std::size_t i = 0; i < 40000; ++i) reference.data[i * 13] = 0.26f;
  auto run = [&] { return deep_sky_measures(picture, &reference); };
  EXPECT_EQ(with_threads(1, run), with_threads(8, run));
}

}  // namespace
}  // namespace nightloom::enhance

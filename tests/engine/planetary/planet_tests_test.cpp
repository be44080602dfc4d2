/*
 * Tests four small helpers for planet pictures: deciding whether a picture is a colour planet,
 * measuring how much of a bright disc is clipped, blending samples by ratio or difference, and
 * taking a 99th percentile at listed positions. The first two work on rendered discs or buffers
 * derived from them; the last two use short vectors whose results can be worked out by hand. The
 * helpers are independent of each other, and so are the tests.
 */
#include "engine/planetary/planet_tests.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/planes.hpp"
#include "support/planet_scene.hpp"

namespace nightloom::planetary {
namespace {

using testsupport::PlanetScene;

// The common starting scene; tests change single fields of it, so each variant differs from a
// plain disc in one respect only.
PlanetScene round_disc(double cx, double cy, double radius) {
  PlanetScene s;
  s.planet.centre_x = cx;
  s.planet.centre_y = cy;
  s.planet.radius_px = radius;
  s.planet.brightness = 0.7;
  s.planet.limb_darkening = 0.3;
  s.sky = 0.02;
  s.noise_sigma = 0.002;
  return s;
}

// A known name settles the answer against the picture: the disc that passes as "capture" fails as
// "venus", and plain noise passes as "Saturn". Other names leave it to the shape.
TEST(PlanetaryIsColourPlanet, NamesDecideAndShapesOtherwise) {
  const ImageBuf clouds(test::noise_plane(300, 200), 300, 200, 1);
  const ImageBuf disc300 = testsupport::render_scene(600, 600, 3, round_disc(300, 300, 150));
  PlanetScene crescent = round_disc(300, 300, 150);
  crescent.shadow_offset_px = std::array<double, 2>{100, 0};
  PlanetScene ringed = round_disc(300, 300, 85);
  ringed.ring = testsupport::PlanetRing{110, 200, 30, 0, 0.6};
  // The centre is 40 pixels from the left border and the radius 180, so a large part of the disc
  // lies outside the picture.
  PlanetScene edge = round_disc(40, 300, 180);

  struct Case {
    const char* name;
    ImageBuf picture;
    bool expect;
  };
  const Case cases[] = {
      {"Moon_2024", disc300, false},
      {"venus", disc300, false},
      {"Saturn", clouds, true},
      {"mars-ir", clouds, true},
      {"capture", disc300, true},
      {"capture", testsupport::render_scene(600, 600, 3, round_disc(300, 300, 74.5)), false},
      {"capture", testsupport::render_scene(600, 600, 3, crescent), false},
      {"capture", testsupport::render_scene(600, 600, 1, ringed), true},
      {"capture", testsupport::render_scene(600, 600, 3, edge), false},
      {"", ImageBuf(test::Plane(30, 30, 0.2f).v, 30, 30, 1), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_colour_planet(c.name, c.picture), c.expect) << c.name;
}

TEST(PlanetaryFrameClippedShare, SharesOfDecodedFrames) {
  EXPECT_FALSE(frame_clipped_share(ImageBuf(64, 48, 3)).has_value());
  ImageBuf few(64, 48, 3);
  // One plane holds 64 * 48 = 3072 samples, so these three offsets set the same 49 pixels in each
  // colour. That is still too few bright pixels for a share.
  for (std::size_t i = 0; i < 49; ++i) few.data[i] = few.data[3072 + i] = few.data[6144 + i] = 0.9f;
  EXPECT_FALSE(frame_clipped_share(few).has_value());

  PlanetScene white = round_disc(32, 24, 15);
  white.planet.limb_darkening = 0;
  white.planet.brightness = 1.0;
  white.noise_sigma = 0;
  white.planet.blur_sigma_px = 0;
  // Hard limb: the antialiased edge pixels stay below 0.98, so only whole ones count.
  ImageBuf w = testsupport::render_scene(64, 48, 3, white);
  // Makes every sample exactly 0 or 1, which removes the partly covered edge pixels and lets the
  // share be exactly 1.
  for (float& v : w.data) v = v > 0.5f ? 1.0f : 0.0f;
  EXPECT_EQ(frame_clipped_share(w), 1.0f);

  ImageBuf red = w.clone();
  // Lowers the second and third planes to 0.6 and 0.5. The first stays at 1, yet a pixel full in
  // one colour only does not count as clipped.
  for (std::size_t i = 0; i < red.plane_size(); ++i) {
    red.data[red.plane_size() + i] *= 0.6f;
    red.data[2 * red.plane_size() + i] *= 0.5f;
  }
  EXPECT_EQ(frame_clipped_share(red), 0.0f);

  ImageBuf half = w.clone();
  std::size_t bright = 0, cut = 0;
  for (std::size_t i = 0; i < half.plane_size(); ++i) {
    if (half.data[i] < 1.0f) continue;
    ++bright;
    // The column decides: bright pixels in the left half go down to 0.9, which still counts as
    // bright but no longer as clipped. With 700 bright pixels and 350 of them lowered, the share
    // would be 0.5.
    if (i % 64 < 32) {
      half.data[i] = half.data[half.plane_size() + i] = half.data[2 * half.plane_size() + i] = 0.9f;
      ++cut;
    }
  }
  EXPECT_FLOAT_EQ(*frame_clipped_share(half), static_cast<float>(bright - cut) / static_cast<float>(bright));
}

// Each sample of out is scaled by b / a, or shifted by b - a where a is too small to divide by.
// The first two samples sit on either side of that threshold: 0.001 takes the difference, giving
// 0.4, and 0.0011 takes the ratio, giving 0.6.
TEST(PlanetaryBlendKernel, RatioAboveTheThresholdDifferenceBelowAndClamped) {
  const std::vector<float> a{0.001f, 0.0011f, 0.5f, 0.2f, 0.001f};
  const std::vector<float> b{0.101f, 0.0022f, 0.25f, 0.8f, 0.0f};
  std::vector<float> out{0.3f, 0.3f, 0.4f, 0.5f, 0.0005f};
  blend_kernel(out, a, b, 0);
  EXPECT_FLOAT_EQ(out[0], 0.101f - 0.001f + 0.3f);
  EXPECT_FLOAT_EQ(out[1], 0.0022f / 0.0011f * 0.3f);
  EXPECT_FLOAT_EQ(out[2], 0.2f);
  EXPECT_EQ(out[3], 1.0f);  // 4 * 0.5 clamped
  EXPECT_EQ(out[4], 0.0f);  // -0.0005 clamped
  std::vector<float> tail{0.3f, 0.3f, 0.3f};
  blend_kernel(tail, a, b, 3);  // only two samples remain at offset 3
  // The offset applies to a and b but not to out: tail[0] meets a[3] and b[3], and 4 * 0.3 = 1.2
  // is clamped. The third sample has no partner and keeps its value.
  EXPECT_EQ(tail[0], 1.0f);
  EXPECT_EQ(tail[2], 0.3f);
}

TEST(PlanetaryPercentile99At, PositionsOfTheListedValues) {
  std::vector<float> plane(500);
  // 37 and 500 share no factor, so each value from 0 to 499 occurs exactly once and a wrong rank
  // cannot hide behind a tie.
  for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<float>((i * 37) % 500);
  std::vector<std::size_t> hundred(100), two_hundred(200);
  for (std::size_t i = 0; i < 100; ++i) hundred[i] = i * 5;
  for (std::size_t i = 0; i < 200; ++i) two_hundred[i] = i * 2;
  std::vector<float> v100, v200;
  for (auto i : hundred) v100.push_back(plane[i]);
  for (auto i : two_hundred) v200.push_back(plane[i]);
  std::sort(v100.begin(), v100.end());
  std::sort(v200.begin(), v200.end());
  // The rank is 0.99 times the number of values: index 99 of 100, and 198 of 200.
  EXPECT_EQ(percentile99_at(plane, hundred), v100[99]);
  EXPECT_EQ(percentile99_at(plane, two_hundred), v200[198]);
  hundred.push_back(100000);  // outside the plane: skipped
  EXPECT_EQ(percentile99_at(plane, hundred), v100[99]);
  EXPECT_EQ(percentile99_at(plane, {}), 0.0f);
}

}  // namespace
}  // namespace nightloom::planetary

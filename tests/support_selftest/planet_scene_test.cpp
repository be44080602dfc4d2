// The planetary scene renderer against its own truth.
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "support/planet_scene.hpp"
#include "util/parallel.hpp"

namespace nightloom::testsupport {
namespace {

// Checks a planet scene at three levels: the intensity function at single points, a still picture,
// and a short video whose frames carry their own truth. The tests start from the flat disc built
// here, 30 px around (100, 80) without limb darkening, so expected values can be worked out by
// hand. Each test changes its own copy before rendering. The video test finds the disc again
// through the centroid helper, then compares one thread with eight.
PlanetScene base() {
  PlanetScene s;
  s.planet.centre_x = 100;
  s.planet.centre_y = 80;
  s.planet.radius_px = 30;
  s.planet.brightness = 0.8;
  s.planet.limb_darkening = 0.0;
  return s;
}

/// Intensity-weighted centroid of plane 0 above `floor`.
std::array<double, 2> centroid(const ImageBuf& img, float floor) {
  double w = 0, sx = 0, sy = 0;
  for (std::size_t y = 0; y < img.height; ++y)
    for (std::size_t x = 0; x < img.width; ++x) {
      const double v = img.at(0, x, y) - floor;
      // Skipping these keeps the weights positive; with no pixel above the floor the result is
      // 0/0, NaN.
      if (v <= 0) continue;
      w += v;
      sx += v * static_cast<double>(x);
      sy += v * static_cast<double>(y);
    }
  return {sx / w, sy / w};
}

TEST(PlanetScene, MoonsRingsAndCrescentsAreDrawnWhereTheySay) {
  PlanetScene s = base();
  s.moons = {{160, 80, 3, 0.5}};
  EXPECT_EQ(scene_intensity(s, 160, 80), 0.5);
  EXPECT_EQ(scene_intensity(s, 100, 80), 0.8);
  EXPECT_EQ(scene_intensity(s, 140, 80), 0.0);
  // The shadow's centre moves to x = 120: x = 110 is 10 px from it, x = 75 is 45 px away but still
  // on the disc.
  s.shadow_offset_px = std::array<double, 2>{20, 0};
  EXPECT_EQ(scene_intensity(s, 110, 80), 0.0);  // inside the shadow
  EXPECT_EQ(scene_intensity(s, 75, 80), 0.8);   // the lit limb
  PlanetScene r = base();
  // A 30 degree tilt halves the ring's height, so 23 px below the centre is 46 px out in the
  // ring's plane, between 40 and 55.
  r.ring = PlanetRing{40, 55, 30, 0, 0.6};
  EXPECT_EQ(scene_intensity(r, 150, 80), 0.6);           // the ring's end, beside the disc
  EXPECT_EQ(scene_intensity(r, 100, 80 + 23), 0.6);      // near half, in front of the disc
  EXPECT_EQ(scene_intensity(r, 100, 80 - 23), 0.8);      // far half, hidden
  const ImageBuf img = render_scene(200, 160, 3, s);
  EXPECT_NEAR(img.at(0, 160, 80), 0.5, 1e-6);
  EXPECT_NEAR(img.at(0, 112, 80), 0.0, 1e-6);
}

TEST(PlanetScene, SkyNoiseAndClipFollowTheBlur) {
  PlanetScene s = base();
  s.sky = 0.1;
  s.noise_sigma = 0.01;
  s.clip_level = 0.85;
  s.planet.brightness = 1.0;
  const ImageBuf img = render_scene(200, 160, 1, s);
  double sum = 0, sum2 = 0;
  std::size_t n = 0, over = 0;
  // This corner stays over 40 px clear of the limb, so it holds sky and noise alone.
  for (std::size_t y = 0; y < 40; ++y)
    for (std::size_t x = 0; x < 40; ++x) {
      const double v = img.at(0, x, y);
      sum += v, sum2 += v * v, ++n;
    }
  // Noise added after clipping would push disc pixels back over the level.
  for (const float v : img.data) over += v > 0.85f ? 1 : 0;
  const double mean = sum / n;
  EXPECT_NEAR(mean, 0.1, 0.002);
  EXPECT_NEAR(std::sqrt(sum2 / n - mean * mean), 0.01, 0.001);
  EXPECT_EQ(over, 0u);
}

TEST(PlanetScene, VideoFramesMoveByTheirTruthAndDoNotDependOnThreads) {
  PlanetScene s = base();
  PlanetVideoOptions o;
  o.frame_count = 4;
  o.jitter_px = 3;
  o.seed = 5;
  const PlanetVideo v = render_planet_video(200, 160, 1, s, o);
  ASSERT_EQ(v.frames.size(), 4u);
  for (std::size_t f = 0; f < 4; ++f) {
    const auto c = centroid(v.frames[f], 0.0f);
    EXPECT_NEAR(c[0], 100 + v.truth[f].shift_x, 0.05);
    EXPECT_NEAR(c[1], 80 + v.truth[f].shift_y, 0.05);
    EXPECT_GE(v.truth[f].blur_sigma_px, o.seeing_min_px);
    EXPECT_LE(v.truth[f].blur_sigma_px, o.seeing_max_px);
  }
  EXPECT_NE(v.truth[0].shift_x, v.truth[1].shift_x);

  // Noise has to wait until the centroids are done: with a floor of 0 its positive half would
  // count as light.
  o.warp_px = 1.5;
  o.frame_count = 2;
  s.noise_sigma = 0.01;
  const PlanetVideo one = [&] {
    par::ThreadLimit limit(1);
    return render_planet_video(200, 160, 1, s, o);
  }();
  const PlanetVideo many = [&] {
    par::ThreadLimit limit(8);
    return render_planet_video(200, 160, 1, s, o);
  }();
  for (std::size_t f = 0; f < 2; ++f) {
    ASSERT_EQ(one.frames[f].data.size(), many.frames[f].data.size());
    EXPECT_EQ(std::memcmp(one.frames[f].data.data(), many.frames[f].data.data(),
                          one.frames[f].data.size() * sizeof(float)), 0);
  }
  // Each axis may move by 1.5 px, so the diagonal bound is about 2.12 px.
  const auto w = frame_warp_at(o, one.truth[0], 50, 60);
  EXPECT_LE(std::hypot(w[0], w[1]), 1.5 * std::sqrt(2.0) + 1e-12);
}

}  // namespace
}  // namespace nightloom::testsupport

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/planes.hpp"
#include "engine/with_threads.hpp"
#include "engine/planetary/disc_body.hpp"
#include "engine/planetary/planetcheck.hpp"
#include "support/planet_scene.hpp"
#include "support/synth.hpp"

namespace nightloom {
namespace {

using testsupport::PlanetScene;

PlanetScene disc(double cx, double cy, double radius, double limb_darkening = 0.0) {
  PlanetScene s;
  s.planet.centre_x = cx;
  s.planet.centre_y = cy;
  s.planet.radius_px = radius;
  s.planet.brightness = 0.7;
  s.planet.limb_darkening = limb_darkening;
  s.sky = 0.02;
  s.noise_sigma = 0.002;
  return s;
}

TEST(DiscBodyMeasure, EvenDiscInsideTheFrame) {
  const ImageBuf img = testsupport::render_scene(400, 300, 3, disc(180.3, 150.6, 80));
  const auto m = disc_body::measure(img);
  ASSERT_TRUE(m.has_value());
  EXPECT_NEAR(m->radius, 80, 1.0);
  EXPECT_NEAR(m->limb_centre, 1.0, 0.02);
  EXPECT_NEAR(m->lit, 1.0, 0.001);
  EXPECT_LT(m->ring_cv, 0.01);
  EXPECT_NEAR(m->inside, 1.0, 0.03);
}

TEST(DiscBodyMeasure, LimbDarkeningAndACutDisc) {
  const ImageBuf dark = testsupport::render_scene(400, 300, 1, disc(200, 150, 90, 0.6));
  const auto m = disc_body::measure(dark);
  ASSERT_TRUE(m.has_value());
  // I = 1 - u (1 - mu): at 0.875 r, mu = 0.484, so the level is 0.69 of the centre's.
  EXPECT_NEAR(m->limb_centre, 0.69, 0.03);

  const ImageBuf cut = testsupport::render_scene(400, 300, 1, disc(45, 150, 70));
  const auto c = disc_body::measure(cut);
  ASSERT_TRUE(c.has_value());
  EXPECT_LT(c->inside, 0.95);
}

TEST(DiscBodyMeasure, SmallDarkAndMissingDiscsGiveNone) {
  PlanetScene small = disc(32.2, 31.7, 7.9);
  small.noise_sigma = 0;
  EXPECT_FALSE(disc_body::measure(testsupport::render_scene(64, 64, 1, small)).has_value());
  // A disc at level 0 on a sky at -0.5: found, but its centre level is 0.
  test::Plane black(128, 128, -0.5f);
  for (std::size_t y = 0; y < 128; ++y)
    for (std::size_t x = 0; x < 128; ++x)
      if (std::hypot(static_cast<double>(x) - 64, static_cast<double>(y) - 64) < 40) black.at(x, y) = 0.0f;
  EXPECT_FALSE(disc_body::measure(ImageBuf(black.v, 128, 128, 1)).has_value());
  EXPECT_FALSE(disc_body::measure(ImageBuf(test::Plane(64, 64, 0.3f).v, 64, 64, 1)).has_value());
  EXPECT_FALSE(disc_body::measure(ImageBuf()).has_value());
}

TEST(DiscBodyMeasure, DebugText) {
  EXPECT_EQ(disc_body::debug_text(std::nullopt), "None");
  EXPECT_EQ(disc_body::debug_text(disc_body::DiscMeasure{12.5f, 0.8f, 1.0f, -0.0f, 1.0f}),
            "Some(DiscMeasure { radius: 12.5, limb_centre: 0.8, lit: 1.0, ring_cv: -0.0, inside: 1.0 })");
}

TEST(PlanetCheck, FindsAPlanetWithMoons) {
  PlanetScene s = disc(300.2, 240.6, 40, 0.4);
  s.planet.band_count = 5;
  s.moons = {{380, 245, 3, 0.6}, {230, 236, 2.5, 0.5}};
  const ImageBuf img = testsupport::render_scene(640, 480, 1, s);
  const auto f = planetcheck::find_planet(img.plane(0), 640, 480);
  ASSERT_TRUE(f.has_value());
  EXPECT_NEAR(f->cx, 300.2, 1.5);
  EXPECT_NEAR(f->cy, 240.6, 1.0);
  // The moons' pixels count as disc: the reach goes out to the far moon.
  EXPECT_NEAR(f->reach, 83, 2.0);
  EXPECT_GT(f->radius, 30);
  EXPECT_LT(f->radius, 40);
  EXPECT_NEAR(f->contrast, 0.7, 0.05);
}

TEST(PlanetCheck, EdgeRegionsAreLeftOutOfTheShareRule) {
  PlanetScene s = disc(400, 240, 30);
  const ImageBuf planet = testsupport::render_scene(640, 480, 1, s);
  ImageBuf img = planet.clone();
  // A bright shape on the left edge holding 40% as many pixels as the planet:
  // counted, the planet would hold only 70% of the bright pixels.
  for (std::size_t y = 100; y < 160; ++y)
    for (std::size_t x = 0; x < 20; ++x) img.at(0, x, y) = 0.7f;
  const auto f = planetcheck::find_planet(img.plane(0), 640, 480);
  ASSERT_TRUE(f.has_value());
  EXPECT_NEAR(f->cx, 400, 0.5);
}

TEST(PlanetCheck, RefusesWhatIsNotOneCompactDisc) {
  std::vector<float> strip(31 * 500, 0.0f);
  for (std::size_t y = 200; y < 220; ++y)
    for (std::size_t x = 5; x < 25; ++x) strip[y * 31 + x] = 1.0f;
  EXPECT_FALSE(planetcheck::find_planet(strip, 31, 500).has_value());
  EXPECT_FALSE(planetcheck::find_planet(test::Plane(200, 200, 0.3f).v, 200, 200).has_value());

  testsupport::RandomStarOptions opt;
  opt.count = 300;
  opt.width = 512;
  opt.height = 512;
  opt.margin_px = 8;
  opt.flux_min = 50;
  opt.flux_max = 3000;
  testsupport::StarField stars = testsupport::random_star_field(opt, {}, 11);
  testsupport::add_gaussian_noise(stars.image, 0.002, 3);
  EXPECT_FALSE(planetcheck::find_planet(stars.image.plane(0), 512, 512).has_value());

  const ImageBuf moon = testsupport::render_scene(400, 300, 1, disc(200, 150, 175));
  EXPECT_FALSE(planetcheck::find_planet(moon.plane(0), 400, 300).has_value());
  const ImageBuf tiny = testsupport::render_scene(200, 200, 1, disc(100, 100, 4.2));
  EXPECT_FALSE(planetcheck::find_planet(tiny.plane(0), 200, 200).has_value());
  const ImageBuf fine = testsupport::render_scene(200, 200, 1, disc(100, 100, 20));
  EXPECT_TRUE(planetcheck::find_planet(fine.plane(0), 200, 200).has_value());
  EXPECT_FALSE(planetcheck::find_planet(fine.plane(0).first(1000), 200, 200).has_value());
}

// A disc joined to the frame's edges only through thin pieces: a one-pixel
// staircase down to the left edge and one down to the right edge (joined
// corner to corner only), and a U standing on the top edge whose two arms
// meet only at its foot, from where a column leads down into the disc.
// Cut off from the disc, any of them would be an edge region and left out;
// joined, every bright pixel is the disc's. The answer is checked bit for
// bit against sums, a sorted list of the distances and its 90th percentile.
struct Shape {
  std::size_t w, h;
  std::vector<float> v;
};

Shape joined_shape(std::size_t w, std::size_t h, long cx, long cy, long r) {
  Shape s{w, h, std::vector<float>(w * h, 0.0f)};
  for (std::size_t i = 0; i < s.v.size(); i += 7) s.v[i] = -0.0f;
  for (std::size_t i = 3; i < s.v.size(); i += 101) s.v[i] = std::numeric_limits<float>::quiet_NaN();
  const auto set = [&](long x, long y) { s.v[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] = 1.0f; };
  for (long y = 0; y < static_cast<long>(h); ++y)
    for (long x = 0; x < static_cast<long>(w); ++x)
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) set(x, y);
  for (long k = 1; cx - r - k >= 0 && cy + k < static_cast<long>(h); ++k) set(cx - r - k, cy + k);
  for (long k = 1; cx + r + k < static_cast<long>(w) && cy + k < static_cast<long>(h); ++k) set(cx + r + k, cy + k);
  const long foot = cy - r - 6;
  for (long y = 0; y <= foot; ++y) {
    set(cx - 4, y);
    set(cx + 4, y);
  }
  for (long x = cx - 4; x <= cx + 4; ++x) set(x, foot);
  for (long y = foot; y <= cy - r; ++y) set(cx, y);
  return s;
}

planetcheck::PlanetFind sorted_reference(const Shape& s) {
  double sx = 0, sy = 0;
  std::size_t count = 0;
  for (std::size_t y = 0; y < s.h; ++y)
    for (std::size_t x = 0; x < s.w; ++x)
      if (s.v[y * s.w + x] == 1.0f) {
        sx += static_cast<double>(x);
        sy += static_cast<double>(y);
        ++count;
      }
  planetcheck::PlanetFind f;
  f.cx = static_cast<float>(sx / static_cast<double>(count));
  f.cy = static_cast<float>(sy / static_cast<double>(count));
  std::vector<float> dist;
  for (std::size_t y = 0; y < s.h; ++y)
    for (std::size_t x = 0; x < s.w; ++x)
      if (s.v[y * s.w + x] == 1.0f) {
        const float dx = static_cast<float>(x) - f.cx, dy = static_cast<float>(y) - f.cy;
        dist.push_back(std::sqrt(dx * dx + dy * dy));
      }
  std::sort(dist.begin(), dist.end());
  const std::size_t last = dist.size() - 1;
  f.radius = dist[std::min(last, static_cast<std::size_t>(std::round(0.9f * static_cast<float>(last))))];
  f.reach = dist.back();
  f.contrast = 1.0f;
  return f;
}

TEST(PlanetCheck, PiecesJoinedOnlyCornerwiseOrBelowBelongToTheDisc) {
  // The second disc holds more than 2^17 pixels: its radius is selected by
  // counting on the pool rather than in place.
  for (const Shape& s : {joined_shape(300, 240, 150, 130, 30), joined_shape(640, 560, 320, 290, 232)}) {
    const planetcheck::PlanetFind ref = sorted_reference(s);
    for (const int threads : {1, 8}) {
      const auto f = with_threads(threads, [&] { return planetcheck::find_planet(s.v, s.w, s.h); });
      ASSERT_TRUE(f.has_value()) << s.w << " at " << threads << " threads";
      EXPECT_EQ(f->cx, ref.cx);
      EXPECT_EQ(f->cy, ref.cy);
      EXPECT_EQ(f->radius, ref.radius);
      EXPECT_EQ(f->reach, ref.reach);
      EXPECT_EQ(f->contrast, ref.contrast);
    }
  }
}

}  // namespace
}  // namespace nightloom

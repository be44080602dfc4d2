/*
 * Checks the measurements taken on a single planetary frame: where the disc lies, how bright the
 * sky is, how much fine detail a region holds, which body a file name mentions and which rectangle
 * to crop. Rendered discs with known centres test accuracy, and hand-filled planes test the
 * limits. find_disc_box and find_disc fall back to the whole frame when nothing stands out, and
 * crop_box builds on that box or declines. Boxes are half-open, so x1 - x0 is the width.
 */
#include "engine/planetary/frame_measures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "engine/planes.hpp"
#include "engine/with_threads.hpp"
#include "support/planet_scene.hpp"
#include "support/synth.hpp"

namespace nightloom::planetary {
namespace {

using testsupport::Planet;
using testsupport::PlanetScene;

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

// The disc's brightness is added to the sky, so its centre comes out near 0.85 and the darkened
// limb below that.
PlanetScene flat_disc(double cx, double cy, double radius) {
  PlanetScene s;
  s.planet.centre_x = cx;
  s.planet.centre_y = cy;
  s.planet.radius_px = radius;
  s.planet.brightness = 0.8;
  s.planet.limb_darkening = 0.3;
  s.sky = 0.05;
  s.noise_sigma = 0.004;
  return s;
}

// The radius comes first here, whereas flat_disc takes it last; the cases are filled by position,
// so the order matters.
struct DiscCase {
  double radius;
  double cx;
  double cy;
};

TEST(PlanetaryDiscFinders, LandWithinHalfAPixelOfDiscsInsideTheFrame) {
  const DiscCase cases[] = {
      {5, 40.3, 77.8}, {12, 500.6, 90.2}, {40, 230.25, 400.5}, {120, 160.7, 500.1}, {300, 352.4, 329.9},
  };
  for (const DiscCase& c : cases) {
    const ImageBuf img = testsupport::render_scene(704, 660, 1, flat_disc(c.cx, c.cy, c.radius));
    const auto plane = img.plane(0);
    const SubjectBox b = find_disc_box(plane, img.width, img.height);
    const DiscEstimate d = find_disc(plane, img.width, img.height);
    SCOPED_TRACE("radius " + std::to_string(c.radius));
    EXPECT_NEAR(b.cx, c.cx, 0.5);
    EXPECT_NEAR(b.cy, c.cy, 0.5);
    EXPECT_NEAR(d.cx, c.cx, 0.5);
    EXPECT_NEAR(d.cy, c.cy, 0.5);
    // Up to a 300 px disc the sky still holds the median; beyond, the disc does.
    if (c.radius < 300) EXPECT_NEAR(b.sky, 0.05, 0.01);
    // The box holds the disc with its 1.25 (find_disc: 1.15) margin, clipped;
    // the 98th percentile of a filled disc's distances is sqrt(0.98) r, and
    // may take up to ~3 px of blurred, noisy limb.
    const double r98 = std::sqrt(0.98) * c.radius;
    const double near_x0 = c.cx - std::max(r98, 3.0) * 1.25;
    EXPECT_LE(static_cast<double>(b.x0), std::max(0.0, near_x0) + 1.0);
    EXPECT_GE(static_cast<double>(b.x0), std::max(0.0, near_x0 - 4.0));
    // The smallest radius is 4 px for find_disc, against 3 px for find_disc_box above.
    const double far_y1 = c.cy + std::max(r98, 4.0) * 1.15;
    EXPECT_GE(static_cast<double>(d.y1), std::min(660.0, far_y1) - 1.0);
    EXPECT_LE(static_cast<double>(d.y1), std::min(660.0, far_y1 + 4.0));
  }
}

TEST(PlanetaryDiscFinders, DiscsAtOrBeyondTheEdgeGetClippedNonEmptyBoxes) {
  // The third and fourth discs have their centres outside the 200 px frame and reach 10 and 30 px
  // into it. Their centres cannot be measured, so just the order and limits of the bounds are
  // checked.
  const DiscCase cases[] = {{30, 30, 100}, {30, 10, 5}, {60, 250, 150}, {50, -20, 80}, {25, 199.5, 199.5}};
  for (const DiscCase& c : cases) {
    const ImageBuf img = testsupport::render_scene(200, 200, 1, flat_disc(c.cx, c.cy, c.radius));
    for (const SubjectBox& b : {find_disc_box(img.plane(0), 200, 200)}) {
      EXPECT_LT(b.x0, b.x1);
      EXPECT_LT(b.y0, b.y1);
      EXPECT_LE(b.x1, 200u);
      EXPECT_LE(b.y1, 200u);
    }
    const DiscEstimate d = find_disc(img.plane(0), 200, 200);
    EXPECT_LT(d.x0, d.x1);
    EXPECT_LT(d.y0, d.y1);
    EXPECT_LE(d.x1, 200u);
    EXPECT_LE(d.y1, 200u);
  }
}

TEST(PlanetaryDiscFinders, EmptyNanAndUniformPlanesGiveTheWholeFrame) {
  struct Case {
    std::size_t w, h;
    float value;
    float sky;
  };
  // A 5 x 0 frame still reports x1 = 5, so the whole-frame answer can be empty. The sky is 0 when
  // there is no finite sample and the plane's own value when it is uniform.
  const Case cases[] = {{64, 48, nan_f, 0.0f}, {0, 0, 0.0f, 0.0f}, {5, 0, 0.0f, 0.0f}, {64, 48, 0.3f, 0.3f}};
  for (const Case& c : cases) {
    const std::vector<float> plane(c.w * c.h, c.value);
    const SubjectBox b = find_disc_box(plane, c.w, c.h);
    EXPECT_EQ(b.x0, 0u);
    EXPECT_EQ(b.y0, 0u);
    EXPECT_EQ(b.x1, c.w);
    EXPECT_EQ(b.y1, c.h);
    EXPECT_EQ(b.cx, static_cast<float>(c.w) * 0.5f);
    EXPECT_EQ(b.cy, static_cast<float>(c.h) * 0.5f);
    EXPECT_EQ(b.sky, c.sky);
    const DiscEstimate d = find_disc(plane, c.w, c.h);
    EXPECT_EQ(d.x1, c.w);
    EXPECT_EQ(d.y1, c.h);
    EXPECT_EQ(d.cx, static_cast<float>(c.w) * 0.5f);
  }
}

TEST(PlanetaryDiscFinders, SingleBrightPixelGetsTheSmallestBox) {
  test::Plane p(64, 64, 0.0f);
  p.at(20, 30) = 1.0f;
  const SubjectBox b = find_disc_box(p.v, 64, 64);
  EXPECT_EQ(b.cx, 20.0f);
  EXPECT_EQ(b.cy, 30.0f);
  // Half side max(r, 3) * 1.25 = 3.75 round (20, 30).
  EXPECT_EQ(b.x0, 16u);
  // Both ends are cut down to whole pixels, 16.25 to 16 and 23.75 to 23, which makes the box 7 px
  // wide.
  EXPECT_EQ(b.x1, 23u);
  EXPECT_EQ(b.y0, 26u);
  EXPECT_EQ(b.y1, 33u);
}

TEST(PlanetaryDiscFinders, SolarModeFindsTheSunThatFillsTheFrame) {
  // A 95 px disc fills about 71 % of the 200 x 200 frame, so the median falls on the disc, at 0.80
  // + 0.02 = 0.82. Solar mode has to take the sky from the darker samples instead.
  PlanetScene sun = flat_disc(101.3, 98.6, 95);
  sun.planet.limb_darkening = 0;
  sun.sky = 0.02;
  sun.noise_sigma = 0.001;
  const ImageBuf img = testsupport::render_scene(200, 200, 1, sun);
  const SubjectBox ordinary = find_disc_box(img.plane(0), 200, 200);
  EXPECT_EQ(ordinary.x1 - ordinary.x0, 200u);  // the median is the disc: nothing stands out
  EXPECT_NEAR(ordinary.sky, 0.82, 0.005);
  const SubjectBox solar = find_disc_box(img.plane(0), 200, 200, DiscMode::solar_stack);
  EXPECT_NEAR(solar.sky, 0.02, 0.005);
  EXPECT_NEAR(solar.cx, 101.3, 0.5);
  EXPECT_NEAR(solar.cy, 98.6, 0.5);
  const DiscEstimate disc = find_disc(img.plane(0), 200, 200, DiscMode::solar_stack);
  EXPECT_NEAR(disc.cx, 101.3, 0.5);
  EXPECT_NEAR(disc.cy, 98.6, 0.5);
}

TEST(PlanetaryDiscFinders, SolarReestimateNeedsSixtyFourDarkSamples) {
  // A bright field with two dark rows: about 57 of the every-7th samples are dark.
  test::Plane p(200, 200, 0.8f);
  // Two rows hold 400 dark pixels, and 400 / 7 is about 57, below the sixty-four needed. A third
  // row would give about 85.
  p.fill(0, 0, 200, 2, 0.02f);
  const SubjectBox b = find_disc_box(p.v, 200, 200, DiscMode::solar_stack);
  EXPECT_EQ(b.sky, 0.8f);
  EXPECT_EQ(b.x1 - b.x0, 200u);
}

TEST(PlanetaryDiscFinders, SkyAndNoiseTakesTheDarkerPartOnlyWhenItIsTight) {
  std::vector<float> bright_majority;
  for (int i = 0; i < 300; ++i) bright_majority.push_back(0.8f);
  for (int i = 0; i < 100; ++i) bright_majority.push_back(0.02f + 0.0001f * static_cast<float>(i % 3));
  auto [sky, noise] = sky_and_noise(bright_majority, 0.8f);
  // The darker part holds 0.0200, 0.0201 and 0.0202 in nearly equal numbers, so its median is the
  // middle value.
  EXPECT_NEAR(sky, 0.0201f, 1e-6);
  EXPECT_LT(noise, 0.001f);

  std::vector<float> spread;  // darker part wide: no replacement
  for (int i = 0; i < 300; ++i) spread.push_back(0.8f);
  // Since 3 and 100 share no factor, i * 3 % 100 visits 0 to 99 once each, spreading the dark
  // samples evenly from 0 to 0.297 in mixed order.
  for (int i = 0; i < 100; ++i) spread.push_back(0.003f * static_cast<float>(i * 3 % 100));
  auto [sky2, noise2] = sky_and_noise(spread, 0.8f);
  EXPECT_EQ(sky2, 0.8f);
  // Three quarters of the samples equal the median, so the typical deviation is 0 and the noise
  // rests on its floor of 1e-6, which keeps it above zero.
  EXPECT_EQ(noise2, 1e-6f);

  std::vector<float> none;
  auto [sky3, noise3] = sky_and_noise(none, 1.0f);
  EXPECT_EQ(sky3, 0.0f);
  EXPECT_EQ(noise3, 1e-6f);
}

TEST(PlanetaryDiscFinders, InfiniteSampleGivesSaturatedBoxNotAWildRead) {
  test::Plane p(50, 40, 0.0f);
  p.at(0, 10) = std::numeric_limits<float>::infinity();  // 0 * inf makes the centroid NaN
  p.at(25, 20) = 0.5f;
  // Converting NaN to an integer is undefined in C++, so the bounds must be limited before they
  // become indices. The test asks for a non-empty box inside the frame, not for a position.
  const SubjectBox b = find_disc_box(p.v, 50, 40);
  EXPECT_LE(b.x1, 50u);
  EXPECT_LE(b.y1, 40u);
  EXPECT_LT(b.x0, b.x1);
  EXPECT_LT(b.y0, b.y1);
  const DiscEstimate d = find_disc(p.v, 50, 40);
  EXPECT_LE(d.x1, 50u);
  EXPECT_LE(d.y1, 40u);
}

TEST(PlanetaryDiscFinders, ShortPlaneMeasuresAsEmpty) {
  const std::vector<float> plane(100, 0.5f);
  // The plane holds 100 samples where 64 x 64 needs 4096. It is treated as having none, so the sky
  // is 0 and not 0.5.
  const SubjectBox b = find_disc_box(plane, 64, 64);
  EXPECT_EQ(b.x1, 64u);
  EXPECT_EQ(b.sky, 0.0f);
  EXPECT_EQ(find_disc(plane, 64, 64).y1, 64u);
}

TEST(PlanetaryDiscFinders, SameBitsForOneAndManyThreads) {
  const ImageBuf img = testsupport::render_scene(640, 480, 1, flat_disc(300.4, 210.7, 80));
  const auto one = with_threads(1, [&] { return find_disc_box(img.plane(0), 640, 480); });
  const auto many = with_threads(8, [&] { return find_disc_box(img.plane(0), 640, 480); });
  // Float addition depends on its order, so equal bits show that the way the work is split among
  // threads does not change the sums.
  EXPECT_EQ(std::memcmp(&one.cx, &many.cx, sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(&one.cy, &many.cy, sizeof(float)), 0);
  EXPECT_EQ(one.x0, many.x0);
  EXPECT_EQ(one.y1, many.y1);
  const auto e1 = with_threads(1, [&] { return laplacian_energy(img.plane(0), 640, 10, 630, 2, 478); });
  const auto e8 = with_threads(8, [&] { return laplacian_energy(img.plane(0), 640, 10, 630, 2, 478); });
  EXPECT_EQ(std::memcmp(&e1, &e8, sizeof(double)), 0);
}

TEST(PlanetaryLaplacianEnergy, NarrowRegionsAndRampsScoreZero) {
  const std::vector<float> noise = test::noise_plane(40, 30);
  // Two columns are left out at each side of the range. Five columns would still leave one to
  // measure, but the score is 0 up to that width and starts at six.
  for (std::size_t cols = 0; cols <= 5; ++cols) {
    EXPECT_EQ(laplacian_energy(noise, 40, 10, 10 + cols, 2, 28), 0.0) << cols << " columns";
  }
  EXPECT_GT(laplacian_energy(noise, 40, 10, 16, 2, 28), 0.0);
  test::Plane ramp(40, 30, 0.0f);
  // The slopes are 1/64 and 1/128, powers of two, so the samples and their differences are exact
  // floats. The Laplacian of a ramp is then exactly 0, without rounding residue.
  for (std::size_t y = 0; y < 30; ++y)
    for (std::size_t x = 0; x < 40; ++x) ramp.at(x, y) = 0.015625f * static_cast<float>(x) + 0.0078125f * static_cast<float>(y);
  EXPECT_EQ(laplacian_energy(ramp.v, 40, 0, 40, 1, 29), 0.0);
}

TEST(PlanetaryLaplacianEnergy, MatchesAScalarSumAndStaysInsideThePlane) {
  const std::vector<float> v = test::noise_plane(20, 12, 7);
  double expect = 0.0;
  for (std::size_t y = 3; y < 9; ++y) {
    double row = 0.0;
    // Columns 2..16 shrink to 4..14 by the two-column inset, while rows 3..9 are used in full.
    // Each row reads the one above and the one below, so the first and last rows of the plane
    // cannot be scored.
    for (std::size_t x = 4; x < 14; ++x) {
      const float c = v[y * 20 + x];
      const float l = 4.0f * c - v[y * 20 + x - 1] - v[y * 20 + x + 1] - v[(y - 1) * 20 + x] - v[(y + 1) * 20 + x];
      row += static_cast<double>(l * l);
    }
    expect += row;
  }
  EXPECT_DOUBLE_EQ(laplacian_energy(v, 20, 2, 16, 3, 9), expect);
  // Rows 0 and 12 do not exist: the range is clipped to rows 1..10, columns to the width.
  const double clipped = laplacian_energy(v, 20, 0, 500, 0, 500);
  EXPECT_DOUBLE_EQ(clipped, laplacian_energy(v, 20, 0, 20, 1, 11));
  // No height is passed, so it has to come from the plane's size and width; a width of 0 must
  // return before that division.
  EXPECT_EQ(laplacian_energy(v, 0, 0, 10, 1, 5), 0.0);
}

TEST(PlanetaryBodyFromName, WholeWordsOfTheTable) {
  // Case does not matter, and digits belong to a word, so "saturn2" is no match. Underscores,
  // hyphens, spaces and non-ASCII bytes split words: an accented letter before "sun" leaves it as
  // a word of its own, and one inside "mars" breaks that word, so the second "mars" is what
  // matches.
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"2023-07-12_Jupiter_IR685", "Jupiter"},
      {"saturn2", std::nullopt},
      {"LUNA-mosaic", "The Moon"},
      {"mars_jup", "Mars"},
      {"Samsung", std::nullopt},
      {"MoonLite", std::nullopt},
      {"sat", "Saturn"},
      {"SAT 2024", "Saturn"},
      {"jove", "Jupiter"},
      {"Ven", "Venus"},
      {"merc-ir", "Mercury"},
      {"Uranus", "Uranus"},
      {"nept", "Neptune"},
      {"pluto", "Pluto"},
      {"Lunar eclipse", "The Moon"},
      {"sun_halpha", "The Sun"},
      {"SOL", "The Sun"},
      {"M\xc3\xa4rs mars", "Mars"},
      {"caf\xc3\xa9sun", "The Sun"},
      {"", std::nullopt},
      {"sunday", std::nullopt},
      {"jupiters", std::nullopt},
  };
  for (const auto& [name, body] : cases) {
    EXPECT_EQ(body_from_name(name), body) << name;
  }
}

TEST(PlanetaryCrop, CopiesTheRectangleOfEveryPlaneAndClipsToThePicture) {
  ImageBuf img(6, 4, 2);
  // Each sample holds its own index, so a mix-up of plane, row or column shows as a wrong value.
  for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<float>(i);
  const ImageBuf c = crop(img, {1, 2, 4, 4});
  ASSERT_EQ(c.width, 3u);
  ASSERT_EQ(c.height, 2u);
  ASSERT_EQ(c.channels, 2u);
  EXPECT_EQ(c.at(0, 0, 0), img.at(0, 1, 2));
  EXPECT_EQ(c.at(1, 2, 1), img.at(1, 3, 3));
  const ImageBuf wide = crop(img, {4, 1, 100, 100});
  EXPECT_EQ(wide.width, 2u);
  EXPECT_EQ(wide.height, 3u);
  EXPECT_EQ(wide.at(1, 1, 2), img.at(1, 5, 3));
  // Bounds that run backwards give an empty picture; subtracting them unsigned would wrap to a
  // huge size.
  const ImageBuf inverted = crop(img, {5, 3, 2, 1});
  EXPECT_EQ(inverted.data.size(), 0u);
}

TEST(PlanetaryCropBox, GrowsTheSubjectBoxOrDeclines) {
  const ImageBuf img = testsupport::render_scene(200, 200, 1, flat_disc(100.2, 99.7, 10));
  const SubjectBox b = find_disc_box(img.plane(0), 200, 200);
  const auto r = crop_box(img);
  ASSERT_TRUE(r.has_value());
  // The margin is 70 % of the longer side in whole pixels, at least 8: a side of 25 px gives 17.
  // The disc lies far enough inside the frame that b.x0 - m does not wrap below zero.
  const std::size_t m = std::max<std::size_t>(std::max(b.x1 - b.x0, b.y1 - b.y0) * 7 / 10, 8);
  EXPECT_EQ(*r, (CropRect{b.x0 - m, b.y0 - m, b.x1 + m, b.y1 + m}));

  test::Plane dot(100, 100, 0.0f);
  dot.at(50, 50) = 1.0f;  // box 7 x 7, grown by 8: 23 px, too small
  EXPECT_FALSE(crop_box(ImageBuf(dot.v, 100, 100, 1)).has_value());
  const ImageBuf big = testsupport::render_scene(200, 200, 1, flat_disc(100, 100, 70));
  EXPECT_FALSE(crop_box(big).has_value());  // the grown box covers the frame
}

}  // namespace
}  // namespace nightloom::planetary

#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/planetary/frame_measures.hpp"
#include "engine/planetary/limb_sharpening.hpp"
#include "engine/planetary/stack_framing.hpp"
#include "support/planet_scene.hpp"

namespace nightloom {
namespace {

namespace pl = planetary;
namespace ts = testsupport;

ts::PlanetScene scene_with(double cx, double cy, double radius) {
  ts::PlanetScene scene;
  scene.planet.centre_x = cx;
  scene.planet.centre_y = cy;
  scene.planet.radius_px = radius;
  scene.planet.brightness = 0.8;
  scene.sky = 0.02;
  scene.noise_sigma = 0.002;
  return scene;
}

pl::SubjectBox subject_of(const ImageBuf& picture) {
  return pl::find_disc_box(imagebuf::luminance(picture), picture.width, picture.height);
}

std::size_t size_of(const pl::SubjectBox& b) { return std::max(b.x1 - b.x0, b.y1 - b.y0); }

TEST(PlanetBox, SizeLimits) {
  // Too small, too large for a 640 x 512 frame, and one that fits: grown by half its size.
  const ImageBuf tiny = ts::render_scene(640, 512, 1, scene_with(320, 256, 3));
  EXPECT_LT(size_of(subject_of(tiny)), 12u);
  EXPECT_FALSE(pl::planet_box(tiny));
  EXPECT_FALSE(pl::planet_box_size(640, 512, size_of(subject_of(tiny))));
  const ImageBuf large = ts::render_scene(640, 512, 1, scene_with(320, 256, 46));
  EXPECT_GT(5 * size_of(subject_of(large)), 512u);
  EXPECT_FALSE(pl::planet_box(large));
  EXPECT_FALSE(pl::planet_box_size(640, 512, size_of(subject_of(large))));
  const ImageBuf fits = ts::render_scene(640, 512, 1, scene_with(320, 256, 38));
  const pl::SubjectBox s = subject_of(fits);
  const std::size_t size = size_of(s);
  ASSERT_LE(5 * size, 512u);
  ASSERT_GE(size, 12u);
  const auto box = pl::planet_box(fits);
  ASSERT_TRUE(box);
  const std::size_t v = size / 2;
  EXPECT_EQ(*box, (pl::CropRect{s.x0 - v, s.y0 - v, s.x1 + v, s.y1 + v}));
  // The size told ahead from the subject's side alone holds the box.
  const auto told = pl::planet_box_size(640, 512, size);
  ASSERT_TRUE(told);
  EXPECT_GE((*told)[0], box->x1 - box->x0);
  EXPECT_GE((*told)[1], box->y1 - box->y0);
  EXPECT_LE((*told)[0], box->x1 - box->x0 + 1);
  EXPECT_LE((*told)[1], box->y1 - box->y0 + 1);
}

TEST(PlanetBox, ANearMoonWidensTheBoxAFarOneDoesNot) {
  // Moons small beside the planet, so that the subject box stays on it.
  const double cx = 40, cy = 256, r = 30;
  const ImageBuf bare = ts::render_scene(1100, 512, 1, scene_with(cx, cy, r));
  const double size = static_cast<double>(size_of(subject_of(bare)));
  const auto plain = pl::planet_box(bare);
  ASSERT_TRUE(plain);

  ts::PlanetScene near = scene_with(cx, cy, r);
  near.moons.push_back({cx + 8 * size, cy, 1.0, 0.6});
  const auto widened = pl::planet_box(ts::render_scene(1100, 512, 1, near));
  ASSERT_TRUE(widened);
  EXPECT_GT(widened->x1, static_cast<std::size_t>(cx + 8 * size));
  EXPECT_EQ(widened->x0, plain->x0);

  ts::PlanetScene far = scene_with(cx, cy, r);
  far.moons.push_back({cx + 12 * size, cy, 1.0, 0.6});
  ASSERT_LT(cx + 12 * size, 1091.0);
  const auto unwidened = pl::planet_box(ts::render_scene(1100, 512, 1, far));
  ASSERT_TRUE(unwidened);
  EXPECT_LT(unwidened->x1, plain->x1 + 2);

}

// Thirteen moons end the moon search with no box; twelve grow the box to
// take them all in. The subject box counts every pixel above 4 % of the
// peak, wherever it lies, in its 98th-percentile radius, so this holds only
// while the moons' lit pixels stay under 2 % of the disc's, and a moon the
// search can see (a tenth of the peak after smoothing) lights several.
// On a 36 px disc in 640 x 512 a dozen moons already carry more than that,
// the subject box swells past a fifth of the frame and the size rule gives
// no box before any moon is counted; a 50 px disc in 1100 x 660 reaches the
// count.
TEST(PlanetBox, TheThirteenthMoonEndsTheSearch) {
  struct Case {
    std::size_t w, h;
    double radius;
    std::vector<std::array<double, 2>> moons;  ///< each beyond the box grown by the ones before
    int count;
    bool subject_swells;
  };
  std::vector<std::array<double, 2>> small_frame, large_frame;
  for (int k = 0; k < 9; ++k) small_frame.push_back({200.0 + 47 * k, 60});
  for (int k = 0; k < 4; ++k) small_frame.push_back({100, 160.0 + 47 * k});
  for (int k = 0; k < 13; ++k) large_frame.push_back({270.0 + 67 * k, 130});
  for (const Case& c : std::vector<Case>{{640, 512, 36, small_frame, 12, true},
                                         {1100, 660, 50, large_frame, 0, false},
                                         {1100, 660, 50, large_frame, 12, false},
                                         {1100, 660, 50, large_frame, 13, false}}) {
    const double cx = c.w == 640 ? 100 : 130, cy = c.w == 640 ? 60 : 130;
    ts::PlanetScene scene = scene_with(cx, cy, c.radius);
    for (int k = 0; k < c.count; ++k) scene.moons.push_back({c.moons[k][0], c.moons[k][1], 1.0, 0.3});
    const ImageBuf picture = ts::render_scene(c.w, c.h, 1, scene);
    const std::size_t size = size_of(subject_of(picture));
    const auto box = pl::planet_box(picture);
    EXPECT_EQ(5 * size > std::min(c.w, c.h), c.subject_swells) << c.w << " with " << c.count << " moons";
    if (c.subject_swells || c.count == 13) {
      EXPECT_FALSE(box) << c.w << " with " << c.count << " moons";
    } else {
      ASSERT_TRUE(box) << c.count;
      const double last = c.count == 0 ? cx + c.radius : c.moons[c.count - 1][0];
      EXPECT_GT(static_cast<double>(box->x1), last) << c.count;
      EXPECT_LT(box->x1, c.w) << c.count;
    }
  }
}

TEST(AutoCrop, SolarAndLunarSurfaceRulesAndCropLike) {
  const ImageBuf picture = ts::render_scene(400, 300, 3, scene_with(200, 150, 20));
  PlanetaryOptions options;
  const auto box = pl::planet_box(picture);
  ASSERT_TRUE(box);
  const ImageBuf cropped = pl::auto_crop(picture, options);
  EXPECT_EQ(cropped.width, box->x1 - box->x0);
  EXPECT_EQ(cropped.data, pl::crop(picture, *box).data);
  options.solar_palette = SolarPalette::whiteLight;
  EXPECT_EQ(pl::auto_crop(picture, options).data, picture.data);
  options.solar_palette.reset();
  options.lunar_surface = true;
  EXPECT_EQ(pl::auto_crop(picture, options).data, picture.data);
  options.auto_crop = true;
  const auto crop_box = pl::crop_box(picture);
  ASSERT_TRUE(crop_box);
  EXPECT_EQ(pl::auto_crop(picture, options).data, pl::crop(picture, *crop_box).data);
  options = {};
  // A smaller target is cut to the part of the box it holds.
  const ImageBuf small = pl::crop(picture, {0, 0, 210, 160});
  const ImageBuf like = pl::auto_crop_like(small, picture, options);
  EXPECT_EQ(like.width, std::min<std::size_t>(box->x1, 210) - box->x0);
  EXPECT_EQ(like.height, std::min<std::size_t>(box->y1, 160) - box->y0);
  EXPECT_EQ(pl::auto_crop_like(picture, picture, options).data, cropped.data);
}

ImageBuf mask_picture(std::size_t w, std::size_t h, auto bright) {
  ImageBuf p(w, h, 1);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) p.at(0, x, y) = bright(x, y) ? 1.0f : 0.0f;
  }
  return p;
}

TEST(TrimCoverageCrop, Table) {
  const pl::CropRect coverage{10, 10, 90, 90};
  // 39 % bright: none.
  EXPECT_FALSE(pl::trim_coverage_crop(mask_picture(100, 100, [](std::size_t, std::size_t y) { return y < 39; }),
                                      coverage));
  // Centre bright, left strip 30 % bright: the left edge is kept.
  const ImageBuf left = mask_picture(100, 100, [](std::size_t x, std::size_t y) {
    return (x >= 10 && x < 90 && y >= 10 && y < 90) || (x < 10 && y >= 40 && y < 70);
  });
  EXPECT_EQ(pl::trim_coverage_crop(left, coverage), (pl::CropRect{10, 0, 100, 100}));
  // Left strip 29 % bright: every edge moves out, the whole picture is none.
  const ImageBuf dim = mask_picture(100, 100, [](std::size_t x, std::size_t y) {
    return (x >= 10 && x < 90 && y >= 10 && y < 90) || (x < 10 && y >= 40 && y < 69);
  });
  EXPECT_FALSE(pl::trim_coverage_crop(dim, coverage));
  // Empty or reversed boxes, and too few finite values.
  EXPECT_FALSE(pl::trim_coverage_crop(left, {50, 10, 50, 90}));
  EXPECT_FALSE(pl::trim_coverage_crop(left, {200, 10, 300, 90}));
  EXPECT_FALSE(pl::trim_coverage_crop(ImageBuf(15, 15, 1), {1, 1, 5, 5}));
}

TEST(FillOutsideBox, LowerQuartileOutsideAndFallbacks) {
  ImageBuf p(10, 10, 2);
  for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] = static_cast<float>(i % 100) + (i >= 100 ? 1000.0f : 0.0f);
  ImageBuf whole = p;
  EXPECT_EQ(pl::fill_outside_box(whole, {0, 0, 10, 10}), 0u);
  EXPECT_EQ(whole.data, p.data);
  ImageBuf filled = p;
  EXPECT_EQ(pl::fill_outside_box(filled, {2, 2, 8, 8}), 64u);
  // Inside values of plane 0: rows 2..7, columns 2..7; the lower quartile is
  // the element at 36 / 4 = 9 in ascending order: row 3, column 5 -> 35.
  EXPECT_EQ(filled.at(0, 0, 0), 35.0f);
  EXPECT_EQ(filled.at(0, 9, 5), 35.0f);
  EXPECT_EQ(filled.at(1, 0, 0), 1035.0f);
  EXPECT_EQ(filled.at(0, 5, 5), p.at(0, 5, 5));
  // A box reaching beyond the picture is clipped; one outside gives 0.
  ImageBuf clipped = p;
  EXPECT_EQ(pl::fill_outside_box(clipped, {2, 2, 100, 100}), 100u - 64u);
  ImageBuf outside = p;
  EXPECT_EQ(pl::fill_outside_box(outside, {20, 20, 30, 30}), 0u);
  ImageBuf nan = p;
  std::fill(nan.data.begin(), nan.data.end(), std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(pl::fill_outside_box(nan, {2, 2, 8, 8}), 0u);
}

TEST(ApplyWavelets, NeutralGainsCopy) {
  const ImageBuf picture = ts::render_scene(96, 96, 3, scene_with(48, 48, 20));
  PlanetaryOptions options;
  options.wavelets = {{1, 1, 1, 1, 1, 1}, {0.9f, 0.5f, 0.2f, 0, 0, 0}};
  EXPECT_EQ(pl::apply_wavelets(picture, options).data, picture.data);
  options.wavelets.layers[2] = 1.0002f;
  const ImageBuf sharpened = pl::apply_wavelets(picture, options);
  EXPECT_NE(sharpened.data, picture.data);
  EXPECT_EQ(sharpened.data, pl::detail_boost_clamped(picture, options.wavelets, 1.0f).data);
}

}  // namespace
}  // namespace nightloom

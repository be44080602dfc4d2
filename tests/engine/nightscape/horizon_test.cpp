// The horizon join and the horizon colour step against hand-made sky and
// ground; the lens fall-off against pictures darkened by a known model.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/nightscape/horizon.hpp"
#include "engine/nightscape/lens_falloff.hpp"

namespace nightloom::nightscape {
namespace {

// Uniform map whose mean agrees with its weights. Editing weights afterwards does not update mean,
// so landscape() sets it again by hand.
SkyWeightMap map_of(std::size_t w, std::size_t h, float weight) {
  SkyWeightMap map;
  map.weights.assign(w * h, weight);
  map.width = w;
  map.height = h;
  map.mean = weight;
  return map;
}

TEST(HorizonJoin, SeamFollowsTheSmoothedWeight) {
  struct Case {
    float weight;
    float share;
  };
  // The shares fit a smoothstep from 0.5 to 1: weight 0.6 gives t = 0.2 and 3 * 0.04 - 2 * 0.008 =
  // 0.104.
  const Case cases[] = {{0.0f, 0.0f}, {0.5f, 0.0f}, {0.6f, 0.104f}, {0.75f, 0.5f}, {1.0f, 1.0f}};
  for (const Case& c : cases) {
    EXPECT_NEAR(horizon_sky_share(c.weight), c.share, 1e-6f) << c.weight;
    ImageBuf aligned(2, 1, 2);
    ImageBuf taken(2, 1, 2);
    // With ones in one stack and zeros in the other, each joined sample equals the sky share
    // itself.
    std::fill(aligned.data.begin(), aligned.data.end(), 1.0f);
    std::fill(taken.data.begin(), taken.data.end(), 0.0f);
    join_along_horizon(aligned, taken, map_of(2, 1, c.weight));
    for (const float v : aligned.data) EXPECT_NEAR(v, c.share, 1e-6f) << c.weight;
  }
}

// Each NaN sits in the stack its weight selects, so following the weight alone would keep it.
TEST(HorizonJoin, UndefinedSamplesTakeTheOtherStack) {
  ImageBuf aligned(2, 1, 1);
  ImageBuf taken(2, 1, 1);
  aligned.data[0] = NAN;  // sky pixel, weight 1
  taken.data[0] = 0.3f;
  aligned.data[1] = 0.7f;  // ground pixel, weight 0
  taken.data[1] = NAN;
  SkyWeightMap map = map_of(2, 1, 1.0f);
  map.weights[1] = 0.0f;
  join_along_horizon(aligned, taken, map);
  EXPECT_EQ(aligned.data[0], 0.3f);
  EXPECT_EQ(aligned.data[1], 0.7f);
}

TEST(HorizonJoin, MismatchedSizesLeaveTheAlignedStack) {
  ImageBuf aligned(4, 4, 3);
  std::fill(aligned.data.begin(), aligned.data.end(), 1.0f);
  const ImageBuf before = aligned.clone();
  // Each call breaks one size: image height, plane count, then map height. Weight 0 gives the
  // aligned stack no share, so its ones cannot survive just because the weights favour it.
  join_along_horizon(aligned, ImageBuf(4, 3, 3), map_of(4, 4, 0.0f));
  join_along_horizon(aligned, ImageBuf(4, 4, 1), map_of(4, 4, 0.0f));
  join_along_horizon(aligned, ImageBuf(4, 4, 3), map_of(4, 5, 0.0f));
  EXPECT_TRUE(aligned.data == std::vector<float>(before.data));
}

TEST(HorizonColour, BandAndFade) {
  // Both band heights fit a fifth of the picture height with a floor of 64: 2000 / 5 = 400, while
  // 200 / 5 = 40 is raised to 64.
  EXPECT_FLOAT_EQ(horizon_band(3000, 2000), 400.0f);
  // The values fit bins of 8 rows faded at their centres: 400 / 8 = 50 bins, so bin 0 gives 1 -
  // 0.5 / 50 = 0.99 and bin 49 gives 1 - 49.5 / 50 = 0.01.
  EXPECT_NEAR(horizon_fade(0, 400.0f), 0.99f, 1e-6f);
  EXPECT_NEAR(horizon_fade(49, 400.0f), 0.01f, 1e-5f);
  EXPECT_FLOAT_EQ(horizon_band(300, 200), 64.0f);
  EXPECT_EQ(horizon_fade(8, 64.0f), 0.0f);  // bins 0..7 only
}

// 600 x 400, ground below row 300; grey sky of 0.2 whose red rises towards
// the horizon by up to `cast`; a dark tree top at columns 100..119.
struct Landscape {
  ImageBuf image{600, 400, 3};
  SkyWeightMap map;
};

Landscape landscape(float cast) {
  Landscape s;
  s.map = map_of(600, 400, 1.0f);
  for (std::size_t y = 0; y < 400; ++y) {
    for (std::size_t x = 0; x < 600; ++x) {
      const bool ground = y >= 300;
      if (ground) s.map.weights[y * 600 + x] = 0.0f;
      const float d = 300.0f - static_cast<float>(y);
      // The excess falls linearly to 0 at 80 rows above the ground, a fifth of the height; three
      // rows up it is 0.03 * (1 - 3 / 80) = 0.0289.
      const float excess = ground ? 0.0f : cast * std::max(0.0f, 1.0f - d / 80.0f);
      // The tree fills rows 280 to 299 and keeps sky weight 1, so the map does not tell it from
      // sky; only its darkness does.
      const bool tree = !ground && d <= 20 && x >= 100 && x < 120;
      for (std::size_t c = 0; c < 3; ++c) {
        float v = ground ? 0.05f : 0.2f;
        if (tree) v = 0.04f;
        if (c == 0 && !tree) v += excess;
        s.image.at(c, x, y) = v;
      }
    }
  }
  // 300 of the 400 rows are sky, the tree included.
  s.map.mean = 0.75f;
  return s;
}

TEST(HorizonColour, TakesTheCastOffNearTheGround) {
  Landscape s = landscape(0.03f);
  const ImageBuf before = s.image.clone();
  const HorizonColour done = remove_horizon_colour(s.image, s.map);
  ASSERT_TRUE(done.applied);
  EXPECT_GT(done.largest, 0.01f);
  EXPECT_LT(done.largest, 0.15f);
  // Red minus green just above the horizon shrinks to well under half.
  const float cast_before = before.at(0, 300, 297) - before.at(1, 300, 297);
  const float cast_after = s.image.at(0, 300, 297) - s.image.at(1, 300, 297);
  EXPECT_LT(std::fabs(cast_after), 0.5f * cast_before);
  for (std::size_t y = 0; y < 400; ++y) {
    for (std::size_t x = 0; x < 600; ++x) {
      // Ground, sky 80 or more rows up and the tree must keep their exact values. Testing y >= 300
      // first also keeps the unsigned 300 - y from wrapping.
      const bool untouched = y >= 300 || 300 - y >= 80 || (x >= 100 && x < 120 && 300 - y <= 20);
      if (!untouched) continue;
      for (std::size_t c = 0; c < 3; ++c) ASSERT_EQ(s.image.at(c, x, y), before.at(c, x, y)) << x << "," << y;
    }
  }
}

TEST(HorizonColour, NotAppliedCases) {
  {
    Landscape s = landscape(0.0f);  // no colour change towards the horizon
    const ImageBuf before = s.image.clone();
    EXPECT_FALSE(remove_horizon_colour(s.image, s.map).applied);
    EXPECT_TRUE(s.image.data == std::vector<float>(before.data));
  }
  {
    Landscape s = landscape(0.03f);
    // The weights still mark the ground; the mean of 1 alone has to stop the step.
    s.map.mean = 1.0f;
    EXPECT_FALSE(remove_horizon_colour(s.image, s.map).applied);
  }
  {
    ImageBuf grey(600, 400, 1);
    std::fill(grey.data.begin(), grey.data.end(), 0.2f);
    EXPECT_FALSE(remove_horizon_colour(grey, landscape(0.03f).map).applied);
  }
}

// A picture whose every plane follows level (1 + a r^2 + b r^4).
ImageBuf vignetted(std::size_t w, std::size_t h, std::vector<std::array<float, 2>> planes, float level = 0.5f) {
  ImageBuf image(w, h, planes.size());
  const float cx = (static_cast<float>(w) - 1) / 2;
  const float cy = (static_cast<float>(h) - 1) / 2;
  // Distance from the centre to a corner pixel, so q runs up to 1 at the corners.
  const float rmax = std::sqrt(cx * cx + cy * cy);
  for (std::size_t c = 0; c < planes.size(); ++c) {
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        const float dx = static_cast<float>(x) - cx;
        const float dy = static_cast<float>(y) - cy;
        const float q = (dx * dx + dy * dy) / (rmax * rmax);
        image.at(c, x, y) = level * std::max(1 + planes[c][0] * q + planes[c][1] * q * q, 0.05f);
      }
    }
  }
  return image;
}

TEST(LensFalloff, SamplingStep) {
  EXPECT_EQ(falloff_step(800, 500), 1u);
  EXPECT_EQ(falloff_step(6000, 4000), 7u);
}

TEST(LensFalloff, CornersAtSixtyPercentAreDividedOut) {
  // The 60 % fits the model at 0.95 of the corner radius: 1 - 0.4432 * 0.9025 = 0.6. The corner
  // pixel itself starts lower, at 0.5568 of the level, and must still come back to 0.5.
  ImageBuf image = vignetted(800, 500, {{-0.4432f, 0.0f}});
  const ImageBuf before = image.clone();
  const LensFalloff done = flatten_lens_falloff(image);
  ASSERT_TRUE(done.applied);
  EXPECT_NEAR(done.corner_level, 0.6f, 0.02f);
  EXPECT_NEAR(image.at(0, 400, 250) / before.at(0, 400, 250), 1.0f, 0.001f);
  EXPECT_NEAR(image.at(0, 0, 0), 0.5f, 0.02f);
  EXPECT_NEAR(image.at(0, 200, 100), 0.5f, 0.02f);
}

TEST(LensFalloff, DivisorIsHeldAtOneFifth) {
  // The corner falls to 1 - 0.9 = 0.1 of the level, below the smallest divisor. Its 0.05 is
  // divided by 0.2 and ends at 0.25, not at the full 0.5.
  ImageBuf image = vignetted(800, 500, {{0.0f, -0.9f}});
  const ImageBuf before = image.clone();
  const LensFalloff done = flatten_lens_falloff(image);
  ASSERT_TRUE(done.applied);
  EXPECT_LT(done.corner_level, 0.4f);
  EXPECT_FLOAT_EQ(image.at(0, 0, 0), before.at(0, 0, 0) / 0.2f);
}

TEST(LensFalloff, NotAppliedCases) {
  struct Case {
    const char* name;
    ImageBuf image;
  };
  ImageBuf dark_centre = vignetted(800, 500, {{-0.4432f, 0.0f}, {-0.4432f, 0.0f}, {-0.4432f, 0.0f}});
  // Planes lie one after another in data, so this blacks out the whole third plane; the other two
  // keep a fall-off that is corrected when it stands alone.
  for (std::size_t i = 0; i < dark_centre.plane_size(); ++i) dark_centre.data[2 * dark_centre.plane_size() + i] = 0;
  // The narrow picture has the same fall-off that is corrected at 800 x 500, so its size decides.
  // In the green case the outer planes darken strongly, but the middle one keeps about 0.89 at the
  // corner.
  Case cases[] = {
      {"too narrow", vignetted(63, 4000, {{-0.4432f, 0.0f}})},
      {"evenly lit", vignetted(800, 500, {{0.0f, 0.0f}})},
      {"green decides", vignetted(800, 500, {{-0.33f, 0.0f}, {-0.1108f, 0.0f}, {-0.33f, 0.0f}})},
      {"black centre in one plane", std::move(dark_centre)},
  };
  for (Case& c : cases) {
    const ImageBuf before = c.image.clone();
    EXPECT_FALSE(flatten_lens_falloff(c.image).applied) << c.name;
    EXPECT_TRUE(c.image.data == std::vector<float>(before.data)) << c.name;
  }
}

}  // namespace
}  // namespace nightloom::nightscape

/*
 * Compares star_disc_mask with a model computed pixel by pixel, in which a disc is 1 in its core
 * and falls linearly to 0 at its rim. A table first varies FWHM, eccentricity and scale for one
 * star at a time. The second test then covers empty lists, empty planes, centres outside the plane
 * and overlapping discs. Both build their stars with star() and take the wanted values from
 * expected().
 */
#include "engine/starmgmt/star_disc_mask.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace nightloom::starmgmt {
namespace {

stars::StarRecord star(float x, float y, float fwhm, float ecc = 0.0f) {
  stars::StarRecord s;
  s.x = x;
  s.y = y;
  s.fwhm = fwhm;
  s.eccentricity = ecc;
  return s;
}

// The value stays 1 up to distance r - w and reaches 0 at r: with r 6 and w 2.4, a pixel 5 px away
// gets 1 / 2.4 = 0.417.
float expected(float x, float y, float px, float py, float r, float w) {
  const float d = std::sqrt((px - x) * (px - x) + (py - y) * (py - y));
  return std::clamp((r - d) / w, 0.0f, 1.0f);
}

TEST(StarDiscMask, DiscsByTheTable) {
  struct Case {
    const char* name;
    float fwhm, ecc, scale, r, w;
    bool drawn;
  };
  // The drawn rows fit r = scale * FWHM held between 1.5 and 40, with w = 0.4 r: 100 * 1.5 = 150
  // becomes 40, and w 16.
  const std::vector<Case> cases = {
      {"eccentricity 0.68 drawn", 4.0f, 0.68f, 1.5f, 6.0f, 2.4f, true},
      {"eccentricity 0.69 skipped", 4.0f, 0.69f, 1.5f, 0.0f, 0.0f, false},
      {"FWHM 0: r 1.5, w 0.6", 0.0f, 0.0f, 3.0f, 1.5f, 0.6f, true},
      {"FWHM 10 at 1.5: r 15, w 6", 10.0f, 0.0f, 1.5f, 15.0f, 6.0f, true},
      {"FWHM 100 capped at 40", 100.0f, 0.0f, 1.5f, 40.0f, 16.0f, true},
  };
  const std::size_t w = 101, h = 101;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<stars::StarRecord> list = {star(50.3f, 49.6f, c.fwhm, c.ecc)};
    const auto plane = star_disc_mask(w, h, list, c.scale);
    ASSERT_EQ(plane.size(), w * h);
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        const float e = c.drawn ? expected(50.3f, 49.6f, static_cast<float>(x), static_cast<float>(y), c.r, c.w) : 0.0f;
        ASSERT_NEAR(plane[y * w + x], e, 1e-6f) << x << "," << y;
      }
    }
  }
}

TEST(StarDiscMask, BordersOverlapsAndEmpty) {
  const std::size_t w = 40, h = 30;
  EXPECT_EQ(star_disc_mask(w, h, {}, 1.5f), std::vector<float>(w * h, 0.0f));
  EXPECT_TRUE(star_disc_mask(0, 10, {}, 1.5f).empty());
  // Wholly outside: nothing drawn. On the corner: the inside quarter only.
  const std::vector<stars::StarRecord> outside = {star(-100.0f, 5.0f, 4.0f), star(5.0f, 1e30f, 4.0f)};
  EXPECT_EQ(star_disc_mask(w, h, outside, 1.5f), std::vector<float>(w * h, 0.0f));
  const std::vector<stars::StarRecord> corner = {star(0.0f, 0.0f, 4.0f)};
  const auto c = star_disc_mask(w, h, corner, 1.5f);
  EXPECT_EQ(c[0], 1.0f);
  // Three pixels out, (6 - 3) / 2.4 = 1.25 clamps to 1, so this pixel still belongs to the core.
  EXPECT_NEAR(c[3], expected(0, 0, 3, 0, 6.0f, 2.4f), 1e-6f);
  // Overlaps: the larger value, never a sum; the order does not matter.
  const std::vector<stars::StarRecord> two = {star(15.0f, 15.0f, 4.0f), star(20.0f, 15.0f, 4.0f)};
  const std::vector<stars::StarRecord> two_rev = {two[1], two[0]};
  const auto a = star_disc_mask(w, h, two, 1.5f);
  EXPECT_EQ(a, star_disc_mask(w, h, two_rev, 1.5f));
  // This pixel is 2 px from one centre and 3 px from the other; both discs give 1 here, so a sum
  // would show as 2.
  const float mid = a[15 * w + 17];
  EXPECT_FLOAT_EQ(mid, std::max(expected(15, 15, 17, 15, 6.0f, 2.4f), expected(20, 15, 17, 15, 6.0f, 2.4f)));
  for (float v : a) EXPECT_LE(v, 1.0f);
}

}  // namespace
}  // namespace nightloom::starmgmt

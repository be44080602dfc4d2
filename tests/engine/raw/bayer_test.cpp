/*
 * Checks how a colour filter pattern is read and how two interpolations turn a one-channel mosaic
 * into three planes. The pattern tests run tables of text or header cards against an expected
 * pattern or none. The interpolation tests build a mosaic from constants, seeded noise or known
 * ramps, then compare the planes with hand-worked values, a scalar formula or the other
 * interpolation. Some comparisons are exact; the others leave room for float rounding.
 */
#include "engine/raw/bayer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "fits/header.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

TEST(CfaPattern, ParseTable) {
  struct Case {
    const char* text;
    std::optional<CfaPattern::Value> want;
  };
  // Outer quotes, outer blanks and letter case do not matter, so a quoted and padded grbg still
  // reads as GRBG. A blank between the letters or a fifth letter rejects the whole text.
  for (const Case c : {Case{"'rggb'", CfaPattern::RGGB},
                       {"  BGGR ", CfaPattern::BGGR},
                       {"' grbg '", CfaPattern::GRBG},
                       {"GBRG", CfaPattern::GBRG},
                       {"RGB", std::nullopt},
                       {"RGGBX", std::nullopt},
                       {"RG GB", std::nullopt},
                       {"", std::nullopt},
                       {"''", std::nullopt},
                       {"CYMK", std::nullopt}}) {
    const auto p = CfaPattern::parse(c.text);
    // A mismatch ends the test here, so c.want is known to hold a value when it is dereferenced
    // below.
    ASSERT_EQ(p.has_value(), c.want.has_value()) << c.text;
    if (p) {
      EXPECT_EQ(p->value, *c.want) << c.text;
    }
  }
}

std::vector<float> random_plane(std::size_t w, std::size_t h, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<float> s(w * h);
  for (float& v : s) v = u(rng);
  return s;
}

FitsHeader header_of(std::vector<HeaderCard> cards) {
  return FitsHeader::from_cards(std::move(cards));
}

TEST(CfaPattern, FromHeaderFollowsRowOrderAndOffsets) {
  struct Case {
    std::vector<HeaderCard> cards;
    std::optional<CfaPattern::Value> want;
  };
  // A shift by one row swaps the two rows of the tile: RG/GB becomes GB/RG, which is GBRG. A shift
  // by one column swaps within the rows and gives GRBG. Shifts add up modulo two, so bottom-up
  // order with 64 rows plus YBAYROFF 1 cancels back to RGGB, and XBAYROFF 2 changes nothing. An
  // unreadable BAYERPAT yields no pattern even when COLORTYP is valid.
  const std::vector<Case> cases = {
      {{{"BAYERPAT", "RGGB", ""}}, CfaPattern::RGGB},
      {{{"BAYERPAT", "XYZW", ""}, {"COLORTYP", "RGGB", ""}}, std::nullopt},
      {{{"COLORTYP", "gbrg", ""}}, CfaPattern::GBRG},
      {{{"BAYERPAT", "RGGB", ""}, {"ROWORDER", "TOP-DOWN", ""}, {"NAXIS2", "100", ""}},
       CfaPattern::RGGB},
      // Bottom-up with an even row count: the stored first row is an odd row of the picture.
      {{{"BAYERPAT", "RGGB", ""}, {"ROWORDER", "bottom-up", ""}, {"NAXIS2", "100", ""}},
       CfaPattern::GBRG},
      {{{"BAYERPAT", "BGGR", ""}, {"ROWORDER", "BOTTOM-UP", ""}, {"NAXIS2", "100", ""}},
       CfaPattern::GRBG},
      {{{"BAYERPAT", "RGGB", ""}, {"ROWORDER", "BOTTOM-UP", ""}, {"NAXIS2", "101", ""}},
       CfaPattern::RGGB},
      {{{"BAYERPAT", "RGGB", ""}, {"YBAYROFF", "1", ""}}, CfaPattern::GBRG},
      {{{"BAYERPAT", "RGGB", ""}, {"XBAYROFF", "1", ""}}, CfaPattern::GRBG},
      {{{"BAYERPAT", "RGGB", ""}, {"XBAYROFF", "1", ""}, {"YBAYROFF", "1", ""}}, CfaPattern::BGGR},
      {{{"BAYERPAT", "RGGB", ""},
        {"ROWORDER", "BOTTOM-UP", ""},
        {"NAXIS2", "64", ""},
        {"YBAYROFF", "1", ""}},
       CfaPattern::RGGB},
      {{{"BAYERPAT", "GRBG", ""}, {"XBAYROFF", "2", ""}, {"YBAYROFF", "0", ""}}, CfaPattern::GRBG},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto p = bayer::cfa_from_header(header_of(cases[i].cards));
    ASSERT_EQ(p.has_value(), cases[i].want.has_value()) << i;
    if (p) {
      EXPECT_EQ(p->name(), CfaPattern{*cases[i].want}.name()) << i;
    }
  }
}

TEST(Debayer, TwoByTwoBilinear) {
  const std::vector<float> s = {0.8f, 0.2f, 0.4f, 0.1f};  // r g1 g2 b
  const ImageBuf out = bayer::debayer_bilinear(s, 2, 2, {CfaPattern::RGGB});
  ASSERT_EQ(out.channels, 3u);
  for (std::size_t x = 0; x < 2; ++x) {
    for (std::size_t y = 0; y < 2; ++y) {
      // Green sites are left out because they hold 0.2 or 0.4 themselves. At the red and blue
      // sites green is the mean of both, (0.2 + 0.4) / 2 = 0.3.
      if ((x + y) % 2 == 1) continue;  // red and blue pixels
      EXPECT_FLOAT_EQ(out.at(0, x, y), 0.8f);
      EXPECT_FLOAT_EQ(out.at(1, x, y), 0.3f);
      EXPECT_FLOAT_EQ(out.at(2, x, y), 0.1f);
    }
  }
  // A 1 x 1 mosaic has no neighbours: every plane gets the own sample.
  const ImageBuf one = bayer::debayer_bilinear(std::vector<float>{0.7f}, 1, 1, {CfaPattern::BGGR});
  EXPECT_EQ(one.data, (std::vector<float>{0.7f, 0.7f, 0.7f}));
}

TEST(Debayer, UniformMosaicStaysUniform) {
  // Exact equality can be asked for because 0.5 and its small multiples carry no rounding. In the
  // gradient form the correction is 0.5 - 0.25 * 2 = 0, which leaves the plain neighbour mean. The
  // odd sizes cut the last tile in both directions.
  const std::vector<float> s(37 * 23, 0.5f);
  for (const auto p : {CfaPattern::RGGB, CfaPattern::BGGR, CfaPattern::GRBG, CfaPattern::GBRG}) {
    for (const ImageBuf& out :
         {bayer::debayer_bilinear(s, 37, 23, {p}), bayer::debayer_gradient_par(s, 37, 23, {p})}) {
      for (const float v : out.data) ASSERT_EQ(v, 0.5f);
    }
  }
}

// A mosaic sampled from three linear ramps: both interpolations are exact
// for linear data in the interior, so every plane must come back.
TEST(Debayer, LinearRampsAreReconstructed) {
  const std::size_t w = 40, h = 30;
  // The ramps stay positive over the whole 40 x 30 field; the green one falls no lower than 0.5 -
  // 0.004 * 39 = 0.344. The clamp at zero therefore cannot disturb the comparison.
  auto truth = [](int c, std::size_t x, std::size_t y) {
    const float fx = static_cast<float>(x), fy = static_cast<float>(y);
    return c == 0   ? 0.1f + 0.01f * fx + 0.002f * fy
           : c == 1 ? 0.5f - 0.004f * fx + 0.006f * fy
                    : 0.3f + 0.003f * fx;
  };
  for (const auto p : {CfaPattern::RGGB, CfaPattern::BGGR, CfaPattern::GRBG, CfaPattern::GBRG}) {
    const CfaPattern pattern{p};
    std::vector<float> s(w * h);
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) s[y * w + x] = truth(pattern.colour_at(x, y), x, y);
    const ImageBuf grad = bayer::debayer_gradient_par(s, w, h, pattern);
    const ImageBuf bil = bayer::debayer_bilinear(s, w, h, pattern);
    // The gradient form reads samples two pixels away, so a margin of two is skipped. Writing y +
    // 2 < h avoids an unsigned subtraction.
    for (std::size_t y = 2; y + 2 < h; ++y) {
      for (std::size_t x = 2; x + 2 < w; ++x) {
        for (int c = 0; c < 3; ++c) {
          ASSERT_NEAR(grad.at(c, x, y), truth(c, x, y), 2e-6f)
              << pattern.name() << " " << x << "," << y << " c" << c;
          ASSERT_NEAR(bil.at(c, x, y), truth(c, x, y), 2e-6f)
              << pattern.name() << " " << x << "," << y << " c" << c;
        }
      }
    }
  }
}

TEST(Debayer, GradientWeightsAtOnePixelAndClampAtAPoint) {
  // Scalar oracle at a red pixel (RGGB, x = y = 4) of random data.
  const std::size_t w = 9, h = 9;
  const std::vector<float> s = random_plane(w, h, 7);
  const ImageBuf out = bayer::debayer_gradient_par(s, w, h, {CfaPattern::RGGB});
  auto S = [&](int x, int y) {
    return s[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)];
  };
  const float c = S(4, 4);
  // The correction k is the red sample minus the mean of the four red samples two pixels away.
  // Half of it is added to the green mean and three quarters to the blue mean. It vanishes on
  // linear data, which is why ramps come back unchanged.
  const float k = c - 0.25f * (((S(2, 4) + S(6, 4)) + S(4, 2)) + S(4, 6));
  const float g = 0.25f * (((S(3, 4) + S(5, 4)) + S(4, 3)) + S(4, 5)) + 0.5f * k;
  const float b = 0.25f * (((S(3, 3) + S(5, 3)) + S(3, 5)) + S(5, 5)) + 0.75f * k;
  EXPECT_EQ(out.at(0, 4, 4), c);
  EXPECT_FLOAT_EQ(out.at(1, 4, 4), std::max(g, 0.0f));
  EXPECT_FLOAT_EQ(out.at(2, 4, 4), std::max(b, 0.0f));
  // Green pixel at (5, 4): red lies along the row, blue along the column.
  const float cg = S(5, 4);
  // These are the four diagonal neighbours, green like the centre. The green weights in the
  // correction sum to 5 - 4 - 2 + 0.5 * 2 = 0, so a flat green plane adds nothing to the mean of
  // the two red neighbours.
  const float d4 = ((S(4, 3) + S(6, 3)) + S(4, 5)) + S(6, 5);
  const float red =
      0.5f * (S(4, 4) + S(6, 4)) +
      0.125f * (((5.0f * cg - d4) - (S(3, 4) + S(7, 4))) + 0.5f * (S(5, 2) + S(5, 6)));
  EXPECT_FLOAT_EQ(out.at(0, 5, 4), std::max(red, 0.0f));

  // A bright point on a dark field drives neighbours negative: they come out 0.
  std::vector<float> point(w * h, 0.0f);
  // At the red site (2, 4) this gives k = 0 - 0.25 = -0.25 and a green estimate of -0.125 before
  // the clamp.
  point[4 * w + 4] = 1.0f;
  const ImageBuf p = bayer::debayer_gradient_par(point, w, h, {CfaPattern::RGGB});
  for (const float v : p.data) ASSERT_GE(v, 0.0f);
  EXPECT_EQ(p.at(2, 4, 6), 0.0f);  // 0.125 * (-1) at a blue pixel two rows down, clamped
  // NaN in the interior becomes 0 in the interpolated planes.
  std::vector<float> nan_field(w * h, 0.2f);
  nan_field[4 * w + 4] = NAN;
  const ImageBuf q = bayer::debayer_gradient_par(nan_field, w, h, {CfaPattern::RGGB});
  // The operand order of the clamp matters: std::max(v, 0.0f) returns NaN for a NaN v, while
  // std::max(0.0f, v) returns 0.
  EXPECT_EQ(q.at(1, 4, 4), 0.0f);
  EXPECT_TRUE(std::isnan(q.at(0, 4, 4)));  // own sample is not touched
}

TEST(Debayer, SmallImagesAreAllBorder) {
  // In these sizes at least one side is shorter than five, so no pixel has two neighbours in all
  // four directions. The gradient form must then give exactly the bilinear result.
  for (const auto& [w, h] : {std::pair<std::size_t, std::size_t>{4, 4}, {3, 7}, {7, 4}, {1, 5}}) {
    const std::vector<float> s = random_plane(w, h, static_cast<unsigned>(w * 10 + h));
    EXPECT_EQ(bayer::debayer_gradient_par(s, w, h, {CfaPattern::GRBG}).data,
              bayer::debayer_bilinear(s, w, h, {CfaPattern::GRBG}).data);
  }
}

TEST(Debayer, GradientIsThreadCountIndependent) {
  const std::size_t w = 513, h = 301;
  const std::vector<float> s = random_plane(w, h, 11);
  ImageBuf one;
  {
    // The limit lives only in this block, so the second run below takes place after it has ended.
    par::ThreadLimit limit(1);
    one = bayer::debayer_gradient_par(s, w, h, {CfaPattern::BGGR});
  }
  const ImageBuf many = bayer::debayer_gradient_par(s, w, h, {CfaPattern::BGGR});
  // Equal sizes must be settled first, since memcmp reads the same number of bytes from both
  // buffers.
  ASSERT_EQ(one.data.size(), many.data.size());
  EXPECT_EQ(std::memcmp(one.data.data(), many.data.data(), one.data.size() * sizeof(float)), 0);
}

}  // namespace
}  // namespace nightloom

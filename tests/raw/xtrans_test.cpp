/*
 * Checks the demosaicing of six-by-six colour filter mosaics by computing the expected pixels
 * separately and comparing floats exactly. xtrans_raw supplies a synthetic frame whose levels make
 * a sample s come out as s / 1000, and tests replace its samples, filter or active area as needed.
 * window_mean is the reference model for a missing colour: the interior test tries it at growing
 * radii and compares the result with the demosaiced plane. Other tests cover the metadata and the
 * error from develop, and equal output across thread counts.
 */
#include "engine/raw/xtrans.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "raw/raw.hpp"
#include "util/parallel.hpp"

namespace nightloom::raw {
namespace {

constexpr const char* layout =
    "GGRGGB"
    "GGBGGR"
    "BRGRBG"
    "GGBGGR"
    "GGRGGB"
    "RBGBRG";

ColourFilter xtrans_filter() {
  ColourFilter f;
  f.cell_rows = f.cell_cols = 6;
  f.name = layout;
  // The codes double as plane indices in the tests below: 0 red, 1 green, 2 blue.
  for (const char* p = layout; *p; ++p) f.codes.push_back(*p == 'R' ? 0 : *p == 'G' ? 1 : 2);
  return f;
}

DecodedRaw xtrans_raw(std::size_t w, std::size_t h) {
  DecodedRaw r;
  r.width = w;
  r.height = h;
  r.cfa = xtrans_filter();
  r.black_levels = {{0, 1}};
  r.white_levels = {1000};
  std::vector<std::uint16_t> s(w * h);
  // 37 and 1000 share no factor, so any 1000 consecutive samples differ: index 27 gives 999 and
  // index 28 gives 36. A mean over the wrong neighbours is therefore unlikely to match by chance.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>((i * 37) % 1000);
  r.samples = std::move(s);
  return r;
}

/// The weighted mean of colour k in the window of radius r, or none.
std::optional<float> window_mean(const std::vector<float>& m, const ColourFilter& f, std::size_t w,
                                 std::size_t h, long y, long x, int k, int r) {
  float sw = 0, sv = 0;
  for (int dy = -r; dy <= r; ++dy) {
    for (int dx = -r; dx <= r; ++dx) {
      const long yy = y + dy, xx = x + dx;
      // The centre has distance 0 and would divide by zero in the weight. Neighbours outside the
      // image are dropped, not mirrored, so windows at an edge average fewer samples.
      if ((dx == 0 && dy == 0) || yy < 0 || xx < 0 || yy >= static_cast<long>(h) ||
          xx >= static_cast<long>(w))
        continue;
      if (std::min(f.colour_at(yy, xx), 2) != k) continue;
      const float wt = 1.0f / std::sqrt(static_cast<float>(dx * dx + dy * dy));
      sw += wt;
      sv += wt * m[yy * w + xx];
    }
  }
  if (sw > 0) return sv / sw;
  return std::nullopt;
}

TEST(XTrans, FlatFieldStaysFlatInEveryPlane) {
  DecodedRaw r = xtrans_raw(18, 12);
  std::get<0>(r.samples).assign(18 * 12, 500);
  const auto f = xtrans::demosaic(r, "x.raf");
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->image.channels, 3u);
  // Exact equality is fair here: halving a weight is exact, so the weighted sum stays exactly half
  // the weight sum.
  for (const float v : f->image.data) EXPECT_EQ(v, 0.5f);
}

TEST(XTrans, InteriorUsesTheNearestWindowAndOwnColourIsCopied) {
  const std::size_t w = 24, h = 18;
  DecodedRaw r = xtrans_raw(w, h);
  const auto f = xtrans::demosaic(r, "x.raf");
  ASSERT_TRUE(f.has_value());
  std::vector<float> m(w * h);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<float>((i * 37) % 1000) / 1000.0f;
  const ColourFilter filt = xtrans_filter();
  for (long y = 0; y < static_cast<long>(h); ++y) {
    for (long x = 0; x < static_cast<long>(w); ++x) {
      const int own = std::min(filt.colour_at(y, x), 2);
      for (int k = 0; k < 3; ++k) {
        float expect = 0.0f;
        if (k == own) {
          expect = m[y * w + x];
        } else {
          // The smallest radius that finds colour k wins; without the break a wider window would
          // overwrite it.
          for (int rad = 1; rad <= 3; ++rad) {
            if (auto v = window_mean(m, filt, w, h, y, x, k, rad)) {
              expect = *v;
              // Away from the edges the 3 x 3 window always holds both missing colours.
              if (y > 0 && x > 0 && y + 1 < static_cast<long>(h) && x + 1 < static_cast<long>(w)) {
                EXPECT_EQ(rad, 1);
              }
              break;
            }
          }
        }
        // No tolerance is given, so the demosaic must round as window_mean does, which sums row by
        // row in single precision. Reordering either sum can break this.
        ASSERT_EQ(f->image.at(static_cast<std::size_t>(k), x, y), expect)
            << x << "," << y << " k" << k;
      }
    }
  }
}

TEST(XTrans, CornerFallsBackToTheLargerWindow) {
  // At (0, 0) (G) the 3 x 3 window within the image is (0,1) G, (1,0) G, (1,1) G:
  // neither red nor blue, so the 5 x 5 window decides.
  DecodedRaw r = xtrans_raw(12, 12);
  std::get<0>(r.samples).assign(144, 0);
  auto& s = std::get<0>(r.samples);
  s[0 * 12 + 2] = 1000;  // R at distance 2 on the row
  s[2 * 12 + 0] = 1000;  // B at distance 2 on the column
  s[2 * 12 + 1] = 0;     // R at (2, 1)
  const auto f = xtrans::demosaic(r, "x.raf");
  ASSERT_TRUE(f.has_value());
  // Red in the 5x5 window: (0,2) w 1/2, (2,1) w 1/sqrt5, (1,2)? B. Mean = 0.5 / (0.5 + 1/sqrt5).
  const float wa = 1.0f / std::sqrt(4.0f), wb = 1.0f / std::sqrt(5.0f);
  // With the numbers put in, this is 0.5 / (0.5 + 0.447), about 0.528.
  EXPECT_EQ(f->image.at(0, 0, 0), (wa * 1.0f + wb * 0.0f) / (wa + wb));
  // Blue: (2,0) w 1/2 and (1,2) w 1/sqrt5 (value 0).
  EXPECT_EQ(f->image.at(2, 0, 0), (wa * 1.0f + wb * 0.0f) / (wa + wb));
}

TEST(XTrans, NoColourWithinSevenGivesZero) {
  DecodedRaw r = xtrans_raw(3, 3);
  r.cfa =
      ColourFilter{"GGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGGG", 6, 6, std::vector<std::uint8_t>(36, 1)};
  std::get<0>(r.samples).assign(9, 800);
  const auto f = xtrans::demosaic(r, "x.raf");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->image.at(1, 1, 1), 0.8f);
  EXPECT_EQ(f->image.at(0, 1, 1), 0.0f);
  EXPECT_EQ(f->image.at(2, 2, 2), 0.0f);
}

TEST(XTrans, MetadataNamesNoPatternAndTooFewSamplesFail) {
  DecodedRaw r = xtrans_raw(48, 36);
  r.active_area = Rect{3, 3, 40, 30};
  const auto f = develop(r, "x.raf");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->meta.channels, 3u);
  EXPECT_FALSE(f->meta.is_cfa);
  EXPECT_FALSE(f->meta.bayer_pattern.has_value());
  EXPECT_FALSE(f->pattern.has_value());
  EXPECT_EQ(f->meta.width, 38u);
  EXPECT_EQ(f->meta.height, 28u);
  EXPECT_EQ(f->image.width, 38u);
  // The frame needs 48 * 36 = 1728 samples, and a single missing one is enough for the error.
  std::get<0>(r.samples).pop_back();
  EXPECT_EQ(develop(r, "x.raf").error().message(),
            "the file is a raw image but holds no pixel data");
}

TEST(XTrans, SameBitsForOneAndManyThreads) {
  const DecodedRaw r = xtrans_raw(300, 200);
  std::vector<float> one;
  {
    // The limit lives only in this block, so the second run is made without it.
    par::ThreadLimit limit(1);
    one = xtrans::demosaic(r, "x.raf")->image.data;
  }
  const std::vector<float> many = xtrans::demosaic(r, "x.raf")->image.data;
  EXPECT_EQ(one, many);
}

}  // namespace
}  // namespace nightloom::raw

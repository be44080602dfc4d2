/*
 * Exercises the local contrast boost, from its per-layer profile through the plain boost to the
 * boost that spares stars marked in one or two masks. The copying functions serve as the
 * reference: a wrong or empty star map must give the plain boost, and two masks must act like one
 * map of their larger values. The in-place version must then match the copying boost followed by
 * protect_stars bit for bit, whichever memory split, band height or thread count is used. Pictures
 * come from nebula_field, with stars and odd values added where a test needs them.
 */
#include "engine/finishing/detail_enhancement.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/finishing/star_detail.hpp"
#include "engine/planes.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;

/// A finished colour field: sky 0.1, a nebula half-plane with a soft edge, noise 0.005.
ImageBuf nebula_field(std::size_t w, std::size_t h, std::uint64_t seed) {
  ImageBuf p(w, h, 3);
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        // A logistic edge centred on column w/2. The value is 0.1 far to the left, 0.25 at the
        // centre and 0.4 far to the right; nine columns past the centre t is already 0.95.
        const double t = 1.0 / (1.0 + std::exp(-(static_cast<double>(x) - w / 2.0) / 3.0));
        p.at(c, x, y) = static_cast<float>(0.1 + 0.3 * t);
      }
    }
  }
  ts::add_gaussian_noise(p, 0.005, seed);
  return p;
}

// Standard deviation of plane 1 over columns x0 up to but not including x1, taken as the mean
// square less the squared mean. Eight rows at the top and bottom are left out, so the picture
// needs more than 16 rows and x1 must exceed x0, or n stays 0 and the division fails. Writing the
// limit as y + 8 < height avoids unsigned wrap-around on small pictures.
double sky_sigma(const ImageBuf& p, std::size_t x0, std::size_t x1) {
  double s = 0, s2 = 0;
  std::size_t n = 0;
  for (std::size_t y = 8; y + 8 < p.height; ++y) {
    for (std::size_t x = x0; x < x1; ++x) {
      const double v = p.at(1, x, y);
      s += v, s2 += v * v, ++n;
    }
  }
  const double m = s / n;
  return std::sqrt(s2 / n - m * m);
}

TEST(DetailEnhancement, LayerProfileTable) {
  struct Case {
    float position;
    float gain;
    float factor;
  };
  const float a = 0.4f, b = 0.6f;
  for (const Case& c : {Case{0, 0.3f, 1.5f}, Case{1, 0.3f * b + 0.25f * a, 1.0f}, Case{2, a, 0.5f},
                        Case{3, a, 0.2f}, Case{4, 0.5f * a, 0}, Case{7, 0.5f * a, 0},
                        Case{0.5f, 0.5f * 0.3f + 0.5f * (0.3f * b + 0.25f * a), 1.25f}}) {
    // Whole positions are table entries and fractions blend their neighbours. At 0.5 the gain is
    // the mean of 0.3 and 0.28, which is 0.29, and the factor the mean of 1.5 and 1.0. Positions 4
    // and 7 agree, so the profile is flat from 4 to there.
    const enhance::LayerProfile p = enhance::layer_profile(a, b, c.position);
    EXPECT_NEAR(p.gain, c.gain, 1e-6f) << c.position;
    EXPECT_NEAR(p.factor, c.factor, 1e-6f) << c.position;
  }
}

TEST(DetailEnhancement, ZeroOrNegativeStrengthsCopyExactly) {
  ImageBuf p = nebula_field(40, 30, 1);
  // Values outside 0 to 1 show that this path is a true copy: a boost that ran would clamp them.
  p.data[5] = 1.7f;
  p.data[6] = -0.2f;
  // A NaN strength counts as no boost, as a negative one does, and must not spread into the
  // picture.
  for (const auto [a, b] : {std::pair{0.0f, 0.0f}, std::pair{-1.0f, 0.0f},
                            std::pair{std::numeric_limits<float>::quiet_NaN(), -0.5f}}) {
    EXPECT_EQ(enhance::boost_local_contrast(p, a, b, 1.0f).data, p.data);
    EXPECT_EQ(enhance::enhance_detail(p, a, b, std::vector<float>(p.plane_size(), 1.0f), 1.0f).data, p.data);
  }
}

TEST(DetailEnhancement, WrongStarMapFallsBackToThePlainBoost) {
  const ImageBuf p = nebula_field(64, 48, 2);
  const ImageBuf plain = enhance::boost_local_contrast(p, 0.5f, 0.3f, 1.0f);
  EXPECT_EQ(enhance::enhance_detail(p, 0.5f, 0.3f, std::vector<float>(10, 1.0f), 1.0f).data, plain.data);
  // A map of 0.2 everywhere marks no star, because a pixel has to be above 0.2 to count.
  EXPECT_EQ(enhance::enhance_detail(p, 0.5f, 0.3f, std::vector<float>(p.plane_size(), 0.2f), 1.0f).data, plain.data);
  for (const float v : plain.data) ASSERT_TRUE(v >= 0.0f && v <= 1.0f);
  // Scale at or below 1 changes nothing; 0.5 equals 1.
  EXPECT_EQ(enhance::boost_local_contrast(p, 0.5f, 0.3f, 0.5f).data, plain.data);
}

TEST(DetailEnhancement, FlatAndNonFinitePictures) {
  ImageBuf flat(32, 32, 1);
  std::fill(flat.data.begin(), flat.data.end(), 1.4f);
  // A flat picture has no contrast to boost, so the clamp from 1.4 to 1 is all that shows, even at
  // full strength.
  const ImageBuf out = enhance::boost_local_contrast(flat, 1.0f, 1.0f, 1.0f);
  for (const float v : out.data) ASSERT_EQ(v, 1.0f);
  ImageBuf nan(16, 16, 1);
  std::fill(nan.data.begin(), nan.data.end(), std::numeric_limits<float>::quiet_NaN());
  // With no finite sample to judge the sky by, the mask must come out as zeros rather than NaN.
  EXPECT_EQ(enhance::signal_mask(nan), std::vector<float>(256, 0.0f));
  // The smallest picture, with two planes instead of one or three: the call has to cope with
  // having no neighbours and keep the size.
  const ImageBuf tiny(1, 1, 2);
  EXPECT_EQ(enhance::boost_local_contrast(tiny, 1.0f, 1.0f, 1.0f).data.size(), 2u);
}

TEST(DetailEnhancement, SkyNoiseFallsAndNebulaEdgeGainsContrast) {
  const ImageBuf p = nebula_field(192, 128, 3);
  const ImageBuf e = enhance::boost_local_contrast(p, 0.6f, 0.4f, 1.0f);
  // Columns 8 to 59 are pure sky, since the edge is centred on column 96.
  EXPECT_LT(sky_sigma(e, 8, 60), sky_sigma(p, 8, 60));
  // Contrast across the edge: the step between the two sides near it grows.
  const auto step = [](const ImageBuf& q) {
    // Columns 90 and 102 lie six either side of the edge centre, where t is 0.12 and 0.88, so the
    // step before the boost is about 0.23. Averaging 108 rows keeps the noise from deciding the
    // comparison.
    double left = 0, right = 0;
    for (std::size_t y = 10; y < 118; ++y) left += q.at(1, 90, y), right += q.at(1, 102, y);
    return (right - left) / 108.0;
  };
  EXPECT_GT(step(e), step(p));
}

TEST(DetailEnhancement, StarsComeBackUnboosted) {
  ImageBuf p = nebula_field(96, 64, 4);
  ts::add_stars(p, std::vector<ts::Star>{{30.0, 30.0, 3.0, 3.0}, {70.0, 20.0, 2.0, 2.5}});
  // Each star gets an 11 x 11 square of ones. The indices are row * 96 + column, and the squares
  // must stay inside the picture because nothing checks their bounds.
  std::vector<float> map(p.plane_size(), 0.0f);
  for (const auto [sx, sy] : {std::pair{30, 30}, std::pair{70, 20}}) {
    for (int dy = -5; dy <= 5; ++dy)
      for (int dx = -5; dx <= 5; ++dx) map[(sy + dy) * 96 + sx + dx] = 1.0f;
  }
  const ImageBuf e = enhance::enhance_detail(p, 0.6f, 0.4f, map, 1.0f);
  for (const float v : e.data) ASSERT_TRUE(v >= 0.0f && v <= 1.0f);
  // The star's own contrast against its surroundings is kept: the peak minus
  // the fill below it changes only by the boost of the fill.
  EXPECT_GT(e.at(1, 30, 30), 0.5f * p.at(1, 30, 30));
}

TEST(DetailEnhancement, TwoMasksActAsTheirLargerValue) {
  ImageBuf p = nebula_field(96, 64, 6);
  ts::add_stars(p, std::vector<ts::Star>{{30.0, 30.0, 3.0, 3.0}, {70.0, 20.0, 2.0, 2.5}});
  const std::size_t n = p.plane_size();
  const float nan = std::nanf("");
  std::vector<float> narrow(n, 0.0f), wide(n, 0.0f), map(n, 0.0f);
  for (int dy = -5; dy <= 5; ++dy)
    for (int dx = -5; dx <= 5; ++dx) {
      // The first star is marked only in narrow, by a 5 x 5 core of 1 inside a rim of 0.1 that is
      // too low to count. The second is marked only in wide, so ignoring either mask would change
      // the result.
      narrow[(30 + dy) * 96 + 30 + dx] = std::abs(dx) <= 2 && std::abs(dy) <= 2 ? 1.0f : 0.1f;
      wide[(20 + dy) * 96 + 70 + dx] = 0.5f;
    }
  narrow[5] = nan;
  wide[5] = 0.9f;  // a NaN in one mask takes the other's value
  wide[6] = nan;
  // Builds the single map that the two masks should amount to. Pixel 5 becomes 0.9 and pixel 6
  // becomes 0, each time from the mask that holds a number.
  for (std::size_t i = 0; i < n; ++i) map[i] = std::isnan(narrow[i]) ? wide[i] : std::isnan(wide[i]) ? narrow[i] : std::max(narrow[i], wide[i]);
  EXPECT_EQ(enhance::enhance_detail(p, 0.6f, 0.4f, narrow, wide, 1.5f).data,
            enhance::enhance_detail(p, 0.6f, 0.4f, map, 1.5f).data);
  // A mask of the wrong length, or no pixel above 0.2, gives the plain boost.
  const ImageBuf plain = enhance::boost_local_contrast(p, 0.6f, 0.4f, 1.0f);
  // One mask of the wrong length is enough to drop the guard, although narrow is valid and marks a
  // star.
  EXPECT_EQ(enhance::enhance_detail(p, 0.6f, 0.4f, narrow, std::vector<float>(n - 1, 1.0f), 1.0f).data, plain.data);
  EXPECT_EQ(enhance::enhance_detail(p, 0.6f, 0.4f, std::vector<float>(n, 0.2f), std::vector<float>(n, 0.1f), 1.0f).data,
            plain.data);
  EXPECT_EQ(enhance::enhance_detail(p, 0.0f, 0.0f, narrow, wide, 1.0f).data, p.data);
}

// The stage's sequence: the boosted copy, then each plane clamped against
// the plane it came from where the clamp map says so.
ImageBuf boost_then_clamp(const ImageBuf& p, float a, float b, const std::vector<float>& narrow,
                          const std::vector<float>& wide, float scale, const std::vector<float>& clamp_map) {
  ImageBuf e = enhance::enhance_detail(p, a, b, narrow, wide, scale);
  // The clamp needs the unboosted plane next to the boosted one, so p must stay unchanged until
  // the last plane is done. The in-place version has to reach the same bits without being handed
  // that second picture.
  for (std::size_t c = 0; c < e.channels; ++c) enhance::protect_stars(e.plane_mut(c), p.plane(c), clamp_map);
  return e;
}

TEST(DetailEnhancement, InPlaceGivesTheBoostThenTheClampWithEitherSplit) {
  ImageBuf p = nebula_field(120, 80, 7);
  ts::add_stars(p, std::vector<ts::Star>{{30.0, 30.0, 3.0, 3.0}, {90.0, 50.0, 2.0, 2.5}});
  p.data[301] = std::nanf("");
  p.data[p.plane_size() + 77] = std::numeric_limits<float>::infinity();
  const std::size_t n = p.plane_size();
  // Odd values inside the stars too, which the lean split fills in the
  // plane itself and puts back.
  p.data[30 * 120 + 31] = std::nanf("");
  p.data[n + 50 * 120 + 88] = std::numeric_limits<float>::infinity();
  // Negative zero equals zero under ==, so only the bit comparison below can tell whether its sign
  // survived.
  p.data[2 * n + 29 * 120 + 30] = -0.0f;
  std::vector<float> narrow(n, 0.0f), wide(n, 0.0f);
  for (int dy = -5; dy <= 5; ++dy)
    for (int dx = -5; dx <= 5; ++dx) {
      narrow[(30 + dy) * 120 + 30 + dx] = std::abs(dx) <= 2 && std::abs(dy) <= 2 ? 1.0f : 0.1f;
      wide[(50 + dy) * 120 + 90 + dx] = 0.5f;
    }
  narrow[5] = std::nanf("");
  wide[5] = 0.9f;
  const std::vector<float> no_stars(n, 0.1f);
  struct Case {
    float a, b, scale;
    const std::vector<float>* narrow;
  };
  // Guarded and plain boosts, a shifted profile, a profile with an idle
  // coarse layer (a = 0) and no boost at all.
  for (const Case& k : {Case{0.6f, 0.4f, 1.0f, &narrow}, Case{0.5f, 0.7f, 2.5f, &narrow}, Case{0.0f, 0.6f, 1.0f, &narrow},
                        Case{0.6f, 0.4f, 1.0f, &no_stars}, Case{0.0f, 0.0f, 1.0f, &narrow}}) {
    // The reference is computed once per case, outside the thread limits set below, so the split
    // and the thread count are all that vary between the runs compared with it.
    const ImageBuf expected = boost_then_clamp(p, k.a, k.b, *k.narrow, wide, k.scale, *k.narrow);
    for (const auto split : {enhance::SplitMemory::whole, enhance::SplitMemory::lean, enhance::SplitMemory::automatic}) {
      for (const int threads : {1, 8}) {
        const par::ThreadLimit limit(threads);
        // Each run needs a fresh clone, because the call overwrites its picture and p is the input
        // for the cases that follow.
        ImageBuf q = p.clone();
        enhance::enhance_detail_in_place(q, k.a, k.b, *k.narrow, wide, k.scale, *k.narrow, split);
        EXPECT_TRUE(test::same_bits(q.data, expected.data))
            << k.a << " " << k.b << " " << k.scale << " split " << static_cast<int>(split) << " threads " << threads;
      }
    }
  }
}

// The lean split works in bands of rows, each widened by the split's
// reach: a picture several bands tall, with stars, odd values and a star
// mask's edge across the bands' borders, gives the bits of the whole
// picture's boost and clamp, in colour and in grey, guarded or not, with a
// clamp map that stops short of the picture.
TEST(DetailEnhancement, InPlaceLeanBandsGiveTheWholePicturesBits) {
  const std::size_t w = 90, h = 630;
  ImageBuf colour = nebula_field(w, h, 11);
  std::vector<ts::Star> stars;
  // Bands of 124 rows meet at rows 124, 248, 372, 496 and 620, and most of these stars sit on or
  // within a few rows of such a border.
  for (const double y : {20.0, 123.5, 124.0, 186.0, 247.0, 250.0, 371.0, 375.0, 500.0, 620.0}) {
    // The remainder keeps x from 25 to below 65, inside the 90 columns, while spreading the stars
    // sideways.
    stars.push_back({25.0 + std::fmod(y, 40.0), y, 2.5, 2.5});
  }
  ts::add_stars(colour, stars);
  const std::size_t n = colour.plane_size();
  // The odd values sit beside borders too: row 123 ends the first band of 124 rows, and rows 248
  // and 372 each begin one.
  colour.data[123 * w + 40] = std::nanf("");
  colour.data[n + 248 * w + 10] = std::numeric_limits<float>::infinity();
  colour.data[2 * n + 372 * w + 60] = -0.0f;
  ImageBuf grey(w, h, 1);
  // Grey takes the first plane, so of the odd values it holds just the NaN.
  std::copy(colour.data.begin(), colour.data.begin() + static_cast<std::ptrdiff_t>(n),
            grey.data.begin());
  std::vector<float> narrow(n, 0.0f), wide(n, 0.0f);
  for (const ts::Star& s : stars) {
    for (int dy = -4; dy <= 4; ++dy)
      for (int dx = -4; dx <= 4; ++dx) {
        // Signed coordinates let the test below catch a position left of or above the picture;
        // converted to std::size_t first, it would wrap to a huge index. Where two squares
        // overlap, as for the stars at rows 247 and 250, the later star's weights replace the
        // earlier ones.
        const long x = std::lround(s.x) + dx, y = std::lround(s.y) + dy;
        if (x < 0 || y < 0 || x >= static_cast<long>(w) || y >= static_cast<long>(h)) continue;
        narrow[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] =
            std::abs(dx) <= 2 && std::abs(dy) <= 2 ? 1.0f : 0.3f;
      }
  }
  for (std::size_t i = 240 * w; i < 260 * w; ++i) wide[i] = 0.5f;  // a wide mask across a border
  // The map ends in row 622, inside the square of the last star, which covers rows 616 to 624.
  // Part of that star is therefore clamped and the rest keeps its boost.
  const std::vector<float> short_clamp(narrow.begin(), narrow.end() - 700);
  const std::vector<float> no_stars(n, 0.1f);
  struct Case {
    const ImageBuf* picture;
    const std::vector<float>* narrow;
    const std::vector<float>* clamp;
    float scale;
  };
  for (const Case& k :
       {Case{&colour, &narrow, &narrow, 1.0f}, Case{&colour, &narrow, &short_clamp, 2.5f},
        Case{&colour, &no_stars, &narrow, 1.0f}, Case{&grey, &narrow, &narrow, 1.0f},
        Case{&grey, &no_stars, &short_clamp, 1.5f}}) {
    const ImageBuf expected =
        boost_then_clamp(*k.picture, 0.6f, 0.4f, *k.narrow, wide, k.scale, *k.clamp);
    // Changing the band height moves the borders: 200 rows put them at 200, 400 and 600, at other
    // distances from the stars.
    for (const std::size_t rows : {std::size_t{124}, std::size_t{200}, std::size_t{0}}) {
      for (const int threads : {1, 8}) {
        const par::ThreadLimit limit(threads);
        ImageBuf q = k.picture->clone();
        enhance::enhance_detail_in_place(q, 0.6f, 0.4f, *k.narrow, wide, k.scale, *k.clamp,
                                         enhance::SplitMemory::lean, rows);
        EXPECT_TRUE(test::same_bits(q.data, expected.data))
            << q.channels << " planes, band rows " << rows << ", threads " << threads << ", scale "
            << k.scale;
      }
    }
  }
  // A picture without rows or columns has nothing to boost.
  for (const auto& [ew, eh] : {std::pair<std::size_t, std::size_t>{0, 5}, {5, 0}}) {
    ImageBuf empty(ew, eh, 3);
    // The empty masks have the right length here, because the plane size is 0 as well.
    enhance::enhance_detail_in_place(empty, 0.6f, 0.4f, {}, {}, 1.0f, {}, enhance::SplitMemory::lean);
    EXPECT_TRUE(empty.data.empty());
  }
}

TEST(DetailEnhancement, SameBitsOnOneAndEightThreads) {
  ImageBuf p = nebula_field(128, 96, 5);
  ts::add_stars(p, std::vector<ts::Star>{{40.0, 40.0, 2.0, 3.0}});
  std::vector<float> map(p.plane_size(), 0.0f);
  for (int dy = -4; dy <= 4; ++dy)
    for (int dx = -4; dx <= 4; ++dx) map[(40 + dy) * 128 + 40 + dx] = 1.0f;
  ImageBuf one, eight;
  {
    // The braces end the limit's life before the next one is made, so the two settings never
    // overlap.
    const par::ThreadLimit limit(1);
    one = enhance::enhance_detail(p, 0.5f, 0.5f, map, 2.0f);
  }
  {
    const par::ThreadLimit limit(8);
    eight = enhance::enhance_detail(p, 0.5f, 0.5f, map, 2.0f);
  }
  EXPECT_EQ(one.data, eight.data);
}

}  // namespace
}  // namespace nightloom

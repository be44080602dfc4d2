#include "engine/pixels/box_mean.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "engine/planes.hpp"
#include "engine/with_threads.hpp"

namespace nightloom::starmgmt {
namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

struct Layout {
  std::size_t n, s, m, t;
};
Layout rows_of(std::size_t w, std::size_t h) { return {w, 1, h, w}; }
Layout columns_of(std::size_t w, std::size_t h) { return {h, w, w, 1}; }

std::vector<float> pass(std::size_t r, const std::vector<float>& plane, Layout l) {
  return separable_pass(r, plane, l.n, l.s, l.m, l.t);
}

// The mean of the window of output i, straight from its definition: NaN when
// the window holds a non-finite sample, else the double sum over the count.
float window_truth(const std::vector<float>& plane, Layout l, std::size_t line, std::size_t i,
                   std::size_t r) {
  const std::size_t lo = i > r ? i - r : 0;
  const std::size_t hi = std::min(l.n - 1, i + r);
  double sum = 0.0;
  for (std::size_t j = lo; j <= hi; ++j) {
    const float v = plane[line * l.t + j * l.s];
    if (!std::isfinite(v)) return nan;
    sum += v;
  }
  return static_cast<float>(sum / static_cast<double>(hi - lo + 1));
}

// Every output against window_truth: NaN exactly where the truth is NaN,
// otherwise equal within a relative 1e-6 (plus a tiny absolute floor).
::testing::AssertionResult matches_truth(const std::vector<float>& plane, Layout l, std::size_t r,
                                         const std::vector<float>& out) {
  for (std::size_t line = 0; line < l.m; ++line)
    for (std::size_t i = 0; i < l.n; ++i) {
      const float want = window_truth(plane, l, line, i, r);
      const float got = out[line * l.t + i * l.s];
      if (std::isnan(want) != std::isnan(got))
        return ::testing::AssertionFailure()
               << "line " << line << " pos " << i << ": " << got << " vs " << want;
      if (!std::isnan(want) && std::fabs(got - want) > 1e-6f * std::fabs(want) + 1e-12f)
        return ::testing::AssertionFailure()
               << "line " << line << " pos " << i << ": " << got << " vs " << want;
    }
  return ::testing::AssertionSuccess();
}

TEST(BoxMean, EveryOutputIsTheMeanOfItsClippedWindow) {
  struct Case {
    std::size_t w, h, r;
  };
  for (const Case c : {Case{1, 1, 3}, Case{1, 9, 2}, Case{17, 5, 1}, Case{40, 33, 4},
                       Case{40, 33, 16}, Case{300, 7, 64}, Case{5, 300, 64}, Case{64, 64, 63}}) {
    const std::vector<float> plane = test::noise_plane(c.w, c.h, 3);
    for (const Layout l : {rows_of(c.w, c.h), columns_of(c.w, c.h)}) {
      SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " r=" << c.r << " n=" << l.n);
      EXPECT_TRUE(matches_truth(plane, l, c.r, pass(c.r, plane, l)));
    }
  }
}

TEST(BoxMean, RadiusZeroCopiesAndHugeRadiusGivesTheWholeLineMean) {
  const std::size_t w = 37, h = 23;
  const std::vector<float> plane = test::noise_plane(w, h, 5);
  EXPECT_TRUE(test::same_bits(pass(0, plane, rows_of(w, h)), plane));
  EXPECT_TRUE(test::same_bits(pass(0, plane, columns_of(w, h)), plane));

  for (const std::size_t r :
       {std::size_t{37}, std::size_t{1000}, std::numeric_limits<std::size_t>::max()}) {
    const std::vector<float> out = pass(r, plane, rows_of(w, h));
    for (std::size_t y = 0; y < h; ++y) {
      double sum = 0.0;
      for (std::size_t x = 0; x < w; ++x) sum += plane[y * w + x];
      const float mean = static_cast<float>(sum / w);
      for (std::size_t x = 0; x < w; ++x) EXPECT_NEAR(out[y * w + x], mean, 1e-6f * mean) << r;
    }
  }
}

TEST(BoxMean, EndsDivideByTheSamplesInsideAndLengthOneLinesKeepTheirSample) {
  const std::vector<float> line{1, 2, 3, 4, 5, 6, 7};
  const std::vector<float> out = separable_pass(2, line, 7, 1, 1, 7);
  EXPECT_FLOAT_EQ(out[0], 2.0f);  // (1 + 2 + 3) / 3
  EXPECT_FLOAT_EQ(out[1], 2.5f);  // (1 + 2 + 3 + 4) / 4
  EXPECT_FLOAT_EQ(out[3], 4.0f);
  EXPECT_FLOAT_EQ(out[6], 6.0f);  // (5 + 6 + 7) / 3

  const std::vector<float> single{0.25f, -3.0f};
  EXPECT_EQ(separable_pass(5, single, 1, 1, 2, 1), single);
  EXPECT_TRUE(separable_pass(3, std::vector<float>{}, 0, 1, 0, 0).empty());
  EXPECT_TRUE(box_blur(std::vector<float>{}, 0, 0, 3).empty());
}

TEST(BoxMean, ConstantPlaneStaysConstantAtTheBorders) {
  const std::size_t w = 50, h = 31;
  const std::vector<float> plane(w * h, 0.37f);
  for (const std::size_t r : {1u, 2u, 7u, 30u, 64u}) {
    const std::vector<float> out = box_blur(plane, w, h, r);
    ASSERT_EQ(out.size(), plane.size());
    for (const float v : out) ASSERT_EQ(v, 0.37f) << r;
  }
}

TEST(BoxMean, RowsThenColumnsEqualsColumnsThenRows) {
  const std::size_t w = 211, h = 97;
  const std::vector<float> plane = test::noise_plane(w, h, 9);
  for (const std::size_t r : {1u, 6u, 24u, 64u}) {
    const std::vector<float> a = pass(r, pass(r, plane, rows_of(w, h)), columns_of(w, h));
    const std::vector<float> b = pass(r, pass(r, plane, columns_of(w, h)), rows_of(w, h));
    EXPECT_TRUE(test::same_bits(a, box_blur(plane, w, h, r)));
    for (std::size_t i = 0; i < a.size(); ++i)
      ASSERT_NEAR(a[i], b[i], 1e-6f * std::fabs(b[i])) << r << " at " << i;
  }
}

// A non-finite sample spoils exactly the outputs whose window holds it; the
// outputs after it has left the window are the plain means again.
TEST(BoxMean, NonFiniteSamplesSpoilOnlyTheirOwnWindows) {
  const std::size_t w = 60, h = 40;
  std::vector<float> plane = test::noise_plane(w, h, 11);
  plane[5 * w + 3] = nan;
  plane[5 * w + 30] = inf;
  plane[20 * w + 50] = -inf;
  plane[21 * w + 50] = inf;  // +inf and -inf in one column window
  plane[39 * w + 59] = nan;
  for (const std::size_t r : {0u, 1u, 4u, 12u}) {
    for (const Layout l : {rows_of(w, h), columns_of(w, h)}) {
      SCOPED_TRACE(testing::Message() << "r=" << r << " n=" << l.n);
      const std::vector<float> out = pass(r, plane, l);
      EXPECT_TRUE(matches_truth(plane, l, r, out));
    }
  }
  // Row 5 with r = 4: the NaN at x = 3 reaches outputs 0..7, the inf at 30
  // outputs 26..34; output 8 onwards is finite again.
  const std::vector<float> out = pass(4, plane, rows_of(w, h));
  EXPECT_TRUE(std::isnan(out[5 * w + 7]));
  EXPECT_TRUE(std::isfinite(out[5 * w + 8]));
  EXPECT_TRUE(std::isnan(out[5 * w + 34]));
  EXPECT_TRUE(std::isfinite(out[5 * w + 35]));
}

TEST(BoxMean, SameBitsForAnyThreadCountAndAnyLayoutPath) {
  const std::size_t w = 700, h = 300;
  const std::vector<float> plane = test::noise_plane(w, h, 13);
  for (const Layout l : {rows_of(w, h), columns_of(w, h)}) {
    const auto one = with_threads(1, [&] { return pass(9, plane, l); });
    const auto many = with_threads(8, [&] { return pass(9, plane, l); });
    EXPECT_TRUE(test::same_bits(one, many));
    // The per-line kernel gives the same bits as the fast row and column paths.
    std::vector<float> lines(plane.size(), 0.0f);
    for (std::size_t line = 0; line < l.m; ++line) {
      const std::vector<float> v = box_mean_line(9, plane, l.n, l.s, l.t, line);
      for (std::size_t i = 0; i < l.n; ++i) lines[line * l.t + i * l.s] = v[i];
    }
    EXPECT_TRUE(test::same_bits(one, lines));
  }
}

TEST(BoxMean, OverlappingLinesAreWrittenInLineOrderAndUncoveredPositionsStayZero) {
  const std::vector<float> plane{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Three lines of 4 samples at stride 2 starting at 0, 1, 2: line 2 covers
  // 2, 4, 6, 8 and overwrites line 0 there; 9 is covered by no line.
  const std::vector<float> out = separable_pass(1, plane, 4, 2, 3, 1);
  std::vector<float> want(plane.size(), 0.0f);
  for (std::size_t l = 0; l < 3; ++l) {
    const std::vector<float> v = box_mean_line(1, plane, 4, 2, 1, l);
    for (std::size_t i = 0; i < 4; ++i) want[l + 2 * i] = v[i];
  }
  EXPECT_EQ(out, want);
  EXPECT_FLOAT_EQ(out[2], 4.0f);  // line 2, position 0: (3 + 5) / 2
  EXPECT_EQ(out[9], 0.0f);

  // Lines that would reach past the end are left out; those inside are done.
  const std::vector<float> clipped = separable_pass(0, plane, 4, 1, 3, 4);  // bases 0, 4, 8
  EXPECT_EQ(clipped, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 0, 0}));
}

// The four-lane kernels of the blurs into owned buffers give the bits of the
// plain passes (rows then columns, one line at a time), non-finite samples
// and windows wider than the plane included, in place or not, on 1 and 8
// threads.
TEST(BoxMean, BlurIntoOwnedBuffersMatchesThePlainPasses) {
  struct Case {
    std::size_t w, h, r;
  };
  const std::vector<Case> cases = {{1, 1, 3}, {37, 23, 1}, {37, 23, 6}, {9, 61, 40}, {300, 7, 24}, {130, 140, 20}};
  for (const Case& c : cases) {
    const std::size_t n = c.w * c.h;
    std::vector<float> v = test::noise_plane(c.w, c.h, static_cast<std::uint32_t>(c.w + 7 * c.r));
    for (std::size_t i = 3; i < n; i += 53) v[i] = nan;
    for (std::size_t i = 11; i < n; i += 97) v[i] = inf;
    auto plain = [&](const std::vector<float>& in) {
      return pass(c.r, pass(c.r, in, rows_of(c.w, c.h)), columns_of(c.w, c.h));
    };
    const std::vector<float> one = plain(v);
    const std::vector<float> three = plain(plain(one));
    EXPECT_TRUE(test::same_bits(box_blur(v, c.w, c.h, c.r), one)) << c.w << "x" << c.h << " r" << c.r;
    for (const int threads : {1, 8}) {
      std::vector<float> rows(n), out(n);
      with_threads(threads, [&] { box_blur_into(v, c.w, c.h, c.r, rows, out); });
      EXPECT_TRUE(test::same_bits(out, one)) << c.w << "x" << c.h << " r" << c.r;
      std::vector<float> in_place = v;
      with_threads(threads, [&] { triple_blur_into(in_place, c.w, c.h, c.r, rows, in_place); });
      EXPECT_TRUE(test::same_bits(in_place, three)) << c.w << "x" << c.h << " r" << c.r;
    }
  }
}


}  // namespace
}  // namespace nightloom::starmgmt

#include "engine/stars/row_peaks.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "engine/planes.hpp"
#include "engine/with_threads.hpp"

namespace nightloom::stars {
namespace {

using test::Plane;

// A cone: 0.1 + (top - 0.1) * max(0, 1 - d / 10) around (cx, cy).
void add_cone(Plane& p, std::size_t cx, std::size_t cy, float top) {
  for (std::size_t y = 0; y < p.h; ++y)
    for (std::size_t x = 0; x < p.w; ++x) {
      const double d = std::hypot(double(x) - double(cx), double(y) - double(cy));
      if (d < 10) p.at(x, y) = 0.1f + (top - 0.1f) * static_cast<float>(1.0 - d / 10.0);
    }
}

TEST(RowPeaks, TooFewRowsGiveNothing) {
  Plane p(200, 24, 0.1f);
  p.at(100, 12) = 1.0f;
  EXPECT_TRUE(collect_row_candidates(p.v, p.w, p.h, 0.5f).empty());
  Plane q(200, 6, 0.1f);
  q.at(100, 3) = 1.0f;
  EXPECT_TRUE(collect_local_maxima(q.v, q.w, q.h, 0.01f).empty());
  Plane narrow(24, 200, 0.1f);
  narrow.at(12, 100) = 1.0f;
  EXPECT_TRUE(collect_row_candidates(narrow.v, narrow.w, narrow.h, 0.5f).empty());
}

// Of a plateau only the last pixel in scan order survives: the right-most
// of a row, the lowest row of a block.
TEST(RowPeaks, PlateauKeepsItsLastPixel) {
  Plane p(120, 120, 0.1f);
  for (std::size_t x = 50; x <= 52; ++x) p.at(x, 40) = 1.0f;
  for (std::size_t y = 80; y <= 81; ++y)
    for (std::size_t x = 30; x <= 32; ++x) p.at(x, y) = 1.0f;
  const auto r = collect_row_candidates(p.v, p.w, p.h, 0.985f);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].x, 52.0f);
  EXPECT_EQ(r[0].y, 40.0f);
  EXPECT_EQ(r[1].x, 32.0f);
  EXPECT_EQ(r[1].y, 81.0f);
}

TEST(RowPeaks, SaturatedCoreGivesOneFlaggedRecord) {
  Plane p(120, 120, 0.1f);
  add_cone(p, 60, 55, 1.0f);
  const auto r = collect_row_candidates(p.v, p.w, p.h, 0.985f);
  ASSERT_EQ(r.size(), 1u);
  const StarRecord& s = r[0];
  EXPECT_EQ(s.x, 60.0f);
  EXPECT_EQ(s.y, 55.0f);
  EXPECT_TRUE(s.saturated);
  EXPECT_FLOAT_EQ(s.peak, 0.9f);
  // The cone is at 0.55 at distance 5: the 16-point circle of radius 4 stays
  // above it, the rounded points of radius 5 lie at 5 px or beyond.
  EXPECT_EQ(s.fwhm, 10.0f);
  EXPECT_EQ(s.pixels, 79u);  // round(pi * 25)
  EXPECT_FLOAT_EQ(s.flux, 0.9f * 79.0f);
  EXPECT_EQ(s.eccentricity, 0.0f);
  EXPECT_EQ(s.axis_ratio, 1.0f);

  // Just below the raw threshold: nothing; an unsaturated peak above it: not flagged.
  EXPECT_TRUE(collect_row_candidates(p.v, p.w, p.h, 1.01f).empty());
  Plane q(120, 120, 0.1f);
  add_cone(q, 60, 55, 0.95f);
  const auto u = collect_row_candidates(q.v, q.w, q.h, 0.9f);
  ASSERT_EQ(u.size(), 1u);
  EXPECT_FALSE(u[0].saturated);
}

TEST(RowPeaks, LocalMaximaRefuseHotPixelsAndKeepStars) {
  Plane p(80, 80, 0.1f);
  p.at(20, 20) = 1.0f;  // hot pixel: neighbours at 0.1 < 0.1 + 0.35 * 0.9
  for (std::size_t y = 50; y <= 60; ++y)
    for (std::size_t x = 50; x <= 60; ++x) {
      const double d2 = (double(x) - 55) * (double(x) - 55) + (double(y) - 55) * (double(y) - 55);
      p.at(x, y) += static_cast<float>(0.5 * std::exp(-d2 / (2 * 1.5 * 1.5)));
    }
  const auto r = collect_local_maxima(p.v, p.w, p.h, 0.2f);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].x, 55.0f);
  EXPECT_EQ(r[0].y, 55.0f);
  EXPECT_NEAR(r[0].peak, 0.5f, 1e-6);
  // Half height of a sigma 1.5 Gaussian is at 1.77 px: the first whole radius below it is 2.
  EXPECT_EQ(r[0].fwhm, 4.0f);
  // The height test is against the ring median, not the raw value.
  EXPECT_TRUE(collect_local_maxima(p.v, p.w, p.h, 0.51f).empty());
}

TEST(RowPeaks, BorderRowsAreNeverExamined) {
  Plane p(60, 60, 0.1f);
  p.at(30, 2) = 0.6f;
  p.at(29, 2) = p.at(31, 2) = p.at(30, 1) = p.at(30, 3) = 0.5f;
  EXPECT_TRUE(collect_local_maxima(p.v, p.w, p.h, 0.2f).empty());
  EXPECT_TRUE(row_local_maxima(p.v, p.w, p.h, 0.2f, 2).empty());
  // The same peak on row 3 is examined and kept.
  Plane q(60, 60, 0.1f);
  q.at(30, 3) = 0.6f;
  q.at(29, 3) = q.at(31, 3) = q.at(30, 2) = q.at(30, 4) = 0.5f;
  const auto r = collect_local_maxima(q.v, q.w, q.h, 0.2f);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].y, 3.0f);
  EXPECT_EQ(row_local_maxima(q.v, q.w, q.h, 0.2f, 3).size(), 1u);
}

TEST(RowPeaks, MissingSamplesAreNeverPeaks) {
  Plane p(60, 60, 0.1f);
  p.at(30, 30) = std::numeric_limits<float>::quiet_NaN();
  p.at(40, 40) = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(collect_row_candidates(p.v, p.w, p.h, 0.5f).empty());
  EXPECT_TRUE(collect_local_maxima(p.v, p.w, p.h, 0.01f).empty());
}

TEST(RowPeaks, HotPixelBesideAMissingSampleIsStillRefused) {
  Plane p(80, 80, 0.1f);
  p.at(20, 20) = 1.0f;
  p.at(21, 20) = std::numeric_limits<float>::quiet_NaN();
  // A NaN in the neighbour sum would make the sharpness comparison false.
  EXPECT_TRUE(collect_local_maxima(p.v, p.w, p.h, 0.2f).empty());
  EXPECT_TRUE(row_local_maxima(p.v, p.w, p.h, 0.2f, 20).empty());
  // A real star keeps its record with one missing neighbour.
  Plane q(80, 80, 0.1f);
  for (std::size_t y = 50; y <= 60; ++y)
    for (std::size_t x = 50; x <= 60; ++x) {
      const double d2 = (double(x) - 55) * (double(x) - 55) + (double(y) - 55) * (double(y) - 55);
      q.at(x, y) += static_cast<float>(0.5 * std::exp(-d2 / (2 * 1.5 * 1.5)));
    }
  q.at(56, 55) = std::numeric_limits<float>::quiet_NaN();
  const auto r = collect_local_maxima(q.v, q.w, q.h, 0.2f);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].x, 55.0f);
  // With no finite neighbour at all there is no peak.
  Plane lone(80, 80, 0.1f);
  lone.at(30, 30) = 1.0f;
  for (std::size_t y = 29; y <= 31; ++y)
    for (std::size_t x = 29; x <= 31; ++x)
      if (x != 30 || y != 30) lone.at(x, y) = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(collect_local_maxima(lone.v, lone.w, lone.h, 0.2f).empty());
}

TEST(RowPeaks, ShortPlaneIsNeverReadPastItsEnd) {
  // 60 x 60 stated, 60 x 30 given.
  test::GuardedSamples half(60 * 30, 0.1f);
  ASSERT_TRUE(half.ready());
  EXPECT_TRUE(collect_row_candidates(half.span(), 60, 60, 0.05f).empty());
  EXPECT_TRUE(collect_local_maxima(half.span(), 60, 60, 0.01f).empty());
  EXPECT_TRUE(row_bright_peaks(half.span(), 60, 60, 0.05f, 40).empty());
  EXPECT_TRUE(row_local_maxima(half.span(), 60, 60, 0.01f, 40).empty());
}

TEST(RowPeaks, SameRecordsForOneAndManyThreads) {
  Plane p(400, 300, 0.0f);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (float& v : p.v) v = 0.1f + 0.02f * u(rng);
  for (int i = 0; i < 60; ++i)
    add_cone(p, 20 + rng() % 360, 20 + rng() % 260, 0.5f + 0.5f * u(rng));
  auto run = [&] {
    auto a = collect_row_candidates(p.v, p.w, p.h, 0.6f);
    auto b = collect_local_maxima(p.v, p.w, p.h, 0.05f);
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto one = with_threads(1, run), many = with_threads(8, run);
  ASSERT_GT(one.size(), 30u);
  ASSERT_EQ(one.size(), many.size());
  for (std::size_t i = 0; i < one.size(); ++i) {
    EXPECT_EQ(one[i].x, many[i].x);
    EXPECT_EQ(one[i].y, many[i].y);
    EXPECT_EQ(one[i].pixels, many[i].pixels);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(one[i].flux),
              std::bit_cast<std::uint32_t>(many[i].flux));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(one[i].fwhm),
              std::bit_cast<std::uint32_t>(many[i].fwhm));
  }
}

}  // namespace
}  // namespace nightloom::stars

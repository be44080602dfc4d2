#include "engine/pixels/resample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>
#include <vector>

#include "engine/planes.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {
namespace {

/// The Lanczos-3 kernel in double precision, for checking table weights.
double lanczos3(double z) {
  if (std::fabs(z) < 1e-6) return 1.0;
  if (std::fabs(z) >= 3.0) return 0.0;
  const double pz = std::numbers::pi * z;
  return 3.0 * std::sin(pz) * std::sin(pz / 3.0) / (pz * pz);
}

/// Direct transcription of the resampler: per output sample, the taps and
/// weights computed on the spot in 32-bit floats, rows first, then columns.
std::vector<float> reference_resample(const std::vector<float>& in, std::int64_t w, std::int64_t h,
                                      std::int64_t nw, std::int64_t nh) {
  auto taps = [](std::int64_t n, std::int64_t k, std::int64_t i, std::int64_t& lo,
                 std::vector<float>& weights) {
    const float ratio = static_cast<float>(n) / static_cast<float>(k);
    const float c = ratio > 1.0f ? ratio : 1.0f;
    const float centre = ratio * (static_cast<float>(i) + 0.5f) - 0.5f;
    lo = std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(centre - 3.0f * c)), 0);
    const std::int64_t hi =
        std::min<std::int64_t>(static_cast<std::int64_t>(std::ceil(centre + 3.0f * c)), n - 1);
    weights.clear();
    float sum = 0.0f;
    for (std::int64_t j = lo; j <= hi; ++j) {
      const float x = (static_cast<float>(j) - centre) / c;
      float wgt = 0.0f;
      if (std::fabs(x) < 1e-6f) {
        wgt = 1.0f;
      } else if (std::fabs(x) < 3.0f) {
        const float px = std::numbers::pi_v<float> * x;
        wgt = 3.0f * std::sin(px) * std::sin(px / 3.0f) / (px * px);
      }
      weights.push_back(wgt);
      sum += wgt;
    }
    if (std::fabs(sum) > 1e-6f)
      for (float& v : weights) v /= sum;
  };
  std::vector<float> mid(h * nw), out(nw * nh);
  std::vector<float> weights;
  std::int64_t lo = 0;
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t i = 0; i < nw; ++i) {
      taps(w, nw, i, lo, weights);
      float s = 0.0f;
      for (std::size_t t = 0; t < weights.size(); ++t) s += in[y * w + lo + t] * weights[t];
      mid[y * nw + i] = s;
    }
  for (std::int64_t i = 0; i < nh; ++i) {
    taps(h, nh, i, lo, weights);
    for (std::int64_t x = 0; x < nw; ++x) {
      float s = 0.0f;
      for (std::size_t t = 0; t < weights.size(); ++t) s += mid[(lo + t) * nw + x] * weights[t];
      out[i * nw + x] = s;
    }
  }
  return out;
}

TEST(Lanczos3Table, TapsAndWeightsForHalving) {
  // 10 -> 5: ratio 2, c = 2, support 6. Output 0 is centred at 0.5 and takes
  // taps max(floor(-5.5), 0) = 0 .. min(ceil(6.5), 9) = 7; output 4 is centred
  // at 8.5 and takes floor(2.5) = 2 .. min(ceil(14.5), 9) = 9.
  const ResampleTable t = lanczos3_table(10, 5);
  ASSERT_EQ(t.first.size(), 5u);
  EXPECT_EQ(t.first[0], 0u);
  EXPECT_EQ(t.count[0], 8u);
  EXPECT_EQ(t.first[4], 2u);
  EXPECT_EQ(t.count[4], 8u);
  for (std::size_t i = 0; i < 5; ++i) {
    const double centre = 2.0 * (i + 0.5) - 0.5;
    double total = 0.0;
    for (std::size_t k = 0; k < t.count[i]; ++k) total += lanczos3((t.first[i] + k - centre) / 2.0);
    double sum = 0.0;
    for (std::size_t k = 0; k < t.count[i]; ++k) {
      const double expected = lanczos3((t.first[i] + k - centre) / 2.0) / total;
      EXPECT_NEAR(t.weights[t.offset[i] + k], expected, 1e-6) << i << " " << k;
      sum += t.weights[t.offset[i] + k];
    }
    EXPECT_NEAR(sum, 1.0, 1e-6);
  }
}

TEST(Lanczos3Table, TapsForDoubling) {
  // 4 -> 8: ratio 0.5, c = 1. Output 0 is centred at -0.25: taps 0 .. ceil(2.75) = 3.
  // Output 7 is centred at 3.25: taps floor(0.25) = 0 .. min(ceil(6.25), 3) = 3.
  const ResampleTable t = lanczos3_table(4, 8);
  EXPECT_EQ(t.first[0], 0u);
  EXPECT_EQ(t.count[0], 4u);
  EXPECT_EQ(t.first[7], 0u);
  EXPECT_EQ(t.count[7], 4u);
  // Same size: every output sits on its source sample, whose weight is the
  // largest, the neighbours at integer distances get (near) zero.
  const ResampleTable same = lanczos3_table(9, 9);
  EXPECT_EQ(same.first[4], 1u);
  EXPECT_EQ(same.count[4], 7u);
  EXPECT_NEAR(same.weights[same.offset[4] + 3], 1.0f, 1e-6f);
  EXPECT_NEAR(same.weights[same.offset[4] + 2], 0.0f, 1e-6f);
  // No source samples: no taps at all.
  const ResampleTable empty = lanczos3_table(0, 3);
  for (std::size_t n : empty.count) EXPECT_EQ(n, 0u);
  EXPECT_TRUE(lanczos3_table(5, 0).first.empty());
}

TEST(ResampleSeparable, MatchesDirectFormulaBitForBit) {
  struct Case {
    std::size_t w, h, nw, nh;
  };
  const Case cases[] = {{1, 1, 3, 2},    {7, 5, 3, 9},    {300, 200, 200, 133}, {16, 16, 48, 48},
                        {1000, 3, 7, 1}, {5, 40, 600, 8}, {9, 9, 9, 9},         {2, 2, 1, 1}};
  for (const Case& c : cases) {
    const auto in = test::noise_plane(c.w, c.h, static_cast<std::uint32_t>(c.w + 3 * c.h));
    EXPECT_TRUE(test::same_bits(resample_separable(in, c.w, c.h, c.nw, c.nh),
                                reference_resample(in, c.w, c.h, c.nw, c.nh)))
        << c.w << "x" << c.h << " -> " << c.nw << "x" << c.nh;
  }
}

TEST(ResampleSeparable, SmoothPictureKeepsItsValuesAtTheMappedPositions) {
  // A smooth pattern sampled at pixel centres, enlarged and reduced: in the
  // interior every output equals the pattern at the output's source position.
  auto f = [](double x, double y) { return 0.5 + 0.3 * std::sin(0.11 * x) * std::cos(0.07 * y); };
  const std::size_t w = 120, h = 90;
  std::vector<float> in(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) in[y * w + x] = static_cast<float>(f(x, y));
  for (const auto& [nw, nh] : {std::pair<std::size_t, std::size_t>{300, 200}, {60, 45}}) {
    const auto out = resample_separable(in, w, h, nw, nh);
    ASSERT_EQ(out.size(), nw * nh);
    const double rx = double(w) / nw, ry = double(h) / nh;
    for (std::size_t i = nh / 8; i < nh - nh / 8; ++i)
      for (std::size_t j = nw / 8; j < nw - nw / 8; ++j) {
        const double sx = rx * (j + 0.5) - 0.5, sy = ry * (i + 0.5) - 0.5;
        // Reduction also low-passes; these frequencies lose under 0.5%.
        ASSERT_NEAR(out[i * nw + j], f(sx, sy), 2e-3) << nw << " " << j << "," << i;
      }
  }
}

TEST(ResampleSeparable, ConstantPlaneStaysConstant) {
  const std::vector<float> flat(23 * 17, 0.4f);
  for (const auto& [nw, nh] : {std::pair<std::size_t, std::size_t>{50, 3}, {5, 70}, {1, 1}}) {
    const auto out = resample_separable(flat, 23, 17, nw, nh);
    ASSERT_EQ(out.size(), nw * nh);
    for (float v : out) ASSERT_NEAR(v, 0.4f, 1e-6f);
  }
}

TEST(ResampleSeparable, DegenerateSizes) {
  const auto in = test::noise_plane(4, 3);
  EXPECT_TRUE(resample_separable(in, 4, 3, 0, 5).empty());
  EXPECT_TRUE(resample_separable(in, 4, 3, 5, 0).empty());
  EXPECT_TRUE(resample_separable(in, 5, 3, 2, 2).empty());  // wrong plane length
  EXPECT_TRUE(resample_separable(in, 4, 3, std::size_t{1} << 40, std::size_t{1} << 40).empty());
  // An empty source has no taps: the outputs are sums of nothing.
  EXPECT_EQ(resample_separable({}, 0, 0, 3, 2), std::vector<float>(6, 0.0f));
}

TEST(ResampleSeparable, SameBitsForOneAndEightThreads) {
  const auto in = test::noise_plane(500, 400, 9);
  std::vector<float> one, eight;
  {
    par::ThreadLimit limit(1);
    one = resample_separable(in, 500, 400, 733, 291);
  }
  {
    par::ThreadLimit limit(8);
    eight = resample_separable(in, 500, 400, 733, 291);
  }
  EXPECT_TRUE(test::same_bits(one, eight));
}

}  // namespace
}  // namespace nightloom::planetary

#include "engine/pixels/blur.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "engine/planes.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {
namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

/// Direct transcription of the blur: weights from the Gaussian formula, one
/// sample at a time, mirror and clamp per tap; the radius is at most
/// max(longer side, 4096).
std::vector<float> reference_blur(const std::vector<float>& in, int w, int h, float sigma) {
  const float wanted = std::fmax(std::ceil(3.0f * sigma), 1.0f);
  const int r = static_cast<int>(std::fmin(wanted, static_cast<float>(std::max(std::max(w, h), 4096))));
  const float d = sigma * (sigma + sigma);
  std::vector<float> k(2 * r + 1);
  float sum = 0.0f;
  for (int i = -r; i <= r; ++i) k[i + r] = std::exp(-static_cast<float>(i * i) / d);
  for (float v : k) sum += v;
  for (float& v : k) v /= sum;
  auto mirror = [](int j, int n) {
    int m = j < 0 ? -j : (j >= n ? 2 * (n - 1) - j : j);
    return m < 0 ? 0 : (m > n - 1 ? n - 1 : m);
  };
  std::vector<float> a(in.size(), 0.0f);
  std::vector<float> b(in.size(), 0.0f);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float s = 0.0f;
      for (int t = 0; t <= 2 * r; ++t) s += in[y * w + mirror(x - r + t, w)] * k[t];
      a[y * w + x] = s;
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float s = 0.0f;
      for (int t = 0; t <= 2 * r; ++t) s += a[mirror(y - r + t, h) * w + x] * k[t];
      b[y * w + x] = s;
    }
  return b;
}

TEST(GaussianKernel, RadiusFromSigma) {
  constexpr std::int32_t no_cap = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(gaussian_radius(0.2f, no_cap), 1);
  EXPECT_EQ(gaussian_radius(0.3f, no_cap), 1);
  EXPECT_EQ(gaussian_radius(1.0f, no_cap), 3);
  EXPECT_EQ(gaussian_radius(1.01f, no_cap), 4);
  EXPECT_EQ(gaussian_radius(10.0f, no_cap), 30);
  EXPECT_EQ(gaussian_radius(nan, no_cap), 1);
  EXPECT_EQ(gaussian_radius(inf, no_cap), no_cap);
  EXPECT_EQ(gaussian_radius(100.0f, 7), 7);
  EXPECT_EQ(gaussian_radius(inf, 7), 7);
  EXPECT_EQ(gaussian_radius(1.0f, 0), 1);
}

TEST(GaussianKernel, NormalisedGaussianWeights) {
  const std::vector<float> small = gaussian_kernel(0.2f, 1);
  ASSERT_EQ(small.size(), 3u);
  // exp(-1/0.08) = exp(-12.5) relative to the centre.
  EXPECT_NEAR(small[0] / small[1], std::exp(-12.5), 1e-9);
  EXPECT_EQ(small[0], small[2]);
  EXPECT_NEAR(small[0] + small[1] + small[2], 1.0, 2e-7);

  const std::vector<float> seven = gaussian_kernel(1.0f, 3);
  ASSERT_EQ(seven.size(), 7u);
  double total = 0.0;
  for (int i = -3; i <= 3; ++i) total += std::exp(-i * i / 2.0);
  for (int i = -3; i <= 3; ++i) {
    EXPECT_NEAR(seven[i + 3], std::exp(-i * i / 2.0) / total, 1e-7) << i;
    EXPECT_EQ(seven[i + 3], seven[3 - i]);
  }
}

TEST(GaussianBlur, MatchesDirectFormulaBitForBit) {
  struct Case {
    int w, h;
    float sigma;
  };
  // Includes pictures narrower than the kernel (mirroring beyond one
  // reflection), a row or column of one sample, several tiles per row and
  // several row bands.
  const Case cases[] = {{1, 1, 1.0f},    {2, 3, 1.0f},   {2, 7, 1.0f},    {3, 2, 0.2f},
                        {1, 9, 2.0f},    {9, 1, 2.0f},   {37, 23, 2.5f},  {64, 48, 1.01f},
                        {1200, 3, 3.0f}, {5, 700, 4.0f}, {300, 250, 2.5f}, {8, 8, 3.0f},
                        {4, 3, 20.0f}};
  for (const Case& c : cases) {
    const auto in = test::noise_plane(c.w, c.h, c.w * 31 + c.h);
    const auto out = gaussian_blur(in, c.w, c.h, c.sigma);
    EXPECT_TRUE(test::same_bits(out, reference_blur(in, c.w, c.h, c.sigma)))
        << c.w << "x" << c.h << " sigma " << c.sigma;
  }
}

/// True when a and b have the same length and every sample is the same bits,
/// except that a NaN in one must be a NaN (of either sign) in the other:
/// which NaN of two an addition keeps is the instruction's choice.
::testing::AssertionResult same_bits_up_to_nan_sign(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) {
      return ::testing::AssertionFailure() << "sample " << i << ": " << a[i] << " and " << b[i];
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(GaussianBlur, LargeKernelsMatchDirectFormulaBitForBit) {
  struct Case {
    int w, h;
    float sigma;
  };
  // Kernels of 97 taps and more take groups of 64 rows side by side; the
  // cases include whole groups with rows left over, widths that are not a
  // multiple of 64, a picture narrower than its kernel, and one whose kernel
  // spans it several times.
  const Case cases[] = {{130, 70, 17.0f}, {64, 64, 40.0f}, {200, 129, 33.4f}, {65, 200, 20.0f},
                        {70, 65, 300.0f}, {3, 140, 16.5f}, {140, 3, 50.0f},  {1, 1, 150.0f}};
  for (const Case& c : cases) {
    const auto in = test::noise_plane(c.w, c.h, c.w * 17 + c.h);
    const auto out = gaussian_blur(in, c.w, c.h, c.sigma);
    EXPECT_TRUE(test::same_bits(out, reference_blur(in, c.w, c.h, c.sigma)))
        << c.w << "x" << c.h << " sigma " << c.sigma;
  }
}

TEST(GaussianBlur, NonFiniteSamplesSpreadAsTheFormulaSays) {
  // NaN and infinities of both signs, negative zeros and subnormals, at small
  // and large kernels: every finite result is the formula's bits and every
  // NaN falls where the formula puts one.
  for (const float sigma : {1.0f, 5.0f, 20.0f}) {
    const int w = 150, h = 90;
    auto in = test::noise_plane(w, h, 3);
    const float specials[] = {nan, -nan, inf, -inf, -0.0f, 1e-40f, -3e38f};
    for (std::size_t i = 0, j = 0; i < in.size(); i += 331, ++j) in[i] = specials[j % 7];
    EXPECT_TRUE(same_bits_up_to_nan_sign(gaussian_blur(in, w, h, sigma), reference_blur(in, w, h, sigma))) << sigma;
  }
}

TEST(GaussianBlur, IntoCallerStorageGivesTheSameBits) {
  const std::size_t w = 133, h = 71;
  const auto in = test::noise_plane(w, h, 11);
  for (const float sigma : {0.0f, 0.7f, 2.0f, 18.0f, 60.0f}) {
    const auto expected = gaussian_blur(in, w, h, sigma);
    std::vector<float> out(in.size(), -1.0f);
    ASSERT_TRUE(gaussian_blur_into(in, w, h, sigma, out));
    EXPECT_TRUE(test::same_bits(out, expected)) << sigma;
    // In place: the plane is its own output.
    std::vector<float> plane = in;
    ASSERT_TRUE(gaussian_blur_into(plane, w, h, sigma, plane));
    EXPECT_TRUE(test::same_bits(plane, expected)) << sigma;
  }
  // Shapes that give an empty plane, and an output of another length, leave
  // the output untouched.
  std::vector<float> out(10, 5.0f);
  EXPECT_FALSE(gaussian_blur_into(std::vector<float>(10), 3, 3, 1.0f, out));
  EXPECT_FALSE(gaussian_blur_into(std::vector<float>(10), 5, 2, 1.0f, std::span<float>(out).first(9)));
  EXPECT_FALSE(gaussian_blur_into({}, 5, 0, 1.0f, {}));
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 5.0f; }));
}

TEST(GaussianBlur, ConstantPlaneStaysConstantUpToTheEdges) {
  for (const float sigma : {0.2f, 1.0f, 3.0f, 12.0f}) {
    const std::vector<float> in(41 * 29, 0.75f);
    const auto out = gaussian_blur(in, 41, 29, sigma);
    ASSERT_EQ(out.size(), in.size());
    for (std::size_t i = 0; i < out.size(); ++i)
      ASSERT_NEAR(out[i], 0.75f, 1e-6f) << sigma << " " << i;
  }
}

TEST(GaussianBlur, CornerImpulseMirrorsWithoutRepeatingTheEdge) {
  // A unit impulse at (0, 0) of a picture larger than the kernel: the result
  // at (x, y) is g(x)*g(y) for x, y <= r and 0 beyond. Had the edge sample been
  // repeated, (0, 0) would also collect g(1)^2 and more.
  const int w = 16, h = 12;
  const float sigma = 1.5f;  // r = 5
  std::vector<float> in(w * h, 0.0f);
  in[0] = 1.0f;
  const auto out = gaussian_blur(in, w, h, sigma);
  double total = 0.0;
  for (int i = -5; i <= 5; ++i) total += std::exp(-i * i / (2.0 * sigma * sigma));
  auto g = [&](int i) { return i > 5 ? 0.0 : std::exp(-i * i / (2.0 * sigma * sigma)) / total; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_NEAR(out[y * w + x], g(x) * g(y), 1e-7) << x << "," << y;
}

TEST(GaussianBlur, NarrowPictureClampsBeyondTheOppositeEdge) {
  // Two columns (0 and 1), r = 3. Column 0 reads positions -3..3, which mirror
  // to 3, 2, 1, 0, 1, 2, -1 and clamp to 1, 1, 1, 0, 1, 0, 0; column 1 reads
  // -2..4, mirrored 2, 1, 0, 1, 0, -1, -2 and clamped 1, 1, 0, 1, 0, 0, 0.
  const int w = 2, h = 7;
  std::vector<float> in(w * h);
  for (int y = 0; y < h; ++y) {
    in[y * w] = 0.0f;
    in[y * w + 1] = 1.0f;
  }
  const auto k = gaussian_kernel(1.0f, 3);
  const float left = k[0] + k[1] + k[2] + k[4];
  const float right = k[0] + k[1] + k[3];
  const auto out = gaussian_blur(in, w, h, 1.0f);
  for (int y = 0; y < h; ++y) {
    EXPECT_NEAR(out[y * w], left, 1e-6f) << y;
    EXPECT_NEAR(out[y * w + 1], right, 1e-6f) << y;
  }
}

TEST(GaussianBlur, SigmaWithoutAKernelGivesAnExactCopy) {
  auto in = test::noise_plane(13, 11);
  in[5] = nan;
  in[6] = -0.0f;
  for (const float sigma : {0.0f, -0.0f, -2.0f, -inf, nan, 1e-30f}) {
    EXPECT_TRUE(test::same_bits(gaussian_blur(in, 13, 11, sigma), in)) << sigma;
  }
}

TEST(GaussianBlur, HugeSigmaCapsTheRadius) {
  // sigma 1e30 asks for a radius of 3e30; it is capped at 4096 and the
  // weights are flat (2*sigma^2 overflows to infinity).
  const auto in = test::noise_plane(9, 4);
  EXPECT_TRUE(test::same_bits(gaussian_blur(in, 9, 4, 1e30f), reference_blur(in, 9, 4, 1e30f)));
  const std::vector<float> flat(6 * 5, 2.0f);
  for (const float sigma : {1e6f, 1e30f, inf}) {
    const auto out = gaussian_blur(flat, 6, 5, sigma);
    ASSERT_EQ(out.size(), flat.size());
    // 8193 normalised weights summed in floats: rounding grows with the tap count.
    for (float v : out) ASSERT_NEAR(v, 2.0f, 1e-3f) << sigma;
  }
  // A 1x1 picture gives its own sample back whatever the sigma.
  for (const float sigma : {0.5f, 4.0f, inf}) {
    const auto one = gaussian_blur(std::vector<float>{0.625f}, 1, 1, sigma);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_NEAR(one[0], 0.625f, 1e-3f);  // up to 8193 taps of float rounding
  }
}

TEST(GaussianBlur, DegenerateShapes) {
  EXPECT_TRUE(gaussian_blur({}, 5, 0, 1.0f).empty());
  EXPECT_TRUE(gaussian_blur(std::vector<float>(10), 3, 3, 1.0f).empty());
  EXPECT_TRUE(gaussian_blur(std::vector<float>(10), std::size_t{1} << 63, 4, 1.0f).empty());
}

TEST(GaussianBlur, SameBitsForOneAndEightThreads) {
  const std::size_t w = 700, h = 300;
  const auto in = test::noise_plane(w, h, 7);
  for (const float sigma : {1.0f, 3.3f, 40.0f}) {
    std::vector<float> one, eight;
    {
      par::ThreadLimit limit(1);
      one = gaussian_blur(in, w, h, sigma);
    }
    {
      par::ThreadLimit limit(8);
      eight = gaussian_blur(in, w, h, sigma);
    }
    EXPECT_TRUE(test::same_bits(one, eight)) << sigma;
  }
}

}  // namespace
}  // namespace nightloom::planetary

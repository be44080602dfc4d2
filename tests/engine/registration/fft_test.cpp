/*
 * Checks the in-place 2-D transform fft2 on square planes with separate real and imaginary parts.
 * Small sizes are compared with a direct double-precision sum, and a plane wave and a round trip
 * check frequency layout and scaling. The remaining tests cover sizes it must leave untouched and
 * equal bits for any tested thread count.
 */
#include "engine/registration/fft.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "engine/planes.hpp"
#include "engine/with_threads.hpp"

namespace nightloom::corralign {
namespace {

// Direct O(N^4) transform in f64, the oracle.
std::vector<std::complex<double>> naive_dft(const std::vector<float>& re,
                                            const std::vector<float>& im, std::size_t n,
                                            bool inverse) {
  // The forward transform uses the negative exponent and no scaling; the inverse uses the positive
  // one and divides by n * n. fft2 must follow the same convention to match.
  const double sign = inverse ? 1.0 : -1.0;
  std::vector<std::complex<double>> kernel(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double phase =
        sign * 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
    kernel[k] = {std::cos(phase), std::sin(phase)};
  }
  std::vector<std::complex<double>> out(n * n);
  for (std::size_t v = 0; v < n; ++v) {
    for (std::size_t u = 0; u < n; ++u) {
      std::complex<double> sum = 0;
      for (std::size_t y = 0; y < n; ++y) {
        for (std::size_t x = 0; x < n; ++x) {
          // The kernel repeats every n steps, so reducing the index modulo n lets a table of n
          // entries serve all products. With n = 16, u * x + v * y = 17 uses entry 1.
          sum += std::complex<double>(re[y * n + x], im[y * n + x]) * kernel[(u * x + v * y) % n];
        }
      }
      out[v * n + u] = inverse ? sum / static_cast<double>(n * n) : sum;
    }
  }
  return out;
}

// Zero-mean samples in [-0.5, 0.5), so the spectrum stays of order N.
std::vector<float> centred_noise(std::size_t n, std::uint32_t seed) {
  // With a mean of 0.5 the zero-frequency term would be about 64 * 64 / 2 = 2048, where
  // neighbouring floats are 2.4e-4 apart, too coarse for the 1e-4 tolerance used below.
  std::vector<float> v = test::noise_plane(n, n, seed);
  for (float& x : v) x -= 0.5f;
  return v;
}

class Fft2AgainstDft : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Fft2AgainstDft, ForwardAndInverseMatchTheDirectSums) {
  const std::size_t n = GetParam();
  const std::vector<float> re0 = centred_noise(n, 3), im0 = centred_noise(n, 4);
  for (bool inverse : {false, true}) {
    // fft2 overwrites its arguments, so each direction starts from fresh copies and the originals
    // stay available for the direct sum.
    std::vector<float> re = re0, im = im0;
    fft2(re, im, n, inverse);
    const auto truth = naive_dft(re0, im0, n, inverse);
    double worst = 0;
    for (std::size_t i = 0; i < n * n; ++i) {
      worst = std::max(worst, std::abs(std::complex<double>(re[i], im[i]) - truth[i]));
    }
    EXPECT_LT(worst, 1e-4) << "n " << n << " inverse " << inverse;
  }
}

// The direct sum takes n^4 steps, already about 17 million per direction at 64, which is why
// larger sizes are left to the other tests.
INSTANTIATE_TEST_SUITE_P(Sizes, Fft2AgainstDft, ::testing::Values(16, 64));

TEST(Fft2, PlaneWaveLandsOnItsFrequency) {
  // cos(2 pi (3x + 5y) / N) has N^2/2 at (u, v) = (3, 5) and (N-3, N-5), zero elsewhere.
  constexpr std::size_t n = 32;
  std::vector<float> re(n * n), im(n * n, 0.0f);
  for (std::size_t y = 0; y < n; ++y)
    for (std::size_t x = 0; x < n; ++x)
      re[y * n + x] = static_cast<float>(
          std::cos(2.0 * std::numbers::pi * static_cast<double>(3 * x + 5 * y) / n));
  fft2(re, im, n, false);
  for (std::size_t v = 0; v < n; ++v) {
    for (std::size_t u = 0; u < n; ++u) {
      // For n = 32 the peaks are at (3, 5) and (29, 27), each 512 high. A swap of u and v would
      // move them and fail here.
      const bool hit = (u == 3 && v == 5) || (u == n - 3 && v == n - 5);
      EXPECT_NEAR(re[v * n + u], hit ? n * n / 2.0 : 0.0, 1e-3) << u << "," << v;
      EXPECT_NEAR(im[v * n + u], 0.0, 1e-3) << u << "," << v;
    }
  }
}

TEST(Fft2, RoundTripReturnsTheInput) {
  constexpr std::size_t n = 128;
  const std::vector<float> re0 = centred_noise(n, 7);
  std::vector<float> re = re0, im(n * n, 0.0f);
  fft2(re, im, n, false);
  // The inverse already divides by n * n, so the input comes back without further scaling, and the
  // imaginary part returns to 0.
  fft2(re, im, n, true);
  for (std::size_t i = 0; i < n * n; ++i) {
    ASSERT_NEAR(re[i], re0[i], 2e-6) << i;
    ASSERT_NEAR(im[i], 0.0f, 2e-6) << i;
  }
}

TEST(Fft2, SizeOneIsTheIdentityAndBadSizesAreLeftAlone) {
  std::vector<float> re{2.5f}, im{-1.0f};
  fft2(re, im, 1, false);
  EXPECT_EQ(re[0], 2.5f);
  EXPECT_EQ(im[0], -1.0f);
  std::vector<float> r3(9, 1.0f), i3(9, 0.0f);
  fft2(r3, i3, 3, false);  // not a power of two: untouched
  EXPECT_EQ(r3, std::vector<float>(9, 1.0f));
  // A side of 4 needs 16 samples in each part. Here the real part alone is one short, and that
  // must be enough to stop the transform.
  std::vector<float> short_re(15, 1.0f), short_im(16, 0.0f);
  fft2(short_re, short_im, 4, false);  // too short: untouched
  EXPECT_EQ(short_re, std::vector<float>(15, 1.0f));
}

TEST(Fft2, SameBitsOnOneAndEightThreads) {
  constexpr std::size_t n = 512;
  const std::vector<float> re0 = centred_noise(n, 11), im0 = centred_noise(n, 12);
  const auto run = [&] {
    std::vector<float> re = re0, im = im0;
    fft2(re, im, n, false);
    // Appending the imaginary part lets one bitwise comparison cover both halves of the result.
    re.insert(re.end(), im.begin(), im.end());
    return re;
  };
  const auto one = with_threads(1, run);
  const auto eight = with_threads(8, run);
  EXPECT_TRUE(test::same_bits(one, eight));
}

}  // namespace
}  // namespace nightloom::corralign

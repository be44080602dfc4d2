#include "engine/stacking/local_normalisation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "support/synth.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;

ImageBuf noisy_sky(std::size_t w, std::size_t h, std::size_t c, double sigma, std::uint64_t seed) {
  ImageBuf img(w, h, c);
  ts::add_sky(img, ts::Sky{0.2});
  ts::add_gaussian_noise(img, sigma, seed);
  return img;
}

double mean_of(const std::vector<float>& v) {
  double s = 0;
  std::size_t n = 0;
  for (float x : v) {
    if (std::isfinite(x)) {
      s += x;
      ++n;
    }
  }
  return s / static_cast<double>(n);
}

TEST(LocalNormalisation, TileSide) {
  EXPECT_EQ(localnorm::tile_side(6000, 4000), 128u);
  EXPECT_EQ(localnorm::tile_side(1000, 800), 33u);
  EXPECT_EQ(localnorm::tile_side(400, 300), 24u);
}

TEST(LocalNormalisation, MismatchedOrSmallFramesAreLeftAlone) {
  {
    const ImageBuf ref = noisy_sky(63, 4000, 1, 0.01, 1);
    ImageBuf frame = noisy_sky(63, 4000, 1, 0.01, 2);
    const ImageBuf before = frame.clone();
    EXPECT_FALSE(localnorm::normalise_to_reference(frame, ref));
    EXPECT_EQ(frame.data, before.data);
  }
  {
    const ImageBuf ref = noisy_sky(128, 128, 3, 0.01, 1);
    ImageBuf frame = noisy_sky(128, 128, 1, 0.01, 2);
    const ImageBuf before = frame.clone();
    EXPECT_FALSE(localnorm::normalise_to_reference(frame, ref));
    EXPECT_EQ(frame.data, before.data);
  }
}

// The reference plus a smooth field f(x, y) (in pixels).
template <class F>
ImageBuf reference_plus(const ImageBuf& ref, F&& f) {
  ImageBuf out = ref.clone();
  for (std::size_t c = 0; c < out.channels; ++c) {
    for (std::size_t y = 0; y < out.height; ++y) {
      for (std::size_t x = 0; x < out.width; ++x) out.at(c, x, y) += static_cast<float>(f(x, y));
    }
  }
  return out;
}

TEST(LocalNormalisation, ConstantOffsetsAndPureRampsAreLeftAlone) {
  const ImageBuf ref = noisy_sky(400, 300, 1, 0.01, 3);
  // A constant: the fitted surface is flat.
  ImageBuf offset = reference_plus(ref, [](std::size_t, std::size_t) { return 0.05; });
  const ImageBuf offset_before = offset.clone();
  EXPECT_FALSE(localnorm::normalise_to_reference(offset, ref));
  EXPECT_EQ(offset.data, offset_before.data);

  // A noiseless linear ramp over the whole frame: the spread of D is about
  // 0.37 of the ramp's range, so the fitted range stays below 3 spreads.
  ImageBuf ramp = reference_plus(ref, [](std::size_t x, std::size_t) { return 0.3 * x / 400.0; });
  const ImageBuf ramp_before = ramp.clone();
  EXPECT_FALSE(localnorm::normalise_to_reference(ramp, ref));
  EXPECT_EQ(ramp.data, ramp_before.data);
}

TEST(LocalNormalisation, RemovesACornerGlowAndKeepsTheMean) {
  constexpr std::size_t w = 480, h = 360;
  constexpr double sigma = 0.01;
  const ImageBuf ref = noisy_sky(w, h, 3, sigma, 5);
  // A glow rising smoothly into the top-left corner, 0.15 (15 sigma) there.
  const auto glow = [](std::size_t x, std::size_t y) {
    const double r2 = (x * x + y * y) / (0.8 * 480.0 * 480.0);
    return 0.15 * std::exp(-r2);
  };
  ImageBuf frame = reference_plus(ref, glow);
  ts::add_gaussian_noise(frame, sigma, 6);
  // A sample without data (a warped frame's border).
  frame.at(1, w - 1, 0) = std::numeric_limits<float>::quiet_NaN();
  const ImageBuf before = frame.clone();
  const double mean_before = mean_of(frame.data);

  ASSERT_TRUE(localnorm::normalise_to_reference(frame, ref));
  EXPECT_NEAR(mean_of(frame.data), mean_before, 1e-5);

  // Corner against far side, before and after, averaged over 40 x 40 boxes.
  auto box = [&](const ImageBuf& img, std::size_t x0, std::size_t y0) {
    double s = 0;
    for (std::size_t y = y0; y < y0 + 40; ++y) {
      for (std::size_t x = x0; x < x0 + 40; ++x) s += img.at(0, x, y) - ref.at(0, x, y);
    }
    return s / 1600.0;
  };
  const double contrast_before = box(before, 0, 0) - box(before, w - 41, h - 40);
  const double contrast_after = box(frame, 0, 0) - box(frame, w - 41, h - 40);
  EXPECT_GT(contrast_before, 0.1);
  EXPECT_LT(std::abs(contrast_after), 0.2 * contrast_before);

  // The same correction in every plane; no data stays no data.
  for (std::size_t y = 0; y < h; y += 17) {
    for (std::size_t x = 0; x + 1 < w; x += 13) {
      const float d0 = frame.at(0, x, y) - before.at(0, x, y);
      EXPECT_NEAR(frame.at(1, x, y) - before.at(1, x, y), d0, 1e-6f);
      EXPECT_NEAR(frame.at(2, x, y) - before.at(2, x, y), d0, 1e-6f);
    }
  }
  EXPECT_TRUE(std::isnan(frame.at(1, w - 1, 0)));

  // A warped frame with a wide border without data: its tiles give no
  // samples, and the glow is still taken out of the rest.
  ImageBuf warped = before.clone();
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = w - 100; x < w; ++x)
        warped.at(c, x, y) = std::numeric_limits<float>::quiet_NaN();
    }
  }
  ASSERT_TRUE(localnorm::normalise_to_reference(warped, ref));
  const double border_before = box(before, 0, 0) - box(before, w - 141, h - 40);
  const double border_after = box(warped, 0, 0) - box(warped, w - 141, h - 40);
  EXPECT_LT(std::abs(border_after), 0.2 * border_before);
  EXPECT_TRUE(std::isnan(warped.at(0, w - 50, h / 2)));
}

}  // namespace
}  // namespace nightloom

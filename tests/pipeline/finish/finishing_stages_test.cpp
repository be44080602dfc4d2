/*
 * Checks the finishing stages one at a time on tiny pictures whose results can be worked out by
 * hand, and on generated ones that hold NaN, infinities and signed zeros. Where a stage takes a
 * shortcut, such as sampling the luminance directly or finding the median without a plain sort,
 * its result is compared bit for bit with a simple form of the same computation. Sky samples are
 * picked by a fixed step through the pixel index, so several pictures are laid out to decide
 * exactly which pixel is sampled. Single-channel input and neutral settings must leave the samples
 * alone.
 */
#include "pipeline/finish/finishing_stages.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

constexpr float stages_nan = std::numeric_limits<float>::quiet_NaN();

/// A picture of the given pixels (r, g, b each).
ImageBuf pixels(std::initializer_list<std::array<float, 3>> px) {
  // One row, with one column per pixel; pixel() reads back from the same row 0.
  ImageBuf p(px.size(), 1, 3);
  std::size_t i = 0;
  for (const auto& v : px) {
    for (std::size_t c = 0; c < 3; ++c) p.at(c, i, 0) = v[c];
    ++i;
  }
  return p;
}

std::array<float, 3> pixel(const ImageBuf& p, std::size_t i) { return {p.at(0, i, 0), p.at(1, i, 0), p.at(2, i, 0)}; }

// Pictures of every shape with non-finite samples scattered through them.
ImageBuf shaped_picture(std::size_t w, std::size_t h, std::size_t c, std::uint32_t seed) {
  ImageBuf p(w, h, c);
  std::uint32_t s = seed * 2654435761u + 7u;
  for (float& x : p.data) {
    s = s * 1664525u + 1013904223u;
    // The top 24 bits divided by 2^24 are exact in a float, so the values lie from -0.1 up to just
    // below 0.9 and are the same on each run. The generator relies on unsigned wrap-around.
    x = static_cast<float>(s >> 8) / 16777216.0f - 0.1f;
  }
  for (std::size_t i = 3; i < p.data.size(); i += 131) p.data[i] = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t i = 10; i < p.data.size(); i += 397) p.data[i] = std::numeric_limits<float>::infinity();
  // Sample 0 is read at any stride, so a negative zero there shows whether its sign is treated the
  // same way by both forms.
  if (!p.data.empty()) p.data[0] = -0.0f;
  return p;
}

// Plain == would call two NaNs different and 0 and -0 equal; comparing the bytes does neither.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(FinishingStages, StridedLuminanceIsTheSampledPlane) {
  for (std::size_t c : {1u, 2u, 3u, 4u}) {
    const ImageBuf p = shaped_picture(97, 61, c, static_cast<std::uint32_t>(c));
    const std::vector<float> full = imagebuf::luminance(p);
    for (std::size_t stride : {1u, 3u, 9u, 1000u}) {
      const auto part = pipeline::strided_luminance(p, stride);
      // The size is rounded up, as index 0 is always taken: 97 x 61 = 5917 pixels at stride 1000
      // give 6 samples.
      ASSERT_EQ(part.size(), (full.size() + stride - 1) / stride) << c << " " << stride;
      for (std::size_t j = 0; j < part.size(); ++j) ASSERT_TRUE(same_bits(part[j], full[j * stride])) << j;
    }
  }
  // A picture shorter than its planes has the zero luminance imagebuf gives it.
  ImageBuf short_picture = shaped_picture(10, 10, 3, 5);
  // Half of the 300 samples are cut off while width and height stay. The result still follows the
  // stated size: 100 pixels at stride 3 give 34 zeros.
  short_picture.data.resize(150);
  const auto zeros = pipeline::strided_luminance(short_picture, 3);
  EXPECT_EQ(zeros.size(), 34u);
  for (float v : zeros) EXPECT_EQ(v, 0.0f);
}

TEST(FinishingStages, BlackPointOffsetOnThePictureMatchesTheLuminanceForm) {
  for (std::size_t c : {1u, 3u}) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
      const ImageBuf p = shaped_picture(301, 211, c, seed);
      // The two overloads must agree in bits, since the one that takes the picture is meant to
      // replace building the whole luminance plane first.
      const auto a = pipeline::black_point_offset(p, 0.12f);
      const auto b = pipeline::black_point_offset(imagebuf::luminance(p), 0.12f);
      ASSERT_TRUE(a && b);
      EXPECT_TRUE(same_bits(*a, *b)) << *a << " " << *b;
    }
  }
  ImageBuf all_nan(20, 20, 3);
  for (float& v : all_nan.data) v = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(pipeline::black_point_offset(all_nan, 0.1f));
}

TEST(FinishingStages, ColourBalanceClampsTheGains) {
  ImageBuf p = pixels({{0.5f, 0.5f, 0.5f}});
  Adjustments adj;
  // The gains are held between 0.2 and 3: 5 acts as 3, and 0 acts as 0.2, giving 0.5 x 0.2 = 0.1.
  // A gain of 0 therefore does not black out a channel.
  adj.color_balance = std::array<float, 3>{5.0f, 1.0f, 0.0f};
  pipeline::apply_colour_balance(p, adj);
  EXPECT_FLOAT_EQ(p.at(0, 0, 0), 1.5f);  // 3 x, and no clamp of the samples
  EXPECT_FLOAT_EQ(p.at(1, 0, 0), 0.5f);
  EXPECT_FLOAT_EQ(p.at(2, 0, 0), 0.1f);

  ImageBuf mono(1, 1, 1);
  mono.data[0] = 0.5f;
  pipeline::apply_colour_balance(mono, adj);
  EXPECT_EQ(mono.data[0], 0.5f);
}

TEST(FinishingStages, SkyTiltRemovesTheSlopeAndKeepsTheOffset) {
  const std::size_t w = 64, h = 48;
  ImageBuf p(w, h, 3);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const float u = 2.0f * static_cast<float>(x) / static_cast<float>(w) - 1.0f;
      p.at(0, x, y) = 0.3f + 0.05f * u;  // red gradient left to right
      p.at(1, x, y) = 0.2f;
      p.at(2, x, y) = 0.25f;
    }
  double mean_before = 0;
  for (const float v : p.plane(0)) mean_before += v;
  pipeline::sky_tilt(p);
  double mean_after = 0;
  for (std::size_t x = 0; x < w; ++x) {
    EXPECT_NEAR(p.at(0, x, 0), p.at(0, 0, 0), 1e-5f) << x;
    EXPECT_NEAR(p.at(2, x, 7), 0.25f, 1e-5f);
    // Green is the reference that red and blue are fitted against, so it is compared exactly.
    EXPECT_EQ(p.at(1, x, 5), 0.2f);
  }
  for (const float v : p.plane(0)) mean_after += v;
  // Only the slope goes, not the level. Since x stops at w - 1, the mean of u is -1/64, so
  // removing 0.05 u raises the mean by about 0.0008, which the tolerance of 0.001 allows for.
  EXPECT_NEAR(mean_after / static_cast<double>(w * h), mean_before / static_cast<double>(w * h), 1e-3);

  ImageBuf mono(8, 8, 1);
  mono.data[3] = 0.7f;
  const ImageBuf copy = mono.clone();
  pipeline::sky_tilt(mono);
  EXPECT_EQ(mono.data, static_cast<std::vector<float>>(copy.data));
}

/// The sky tilt written plainly: the luminance plane, every 17th value
/// sorted in total order, and the fit and removal pixel by pixel.
void sky_tilt_by_sort(ImageBuf& p) {
  const std::size_t w = p.width, h = p.height, n = p.plane_size();
  const std::vector<float> lum = imagebuf::luminance(p);
  std::vector<float> sample;
  for (std::size_t i = 0; i < n; i += 17) sample.push_back(lum[i]);
  // With NaN in the sample, plain < is not a valid ordering for std::sort. The total order gives
  // each NaN and both zeros a definite place, so the median is well defined.
  std::sort(sample.begin(), sample.end(), num::TotalOrderLess{});
  const float m = sample[std::min(sample.size() - 1, static_cast<std::size_t>(static_cast<float>(sample.size()) * 0.5f))];
  const double dw = static_cast<double>(w), dh = static_cast<double>(h);
  std::array<double, 9> r{}, b{};  // n, su, sv, suu, svv, suv, sd, sud, svd
  const auto add = [](std::array<double, 9>& s, double u, double v, double d) {
    const std::array<double, 9> t{1, u, v, u * u, v * v, u * v, d, u * d, v * d};
    for (std::size_t k = 0; k < 9; ++k) s[k] += t[k];
  };
  for (std::size_t i = 0; i < n; i += 7) {
    // Written as a negation so that a NaN luminance is skipped too; if the median itself is NaN,
    // no pixel passes and both slopes become 0.
    if (!(lum[i] <= m)) continue;
    const double u = 2.0 * static_cast<double>(i % w) / dw - 1.0, v = 2.0 * static_cast<double>(i / w) / dh - 1.0;
    const float dr = p.data[i] - p.data[n + i], db = p.data[2 * n + i] - p.data[n + i];
    // Red and blue keep separate sums and separate tests, so a non-finite red sample does not cost
    // blue its own.
    if (std::isfinite(dr)) add(r, u, v, static_cast<double>(dr));
    if (std::isfinite(db)) add(b, u, v, static_cast<double>(db));
  }
  const auto slopes = [](const std::array<double, 9>& s) -> std::array<float, 2> {
    const auto det3 = [](double a, double b, double c, double d, double e, double f, double g, double h, double i) {
      return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    };
    // The symmetric 3 x 3 matrix of the least-squares fit d = a + b u + c v. Cramer's rule then
    // puts the right-hand side in the second column for b and in the third for c. The constant a
    // is not computed, as the level is to be kept.
    const double det = det3(s[0], s[1], s[2], s[1], s[3], s[5], s[2], s[5], s[4]);
    // Too few samples, or samples on one line, do not fix a plane. A 1 x 1 picture has one sample
    // and a determinant of 0, so nothing is removed.
    if (std::fabs(det) < 1e-12) return {0.0f, 0.0f};
    return {static_cast<float>(det3(s[0], s[6], s[2], s[1], s[7], s[5], s[2], s[8], s[4]) / det),
            static_cast<float>(det3(s[0], s[1], s[6], s[1], s[3], s[7], s[2], s[5], s[8]) / det)};
  };
  const auto [br, cr] = slopes(r);
  const auto [bb, cb] = slopes(b);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = 2.0 * static_cast<double>(i % w) / dw - 1.0, v = 2.0 * static_cast<double>(i / w) / dh - 1.0;
    // The order of the arguments matters for the bits: std::max returns its first argument unless
    // that is less than the second, so NaN and -0 pass through unchanged.
    p.data[i] = std::max(static_cast<float>(static_cast<double>(p.data[i]) - (br * u + cr * v)), 0.0f);
    p.data[2 * n + i] = std::max(static_cast<float>(static_cast<double>(p.data[2 * n + i]) - (bb * u + cb * v)), 0.0f);
  }
}

TEST(FinishingStages, SkyTiltLeavesOutASkySampleWhoseChannelIsMinusInfinity) {
  const std::size_t w = 64, h = 48;
  ImageBuf clean(w, h, 3);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const float u = 2.0f * static_cast<float>(x) / static_cast<float>(w) - 1.0f;
      clean.at(0, x, y) = 0.3f + 0.05f * u;
      clean.at(1, x, y) = 0.2f + 0.001f * static_cast<float>((x * 7 + y * 3) % 5);
      clean.at(2, x, y) = 0.25f - 0.04f * u;
    }
  // Pixel 0 is a sky sample of the fit (every 7th pixel, luminance at or
  // below the median); a -inf red there passes the luminance test.
  ImageBuf bad = clean.clone();
  // Its luminance becomes -inf, which is still at or below the median. The pixel was among the
  // darkest before, so the median does not move and only red's fit loses a sample.
  bad.at(0, 0, 0) = -std::numeric_limits<float>::infinity();
  pipeline::sky_tilt(clean);
  pipeline::sky_tilt(bad);
  // Starts at 1 to leave out the damaged pixel itself. Red may differ slightly because its fit has
  // one sample less; blue must be identical.
  for (std::size_t i = 1; i < w * h; ++i) {
    ASSERT_TRUE(std::isfinite(bad.data[i])) << i;
    EXPECT_NEAR(bad.data[i], clean.data[i], 2e-3f) << i;
    EXPECT_EQ(bad.data[2 * w * h + i], clean.data[2 * w * h + i]) << i;  // blue's fit lost nothing
  }
  EXPECT_NEAR(bad.at(0, w - 1, 0), bad.at(0, 0, 1), 2e-3f);  // red's slope still removed
}

TEST(FinishingStages, SkyTiltGivesTheBitsOfASortedSampleWhateverTheSamplesHold) {
  // Sizes from one pixel to more samples than one counting chunk; samples
  // with NaN of either sign around the middle, signed zeros, infinities and
  // many ties; one thread and many.
  const std::size_t sizes[][2] = {{1, 1}, {3, 5}, {17, 1}, {34, 2}, {101, 57}, {1300, 900}};
  // Kind 0 is plain; 1 has NaN of both signs in about 45% of the samples; 2 has signed zeros in
  // about 60%; 3 has a few infinities and bright values; 4 rounds down to steps of 0.05 to make
  // ties; 5 adds a fourth channel.
  for (int kind = 0; kind < 6; ++kind)
    for (const auto& size : sizes) {
      const std::size_t w = size[0], h = size[1], n = w * h;
      ImageBuf base(w, h, kind == 5 ? 4 : 3);
      std::uint32_t s = static_cast<std::uint32_t>(kind * 1000 + w);
      for (std::size_t c = 0; c < base.channels; ++c)
        for (std::size_t i = 0; i < n; ++i) {
          s = s * 1664525u + 1013904223u;
          const float q = static_cast<float>(s >> 8) / 16777216.0f;
          float v = 0.1f + 0.05f * q + 0.03f * static_cast<float>(c) * static_cast<float>(i / w) / static_cast<float>(h) +
                    0.0001f * static_cast<float>(i % w);
          if (kind == 1 && q < 0.45f) v = q < 0.2f ? -stages_nan : stages_nan;
          if (kind == 2 && q < 0.6f) v = q < 0.3f ? -0.0f : 0.0f;
          if (kind == 3 && q < 0.02f) v = q < 0.01f ? std::numeric_limits<float>::infinity() : 2.0f;
          if (kind == 4) v = std::floor(v * 20.0f) / 20.0f;
          base.data[c * n + i] = v;
        }
      // The reference is worked out once per picture, so both thread counts are held to the same
      // bits and not just to each other.
      ImageBuf expected = base.clone();
      sky_tilt_by_sort(expected);
      for (const int threads : {1, 8}) {
        const par::ThreadLimit limit(threads);
        ImageBuf p = base.clone();
        pipeline::sky_tilt(p);
        ASSERT_EQ(p.data.size(), expected.data.size());
        EXPECT_EQ(std::memcmp(p.data.data(), expected.data.data(), p.data.size() * sizeof(float)), 0)
            << "kind " << kind << ", " << w << " x " << h << ", " << threads << " threads";
      }
    }
}

TEST(FinishingStages, UserLevels) {
  ImageBuf p(4, 1, 1);
  p.data = std::vector<float>{0.25f, 0.0f, 1.0f, 0.7f};
  EXPECT_FALSE(pipeline::apply_user_levels(p, {}).has_value());
  EXPECT_EQ(p.data[0], 0.25f);

  Adjustments mid;
  mid.levels_mid = 0.25f;
  // With black 0 and white 1, a mid of 0.25 gives gamma = log 0.5 / log 0.25 = 0.5, so 0.25
  // becomes 0.5.
  const auto hist = pipeline::apply_user_levels(p, mid);
  ASSERT_TRUE(hist.has_value());
  ASSERT_EQ(hist->size(), 1u);
  EXPECT_EQ((*hist)[0][64], 1u);  // 0.25 x 255 rounds to 64, taken before the levels
  EXPECT_EQ((*hist)[0][0], 1u);
  EXPECT_EQ((*hist)[0][255], 1u);
  EXPECT_FLOAT_EQ(p.data[0], 0.5f);

  Adjustments crossed;
  crossed.levels_black = 0.6f;
  crossed.levels_white = 0.4f;
  ImageBuf q(3, 1, 1);
  // White lies below black, so it is moved to 0.6 + 0.001 = 0.601. The three samples fall below,
  // within and above that narrow range.
  q.data = std::vector<float>{0.5f, 0.6005f, 0.61f};
  (void)pipeline::apply_user_levels(q, crossed);
  EXPECT_EQ(q.data[0], 0.0f);
  EXPECT_GT(q.data[1], 0.0f);
  EXPECT_LT(q.data[1], 1.0f);
  EXPECT_EQ(q.data[2], 1.0f);  // above 0.601 is white
}

TEST(FinishingStages, BrightDesaturation) {
  // The first pixel has a luminance of about 0.92 and counts as bright. Pure red has only 0.2126,
  // so it keeps its colour although one channel is full.
  ImageBuf p = pixels({{1.0f, 0.9f, 0.9f}, {1.0f, 0.0f, 0.0f}});
  pipeline::desaturate_bright(p);
  const auto a = pixel(p, 0);
  EXPECT_LT(a[0] - a[1], 0.02f);  // nearly grey
  EXPECT_EQ(pixel(p, 1), (std::array<float, 3>{1.0f, 0.0f, 0.0f}));
}

TEST(FinishingStages, NeutralColourToolsDoNotRun) {
  // Samples out of range and a NaN would show even a bare clamp, so this proves that neutral
  // settings return before touching the picture.
  ImageBuf p = pixels({{1.5f, -0.2f, stages_nan}});
  pipeline::apply_colour_tools(p, ColorAdjustments{});
  EXPECT_EQ(p.at(0, 0, 0), 1.5f);
  EXPECT_EQ(p.at(1, 0, 0), -0.2f);
  EXPECT_TRUE(std::isnan(p.at(2, 0, 0)));
}

TEST(FinishingStages, HydrogenAlphaInGreen) {
  // Green's excess is e = g - (r + b) / 2; red gains e and green loses 0.3 e. Pixel 0 has e = 0.4,
  // giving 0.6 and 0.48. Pixel 1 has e = 0.2, giving 1.1, 0.64 and 0.1, and is then divided by its
  // peak of 1.1, which keeps the hue. Pixel 2 has e = -0.1 and is left alone.
  ImageBuf p = pixels({{0.2f, 0.6f, 0.2f}, {0.9f, 0.7f, 0.1f}, {0.5f, 0.3f, 0.3f}});
  SceneMeasurement m;
  m.ha_in_green = true;
  pipeline::StyleParams params;
  // A factor of 1 makes the saturation step itself neutral, so only the green correction shows in
  // the results.
  params.saturation = 1.0f;
  pipeline::saturation_stage(p, params, m);
  const auto a = pixel(p, 0);
  EXPECT_FLOAT_EQ(a[0], 0.6f);
  EXPECT_FLOAT_EQ(a[1], 0.48f);
  EXPECT_FLOAT_EQ(a[2], 0.2f);
  const auto b = pixel(p, 1);
  EXPECT_FLOAT_EQ(b[0], 1.0f);
  EXPECT_FLOAT_EQ(b[1], 0.64f / 1.1f);
  EXPECT_FLOAT_EQ(b[2], 0.1f / 1.1f);
  EXPECT_EQ(pixel(p, 2), (std::array<float, 3>{0.5f, 0.3f, 0.3f}));
}

TEST(FinishingStages, SaturationAboutLuminance) {
  const float y = 0.2126f * 0.6f + 0.7152f * 0.3f + 0.0722f * 0.1f;
  pipeline::StyleParams params;
  // With a factor of 0 each channel falls onto the luminance, about 0.349 here.
  params.saturation = 0.0f;
  ImageBuf p = pixels({{0.6f, 0.3f, 0.1f}});
  pipeline::saturation_stage(p, params, std::nullopt);
  for (const float v : pixel(p, 0)) EXPECT_FLOAT_EQ(v, y);

  // So close to 1 that it counts as neutral; the samples are compared exactly to show that no
  // arithmetic was done on them.
  params.saturation = 1.00005f;
  ImageBuf q = pixels({{0.6f, 0.3f, 0.1f}});
  pipeline::saturation_stage(q, params, std::nullopt);
  EXPECT_EQ(pixel(q, 0), (std::array<float, 3>{0.6f, 0.3f, 0.1f}));

  params.saturation = 2.0f;
  ImageBuf mono(2, 1, 1);
  mono.data = std::vector<float>{0.3f, 0.6f};
  pipeline::saturation_stage(mono, params, std::nullopt);
  EXPECT_EQ(mono.data, (std::vector<float>{0.3f, 0.6f}));
}

TEST(FinishingStages, ContrastCurve) {
  struct Case {
    float contrast, in, want;
  };
  // A contrast of 5 gives the same as 1, so the setting is limited. A negative contrast flattens
  // instead: 0.25 moves up to 0.375, towards the middle.
  for (const Case c : {Case{1.0f, 0.25f, 0.125f}, Case{1.0f, 0.75f, 0.875f}, Case{1.0f, 0.5f, 0.5f},
                       Case{1.0f, 1.3f, 1.0f}, Case{1.0f, -0.2f, 0.0f}, Case{5.0f, 0.25f, 0.125f},
                       Case{-1.0f, 0.25f, 0.375f}}) {
    // Sample 0 (0.5, kept by the curve) is the only sky sample, so the sky shift is 0.
    ImageBuf p(2, 1, 1);
    p.data = std::vector<float>{0.5f, c.in};
    Adjustments adj;
    adj.contrast = c.contrast;
    pipeline::StyleParams params;
    params.target_background = 0.5f;
    pipeline::black_point_stage(p, params, adj);
    EXPECT_FLOAT_EQ(p.data[1], c.want) << c.contrast << " " << c.in;
  }
}

TEST(FinishingStages, BlackPointLandsTheSkyOnTheTarget) {
  ImageBuf p(30, 30, 3);
  // The three planes are equal, so the luminance is the same ramp from 0.2 to 0.2899. The sampled
  // median is pixel 450 at 0.245, and the shift of -0.145 leaves the darkest pixel at 0.055, clear
  // of any floor at 0.
  for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] = 0.2f + 0.0001f * static_cast<float>(i % 900);
  pipeline::StyleParams params;
  params.target_background = 0.1f;
  pipeline::black_point_stage(p, params, {});
  const std::vector<float> lum = imagebuf::luminance(p);
  std::vector<float> sample;
  // Uses the same step of nine as the stage, since the target is met by the median of that sample
  // and not by that of the whole plane.
  for (std::size_t i = 0; i < lum.size(); i += 9) sample.push_back(lum[i]);
  std::sort(sample.begin(), sample.end());
  EXPECT_NEAR(sample[sample.size() / 2], 0.1f, 1e-6f);

  // A small contrast is neutral: no clamp of samples above 1.
  ImageBuf q(3, 3, 1);
  for (auto& v : q.data) v = 0.5f;
  q.data[1] = 1.5f;  // index 0 is the only sky sample
  Adjustments tiny;
  tiny.contrast = 0.00005f;
  params.target_background = 0.5f;
  pipeline::black_point_stage(q, params, tiny);
  EXPECT_FLOAT_EQ(q.data[1], 1.5f);

  // All luminance samples at every ninth index are NaN: levels kept.
  ImageBuf r(9, 1, 1);
  for (auto& v : r.data) v = 0.3f;
  // Index 0 is the only sample taken from nine pixels. The target is still 0.5 here, so any shift
  // would move the others away from 0.3.
  r.data[0] = stages_nan;
  pipeline::black_point_stage(r, params, {});
  EXPECT_EQ(r.data[1], 0.3f);
}

}  // namespace
}  // namespace nightloom

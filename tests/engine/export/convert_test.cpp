// The integer and interleaved conversions of the encoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "../with_threads.hpp"
#include "engine/export/convert.hpp"
#include "readers.hpp"

namespace nightloom::exporting {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Samples spread over -0.2..1.2 from a seeded generator, every `every`-th
// one taken in turn from `specials`.
void fill_with_specials(ImageBuf& img, std::uint32_t state, std::size_t every, std::span<const float> specials) {
  for (std::size_t i = 0; i < img.data.size(); ++i) {
    // The generator steps at the special positions too, so the ordinary samples depend on the seed
    // and their index alone, whatever `every` is. The product wraps modulo 2^32, which is defined
    // for unsigned integers.
    state = state * 1664525u + 1013904223u;
    // Neither `every` nor the size of `specials` may be 0, as both are divisors. With `every` at
    // 37 and nine specials, index 0 takes the first, 37 the second and 333 the first again. The
    // shift leaves 24 bits, which a float holds exactly, so the quotient lies in 0..1 before it is
    // stretched.
    img.data[i] = i % every == 0 ? specials[(i / every) % specials.size()]
                                 : static_cast<float>(state >> 8) / 16777216.0f * 1.4f - 0.2f;
  }
}

TEST(Convert, SampleTable) {
  struct Case {
    float v;
    std::uint8_t b8;
    std::uint16_t b16;
    float f;
  };
  // The integer outputs clamp to 0..1, scale, add 0.5 and truncate, with NaN as 0: 0.998 gives
  // 254.49 + 0.5, so 254, while 0.999 gives 254.745 + 0.5, so 255. The float output differs: 7.0
  // stays 7.0, and both infinities become 0.
  const Case cases[] = {
      {kNaN, 0, 0, 0.0f},       {-0.3f, 0, 0, 0.0f},       {7.0f, 255, 65535, 7.0f},   {0.5f, 128, 32768, 0.5f},
      {0.998f, 254, 65404, 0.998f}, {0.999f, 255, 65469, 0.999f}, {0.0f, 0, 0, 0.0f},    {1.0f, 255, 65535, 1.0f},   {kInf, 255, 65535, 0.0f},
      {-kInf, 0, 0, 0.0f},      {1.0f / 255.0f, 1, 257, 1.0f / 255.0f}};
  ImageBuf img(std::size(cases), 1, 3);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    img.at(0, i, 0) = cases[i].v;
    // A constant middle plane shows that its samples land in the second slot of the pixel whatever
    // lies beside them. Before truncation 0.25 gives 64.25 and 16384.25.
    img.at(1, i, 0) = 0.25f;
    img.at(2, i, 0) = cases[i].v;
  }
  const Rgb8Image r8 = to_rgb8(img);
  const Rgb16Image r16 = to_rgb16(img);
  std::vector<float> rows(img.plane_size() * 3);
  convert_rows(img, rows);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(r8.samples[3 * i], cases[i].b8) << i;
    EXPECT_EQ(r8.samples[3 * i + 1], 64) << i;
    EXPECT_EQ(r8.samples[3 * i + 2], cases[i].b8) << i;
    EXPECT_EQ(r16.samples[3 * i], cases[i].b16) << i;
    EXPECT_EQ(r16.samples[3 * i + 1], 16384) << i;
    EXPECT_EQ(rows[3 * i], cases[i].f) << i;
    EXPECT_EQ(rows[3 * i + 1], 0.25f) << i;
  }
}

TEST(Convert, GreyAndTwoPlanePicturesRepeatPlaneZero) {
  for (std::size_t channels : {1u, 2u}) {
    ImageBuf img = test::test_picture(17, 5, channels);
    const Rgb8Image r8 = to_rgb8(img);
    const Rgb16Image r16 = to_rgb16(img);
    std::vector<float> rows(img.plane_size() * 3);
    convert_rows(img, rows);
    for (std::size_t i = 0; i < img.plane_size(); ++i) {
      const float v = img.data[i];
      // The expected value is not clamped, so it matches the converter only for picture samples
      // within 0..1.
      EXPECT_EQ(r8.samples[3 * i], static_cast<std::uint8_t>(v * 255.0f + 0.5f));
      EXPECT_EQ(r8.samples[3 * i], r8.samples[3 * i + 1]);
      EXPECT_EQ(r8.samples[3 * i], r8.samples[3 * i + 2]);
      EXPECT_EQ(r16.samples[3 * i + 1], r16.samples[3 * i + 2]);
      EXPECT_EQ(rows[3 * i], v);
      EXPECT_EQ(rows[3 * i + 2], v);
    }
  }
}

TEST(Convert, LongRowsQuantiseEverySampleAlike) {
  // Rows longer than the converter's blocks, of a length that leaves a
  // tail, with the special values spread over them: every sample is the
  // scalar rule's, grey and colour, 8 and 16 bits.
  const auto expected = [](float v, float scale) {
    // Written as v > 0 so that NaN, which fails the comparison, becomes 0. The clamp must come
    // before the cast, because converting an infinity to an integer is undefined.
    float c = v > 0.0f ? v : 0.0f;
    c = c < 1.0f ? c : 1.0f;
    return static_cast<std::int32_t>(c * scale + 0.5f);
  };
  const float specials[] = {kNaN, kInf, -kInf, -0.0f, 0.0f, 1.0f, 0.5f / 255.0f, 1.5f / 255.0f, 254.5f / 255.0f};
  for (std::size_t channels : {1u, 3u}) {
    // 1031 is 1024 + 7, so a row leaves a tail for any power-of-two block from 2 to 1024 samples.
    ImageBuf img(1031, 3, channels);
    fill_with_specials(img, 12345, 37, specials);
    const Rgb8Image r8 = to_rgb8(img);
    const Rgb16Image r16 = to_rgb16(img);
    const std::size_t n = img.plane_size();
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t c = 0; c < 3; ++c) {
        // The picture is planar and the results are interleaved. With n = 3093, colour channel 2
        // of pixel 5 is read at 6191 and compared at 17; grey reads plane 0 for all three
        // channels.
        const float v = img.data[(channels == 1 ? 0 : c) * n + i];
        ASSERT_EQ(r8.samples[3 * i + c], static_cast<std::uint8_t>(expected(v, 255.0f))) << channels << " " << i;
        ASSERT_EQ(r16.samples[3 * i + c], static_cast<std::uint16_t>(expected(v, 65535.0f))) << channels << " " << i;
      }
    }
  }
}

TEST(Convert, UncachedSixteenBitLevelsAreThePicturesLevels) {
  // Runs starting at every alignment and ending with every tail, with the
  // special values among them: each level is to_rgb16's for that sample.
  const float specials[] = {kNaN, kInf, -kInf, -0.0f, 0.0f, 1.0f, 0.5f / 65535.0f, 65534.5f / 65535.0f};
  ImageBuf img(1061, 1, 1);
  fill_with_specials(img, 777, 13, specials);
  const Rgb16Image levels = to_rgb16(img);
  std::vector<std::uint16_t> out(img.data.size() + 8);
  for (std::size_t start = 0; start < 8; ++start) {
    // The short lengths sit around multiples of eight, and 0 must write nothing. The longest is
    // 1053, so from start 7 it ends at 1060, still inside the 1061 samples.
    for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9},
                               std::size_t{23}, img.data.size() - 8}) {
      // Refilled before each run so that levels left by an earlier one cannot pass for new output,
      // and so that the slot after the run has a known value.
      std::fill(out.begin(), out.end(), std::uint16_t{1234});
      quantise16_uncached(std::span<const float>(img.data.data() + start, length), out.data() + start);
      for (std::size_t i = 0; i < length; ++i) {
        ASSERT_EQ(out[start + i], levels.samples[3 * (start + i)]) << start << " " << length << " " << i;
      }
      EXPECT_EQ(out[start + length], 1234u) << "written past the run";
    }
  }
}

TEST(Convert, SameBytesForAnyThreadCount) {
  const ImageBuf img = test::test_picture(700, 300, 3);
  const Rgb16Image one = with_threads(1, [&] { return to_rgb16(img); });
  const Rgb16Image many = with_threads(8, [&] { return to_rgb16(img); });
  // Checked first because std::equal takes its length from the first range and would read past a
  // shorter second one.
  ASSERT_EQ(one.sample_count(), many.sample_count());
  EXPECT_TRUE(std::equal(one.view().begin(), one.view().end(), many.view().begin()));
}

}  // namespace
}  // namespace nightloom::exporting

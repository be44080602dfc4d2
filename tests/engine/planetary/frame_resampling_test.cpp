/*
 * Compares frame warping and environment-value parsing with expected results worked out in the
 * tests. Most warp tests build a synthetic ramp, rebuild the sampling position by hand, call
 * sample_bicubic on the source and clamp to 0..1. Comparisons are mostly bit-exact, so the hand
 * calculation has to use the same float operations in the same order as the warp code. The last
 * test needs no image: it runs one table of raw values through four parsers.
 */
#include "engine/planetary/frame_resampling.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "engine/planetary/env_switch.hpp"
#include "support/planet_capture.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {
namespace {

ImageBuf ramp(std::size_t w, std::size_t h, std::size_t ch) {
  ImageBuf img(w, h, ch);
  for (std::size_t c = 0; c < ch; ++c)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x)
        img.at(c, x, y) = 0.1f + 0.01f * static_cast<float>(x) + 0.003f * static_cast<float>(y * y % 17) +
                          0.05f * static_cast<float>(c);
  return img;
}

TEST(FrameResampling, TinyShiftCopiesUnclampedValues) {
  ImageBuf img = ramp(16, 8, 1);
  img.at(0, 3, 3) = 1.7f;
  // A shift of 0.00005 px must take the copy path. The planted 1.7 proves it, because the sampling
  // path would clamp it to 1.
  const ImageBuf out = warp_frame(img, 0.00005f, 0.0f);
  EXPECT_EQ(out.data, std::vector<float>(img.data));
}

TEST(FrameResampling, HalfPixelShiftZeroesTheLastColumnAndSamplesTheRest) {
  const ImageBuf img = ramp(20, 10, 3);
  const ImageBuf out = warp_frame(img, 0.5f, 0.0f);
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < 10; ++y) {
      // Column 19 would sample x = 19.5, past the last pixel centre at 19, and must become 0.
      // Column 18 samples 18.5 and is still interpolated.
      EXPECT_EQ(out.at(c, 19, y), 0.0f);
      for (std::size_t x = 0; x < 19; ++x) {
        const float want = std::clamp(
            img.sample_bicubic(c, static_cast<float>(x) + 0.5f, static_cast<float>(y)), 0.0f, 1.0f);
        ASSERT_EQ(out.at(c, x, y), want) << c << " " << x << " " << y;
      }
    }
  }
}

TEST(FrameResampling, ScaleSizesAndPixelCentres) {
  const ImageBuf img = ramp(100, 80, 1);
  // A scale of 1.00005 counts as no scaling, so the result must equal the plain warp, size
  // included.
  const ImageBuf same = shift_and_scale(img, 0.3f, 0.0f, 1.00005f);
  EXPECT_EQ(same.data, std::vector<float>(warp_frame(img, 0.3f, 0.0f).data));
  const ImageBuf up = shift_and_scale(img, 0.0f, 0.0f, 1.5f);
  ASSERT_EQ(up.width, 150u);
  ASSERT_EQ(up.height, 120u);
  EXPECT_EQ(up.at(0, 0, 0), 0.0f);  // samples (-1/6, -1/6): outside
  const float inv = 1.0f / 1.5f;
  // Pixel centres sit at +0.5: output 10 maps to 10.5 / 1.5 - 0.5 = 6.5, and output 20 to about
  // 13.17. Multiplying by inv instead of dividing matters, since the two can differ in the last
  // bit and the comparison is exact.
  const float sx = (10.5f * inv - 0.5f), sy = (20.5f * inv - 0.5f);
  EXPECT_EQ(up.at(0, 10, 20), std::clamp(img.sample_bicubic(0, sx, sy), 0.0f, 1.0f));
}

TEST(FrameResampling, OnePointWarpShiftsEveryPixelByItsOffset) {
  const ImageBuf img = ramp(30, 20, 3);
  const PointOffset p{15.0f, 10.0f, 2.0f, 1.0f};
  // With a single point its weight cancels, leaving the offset (2, 1) everywhere. Unlike
  // warp_frame, no border is expected to be zeroed: x = 29 asks for 31 and must give whatever
  // sample_bicubic returns there, clamped.
  const ImageBuf out = warp_by_points(img, std::span(&p, 1), {0.0f, 0.0f});
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < 20; ++y)
      for (std::size_t x = 0; x < 30; ++x)
        ASSERT_EQ(out.at(c, x, y),
                  std::clamp(img.sample_bicubic(c, static_cast<float>(x) + 2.0f,
                                                static_cast<float>(y) + 1.0f),
                             0.0f, 1.0f));
}

TEST(FrameResampling, PointWarpMatchesTheScalarWeightingAndFallsBackWithoutPoints) {
  const ImageBuf img = ramp(40, 30, 1);
  const std::vector<PointOffset> pts{{5, 5, 1.0f, -0.5f}, {30, 8, -1.5f, 0.25f}, {20, 25, 0.5f, 2.0f}};
  const ImageBuf out = warp_by_points(img, pts, {0.0f, 0.0f});
  for (const auto [x, y] : {std::pair{0, 0}, std::pair{17, 11}, std::pair{39, 29}}) {
    float s = 0, sx = 0, sy = 0;
    for (const auto& p : pts) {
      const float ddx = static_cast<float>(x) - p.x, ddy = static_cast<float>(y) - p.y;
      // The 64 keeps the weight finite on the point itself (1/64) and halves it 8 px away (1/128).
      // Sums run in point order because float addition depends on order.
      const float w = 1.0f / ((ddx * ddx + ddy * ddy) + 64.0f);
      s += w;
      sx += w * p.dx;
      sy += w * p.dy;
    }
    const float want = std::clamp(
        img.sample_bicubic(0, static_cast<float>(x) + sx / s, static_cast<float>(y) + sy / s), 0.0f, 1.0f);
    EXPECT_EQ(out.at(0, x, y), want) << x << "," << y;
  }
  // With no points there is no weight sum to divide by, so the fallback offset applies: x = 3
  // samples x = 4.
  const ImageBuf fb = warp_by_points(img, {}, {1.0f, 0.0f});
  EXPECT_EQ(fb.at(0, 3, 3), std::clamp(img.sample_bicubic(0, 4.0f, 3.0f), 0.0f, 1.0f));
}

TEST(FrameResampling, BitIdenticalAtOneAndEightThreads) {
  const ImageBuf img = ramp(257, 131, 3);
  std::vector<PointOffset> pts;
  for (int i = 0; i < 12; ++i) pts.push_back({static_cast<float>(i * 20), static_cast<float>(i * 10), 0.1f * i, -0.05f * i});
  ImageBuf a, b, c, d;
  {
    // The braces end the one-thread limit before the eight-thread one begins. 131 rows do not
    // divide evenly by eight, so uneven splits are covered too.
    par::ThreadLimit one(1);
    a = warp_by_points(img, pts, {0, 0});
    c = shift_and_scale(img, 0.3f, -0.7f, 1.5f);
  }
  {
    par::ThreadLimit eight(8);
    b = warp_by_points(img, pts, {0, 0});
    d = shift_and_scale(img, 0.3f, -0.7f, 1.5f);
  }
  EXPECT_EQ(a.data, std::vector<float>(b.data));
  EXPECT_EQ(c.data, std::vector<float>(d.data));
}

struct SwitchCase {
  const char* value;
  bool presence;
  bool default_on;
  std::optional<float> number;
  std::optional<std::uint64_t> unsigned_number;
};

TEST(PlanetaryEnvironment, TheThreeFormsReadOneWay) {
  // Presence asks whether a value is set, so "0" still counts as present. Default-on yields only
  // to exactly "0"; "00" leaves it on although it parses as zero. Numbers allow one sign and no
  // spaces, and the unsigned form also rejects "-4", fractions and anything above UINT64_MAX. The
  // bytes \xff\xfe read the same as an unset value.
  const SwitchCase cases[] = {
      {nullptr, false, true, std::nullopt, std::nullopt},
      {"", true, true, std::nullopt, std::nullopt},
      {"0", true, false, 0.0f, 0},
      {"00", true, true, 0.0f, 0},
      {"off", true, true, std::nullopt, std::nullopt},
      {"\xff\xfe", false, true, std::nullopt, std::nullopt},
      {"1.5", true, true, 1.5f, std::nullopt},
      {"+4", true, true, 4.0f, 4},
      {"-4", true, true, -4.0f, std::nullopt},
      {"+-4", true, true, std::nullopt, std::nullopt},
      {" 2", true, true, std::nullopt, std::nullopt},
      {"2 ", true, true, std::nullopt, std::nullopt},
      {"123456789012345678901234567890", true, true, 1.2345679e29f, std::nullopt},
      {"18446744073709551615", true, true, 1.8446744e19f, UINT64_MAX},
  };
  for (const auto& c : cases) {
    // Building a std::string from a null pointer is undefined, so the unset case gets its own
    // label.
    const std::string label = c.value ? c.value : "(unset)";
    EXPECT_EQ(presence_switch(c.value), c.presence) << label;
    EXPECT_EQ(default_on_switch(c.value), c.default_on) << label;
    EXPECT_EQ(number_value(c.value), c.number) << label;
    EXPECT_EQ(unsigned_value(c.value), c.unsigned_number) << label;
  }
}

}  // namespace
}  // namespace nightloom::planetary

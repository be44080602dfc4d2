/*
 * Checks two measurements taken over a whole capture: the weights that mix colour down to grey
 * when one channel is nearly empty, and the mask over bright spots that stay still near the edge.
 * Each test writes a synthetic SER file, opens it and runs one measurement, which stores its
 * findings in the source object. The expected values are worked out from the drawn shapes and from
 * levels rounded to 8 bits.
 */
#include "video/capture_measures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/planet_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/video_files.hpp"
#include "video/ser.hpp"

namespace nightloom::video {
namespace {

using testsupport::Bytes;

// An 8-bit RGB SER (ColorID 100) of n frames, every frame a disc of
// radius r at the centre with the given colour on black.
void write_rgb_disc_ser(const std::filesystem::path& path, std::uint32_t size, std::uint32_t n, double r,
                        std::array<double, 3> colour) {
  testsupport::SerHeader h;
  h.colour_id = 100;
  h.width = size;
  h.height = size;
  h.frame_count = n;
  Bytes frame;
  // The centre lies between pixels when the size is even: 31.5 for 64.
  const double c = (size - 1) / 2.0;
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      const bool in = std::hypot(x - c, y - c) <= r;
      for (double v : colour) frame.push_back(in ? static_cast<std::uint8_t>(std::lround(v * 255.0)) : 0);
    }
  }
  testsupport::write_file_bytes(path, testsupport::ser_bytes(h, std::vector<Bytes>(n, frame)));
}

TEST(GreyMix, NearlyEmptyChannelIsMixedAway) {
  testsupport::TempDir dir;
  const auto path = dir.file("mars.ser");
  write_rgb_disc_ser(path, 64, 3, 20.0, {0.6, 0.5, 0.006});
  auto source = open_ser(path.string());
  ASSERT_TRUE(source.has_value());
  measure_grey_mix(*source);
  ASSERT_TRUE(source->grey_mix);
  // The means are the stored levels, not the requested ones: 0.6 is 153 and 0.5 rounds up from
  // 127.5 to 128. Each kept channel is scaled to their average, 0.551, and given half the mix, so
  // the weights are about 0.459 and 0.549. Blue is stored as 2 of 255 and gets no weight.
  const double mr = 153.0 / 255.0;
  const double mg = 128.0 / 255.0;
  const double target = (mr + mg) / 2.0;
  EXPECT_NEAR(source->grey_weights[0], target / mr / 2.0, 1e-6);
  EXPECT_NEAR(source->grey_weights[1], target / mg / 2.0, 1e-6);
  EXPECT_EQ(source->grey_weights[2], 0.0f);
}

TEST(GreyMix, TooFewBrightSamplesOrBalancedColourKeepColour) {
  testsupport::TempDir dir;
  struct Case {
    double radius;
    std::array<double, 3> colour;
  };
  // A radius of 5 lights only 80 of the 4096 pixels, too few to judge by although blue is nearly
  // empty. The second disc is large enough, but its blue is well filled.
  const Case cases[] = {{5.0, {0.6, 0.5, 0.006}}, {20.0, {0.6, 0.5, 0.4}}};
  for (const Case& c : cases) {
    const auto path = dir.file("capture.ser");
    write_rgb_disc_ser(path, 64, 3, c.radius, c.colour);
    auto source = open_ser(path.string());
    ASSERT_TRUE(source.has_value());
    measure_grey_mix(*source);
    EXPECT_FALSE(source->grey_mix) << c.radius;
  }
}

// Mono frames: a planet disc at (cx, cy) of radius 15 on a 0.02 sky, and a
// 6 x 5 spot at (sx, sy) per frame.
std::vector<ImageBuf> spot_frames(std::size_t w, std::size_t h, const std::vector<std::array<std::size_t, 2>>& spots) {
  std::vector<ImageBuf> frames;
  for (const auto& spot : spots) {
    ImageBuf f(w, h, 1);
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        const double d = std::hypot(static_cast<double>(x) - w / 2.0, static_cast<double>(y) - h / 2.0);
        float v = d <= 15.0 ? 0.8f : 0.02f;
        // Applied after the disc and at the same brightness, so level alone does not tell a spot
        // from the planet.
        if (x >= spot[0] && x < spot[0] + 6 && y >= spot[1] && y < spot[1] + 5) v = 0.8f;
        f.data[y * w + x] = v;
      }
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

TEST(StaticBlobs, StillSpotNearTheEdgeIsMaskedWithAMargin) {
  testsupport::TempDir dir;
  const auto path = dir.file("jupiter.ser");
  testsupport::write_planet_ser(path, spot_frames(100, 100, {{6, 8}, {6, 8}, {6, 8}}), 8, false);
  auto source = open_ser(path.string());
  ASSERT_TRUE(source.has_value());
  find_static_blobs(*source);
  ASSERT_TRUE(source->static_mask.has_value());
  // The fill is the sky level as stored: 0.02 * 255 = 5.1, rounded to 5.
  EXPECT_NEAR(source->static_fill, 5.0f / 255.0f, 1e-6);
  const auto& mask = *source->static_mask;
  std::size_t masked = 0;
  for (std::size_t y = 0; y < 100; ++y) {
    for (std::size_t x = 0; x < 100; ++x) {
      // The spot covers x 6 to 11 and y 8 to 12. A margin of 4 pixels on each side gives x 2 to 15
      // and y 4 to 16, which is 14 by 13.
      const bool expected = x >= 2 && x < 16 && y >= 4 && y < 17;
      EXPECT_EQ(mask[y * 100 + x] == 1, expected) << x << "," << y;
      masked += mask[y * 100 + x];
    }
  }
  EXPECT_EQ(masked, 14u * 13u);
}

TEST(StaticBlobs, CentralOrMovingSpotsAreKept) {
  testsupport::TempDir dir;
  // The first spot stays still and clear of the disc, which begins at x = 35. The second stays
  // near the left edge, but its rows, 8 to 12, 20 to 24 and 40 to 44, never overlap.
  const std::vector<std::vector<std::array<std::size_t, 2>>> cases = {
      {{25, 25}, {25, 25}, {25, 25}},  // not near the edge
      {{6, 8}, {6, 20}, {6, 40}},      // moves between the frames
  };
  for (const auto& spots : cases) {
    const auto path = dir.file("jupiter.ser");
    testsupport::write_planet_ser(path, spot_frames(100, 100, spots), 8, false);
    auto source = open_ser(path.string());
    ASSERT_TRUE(source.has_value());
    find_static_blobs(*source);
    EXPECT_FALSE(source->static_mask.has_value());
  }
}

TEST(StaticBlobs, FrameSizedRegionNeedsNoDeepStack) {
  // A bright region of more than a million pixels beside a dark band with
  // one still spot near the edge: the region is labelled without recursion.
  testsupport::TempDir dir;
  const std::size_t w = 1500;
  const std::size_t h = 1500;
  ImageBuf f(w, h, 1);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      // The bright part is 900 columns by 1500 rows, 1350000 connected pixels; a call nested for
      // each of them could exhaust the stack.
      float v = x >= 600 ? 0.8f : 0.02f;
      if (x >= 20 && x < 26 && y >= 700 && y < 705) v = 0.8f;
      f.data[y * w + x] = v;
    }
  }
  const auto path = dir.file("moon.ser");
  testsupport::write_planet_ser(path, {f, f, f}, 8, false);
  auto source = open_ser(path.string());
  ASSERT_TRUE(source.has_value());
  find_static_blobs(*source);
  ASSERT_TRUE(source->static_mask.has_value());
  EXPECT_EQ((*source->static_mask)[702 * w + 22], 1);
  // The large region is also still and reaches three edges of the frame, yet it must stay
  // unmasked.
  EXPECT_EQ((*source->static_mask)[702 * w + 700], 0);
}

}  // namespace
}  // namespace nightloom::video

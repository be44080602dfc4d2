#include "enhance/picture_to_send.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/planetary/frame_measures.hpp"
#include "enhance/answer_picture.hpp"

namespace nightloom::enhance {
namespace {

ImageBuf ramp(std::size_t w, std::size_t h, std::size_t c) {
  ImageBuf img(w, h, c);
  for (std::size_t p = 0; p < c; ++p)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x)
        img.at(p, x, y) = 0.1f + 0.8f * static_cast<float>(x + y) / static_cast<float>(w + h) + 0.01f * p;
  return img;
}

ImageBuf disc_scene(std::size_t w, std::size_t h, float cx, float cy, float r) {
  ImageBuf img(w, h, 3);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const float d = std::hypot(static_cast<float>(x) - cx, static_cast<float>(y) - cy);
      const float v = d <= r ? 0.8f : 0.02f;
      for (std::size_t c = 0; c < 3; ++c) img.at(c, x, y) = v;
    }
  return img;
}

TEST(PictureToSend, Geometries) {
  struct Case {
    std::uint64_t render_w, render_h;
    std::uint64_t work_w, work_h;
    std::uint64_t scaled_w, scaled_h;
    std::uint64_t canvas_w, canvas_h;
    std::uint64_t pad_x, pad_y;
  };
  const std::vector<Case> cases{
      {4000, 3000, 2048, 1536, 1819, 1364, 2046, 1364, 113, 0},
      {640, 480, 1024, 768, 1024, 768, 1152, 768, 64, 0},
      {1000, 3000, 683, 2048, 682, 2046, 1364, 2046, 341, 0},
      {300, 200, 1024, 683, 1024, 683, 1026, 684, 1, 0},
      {432, 432, 1024, 1024, 1024, 1024, 1024, 1024, 0, 0},
  };
  for (const auto& c : cases) {
    const auto [ww, wh] = working_size(c.render_w, c.render_h);
    EXPECT_EQ(ww, c.work_w) << c.render_w << "x" << c.render_h;
    EXPECT_EQ(wh, c.work_h) << c.render_w << "x" << c.render_h;
    const auto frame = frame_picture(ramp(ww, wh, 1), 0, 0, ww, wh);
    EXPECT_EQ(frame.scaled_w, c.scaled_w) << c.render_w;
    EXPECT_EQ(frame.scaled_h, c.scaled_h) << c.render_w;
    EXPECT_EQ(frame.canvas_w, c.canvas_w) << c.render_w;
    EXPECT_EQ(frame.canvas_h, c.canvas_h) << c.render_w;
    EXPECT_EQ(frame.pad_x, c.pad_x) << c.render_w;
    EXPECT_EQ(frame.pad_y, c.pad_y) << c.render_w;
    EXPECT_EQ(frame.picture.width, c.canvas_w);
    EXPECT_EQ(frame.picture.channels, 3u);
  }
}

TEST(PictureToSend, AspectLimitsGiveSquareCanvasAndMarginsRepeatTheEdge) {
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{125, 100}, {80, 100}}) {
    const auto frame = frame_picture(ramp(w, h, 3), 0, 0, w, h);
    EXPECT_EQ(frame.canvas_w, frame.canvas_h) << w << "x" << h;
  }
  const ImageBuf picture = ramp(120, 60, 1);  // 2:1 → 3:2 canvas with top and bottom margins
  const auto frame = frame_picture(picture, 0, 0, 120, 60);
  ASSERT_EQ(frame.canvas_w, 120u);
  ASSERT_EQ(frame.canvas_h, 80u);
  ASSERT_EQ(frame.pad_y, 10u);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t x = 0; x < 120; x += 17) {
      EXPECT_EQ(frame.picture.at(c, x, 0), picture.at(0, x, 0));
      EXPECT_EQ(frame.picture.at(c, x, 79), picture.at(0, x, 59));
    }
}

TEST(PictureToSend, DiscBoxIsSquareRoundTheDiscAndInsideTheFrame) {
  struct Case {
    float cx, cy, r;
  };
  for (const auto& c : std::vector<Case>{{960, 540, 87}, {30, 1050, 40}, {960, 540, 600}}) {
    const ImageBuf scene = disc_scene(1920, 1080, c.cx, c.cy, c.r);
    const auto disc = planetary::find_disc(imagebuf::luminance(scene), 1920, 1080);
    const auto box = disc_box(scene);
    const std::uint64_t extent = std::max(disc.x1 - disc.x0, disc.y1 - disc.y0);
    const std::uint64_t side = std::min<std::uint64_t>(std::max<std::uint64_t>(2 * extent + 32, 64), 1080);
    EXPECT_EQ(box[2], side) << c.cx;
    EXPECT_EQ(box[3], side) << c.cx;
    EXPECT_LE(box[0] + box[2], 1920u) << c.cx;
    EXPECT_LE(box[1] + box[3], 1080u) << c.cx;
    if (box[0] > 0 && box[0] + side < 1920) {
      EXPECT_NEAR(static_cast<double>(box[0]) + side / 2.0, disc.cx, 1.0);
    }
  }
}

TEST(PictureToSend, PngBytesFromSamples) {
  ImageBuf grey(4, 1, 1);
  grey.at(0, 0, 0) = 1.5f;
  grey.at(0, 1, 0) = -0.2f;
  grey.at(0, 2, 0) = std::numeric_limits<float>::quiet_NaN();
  grey.at(0, 3, 0) = 0.5f;
  const auto png = encode_picture(grey);
  ASSERT_TRUE(png);
  // Only IHDR, IDAT and IEND; colour type 2, bit depth 8.
  const std::string bytes(png->begin(), png->end());
  EXPECT_EQ(bytes[24], 8);
  EXPECT_EQ(bytes[25], 2);
  for (const char* chunk : {"iCCP", "gAMA", "tEXt", "eXIf", "sRGB"}) EXPECT_EQ(bytes.find(chunk), std::string::npos);
  const auto back = decode_answer(*png);
  ASSERT_TRUE(back);
  const float expected[4] = {1.0f, 0.0f, 0.0f, 128.0f / 255.0f};
  for (std::size_t x = 0; x < 4; ++x)
    for (std::size_t c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(back->at(c, x, 0), expected[x]) << x;
}

}  // namespace
}  // namespace nightloom::enhance

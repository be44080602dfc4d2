/*
 * These tests cover the way from a rendered picture to the PNG that is sent: working_size picks
 * the size, frame_picture scales a region and centres it on a canvas with repeated edges, and
 * encode_picture writes the bytes. Results are compared with worked sizes, with a canvas built
 * plainly from copies, and with the picture read back through decode_answer. Synthetic ramps and
 * discs supply the input, so no picture files are needed.
 */
#include "enhance/picture_to_send.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>
#include <limits>

#include "engine/planetary/frame_measures.hpp"
#include "enhance/answer_picture.hpp"

namespace nightloom::enhance {
namespace {

// The value grows with x + y and a little with the plane, so a shift, a wrong edge or a swapped
// plane changes the samples.
ImageBuf ramp(std::size_t w, std::size_t h, std::size_t c) {
  ImageBuf img(w, h, c);
  for (std::size_t p = 0; p < c; ++p)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x)
        img.at(p, x, y) = 0.1f + 0.8f * static_cast<float>(x + y) / static_cast<float>(w + h) + 0.01f * p;
  return img;
}

// The disc has a hard edge: samples at distance r or less are 0.8 and the rest 0.02, equal in all
// three planes.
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

// The first case shows both stages. 4000 x 3000 is reduced to 2048 x 1536, for which a 3:2 canvas
// would be 2304 wide. The expected canvas is 2046 x 1364 instead, so the content shrinks to 2048 *
// 1364 / 1536 = 1819 columns, and half of the 227 spare columns, rounded down, gives a pad of 113.
// The 640 and 300 wide renders are enlarged to 1024.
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
    // The whole working picture is framed here, so the pads come from its shape alone. For 1024 x
    // 683 the canvas of 1026 x 684 leaves one spare row, and the top pad rounds down to 0.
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
  // 5:4 and 4:5 are the limits themselves, and both still get the square canvas.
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
      // Rows 0 to 9 are the top margin and rows 70 to 79 the bottom one, so they repeat picture
      // rows 0 and 59. The content keeps its size, which is why exact equality holds.
      EXPECT_EQ(frame.picture.at(c, x, 0), picture.at(0, x, 0));
      EXPECT_EQ(frame.picture.at(c, x, 79), picture.at(0, x, 59));
    }
}

TEST(PictureToSend, DiscBoxIsSquareRoundTheDiscAndInsideTheFrame) {
  struct Case {
    float cx, cy, r;
  };
  // The discs are one in the middle, one cut by the left and bottom edges, and one taller than the
  // frame, whose box is limited by the height of 1080.
  for (const auto& c : std::vector<Case>{{960, 540, 87}, {30, 1050, 40}, {960, 540, 600}}) {
    const ImageBuf scene = disc_scene(1920, 1080, c.cx, c.cy, c.r);
    const auto disc = planetary::find_disc(imagebuf::luminance(scene), 1920, 1080);
    const auto box = disc_box(scene);
    const std::uint64_t extent = std::max(disc.x1 - disc.x0, disc.y1 - disc.y0);
    // Twice the disc's extent plus 32, at least 64 and at most the frame height: an extent of 174
    // gives a side of 380. The extent comes from find_disc, not from the drawn radius, because a
    // disc may be cut by the frame.
    const std::uint64_t side = std::min<std::uint64_t>(std::max<std::uint64_t>(2 * extent + 32, 64), 1080);
    EXPECT_EQ(box[2], side) << c.cx;
    EXPECT_EQ(box[3], side) << c.cx;
    EXPECT_LE(box[0] + box[2], 1920u) << c.cx;
    EXPECT_LE(box[1] + box[3], 1080u) << c.cx;
    // A box pushed against the left or right edge can't be centred on the disc, so the centre is
    // compared only when it touches neither. The tolerance of one pixel covers the rounding to
    // whole pixels.
    if (box[0] > 0 && box[0] + side < 1920) {
      EXPECT_NEAR(static_cast<double>(box[0]) + side / 2.0, disc.cx, 1.0);
    }
  }
}

// The canvas as the stages describe it, built step by step from copies: the
// region, resampled, made three-plane, centred with repeated edges.
ImageBuf canvas_by_steps(const ImageBuf& picture, std::uint64_t x, std::uint64_t y, const PictureFrame& f) {
  // The sizes and pads are taken from the frame under test, so this function checks the samples
  // only; Geometries checks the sizes.
  const ImageBuf scaled =
      to_rgb(copy_region(picture, x, y, f.region_w, f.region_h).resize_clamped(f.scaled_w, f.scaled_h));
  ImageBuf canvas(f.canvas_w, f.canvas_h, 3);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t j = 0; j < f.canvas_h; ++j)
      for (std::size_t i = 0; i < f.canvas_w; ++i) {
        // The subtraction is signed because columns in the left margin give negative values: with
        // a pad of 113, column 0 gives -113 and is clamped to 0. Unsigned arithmetic would wrap
        // round and pick the last column.
        const auto sx = std::clamp<std::int64_t>(static_cast<std::int64_t>(i) - static_cast<std::int64_t>(f.pad_x), 0,
                                                 static_cast<std::int64_t>(f.scaled_w) - 1);
        const auto sy = std::clamp<std::int64_t>(static_cast<std::int64_t>(j) - static_cast<std::int64_t>(f.pad_y), 0,
                                                 static_cast<std::int64_t>(f.scaled_h) - 1);
        canvas.at(c, i, j) = scaled.at(c, static_cast<std::size_t>(sx), static_cast<std::size_t>(sy));
      }
  return canvas;
}

// Whole pictures at their own size are framed without copies, cut or
// resampled ones with only the copies they need: the canvas is the same in
// every case, for one, three and four planes, out-of-range samples included.
TEST(PictureToSend, CanvasIsTheSameWhateverCopiesAreSkipped) {
  struct Case {
    std::size_t w, h, c;
    std::uint64_t x, y, rw, rh;
  };
  const Case cases[] = {
      {300, 200, 3, 0, 0, 300, 200},    // whole, same size
      {640, 481, 1, 0, 0, 640, 481},    // whole, same size, grey
      {2500, 900, 3, 0, 0, 2500, 900},  // whole, reduced
      {400, 300, 4, 50, 20, 200, 250},  // cut, same size, four planes
      {3000, 2100, 3, 10, 7, 2600, 2000},  // cut and reduced
      {500, 400, 2, 100, 100, 600, 600},   // cut at the picture's edge
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.w << "x" << k.h << "x" << k.c << " at " << k.x << "," << k.y);
    ImageBuf picture = ramp(k.w, k.h, k.c);
    // These two samples sit in the first row and near the end of the last row, so the
    // whole-picture cases include them. They show whether a path that skips a copy treats
    // out-of-range samples differently from the plain steps.
    picture.data[3] = 1.7f;
    picture.data[picture.data.size() - 5] = -0.2f;
    const PictureFrame f = frame_picture(picture, k.x, k.y, k.rw, k.rh);
    const ImageBuf want = canvas_by_steps(picture, k.x, k.y, f);
    ASSERT_EQ(f.picture.width, want.width);
    ASSERT_EQ(f.picture.height, want.height);
    ASSERT_EQ(f.picture.channels, 3u);
    EXPECT_TRUE(f.picture.data == std::vector<float>(want.data.begin(), want.data.end()));
    // The unpadded picture cut from the canvas is the scaled region.
    const ImageBuf unpadded = resample_rgb(f.picture, f);
    const ImageBuf by_copies = copy_region(to_rgb(f.picture.resize_clamped(f.canvas_w, f.canvas_h)), f.pad_x, f.pad_y,
                                           f.scaled_w, f.scaled_h);
    EXPECT_TRUE(unpadded.data == std::vector<float>(by_copies.data.begin(), by_copies.data.end()));
  }
}

TEST(PictureToSend, PngBytesFromSamples) {
  ImageBuf grey(4, 1, 1);
  grey.at(0, 0, 0) = 1.5f;
  grey.at(0, 1, 0) = -0.2f;
  // Converting NaN to an integer is undefined in C++, so the encoder has to map it to a value
  // first; 0 is expected.
  grey.at(0, 2, 0) = std::numeric_limits<float>::quiet_NaN();
  grey.at(0, 3, 0) = 0.5f;
  const auto png = encode_picture(grey);
  ASSERT_TRUE(png);
  // Only IHDR, IDAT and IEND; colour type 2, bit depth 8.
  const std::string bytes(png->begin(), png->end());
  // The offset is 8 signature bytes, 4 of chunk length, 4 of chunk type, then 4 each for width and
  // height: 24. The colour type is the next byte.
  EXPECT_EQ(bytes[24], 8);
  EXPECT_EQ(bytes[25], 2);
  for (const char* chunk : {"iCCP", "gAMA", "tEXt", "eXIf", "sRGB"}) EXPECT_EQ(bytes.find(chunk), std::string::npos);
  const auto back = decode_answer(*png);
  ASSERT_TRUE(back);
  // 0.5 * 255 = 127.5 rounds up to 128. The single grey plane comes back as three equal ones.
  const float expected[4] = {1.0f, 0.0f, 0.0f, 128.0f / 255.0f};
  for (std::size_t x = 0; x < 4; ++x)
    for (std::size_t c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(back->at(c, x, 0), expected[x]) << x;
}

}  // namespace
}  // namespace nightloom::enhance

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "enhance/answer_picture.hpp"

namespace nightloom::enhance {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void chunk(Bytes& out, const char* type, const Bytes& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

Bytes deflate(const Bytes& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes out(size);
  compress(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
  out.resize(size);
  return out;
}

/// A PNG file: IHDR of (w, h, depth, colour type), the extra chunks, one
/// IDAT of `rows` (each row already led by its filter byte) and IEND.
Bytes png_file(std::uint32_t w, std::uint32_t h, int depth, int colour, const Bytes& rows,
               const std::vector<std::pair<const char*, Bytes>>& extra = {}) {
  Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  ihdr.insert(ihdr.end(), {static_cast<std::uint8_t>(depth), static_cast<std::uint8_t>(colour), 0, 0, 0});
  chunk(out, "IHDR", ihdr);
  for (const auto& [type, data] : extra) chunk(out, type, data);
  chunk(out, "IDAT", deflate(rows));
  chunk(out, "IEND", {});
  return out;
}

/// Rows of w x h pixels of `bytes_per_pixel` bytes, each byte from fn(x, y, k).
template <class Fn>
Bytes raw_rows(std::uint32_t w, std::uint32_t h, std::size_t bytes_per_pixel, Fn fn) {
  Bytes out;
  for (std::uint32_t y = 0; y < h; ++y) {
    out.push_back(0);
    for (std::uint32_t x = 0; x < w; ++x) {
      for (std::size_t k = 0; k < bytes_per_pixel; ++k) out.push_back(fn(x, y, k));
    }
  }
  return out;
}

TEST(AnswerDecoding, GreyAlphaAndSixteenBitPicturesBecomeThreePlanes) {
  // Grey: three equal planes.
  const Bytes grey = png_file(4, 3, 8, 0, raw_rows(4, 3, 1, [](auto x, auto y, auto) { return std::uint8_t(x * 60 + y); }));
  auto g = decode_answer(grey);
  ASSERT_TRUE(g.has_value()) << g.error();
  ASSERT_EQ(g->channels, 3u);
  EXPECT_EQ(g->width, 4u);
  EXPECT_EQ(g->height, 3u);
  EXPECT_FLOAT_EQ(g->at(0, 2, 1), 121.0f / 255.0f);
  for (std::size_t c = 1; c < 3; ++c) EXPECT_EQ(g->plane(c)[7], g->plane(0)[7]);

  // RGBA: alpha ignored.
  const Bytes rgba = png_file(2, 2, 8, 6, raw_rows(2, 2, 4, [](auto, auto, auto k) { return std::uint8_t(k == 3 ? 7 : 50 * (k + 1)); }));
  auto a = decode_answer(rgba);
  ASSERT_TRUE(a.has_value()) << a.error();
  EXPECT_FLOAT_EQ(a->at(0, 1, 1), 50.0f / 255.0f);
  EXPECT_FLOAT_EQ(a->at(2, 1, 1), 150.0f / 255.0f);

  // 16-bit RGB: reduced to 8 bits.
  const Bytes deep = png_file(1, 1, 16, 2, raw_rows(1, 1, 6, [](auto, auto, auto k) { return std::uint8_t(k % 2 == 0 ? 0x80 : 0x00); }));
  auto d = decode_answer(deep);
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_FLOAT_EQ(d->at(1, 0, 0), 128.0f / 255.0f);
}

TEST(AnswerDecoding, BadBytesGiveASentence) {
  const std::string not_png = "The answer is not a PNG picture.";
  const Bytes good = png_file(8, 8, 8, 2, raw_rows(8, 8, 3, [](auto x, auto, auto) { return std::uint8_t(x); }));
  Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  Bytes bad_crc = good;
  bad_crc[40] ^= 0xFF;  // inside the IDAT data: its CRC no longer matches
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F', 0};
  // IDAT that inflates to far more than the declared 8 x 8 picture.
  const Bytes overlong = png_file(8, 8, 8, 2, Bytes(8u << 20, 0));
  const Bytes garbage_idat = [] {
    Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes ihdr;
    put32(ihdr, 8);
    put32(ihdr, 8);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", Bytes(64, 0xAB));
    chunk(out, "IEND", {});
    return out;
  }();
  const std::pair<const char*, const Bytes*> cases[] = {
      {"truncated", &truncated}, {"corrupt CRC", &bad_crc}, {"JPEG", &jpeg}, {"garbage IDAT", &garbage_idat}};
  for (auto [name, bytes] : cases) {
    SCOPED_TRACE(name);
    auto r = decode_answer(*bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), not_png);
  }
  EXPECT_EQ(decode_answer(Bytes{}).error(), not_png);

  // Excess image data past the declared rows is never inflated into memory
  // beyond the picture: the declared 8 x 8 picture comes back.
  auto over = decode_answer(overlong);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->width, 8u);
}

TEST(AnswerDecoding, DeclaredSizeIsCheckedBeforeAllocating) {
  // Headers only: a 9000-wide and a 5000 x 4000 picture with a tiny IDAT.
  for (auto [w, h, text] : {std::tuple{9000u, 10u, "The answer picture is too large (9000 × 10 pixels)."},
                            std::tuple{5000u, 4000u, "The answer picture is too large (5000 × 4000 pixels)."}}) {
    const Bytes bytes = png_file(w, h, 8, 2, Bytes(10, 0));
    auto r = decode_answer(bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), text);
  }
  // 4096 x 4096 is exactly the largest pixel count: it gets past the size
  // check and fails on its missing rows instead.
  EXPECT_EQ(decode_answer(png_file(4096, 4096, 8, 0, Bytes(10, 0))).error(), "The answer is not a PNG picture.");
}

TEST(AnswerDecoding, HugeTextAndProfileChunksAreSkippedUnread) {
  const Bytes rows = raw_rows(4, 4, 3, [](auto x, auto y, auto) { return std::uint8_t(x + y); });
  Bytes text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
  text.resize(4u << 20, 'x');
  Bytes profile = {'p', 0, 0};
  profile.resize(4u << 20, 0x55);
  const Bytes bytes = png_file(4, 4, 8, 2, rows, {{"tEXt", text}, {"iCCP", profile}});
  auto r = decode_answer(bytes);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FLOAT_EQ(r->at(0, 3, 2), 5.0f / 255.0f);
}

TEST(AnswerGeometry, ToRgbAndResampleUndoTheCanvas) {
  ImageBuf grey(3, 2, 1);
  for (std::size_t i = 0; i < 6; ++i) grey.data[i] = static_cast<float>(i) / 10.0f;
  const ImageBuf rgb = to_rgb(grey);
  ASSERT_EQ(rgb.channels, 3u);
  EXPECT_EQ(rgb.plane(2)[5], 0.5f);
  ImageBuf four(2, 2, 4);
  for (std::size_t i = 0; i < 16; ++i) four.data[i] = static_cast<float>(i);
  const ImageBuf three = to_rgb(four);
  ASSERT_EQ(three.channels, 3u);
  EXPECT_EQ(three.plane(2)[0], 8.0f);

  // A canvas of 30 x 20 with content 24 x 20 at pad (3, 0).
  PictureFrame frame;
  frame.canvas_w = 30;
  frame.canvas_h = 20;
  frame.scaled_w = 24;
  frame.scaled_h = 20;
  frame.pad_x = 3;
  frame.picture = ImageBuf(30, 20, 3);
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < 20; ++y) {
      for (std::size_t x = 0; x < 30; ++x) frame.picture.at(c, x, y) = static_cast<float>(x + y + c) / 64.0f;
    }
  }
  const ImageBuf content = resample_rgb(frame.picture, frame);
  ASSERT_EQ(content.width, 24u);
  ASSERT_EQ(content.height, 20u);
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < 20; ++y) {
      for (std::size_t x = 0; x < 24; ++x) ASSERT_EQ(content.at(c, x, y), frame.picture.at(c, x + 3, y));
    }
  }
}

// The rectangle of the three-plane form, cut without the whole copy: the
// same samples as to_rgb then copy_region, for any number of planes; a
// picture already of the canvas's size keeps samples outside 0..1.
TEST(AnswerGeometry, RegionOfTheThreePlaneFormWithoutTheCopy) {
  for (std::size_t planes = 0; planes <= 4; ++planes) {
    SCOPED_TRACE(planes);
    ImageBuf picture(9, 7, planes);
    for (std::size_t i = 0; i < picture.data.size(); ++i) picture.data[i] = static_cast<float>(i) * 0.37f - 3.0f;
    const ImageBuf cut = copy_region_rgb(picture, 2, 1, 5, 4);
    const ImageBuf want = copy_region(to_rgb(picture), 2, 1, 5, 4);
    ASSERT_EQ(cut.channels, 3u);
    EXPECT_TRUE(cut.data == std::vector<float>(want.data.begin(), want.data.end()));

    PictureFrame frame;
    frame.canvas_w = 9;
    frame.canvas_h = 7;
    frame.scaled_w = 6;
    frame.scaled_h = 7;
    frame.pad_x = 1;
    const ImageBuf content = resample_rgb(picture, frame);
    const ImageBuf by_copies = copy_region(to_rgb(picture.resize_clamped(9, 7)), 1, 0, 6, 7);
    EXPECT_TRUE(content.data == std::vector<float>(by_copies.data.begin(), by_copies.data.end()));
  }
}

}  // namespace
}  // namespace nightloom::enhance

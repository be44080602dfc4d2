// PNG data URL previews: the size rules, the chunk set, the per-row filters
// and the samples, read back through libpng.
#include <gtest/gtest.h>

#include <zlib.h>

#include <limits>
#include <string>

#include "../with_threads.hpp"
#include "engine/export/convert.hpp"
#include "engine/export/png_data_url.hpp"
#include "readers.hpp"

namespace nightloom::exporting {
namespace {

constexpr std::string_view kPrefix = "data:image/png;base64,";

// EXPECT is used here because gtest's ASSERT macros need a void function. Text that is not base64
// therefore comes back as empty bytes, which the callers' own decode checks then reject.
test::Bytes png_of(const std::string& url) {
  EXPECT_EQ(url.substr(0, kPrefix.size()), kPrefix);
  auto png = test::base64_decode(url.substr(kPrefix.size()));
  EXPECT_TRUE(png.has_value());
  return png.value_or(test::Bytes{});
}

/// The filter byte of every row, from the inflated IDAT stream.
std::vector<int> row_filters(const std::vector<test::PngChunk>& chunks, std::uint32_t width, std::uint32_t height) {
  // The IDAT chunks together hold one zlib stream that may be cut at any byte, so they are joined
  // in file order before inflating.
  test::Bytes z;
  for (const auto& c : chunks) {
    if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
  }
  // One filter byte, then three 8-bit samples per pixel: a row 1600 pixels wide takes 4801 bytes.
  // This holds only for 8-bit RGB without interlacing.
  const std::size_t row = 1 + std::size_t{width} * 3;
  test::Bytes raw(row * height);
  // uncompress reads len as the room available and writes back the bytes produced. A longer stream
  // fails with Z_BUF_ERROR and a shorter one fails the length check, so the stream must hold
  // exactly height rows.
  uLongf len = static_cast<uLongf>(raw.size());
  EXPECT_EQ(uncompress(raw.data(), &len, z.data(), static_cast<uLong>(z.size())), Z_OK);
  EXPECT_EQ(len, raw.size());
  std::vector<int> filters;
  for (std::uint32_t y = 0; y < height; ++y) filters.push_back(raw[y * row]);
  return filters;
}

TEST(PngDataUrl, ShrinksToMaxEdgeWithOnlyTheThreeChunkKinds) {
  const ImageBuf img = test::test_picture(4000, 3000, 3);
  const auto url = encode_png_data_url(img, 1600);
  ASSERT_TRUE(url) << url.error().message;
  const test::Bytes png = png_of(*url);
  const auto chunks = test::png_chunks(png);
  // A complete PNG needs at least IHDR, one IDAT and IEND. Stopping here also keeps front() and
  // back() off an empty list, which png_chunks returns for a malformed file.
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks.front().type, "IHDR");
  EXPECT_EQ(chunks.back().type, "IEND");
  for (std::size_t i = 1; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].type, "IDAT") << i;
  const auto decoded = test::decode_png(png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 1600u);
  EXPECT_EQ(decoded->height, 1200u);
  EXPECT_EQ(decoded->bit_depth, 8);
  EXPECT_EQ(decoded->colour_type, 2);
  EXPECT_EQ(decoded->interlace, 0);
  EXPECT_FALSE(decoded->icc.has_value());
  // Every row uses one of the four predicting filters.
  for (const int f : row_filters(chunks, 1600, 1200)) {
    // Type 0 stores a row unfiltered; 1 to 4 are Sub, Up, Average and Paeth.
    EXPECT_GE(f, 1);
    EXPECT_LE(f, 4);
  }
}

TEST(PngDataUrl, SizeTable) {
  struct Case {
    std::uint32_t w, h, max_edge, want_w, want_h;
  };
  // The longer edge is brought down to max_edge and the other follows, rounded: 4000 * 2048 / 6000
  // = 1365.33 gives 1365. An edge never falls below 1: 1 * 500 / 1001 is about 0.5 and stays 1,
  // and a max_edge of 0 gives 1 x 1. A limit at or above the longer edge leaves the size alone, so
  // 8192 does not enlarge.
  const Case cases[] = {{4000, 3000, 1600, 1600, 1200}, {4000, 3000, 8192, 4000, 3000}, {1001, 1, 500, 500, 1},
                        {4000, 3000, 0, 1, 1},           {640, 480, 640, 640, 480},      {6000, 4000, 2048, 2048, 1365}};
  for (const Case& c : cases) {
    const PreviewSize s = preview_size(c.w, c.h, c.max_edge);
    EXPECT_EQ(s.width, c.want_w) << c.w << "x" << c.h << " at " << c.max_edge;
    EXPECT_EQ(s.height, c.want_h) << c.w << "x" << c.h << " at " << c.max_edge;
  }
  // The small cases encoded for real.
  for (const Case& c : {cases[2], cases[3]}) {
    const auto url = encode_png_data_url(test::test_picture(c.w, c.h, 3), c.max_edge);
    ASSERT_TRUE(url);
    const auto decoded = test::decode_png(png_of(*url));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, c.want_w);
    EXPECT_EQ(decoded->height, c.want_h);
  }
}

// The limit equals the width, so no resampling takes place and each sample can be compared with
// to_rgb8 directly.
TEST(PngDataUrl, UnscaledSamplesAreTheEightBitConversion) {
  ImageBuf img = test::test_picture(61, 23, 3);
  // The indices are channel, x, y: these three values are the red, green and blue of the first
  // pixel, and the 0.5 below is the red of the second. They come out as samples 0 to 3 of the
  // interleaved result.
  img.at(0, 0, 0) = std::numeric_limits<float>::quiet_NaN();
  img.at(1, 0, 0) = -0.3f;
  img.at(2, 0, 0) = 7.0f;
  img.at(0, 1, 0) = 0.5f;
  const auto url = encode_png_data_url(img, 61);
  ASSERT_TRUE(url);
  const auto decoded = test::decode_png(png_of(*url));
  ASSERT_TRUE(decoded);
  const Rgb8Image want = to_rgb8(img);
  ASSERT_EQ(decoded->samples.size(), want.sample_count());
  for (std::size_t i = 0; i < want.sample_count(); ++i) ASSERT_EQ(decoded->samples[i], want.samples[i]) << i;
  // Fixed numbers catch a mistake that the encoder and to_rgb8 would share. NaN and negative
  // values give 0, values above 1 give 255, and 0.5 * 255 = 127.5 rounds up to 128.
  EXPECT_EQ(decoded->samples[0], 0);
  EXPECT_EQ(decoded->samples[1], 0);
  EXPECT_EQ(decoded->samples[2], 255);
  EXPECT_EQ(decoded->samples[3], 128);
}

// Noise does not compress: the stream falls back to stored blocks, so the
// file is barely larger than the raw rows, and reads back exactly.
TEST(PngDataUrl, IncompressibleNoiseStaysNearTheRawSize) {
  ImageBuf img(800, 600, 3);
  std::uint32_t s = 7;
  for (float& v : img.data) {
    // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on every platform. Only
    // the top byte is used below, because the low bits of such a generator repeat quickly.
    s = s * 1664525u + 1013904223u;
    v = static_cast<float>(s >> 24) / 255.0f;
  }
  const auto url = encode_png_data_url(img, 800);
  ASSERT_TRUE(url);
  const test::Bytes png = png_of(*url);
  // 600 rows of 2401 bytes make 1440600, and the 1% allowance adds 14406 for block headers and
  // chunk framing. The size compared is that of the decoded PNG, not of the base64 text, which is
  // a third longer.
  const std::size_t raw = std::size_t{600} * (1 + 800 * 3);
  EXPECT_LT(png.size(), raw + raw / 100);
  const auto decoded = test::decode_png(png);
  ASSERT_TRUE(decoded);
  const Rgb8Image want = to_rgb8(img);
  ASSERT_EQ(decoded->samples.size(), want.sample_count());
  for (std::size_t i = 0; i < want.sample_count(); ++i) ASSERT_EQ(decoded->samples[i], want.samples[i]) << i;
}

TEST(PngDataUrl, GreyAndTwoPlanePicturesGiveEqualChannelsFromPlaneZero) {
  for (std::size_t channels : {1u, 2u}) {
    ImageBuf img = test::test_picture(40, 30, channels);
    const auto url = encode_png_data_url(img, 20);
    ASSERT_TRUE(url);
    const auto decoded = test::decode_png(png_of(*url));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 20u);
    EXPECT_EQ(decoded->height, 15u);
    for (std::size_t p = 0; p < 20u * 15u; ++p) {
      EXPECT_EQ(decoded->samples[3 * p], decoded->samples[3 * p + 1]);
      EXPECT_EQ(decoded->samples[3 * p], decoded->samples[3 * p + 2]);
    }
    // Changing the second plane changes nothing.
    if (channels == 2) {
      ImageBuf other = img.clone();
      // Planes lie one after another, so plane_size() + i is pixel i of the second plane. The
      // whole URL is compared afterwards, so any influence of that plane would show.
      for (std::size_t i = 0; i < img.plane_size(); ++i) other.data[img.plane_size() + i] = 0.9f;
      EXPECT_EQ(*encode_png_data_url(other, 20), *url);
    }
  }
}

// Resampling weights that did not add up to 1 would shift a flat colour. The expected samples are
// 0.2 * 255 = 51, 127.5 rounded to 128, and 255; the height is 200 * 97 / 300 = 64.67, rounded to
// 65.
TEST(PngDataUrl, ShrinkingKeepsAFlatPictureFlat) {
  ImageBuf img(300, 200, 3);
  for (std::size_t i = 0; i < img.plane_size(); ++i) {
    img.data[i] = 0.2f;
    img.data[img.plane_size() + i] = 0.5f;
    img.data[2 * img.plane_size() + i] = 1.0f;
  }
  const auto decoded = test::decode_png(png_of(*encode_png_data_url(img, 97)));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 97u);
  EXPECT_EQ(decoded->height, 65u);
  for (std::size_t p = 0; p < 97u * 65u; ++p) {
    ASSERT_EQ(decoded->samples[3 * p], 51);
    ASSERT_EQ(decoded->samples[3 * p + 1], 128);
    ASSERT_EQ(decoded->samples[3 * p + 2], 255);
  }
}

// Comparing the text covers the resampled pixels, the filter choices and the compressed stream at
// once.
TEST(PngDataUrl, SameTextForAnyThreadCount) {
  const ImageBuf img = test::test_picture(900, 500, 3);
  const auto one = with_threads(1, [&] { return encode_png_data_url(img, 333); });
  const auto many = with_threads(8, [&] { return encode_png_data_url(img, 333); });
  ASSERT_TRUE(one && many);
  EXPECT_EQ(*one, *many);
}

TEST(PngDataUrl, EmptyPictureFailsWithTheEncodersMessage) {
  const auto url = encode_png_data_url(ImageBuf(), 100);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message, "The PNG encoder needs a width and a height of at least 1.");
  // A limit of 0 turns a real picture into 1 x 1, but a picture without columns must still be
  // refused and not raised to one pixel.
  const auto tall = encode_png_data_url(ImageBuf(0, 5, 3), 0);
  ASSERT_FALSE(tall);
  EXPECT_EQ(tall.error().message, "The PNG encoder needs a width and a height of at least 1.");
}

}  // namespace
}  // namespace nightloom::exporting

/*
 * Builds Sun Raster files byte by byte and checks what the reader makes of them: refusals with
 * their exact sentences, then pixels at chosen places. A test describes a file with Header,
 * raster() joins that and the pixel bytes, and the fixture writes the result to a temporary
 * directory and reads it back. Rows must be passed with their padding, since raster() adds none.
 * The run-length decoder is also called directly, without a file.
 */
#include "raster/sun_raster.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <cstdint>
#include <string>
#include <vector>

#include "../engine/with_threads.hpp"
#include "lib/memory_budget.hpp"
#include "support/fits_writer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::sunraster {
namespace {

using testsupport::TempDir;
using Bytes = std::vector<std::uint8_t>;

// The defaults describe a 1 x 1 picture of 8 bits without a colour map, so a test names only the
// fields it changes. The length stays 0 throughout and pictures are still read, so the reader does
// not depend on it.
struct Header {
  std::uint32_t width = 1, height = 1, depth = 8, length = 0, type = 1, map_type = 0;
  Bytes map{};
  std::optional<std::uint32_t> map_length{};  // overrides map.size()
};

void put_be(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Four magic bytes and seven 32-bit fields make a 32-byte header; the colour map and the pixel
// data follow without gaps.
Bytes raster(const Header& h, const Bytes& data) {
  Bytes out = {0x59, 0xA6, 0x6A, 0x95};
  for (const std::uint32_t v : {h.width, h.height, h.depth, h.length, h.type, h.map_type,
                                h.map_length.value_or(static_cast<std::uint32_t>(h.map.size()))}) {
    put_be(out, v);
  }
  out.insert(out.end(), h.map.begin(), h.map.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

class SunRaster : public ::testing::Test {
 protected:
  std::expected<ImageBuf, VideoError> read(const Bytes& bytes,
                                           const std::string& name = "frame.sr") {
    const auto p = dir_.file(name);
    EXPECT_TRUE(testsupport::fits::write_bytes(p, bytes));
    return read_sun_raster(p);
  }
  std::string failure(const Bytes& bytes, const std::string& name = "frame.sr") {
    const auto r = read(bytes, name);
    EXPECT_FALSE(r);
    // An unexpected success must leave here, as error() may not be called on a result that holds a
    // value.
    if (r) return "";
    EXPECT_EQ(r.error().kind, VideoError::Kind::Other);
    return r.error().message();
  }
  TempDir dir_;
};

float v(int byte) { return static_cast<float>(byte) / 255.0f; }

TEST_F(SunRaster, RefusalsNameTheFile) {
  EXPECT_EQ(failure(Bytes{'I', 'I', '*', 0, 1, 2, 3, 4}, "frame.sr"),
            "frame.sr: not a Sun Raster image, the one kind of .sr file Nightloom reads");
  EXPECT_EQ(failure(Bytes{0x59, 0xA6, 0x6A}, "tiny.ras"),
            "tiny.ras: not a Sun Raster image, the one kind of .sr file Nightloom reads");
  // The magic is whole but the 32-byte header stops at 20, which gives the shorter sentence
  // without the remark about .sr files.
  Bytes twenty = raster({}, {});
  twenty.resize(20);
  EXPECT_EQ(failure(twenty, "x.sun"), "x.sun: not a Sun Raster image");

  auto refused = [&](const Header& h, const Bytes& data) {
    return failure(raster(h, data), "a.sr");
  };
  // One more than the widest picture accepted, 65536. No pixel data is supplied here, so the size
  // has to be refused before the data is missed.
  EXPECT_EQ(refused({.width = 65537}, {}),
            "a.sr: a Sun Raster image of 65537x1 pixels cannot be read");
  EXPECT_EQ(refused({.width = 0}, {}), "a.sr: a Sun Raster image of 0x1 pixels cannot be read");
  EXPECT_EQ(refused({.height = 0}, {}), "a.sr: a Sun Raster image of 1x0 pixels cannot be read");
  EXPECT_EQ(refused({.depth = 16}, {}),
            "a.sr: a Sun Raster image of 16 bits per pixel cannot be read");
  EXPECT_EQ(refused({.type = 4}, {}), "a.sr: Sun Raster type 4 cannot be read");
  EXPECT_EQ(refused({.map_type = 1, .map = {1, 2}, .map_length = 768}, {}),
            "a.sr: the colour map ends early");
  // Three 8-bit pixels take a row of 4 bytes with padding, so 3 bytes are one too few.
  EXPECT_EQ(refused({.width = 3}, {1, 2, 3}), "a.sr: the pixel data ends early");
  EXPECT_EQ(refused({.type = 2}, {0x80}), "a.sr: the run-length data ends early");
  EXPECT_EQ(refused({.type = 2}, {0x80, 0x03}), "a.sr: the run-length data ends early");
  const auto missing = read_sun_raster(dir_.file("gone.sr"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "gone.sr: No such file or directory");
}

TEST_F(SunRaster, HugeDeclaredSizeWithShortRunLengthDataFailsCheaply) {
  // The two runs and the single byte unpack to 256 + 256 + 1 = 513 bytes, against 65536 x 65536 x
  // 4 = 2^34 wanted. In 32 bits that product would wrap to 0 and the data would seem to suffice.
  const std::string m = failure(raster({.width = 65536, .height = 65536, .depth = 32, .type = 2},
                                       {0x80, 0xFF, 0x11, 0x80, 0xFF, 0x22, 7}));
  EXPECT_EQ(m, "frame.sr: the run-length data ends early");
}

TEST_F(SunRaster, RowsASparseFileHoldsAreWeighedAgainstTheMemoryBudget) {
  // 60000 x 60000 true colour: every row is there (as zeros) in a sparse
  // file, so only the memory budget refuses it, before the file is read.
  // The limit is a 16 GiB machine's: the picture's road (about 270 GB) fits
  // the rule's limit on a machine of 384 GiB.
  const testsupport::ScopedEnv budget("NIGHTLOOM_PICTURE_BUDGET_MB", "14336");
  const auto path = dir_.file("sparse.sr");
  ASSERT_TRUE(testsupport::fits::write_bytes(path, raster({.width = 60000, .height = 60000, .depth = 24}, {})));
  // A row is 180000 bytes, already even, so no padding enters the sum: 32 + 10,800,000,000 bytes.
  // The ull suffix is needed because 60000 x 60000 does not fit a 32-bit int.
  std::filesystem::resize_file(path, 32 + 60000ull * 60000ull * 3ull);
  const auto r = read_sun_raster(path);
  ASSERT_FALSE(r);
  // The expected sentence is worked out under the same budget variable, so this must run while the
  // ScopedEnv is alive.
  EXPECT_EQ(r.error().message(), "sparse.sr: " + check_picture_budget({60000, 60000, 3, 3}).error());
}

TEST_F(SunRaster, FifoIsRefusedByNameWithoutWaiting) {
  const auto fifo = dir_.file("pipe.sr");
  // No writer opens the pipe, so a plain blocking open would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto r = read_sun_raster(fifo);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "pipe.sr is a named pipe (FIFO), not a regular file; only regular files can be read");
}

TEST_F(SunRaster, WidestImageIsRead) {
  // The width does not fit 16 bits, and the lone white pixel in the last column would be missed if
  // a column index or row size were cut short.
  Bytes row(65536, 0);
  row[65535] = 255;
  const auto img = read(raster({.width = 65536, .depth = 8}, row));
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->width, 65536u);
  EXPECT_EQ(img->channels, 1u);
  EXPECT_EQ(img->at(0, 65535, 0), 1.0f);
  EXPECT_EQ(img->at(0, 0, 0), 0.0f);
}

// 0x80 starts an escape: with count 0 it stands for a single 0x80, otherwise the next byte is
// repeated count + 1 times. Other bytes stand for themselves, so 1, 80 00, 2, 80 01 09 gives 1,
// 80, 2, 9, 9.
TEST(SunRasterRle, ExpandsEscapesAndRuns) {
  EXPECT_EQ(unpack_rle(Bytes{0x80, 0x03, 0x41}, 4), Bytes(4, 0x41));
  EXPECT_EQ(unpack_rle(Bytes{0x80, 0x00}, 1), Bytes{0x80});
  EXPECT_EQ(unpack_rle(Bytes{1, 0x80, 0x00, 2, 0x80, 0x01, 9}, 5), (Bytes{1, 0x80, 2, 9, 9}));
  // The last run is cut at the wanted count; input after it is ignored.
  EXPECT_EQ(unpack_rle(Bytes{0x80, 0xFF, 5, 0x80}, 3), Bytes(3, 5));
  EXPECT_EQ(unpack_rle(Bytes{0x80}, 1).error(), "the run-length data ends early");
  EXPECT_EQ(unpack_rle(Bytes{0x80, 0x02}, 1).error(), "the run-length data ends early");
  EXPECT_EQ(unpack_rle(Bytes{1, 2}, 3).error(), "the run-length data ends early");
  EXPECT_EQ(unpack_rle(Bytes{}, 0), Bytes{});
}

TEST_F(SunRaster, OneBitRowsArePaddedToEvenBytes) {
  // Widths 9, 10 and 17 give rows of 2, 2 and 4 bytes; the second row's
  // first pixel is set, so a wrong row length reads it from the wrong byte.
  for (const auto& [width, row_bytes] :
       std::vector<std::pair<std::uint32_t, std::size_t>>{{9, 2}, {10, 2}, {17, 4}}) {
    Bytes data(row_bytes * 2, 0);
    data[0] = 0b1000'0000;          // (0, 0) set
    // The highest bit is the leftmost pixel, so bit 6 of the second byte is column 8 + 1 = 9. At
    // width 9 that column is padding, which is why its check below is left out.
    data[1] = 0b0100'0000;          // (9, 0) set
    data[row_bytes] = 0b1000'0000;  // (0, 1) set
    const auto img = read(raster({.width = width, .height = 2, .depth = 1}, data));
    ASSERT_TRUE(img) << img.error().message();
    ASSERT_EQ(img->channels, 1u);
    EXPECT_EQ(img->at(0, 0, 0), 0.0f) << width;  // set bit: black
    EXPECT_EQ(img->at(0, 1, 0), 1.0f) << width;  // clear bit: white
    EXPECT_EQ(img->at(0, 0, 1), 0.0f) << width;
    EXPECT_EQ(img->at(0, 1, 1), 1.0f) << width;
    if (width > 9) {
      EXPECT_EQ(img->at(0, 9, 0), 0.0f) << width;
    }
  }
}

TEST_F(SunRaster, OneBitWithAColourMapUsesItsRedPart) {
  // The map lists its reds first, here 10 and 200; bits 0 and 1 pick them in turn. The second data
  // byte pads the row to an even length.
  const auto img = read(raster(
      {.width = 2, .depth = 1, .map_type = 1, .map = {10, 200, 0, 0, 0, 0}}, {0b0100'0000, 0}));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->at(0, 0, 0), v(10));
  EXPECT_EQ(img->at(0, 1, 0), v(200));
}

TEST_F(SunRaster, EightBitGreyAndColourMaps) {
  // No map: v / 255 (the width-3 rows carry one pad byte).
  auto grey = read(raster({.width = 3, .height = 2}, {0, 128, 255, 99, 1, 2, 3, 99}));
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->channels, 1u);
  EXPECT_EQ(grey->at(0, 1, 0), v(128));
  EXPECT_EQ(grey->at(0, 2, 1), v(3));

  // A grey map (three equal parts) gives one plane; indices beyond it fall back to v / 255.
  auto mapped = read(raster({.width = 2, .map_type = 1, .map = {50, 60, 50, 60, 50, 60}}, {1, 7}));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->channels, 1u);
  EXPECT_EQ(mapped->at(0, 0, 0), v(60));
  EXPECT_EQ(mapped->at(0, 1, 0), v(7));

  // A colour map gives three planes; indices beyond it give black.
  auto colour = read(raster({.width = 2, .map_type = 1, .map = {10, 20, 30, 40, 50, 60}}, {1, 2}));
  ASSERT_TRUE(colour);
  ASSERT_EQ(colour->channels, 3u);
  // The map holds two reds, two greens and two blues, so entry 1 is 20, 40, 60; index 2 is the
  // first one past its end.
  EXPECT_EQ(colour->at(0, 0, 0), v(20));
  EXPECT_EQ(colour->at(1, 0, 0), v(40));
  EXPECT_EQ(colour->at(2, 0, 0), v(60));
  for (int c = 0; c < 3; ++c) EXPECT_EQ(colour->at(c, 1, 0), 0.0f);

  // Map type 2 is no map, but its bytes are still skipped.
  auto raw_map = read(raster({.width = 2, .map_type = 2, .map = {10, 20, 30, 40, 50, 60}}, {1, 2}));
  ASSERT_TRUE(raw_map);
  EXPECT_EQ(raw_map->channels, 1u);
  EXPECT_EQ(raw_map->at(0, 0, 0), v(1));
  EXPECT_EQ(raw_map->at(0, 1, 0), v(2));
}

TEST_F(SunRaster, TrueColourByteOrderFollowsTheType) {
  // A 24-bit row of 3 pixels is 10 bytes (9 rounded up to even).
  const Bytes rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xEE, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0xEE};
  auto bgr = read(raster({.width = 3, .height = 2, .depth = 24, .type = 1}, rows));
  ASSERT_TRUE(bgr);
  ASSERT_EQ(bgr->channels, 3u);
  // Type 1 stores blue, green, red, so red is the third byte. The second row starts at byte 10;
  // counting from 9 would take the 0xEE pad for a pixel.
  EXPECT_EQ(bgr->at(0, 0, 0), v(3));
  EXPECT_EQ(bgr->at(2, 0, 0), v(1));
  EXPECT_EQ(bgr->at(0, 2, 1), v(19));
  EXPECT_EQ(bgr->at(1, 2, 1), v(18));
  EXPECT_EQ(bgr->at(2, 2, 1), v(17));

  // At 32 bits the first byte of a pixel is skipped; type 1 then reads blue, green, red and type 3
  // red, green, blue.
  const Bytes pixel32 = {0x00, 0x10, 0x20, 0x30};
  auto t1 = read(raster({.depth = 32, .type = 1}, pixel32));
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->at(0, 0, 0), v(0x30));
  EXPECT_EQ(t1->at(1, 0, 0), v(0x20));
  EXPECT_EQ(t1->at(2, 0, 0), v(0x10));
  auto t3 = read(raster({.depth = 32, .type = 3}, pixel32));
  ASSERT_TRUE(t3);
  EXPECT_EQ(t3->at(0, 0, 0), v(0x10));
  EXPECT_EQ(t3->at(1, 0, 0), v(0x20));
  EXPECT_EQ(t3->at(2, 0, 0), v(0x30));
  auto t0 = read(raster({.depth = 24, .type = 0}, {1, 2, 3, 0}));
  ASSERT_TRUE(t0);
  EXPECT_EQ(t0->at(0, 0, 0), v(3));
}

TEST_F(SunRaster, RunLengthTypeDecodesAcrossRowsAndIgnoresSurplus) {
  // 3x2 8-bit rows of 4 bytes: 8 bytes from runs that span the row boundary.
  auto img = read(
      raster({.width = 3, .height = 2, .type = 2}, {0x80, 0x04, 51, 0x80, 0x00, 9, 0x80, 0x05, 1}));
  // The bytes unpack to 5 + 1 + 1 + 6 = 13, of which the picture needs 8; the last 5 are dropped.
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->at(0, 0, 0), v(51));
  EXPECT_EQ(img->at(0, 2, 0), v(51));
  // Row 0 is 51 51 51 + pad 51; row 1 is 51 (end of the run), 80, 9 + pad 1.
  EXPECT_EQ(img->at(0, 0, 1), v(51));
  EXPECT_EQ(img->at(0, 1, 1), v(0x80));
  EXPECT_EQ(img->at(0, 2, 1), v(9));
}

TEST_F(SunRaster, SameBitsForOneAndManyThreads) {
  const std::uint32_t w = 301, h = 257;
  const std::size_t row = (w * 3 + 1) / 2 * 2;
  Bytes data(row * h);
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  const Bytes file = raster({.width = w, .height = h, .depth = 24}, data);
  const auto one = with_threads(1, [&] { return read(file); });
  const auto many = with_threads(8, [&] { return read(file); });
  ASSERT_TRUE(one && many);
  EXPECT_EQ(one->data, many->data);
  // Equal results could both be wrong, so the last pixel is also compared with the source: its red
  // is the third byte, at 904 x 256 + 902.
  EXPECT_EQ(one->at(0, 300, 256), v(data[row * 256 + 3 * 300 + 2]));
}

}  // namespace
}  // namespace nightloom::sunraster

/*
 * Checks read_still_image from the outside: a test writes a small PNG, TIFF or broken file into
 * its own temporary folder, reads it back with a white point hint and compares samples, full_scale
 * or the error sentence. Valid pictures come from libpng and libtiff through the write helpers.
 * Damaged ones start as valid files whose bytes are then patched, with the checksum redone for PNG
 * headers, so that the reader gets as far as the fault under test. Many error sentences are
 * compared word for word, so rewording one in the reader means changing it here too.
 */
#include "imagebuf/still.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "support/file_text.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace nightloom {
namespace {

/// Writes a PNG of the given colour type and depth with optional sBIT.
void write_png(const std::string& path, int w, int h, int colour_type, int depth,
               const std::vector<std::uint16_t>& samples, std::optional<int> sbit = std::nullopt) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // A fatal assertion returns from this helper only, so the calling test goes on after a failed
  // open.
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, w, h, depth, colour_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (sbit) {
    png_color_8 bits{};
    bits.red = bits.green = bits.blue = bits.gray = static_cast<png_byte>(*sbit);
    bits.alpha = 16;
    // png_write_info writes the chunks that stand before the picture data, so sBIT has to be set
    // before that call.
    png_set_sBIT(png, info, &bits);
  }
  png_write_info(png, info);
  // The channel count follows from the colour type, 1 for grey and 4 for RGBA, and samples must
  // hold w * h * ch values, interleaved by pixel and row by row.
  const int ch = png_get_channels(png, info);
  // Only depths of 8 and 16 work here: a smaller depth would make depth / 8 zero and the row
  // empty.
  std::vector<unsigned char> row(static_cast<std::size_t>(w * ch * (depth / 8)));
  for (int y = 0; y < h; ++y) {
    for (int i = 0; i < w * ch; ++i) {
      const std::uint16_t v = samples[static_cast<std::size_t>(y * w * ch + i)];
      if (depth == 16) {
        // PNG stores 16-bit samples high byte first whatever the machine: 4000 is 0x0FA0 and goes
        // out as 0F, then A0.
        row[2 * i] = static_cast<unsigned char>(v >> 8);
        row[2 * i + 1] = static_cast<unsigned char>(v & 0xFF);
      } else {
        row[i] = static_cast<unsigned char>(v);
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

/// A 16-bit grey TIFF, optionally with MaxSampleValue; or a float RGB one.
void write_tiff(const std::string& path, int w, int h, const std::vector<std::uint16_t>& words,
                std::optional<std::uint16_t> max_sample,
                const std::vector<float>* floats = nullptr) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  const int spp = floats ? 3 : 1;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, floats ? 32 : 16);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, floats ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, floats ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // This orientation asks a viewer to turn the picture, yet the tests look samples up where they
  // were stored. A reader that applied the tag would turn the 2 x 1 float picture into 1 x 2, and
  // the lookup at x = 1 would no longer find its sample.
  TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_RIGHTTOP);
  if (max_sample) TIFFSetField(t, TIFFTAG_MAXSAMPLEVALUE, *max_sample);
  for (int y = 0; y < h; ++y) {
    if (floats) {
      // libtiff takes a non-const buffer, so each row is copied out of the const input first. When
      // floats is given it supplies all samples and words may be empty.
      std::vector<float> row(floats->begin() + y * w * 3, floats->begin() + (y + 1) * w * 3);
      TIFFWriteScanline(t, row.data(), static_cast<std::uint32_t>(y), 0);
    } else {
      std::vector<std::uint16_t> row(words.begin() + y * w, words.begin() + (y + 1) * w);
      TIFFWriteScanline(t, row.data(), static_cast<std::uint32_t>(y), 0);
    }
  }
  TIFFClose(t);
}

// Rises evenly from 0 to exactly top over n samples; n must be at least 2, since the step divides
// by n - 1 and v[1] is written. With odd false the two low bits are cleared, giving data that look
// like shorter samples shifted up; top should then be a multiple of 4 itself, because the last
// sample is set after the masking.
std::vector<std::uint16_t> ramp(std::size_t n, std::uint16_t top, bool odd) {
  std::vector<std::uint16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<std::uint16_t>((top * i) / (n - 1));
    if (!odd) v[i] = static_cast<std::uint16_t>(v[i] & ~3u);
  }
  // Makes sure at least one sample uses the lowest bit. For 4096 samples up to 60000, v[1] is
  // 60000 / 4095 = 14 and becomes 15.
  v[1] |= odd ? 1 : 0;
  v.back() = top;
  return v;
}

// GoogleTest builds a new fixture for each test, so tests do not see one another's files. file()
// only joins the name to the folder; within a test, writing to the same name again replaces the
// earlier picture.
struct StillFixture : ::testing::Test {
  testsupport::TempDir dir;
  std::string file(const char* name) { return (dir.path() / name).string(); }
};

TEST_F(StillFixture, SixteenBitWhitePointRules) {
  struct Case {
    const char* what;
    std::uint16_t top;
    bool odd;
    std::optional<int> sbit;
    WhitePointHint hint;
    std::optional<float> expect;
  };
  // A 12-bit sBIT gives 2^12 - 1 = 4095 while the data stay within it, and 65535 once a sample
  // exceeds it. With no sBIT, the ladder picks the first step at or above the maximum, so 1000
  // gives 1023, unless all samples are multiples of 4, which gives 65535. A fixed hint that is
  // exceeded falls back to the ladder (5000 gives 16383), and a fixed 100 is passed over even
  // though the data reach only 90.
  const Case cases[] = {
      {"sBIT 12, data to 4000", 4000, true, 12, WhitePointHint::automatic(), 4095.0f},
      {"sBIT 12, one sample at 5000", 5000, true, 12, WhitePointHint::automatic(), 65535.0f},
      {"no sBIT, max 1000, low bits used", 1000, true, std::nullopt, WhitePointHint::automatic(),
       1023.0f},
      {"no sBIT, multiples of 4", 1000, false, std::nullopt, WhitePointHint::automatic(), 65535.0f},
      {"ladder 16383", 16000, true, std::nullopt, WhitePointHint::automatic(), 16383.0f},
      {"ladder 255", 200, true, std::nullopt, WhitePointHint::automatic(), 255.0f},
      {"Fixed 4095, data reach 4095", 4095, true, std::nullopt, WhitePointHint::fixed(4095),
       4095.0f},
      {"Fixed 4095 ignored above it", 5000, true, std::nullopt, WhitePointHint::fixed(4095),
       16383.0f},
      {"Fixed 100 ignored", 90, true, std::nullopt, WhitePointHint::fixed(100), 255.0f},
      {"Off", 4000, true, 12, WhitePointHint::off(), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string path = file("g16.png");
    // 64 samples fill the 8 x 8 picture, so the last one, which equals top, lands at x = 7, y = 7,
    // where it is checked below.
    const auto samples = ramp(64, c.top, c.odd);
    write_png(path, 8, 8, PNG_COLOR_TYPE_GRAY, 16, samples, c.sbit);
    const auto r = read_still_image(path, c.hint);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->full_scale, c.expect) << c.what;
    // With the hint off no full scale is reported, but the samples are still divided by 65535.
    const float w = c.expect.value_or(65535.0f);
    // The comparison is exact, so the reader must give the same float as one division by the white
    // point; multiplying by a rounded reciprocal could differ in the last bit.
    EXPECT_EQ(r->image.at(0, 7, 7), static_cast<float>(c.top) / w) << c.what;
  }
}

TEST_F(StillFixture, EightBitPngAndRgbaLosesAlpha) {
  const std::string grey = file("g8.png");
  write_png(grey, 2, 1, PNG_COLOR_TYPE_GRAY, 8, {51, 255});
  // The hint must have no effect on 8-bit data: 51 still reads as 51 / 255 = 0.2 and no full scale
  // is reported.
  auto r = read_still_image(grey, WhitePointHint::fixed(4095));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->full_scale.has_value());
  EXPECT_FLOAT_EQ(r->image.at(0, 0, 0), 51.0f / 255.0f);
  EXPECT_EQ(r->image.at(0, 1, 0), 1.0f);

  const std::string rgba = file("c.png");
  // The alpha of 7 is dropped, not multiplied in: red stays 1.0 and blue stays 102 / 255 = 0.4.
  write_png(rgba, 1, 1, PNG_COLOR_TYPE_RGBA, 8, {255, 0, 102, 7});
  r = read_still_image(rgba, WhitePointHint::automatic());
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->image.channels, 3u);
  EXPECT_EQ(r->image.at(0, 0, 0), 1.0f);
  EXPECT_EQ(r->image.at(1, 0, 0), 0.0f);
  EXPECT_FLOAT_EQ(r->image.at(2, 0, 0), 0.4f);
}

TEST_F(StillFixture, TiffMaxSampleValueAndFloat) {
  const std::string path = file("t.tif");
  write_tiff(path, 8, 8, ramp(64, 16000, true), 16383);
  auto r = read_still_image(path, WhitePointHint::automatic());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->full_scale, 16383.0f);
  // 1000 is not 2^k - 1: the ladder decides (data up to 3000 -> 4095).
  write_tiff(path, 8, 8, ramp(64, 3000, true), 1000);
  r = read_still_image(path, WhitePointHint::automatic());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->full_scale, 4095.0f);
  // MaxSampleValue 1023 with data up to 3000: the data exceed it.
  write_tiff(path, 8, 8, ramp(64, 3000, true), 1023);
  // 1023 is 2^10 - 1 and so counts as a claim, but one the data break; the result is then 65535
  // and not the ladder's 4095, just as for a 12-bit sBIT with a sample at 5000.
  EXPECT_EQ(read_still_image(path, WhitePointHint::automatic())->full_scale, 65535.0f);

  const std::vector<float> floats{0.5f, 2.5f, -1.0f, 1.0f, 0.0f, 7.0f};
  write_tiff(path, 2, 1, {}, std::nullopt, &floats);
  r = read_still_image(path, WhitePointHint::automatic());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->full_scale.has_value());
  // at() takes channel, x, y, so this is the second float of the first pixel. Float samples come
  // back unscaled and unclamped, above 1 and below 0 alike.
  EXPECT_EQ(r->image.at(1, 0, 0), 2.5f);
  EXPECT_EQ(r->image.at(2, 0, 0), -1.0f);
  EXPECT_EQ(r->image.at(2, 1, 0), 7.0f);
}

TEST_F(StillFixture, FailuresNameTheFile) {
  const std::string junk = file("junk.png");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // read.
  std::ofstream(junk) << "not an image at all";
  auto r = read_still_image(junk, WhitePointHint::automatic());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("junk.png: ")) << r.error().message();
  r = read_still_image(file("missing.png"), WhitePointHint::automatic());
  EXPECT_EQ(r.error().message(), "missing.png: No such file or directory");

  // A folder opens but cannot be read: the system's reason, not a format guess.
  const std::string folder = file("folder.png");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  r = read_still_image(folder, WhitePointHint::automatic());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "folder.png: Is a directory");

  // A truncated PNG fails with the codec's reason, not a crash.
  const std::string cut = file("cut.png");
  write_png(cut, 64, 64, PNG_COLOR_TYPE_GRAY, 16, ramp(64 * 64, 60000, true));
  const std::string bytes = testsupport::read_whole_file(cut);
  // The 8-byte signature and the 25-byte IHDR chunk fit in these 120 bytes, so the declared size
  // is still readable and the cut falls after it. Only the start of the message is checked, as the
  // rest is the codec's own wording.
  std::ofstream(cut, std::ios::binary | std::ios::trunc).write(bytes.data(), 120);
  r = read_still_image(cut, WhitePointHint::automatic());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("cut.png: ")) << r.error().message();
}

TEST_F(StillFixture, HugeDeclaredSizeIsRefusedBeforeAllocating) {
  // IHDR declares 65536 x 65536 (over the pixel limit) with a valid CRC.
  const std::string path = file("huge.png");
  write_png(path, 1, 1, PNG_COLOR_TYPE_GRAY, 8, {0});
  std::string bytes = testsupport::read_whole_file(path);
  const char dims[8] = {0, 1, 0, 0, 0, 1, 0, 0};
  // Width and height start at byte 16, after the 8-byte signature and the chunk's length and type.
  // The bytes 0, 1, 0, 0 are 65536, high byte first; the explicit count keeps the zeros from
  // ending the text.
  bytes.replace(16, 8, dims, 8);
  // A chunk's CRC covers its type and data, here 4 + 13 = 17 bytes from byte 12, and is stored
  // right after them at byte 29. With a stale CRC the file would be refused as damaged before its
  // size mattered.
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(bytes.data() + 12), 17);
  for (int i = 0; i < 4; ++i) bytes[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  const auto r = read_still_image(path, WhitePointHint::automatic());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "huge.png: the image is too large to load");
}

/// Rewrites the IHDR of a 1 x 1 grey PNG to declare `w` x `h` (valid CRC):
/// a file under 100 bytes that claims any size.
void declare_png_size(const std::string& path, std::uint32_t w, std::uint32_t h) {
  // Each call starts from a fresh 1 x 1 file, so declaring 1 x 1 after a huge size gives a
  // readable picture again.
  write_png(path, 1, 1, PNG_COLOR_TYPE_GRAY, 8, {0});
  std::string bytes = testsupport::read_whole_file(path);
  for (int i = 0; i < 4; ++i) {
    bytes[16 + i] = static_cast<char>((w >> (24 - 8 * i)) & 0xFF);
    bytes[20 + i] = static_cast<char>((h >> (24 - 8 * i)) & 0xFF);
  }
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(bytes.data() + 12), 17);
  for (int i = 0; i < 4; ++i) bytes[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(StillFixture, DeclaredSizeWithinThePixelCapIsWeighedAgainstTheMemoryBudget) {
  // 16384 x 16384 is within the pixel cap, which alone let such a picture
  // through to the finishing's float copies. The budget of one picture is
  // set to 1 GiB here so the sentence does not depend on this machine.
  testsupport::ScopedEnv budget("NIGHTLOOM_PICTURE_BUDGET_MB", "1024");
  const std::string path = file("tiny.png");
  declare_png_size(path, 16384, 16384);
  const auto r = read_still_image(path, WhitePointHint::automatic());
  ASSERT_FALSE(r.has_value());
  // 16384 x 16384 is 268435456 pixels, so 7.5 GB comes to about 28 bytes a pixel. The budget of
  // 1024 counts in units of 2^20 bytes, 1073741824 in all, which the sentence rounds to 1.1 GB in
  // decimal units.
  EXPECT_EQ(r.error().message(),
            "tiny.png: the picture is 16384x16384 pixels: reading it would take about 7.5 GB, "
            "more than the 1.1 GB one picture may take on this machine");
  // A picture that fits is read as before.
  declare_png_size(path, 1, 1);
  EXPECT_TRUE(read_still_image(path, WhitePointHint::automatic()).has_value());
}

TEST_F(StillFixture, FifosAndDevicesAreRefusedByNameWithoutWaiting) {
  // With or without a picture's extension, a FIFO without a writer would
  // block an ordinary open for good.
  for (const char* name : {"pipe.png", "pipe.jpg", "pipe.tif", "pipe.sr", "pipe.fits", "pipe.xisf", "pipe"}) {
    const std::string path = file(name);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << name;
    // Nothing opens the writing end, so a reader that opened the pipe in the ordinary way would
    // show up as a test that hangs, not one that fails.
    const auto r = read_still_image(path, WhitePointHint::automatic());
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message(), std::string(name) +
                                       " is a named pipe (FIFO), not a regular file; only regular "
                                       "files can be read");
  }
  const auto r = read_still_image("/dev/zero", WhitePointHint::automatic());
  ASSERT_FALSE(r.has_value());
  // Only the last part of the path is named, and these refusals run on from the name without the
  // colon that other errors have.
  EXPECT_EQ(r.error().message(),
            "zero is a character device, not a regular file; only regular files can be read");
}

TEST_F(StillFixture, ReaderSentencesSayWhatIsWrong) {
  // A JPEG that is only its start marker (and one with a marker segment
  // but no frame header) holds no picture: that, not "damaged video".
  const std::string start_only = file("start.jpg");
  // The lengths are given because the last text contains zero bytes, which would otherwise end it
  // early. In that one the segment FF E0 has length 4, counting the two length bytes themselves,
  // so two data bytes follow and the file ends cleanly after a complete segment.
  for (const std::string bytes : {std::string("\xFF\xD8\xFF", 3), std::string("\xFF\xD8\xFF\xD9", 4),
                                  std::string("\xFF\xD8\xFF\xE0\x00\x04\x00\x00", 8)}) {
    std::ofstream(start_only, std::ios::binary | std::ios::trunc) << bytes;
    const auto r = read_still_image(start_only, WhitePointHint::automatic());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "start.jpg: the JPEG file ends before its picture begins (it holds no frame header); "
              "it is cut short or not a picture");
  }

  // A TIFF whose strip lies past the end of the file: which strip, where.
  const std::string cut = file("cut.tif");
  // write_tiff sets no rows per strip, so libtiff puts all 64 rows into one strip of 64 * 64 * 2 =
  // 8192 bytes; the check on strips below guards this.
  write_tiff(cut, 64, 64, ramp(64 * 64, 60000, true), std::nullopt);
  std::string bytes = testsupport::read_whole_file(cut);
  // The one strip starts at byte 8 and holds 8192 bytes; the directory
  // follows it. Point the strip 1 MB further on.
  TIFF* t = TIFFOpen(cut.c_str(), "r");
  ASSERT_NE(t, nullptr);
  std::uint64_t* offsets = nullptr;
  ASSERT_EQ(TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets), 1);
  // The array belongs to the open TIFF handle, so the value is copied out before TIFFClose.
  const std::uint64_t first = offsets[0];
  const std::uint32_t strips = TIFFNumberOfStrips(t);
  TIFFClose(t);
  ASSERT_EQ(strips, 1u);
  const std::uint32_t moved = static_cast<std::uint32_t>(first) + 1000000;
  // The StripOffsets entry holds the one offset in place: find it in the IFD.
  const std::uint32_t ifd = static_cast<std::uint8_t>(bytes[4]) | (static_cast<std::uint8_t>(bytes[5]) << 8) |
                            (static_cast<std::uint8_t>(bytes[6]) << 16) |
                            (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[7])) << 24);
  const std::uint16_t entries = static_cast<std::uint8_t>(bytes[ifd]) | (static_cast<std::uint8_t>(bytes[ifd + 1]) << 8);
  bool patched = false;
  for (std::uint16_t e = 0; e < entries; ++e) {
    // The directory is a 2-byte entry count followed by 12-byte entries: tag (2), type (2), count
    // (4) and value (4). The value is therefore 8 bytes into the entry, where the new offset is
    // written.
    const std::size_t at = ifd + 2 + 12u * e;
    const std::uint16_t tag = static_cast<std::uint8_t>(bytes[at]) | (static_cast<std::uint8_t>(bytes[at + 1]) << 8);
    if (tag != TIFFTAG_STRIPOFFSETS) continue;
    for (int i = 0; i < 4; ++i) bytes[at + 8 + i] = static_cast<char>((moved >> (8 * i)) & 0xFF);
    patched = true;
  }
  ASSERT_TRUE(patched);
  std::ofstream(cut, std::ios::binary | std::ios::trunc) << bytes;
  const auto r = read_still_image(cut, WhitePointHint::automatic());
  ASSERT_FALSE(r.has_value());
  // The end byte is the moved start plus the strip's length: with the strip first at 8, that is
  // 1000008 + 8192 = 1008200.
  EXPECT_EQ(r.error().message(),
            fmt::format("cut.tif: strip 0 of the TIFF lies past the end of the file (it ends at byte "
                        "{} of a file of {} bytes); the file is cut short or damaged",
                        moved + 64 * 64 * 2, bytes.size()));
}

TEST_F(StillFixture, EnormousPngIsRefusedBeforeTheDecoderBuffersRows) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit below leaves";
#endif
  // A tiny file declaring 16777215 x 16777215 interlaced 16-bit RGBA: each
  // of the decoder's row buffers would take 134 MB.
  const std::string path = file("enormous.png");
  write_png(path, 1, 1, PNG_COLOR_TYPE_GRAY, 8, {0});
  std::string bytes = testsupport::read_whole_file(path);
  // The fields are width and height (00 FF FF FF each), depth 16, colour type 6 for RGBA,
  // compression 0, filter 0 and interlace 1. A row takes 16777215 * 8 bytes, about 134 MB.
  const char ihdr[13] = {0, '\xFF', '\xFF', '\xFF', 0, '\xFF', '\xFF', '\xFF', 16, 6, 0, 0, 1};
  bytes.replace(16, 13, ihdr, 13);
  const uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(bytes.data() + 12), 17);
  for (int i = 0; i < 4; ++i) bytes[29 + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

  // Read in a child whose address space has only 64 MiB to spare, so any
  // allocation of that size fails and shows in the sentence.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The first number in statm is the total size of the address space in pages, the same quantity
    // RLIMIT_AS limits.
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    const rlimit limit{now + (rlim_t{64} << 20), now + (rlim_t{64} << 20)};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(2);
    const auto r = read_still_image(path, WhitePointHint::automatic());
    ::_exit(!r.has_value() && r.error().message() == "enormous.png: the image is too large to load"
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal, for instance an abort after an uncaught failed allocation, is
  // caught here, as it has no exit status to compare.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace nightloom

namespace nightloom {
namespace {

TEST_F(StillFixture, TiledSixteenBitRgbKeepsItsPrecision) {
  const std::string path = file("tiled.tif");
  // Neither side is a multiple of 16, so the 3 x 2 tiles reach past the picture: the last column
  // covers x = 32 to 47, of which 32 to 39 count.
  const std::uint32_t w = 40, h = 20;
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_TILEWIDTH, 16);
  TIFFSetField(t, TIFFTAG_TILELENGTH, 16);
  // All samples differ, since 5 * c stays below 17 and 17 * y + 5 * c below 1000, so a swapped
  // tile, pixel or channel shows. Even in the padding the largest value is 1 + 47000 + 527 + 10 =
  // 47538, which fits 16 bits.
  auto value = [](std::uint32_t x, std::uint32_t y, std::uint32_t c) {
    return static_cast<std::uint16_t>(1 + x * 1000 + y * 17 + c * 5);
  };
  std::vector<std::uint16_t> tile(16 * 16 * 3);
  for (std::uint32_t ty = 0; ty < h; ty += 16) {
    for (std::uint32_t tx = 0; tx < w; tx += 16) {
      for (std::uint32_t r = 0; r < 16; ++r) {
        for (std::uint32_t q = 0; q < 16; ++q) {
          for (std::uint32_t c = 0; c < 3; ++c)
            tile[(r * 16 + q) * 3 + c] = value(tx + q, ty + r, c);
        }
      }
      // tx and ty are pixel positions, not tile numbers, and the buffer is a whole 16 x 16 tile
      // even at the edges.
      ASSERT_GE(TIFFWriteTile(t, tile.data(), tx, ty, 0, 0), 0);
    }
  }
  TIFFClose(t);
  const auto r = read_still_image(path, WhitePointHint::automatic());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->image.channels, 3u);
  const float wp = 65535.0f;  // samples reach 39000 + ...: the top of the ladder
  EXPECT_EQ(r->full_scale, wp);
  // The points lie in the first tile, in its right-hand neighbour and in the corner tile that is
  // cut on both sides.
  for (const auto& [x, y] : {std::pair{0u, 0u}, std::pair{17u, 3u}, std::pair{39u, 19u}}) {
    for (std::uint32_t c = 0; c < 3; ++c) {
      EXPECT_EQ(r->image.at(c, x, y), static_cast<float>(value(x, y, c)) / wp) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace nightloom

namespace nightloom {
namespace {

// Palette (and other RGBA-path) TIFFs come back as stored: the Orientation
// tag is recorded by the loader and applied once, later, never here.
TEST_F(StillFixture, PaletteTiffIsReadAsStoredWhateverItsOrientation) {
  const std::uint32_t w = 3, h = 2;
  // Pixel (x, y) holds palette index y * w + x, whose colour is distinct.
  auto red = [](std::uint32_t i) { return static_cast<std::uint16_t>(10 + 40 * i); };
  // Valid for the six indices in use only: index 5 gives 50, but from 7 on the result would fall
  // below zero and wrap, which is why the colour map is filled with i % 6.
  auto green = [](std::uint32_t i) { return static_cast<std::uint16_t>(200 - 30 * i); };
  auto blue = [](std::uint32_t i) { return static_cast<std::uint16_t>(7 * i); };
  for (const std::uint16_t orientation :
       {ORIENTATION_TOPLEFT, ORIENTATION_BOTRIGHT, ORIENTATION_RIGHTTOP, ORIENTATION_LEFTBOT}) {
    SCOPED_TRACE(orientation);
    const std::string path = file(("palette" + std::to_string(orientation) + ".tif").c_str());
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
    // A colour map for 8-bit samples needs 256 entries per channel, even though the picture uses
    // only the first six.
    std::vector<std::uint16_t> r(256), g(256), b(256);
    for (std::uint32_t i = 0; i < 256; ++i) {
      // Colour maps hold 16-bit values, and multiplying by 257 repeats the byte in both halves:
      // 210 becomes 53970, or D2D2, so either half gives 210 back.
      r[i] = static_cast<std::uint16_t>(red(i % 6) * 257);
      g[i] = static_cast<std::uint16_t>(green(i % 6) * 257);
      b[i] = static_cast<std::uint16_t>(blue(i % 6) * 257);
    }
    TIFFSetField(t, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
    for (std::uint32_t y = 0; y < h; ++y) {
      std::vector<unsigned char> row(w);
      for (std::uint32_t x = 0; x < w; ++x) row[x] = static_cast<unsigned char>(y * w + x);
      ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
    }
    TIFFClose(t);

    const auto img = read_still_image(path, WhitePointHint::automatic());
    ASSERT_TRUE(img.has_value()) << img.error().message();
    // Applying RIGHTTOP or LEFTBOT would swap the sides to 2 x 3 and fail here. BOTRIGHT keeps the
    // size and only reverses the pixels, so the colour checks below have to catch that one.
    ASSERT_EQ(img->image.width, w);
    ASSERT_EQ(img->image.height, h);
    ASSERT_EQ(img->image.channels, 3u);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint32_t i = y * w + x;
        EXPECT_NEAR(img->image.at(0, x, y), red(i) / 255.0f, 1e-6f) << x << "," << y;
        EXPECT_NEAR(img->image.at(1, x, y), green(i) / 255.0f, 1e-6f) << x << "," << y;
        EXPECT_NEAR(img->image.at(2, x, y), blue(i) / 255.0f, 1e-6f) << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace nightloom

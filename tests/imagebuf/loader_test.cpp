#include <gtest/gtest.h>

#include <fstream>

#include "imagebuf/exif.hpp"
#include "fits/reader.hpp"
#include "imagebuf/loader.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace nightloom {
namespace {

TEST(FrameFormatOf, ExtensionTable) {
  const std::pair<const char*, std::optional<FrameFormat>> cases[] = {
      {"IMG_0001.CR2", FrameFormat::CameraRaw}, {"a/b.3fr", FrameFormat::CameraRaw},
      {"x.FITS", FrameFormat::Fits},            {"x.fz", FrameFormat::Fits},
      {"x.XISF", FrameFormat::Xisf},            {"capture.ser", FrameFormat::Ser},
      {"capture.AVI", FrameFormat::Avi},        {"a.tiff", FrameFormat::Image},
      {"a.sun", FrameFormat::Image},            {".fits", std::nullopt},
      {"name.", std::nullopt},                  {"noext", std::nullopt},
      {"a/..", std::nullopt},                   {"x.txt", std::nullopt},
  };
  for (const auto& [path, format] : cases) EXPECT_EQ(frame_format_of(path), format) << path;
}

TEST(LoadFrame, RefusalsKeepTheSentence) {
  const std::pair<const char*, const char*> cases[] = {
      {"/tmp/capture.ser", "capture.ser is not a format Nightloom reads as a single frame."},
      {"capture.avi", "capture.avi is not a format Nightloom reads as a single frame."},
      {"dir/.fits", ".fits is not a format Nightloom reads as a single frame."},
      {"notes.txt", "notes.txt is not a format Nightloom reads as a single frame."},
  };
  for (const auto& [path, sentence] : cases) {
    const auto r = load_frame(path, WhitePointHint::automatic());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), sentence);
  }
}

TEST(ReadFrameInfo, SerGoesToTheFitsProbe) {
  testsupport::TempDir dir;
  const auto path = (dir.path() / "capture.ser").string();
  std::ofstream(path) << "LUCAM-RECORDER and then some bytes";
  const auto r = read_frame_info(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fits::probe_header(path).error().message());
  EXPECT_EQ(read_header_only(path).error(), r.error());
}

/// A JPEG prefix: SOI, an APP0, then an APP1 EXIF segment whose IFD0 points
/// at an EXIF IFD holding FocalLength (RATIONAL) and FocalLengthIn35mmFilm.
std::vector<std::uint8_t> jpeg_with_focal(bool little, std::uint32_t num, std::uint32_t den,
                                          std::uint16_t f35) {
  std::vector<std::uint8_t> tiff;
  auto put16 = [&](std::uint16_t v) {
    if (little) { tiff.push_back(v & 0xFF); tiff.push_back(v >> 8); }
    else { tiff.push_back(v >> 8); tiff.push_back(v & 0xFF); }
  };
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) tiff.push_back(static_cast<std::uint8_t>(v >> (little ? 8 * i : 24 - 8 * i)));
  };
  tiff.push_back(little ? 'I' : 'M');
  tiff.push_back(little ? 'I' : 'M');
  put16(42);
  put32(8);
  // IFD0 at 8: one entry (8769 -> 26), next 0.
  put16(1);
  put16(0x8769); put16(4); put32(1); put32(26);
  put32(0);
  // EXIF IFD at 26: two entries, then the rational at 26 + 2 + 24 + 4 = 56.
  put16(2);
  put16(0x920A); put16(5); put32(1); put32(56);
  put16(0xA405); put16(3); put32(1); put16(f35); put16(0);
  put32(0);
  put32(num); put32(den);
  std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 'J', 'F'};
  const std::size_t len = 2 + 6 + tiff.size();
  for (const int b : {0xFF, 0xE1, static_cast<int>(len >> 8), static_cast<int>(len & 0xFF), 'E', 'x', 'i', 'f', 0, 0}) {
    jpeg.push_back(static_cast<std::uint8_t>(b));
  }
  for (const std::uint8_t b : tiff) jpeg.push_back(b);
  for (const int b : {0xFF, 0xDA, 0x00, 0x02, 0x00}) jpeg.push_back(static_cast<std::uint8_t>(b));
  return jpeg;
}

TEST(JpegFocalLength, ByteOrdersAndFallbacks) {
  struct Case {
    std::uint32_t num, den;
    std::uint16_t f35;
    std::optional<double> expect;
  };
  const Case cases[] = {{1000, 10, 0, 100.0}, {0, 0, 50, 50.0}, {0, 1, 0, std::nullopt}, {35, 2, 90, 17.5}};
  for (const Case& c : cases) {
    for (const bool little : {true, false}) {
      const auto bytes = jpeg_with_focal(little, c.num, c.den, c.f35);
      const auto block = exif::jpeg_exif_block(bytes);
      ASSERT_TRUE(block.has_value());
      EXPECT_EQ(exif::focal_length_from_block(*block), c.expect) << little << " " << c.num;
    }
  }
  // Cut inside the EXIF segment: no value, no failure.
  auto bytes = jpeg_with_focal(true, 1000, 10, 0);
  bytes.resize(30);
  EXPECT_FALSE(exif::jpeg_exif_block(bytes).has_value());
  EXPECT_FALSE(exif::jpeg_exif_block(std::vector<std::uint8_t>{0xFF, 0xD8}).has_value());
}

TEST(JpegFocalLength, ReadFromTheFileOnlyForJpegNames) {
  testsupport::TempDir dir;
  const auto bytes = jpeg_with_focal(false, 2000, 10, 0);
  const auto path = (dir.path() / "a.jpg").string();
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  EXPECT_EQ(exif::jpeg_focal_length(path), 200.0);
}

}  // namespace
}  // namespace nightloom

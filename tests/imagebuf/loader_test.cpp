/*
 * Checks how picture and astronomical files turn into pixels plus metadata, and which error text
 * comes back when they can't. exif_block, cut_exif_block, with_app1, small_jpeg and sun_raster
 * build input bytes in memory. The EXIF tests pass such bytes mostly straight to the exif
 * functions, while the LoaderFiles tests write files to a temporary folder and load them through
 * load_frame, often comparing the result with read_frame_info or a format's own reader. Each
 * writer has to close its file before the load.
 */
#include "imagebuf/loader.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <fstream>

#include "fits/reader.hpp"
#include "imagebuf/exif.hpp"
#include "imagebuf/still.hpp"
#include "raster/sun_raster.hpp"
#include "support/file_text.hpp"
#include "support/fits_writer.hpp"
#include "support/temp_dir.hpp"
#include "support/xisf_writer.hpp"

namespace nightloom {
namespace {

// Letter case does not matter. A name such as .fits, with nothing before its dot, has no
// extension, and neither has a name ending in a dot, so both give nullopt.
TEST(FrameFormatOf, ExtensionTable) {
  const std::pair<const char*, std::optional<FrameFormat>> cases[] = {
      {"IMG_0001.CR2", FrameFormat::CameraRaw},
      {"a/b.3fr", FrameFormat::CameraRaw},
      {"x.FITS", FrameFormat::Fits},
      {"x.fz", FrameFormat::Fits},
      {"x.XISF", FrameFormat::Xisf},
      {"capture.ser", FrameFormat::Ser},
      {"capture.AVI", FrameFormat::Avi},
      {"a.tiff", FrameFormat::Image},
      {"a.sun", FrameFormat::Image},
      {".fits", std::nullopt},
      {"name.", std::nullopt},
      {"noext", std::nullopt},
      {"a/..", std::nullopt},
      {"x.txt", std::nullopt},
  };
  for (const auto& [path, format] : cases) EXPECT_EQ(frame_format_of(path), format) << path;
}

// frame_format_of knows Ser and Avi, yet load_frame refuses them with the same sentence as an
// unknown extension. The sentence holds the file name without its folder, and the test creates no
// files, so the name alone has to be enough for the refusal.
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

// Unlike load_frame, read_frame_info answers a .ser name with the message of the FITS header
// probe. Comparing with a direct probe_header call keeps the probe's wording out of this test.
TEST(ReadFrameInfo, SerGoesToTheFitsProbe) {
  testsupport::TempDir dir;
  const auto path = (dir.path() / "capture.ser").string();
  std::ofstream(path) << "LUCAM-RECORDER and then some bytes";
  const auto r = read_frame_info(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), fits::probe_header(path).error().message());
  EXPECT_EQ(read_header_only(path).error(), r.error());
}

/// A TIFF block as EXIF stores it: IFD0 (optionally with Orientation) points
/// at an EXIF IFD holding FocalLength (RATIONAL) and FocalLengthIn35mmFilm.
std::vector<std::uint8_t> exif_block(bool little, std::uint32_t num, std::uint32_t den,
                                     std::uint16_t f35,
                                     std::optional<std::uint16_t> orientation = std::nullopt) {
  std::vector<std::uint8_t> tiff;
  auto put16 = [&](std::uint16_t v) {
    if (little) {
      tiff.push_back(v & 0xFF);
      tiff.push_back(v >> 8);
    } else {
      tiff.push_back(v >> 8);
      tiff.push_back(v & 0xFF);
    }
  };
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      tiff.push_back(static_cast<std::uint8_t>(v >> (little ? 8 * i : 24 - 8 * i)));
  };
  const std::uint16_t n0 = orientation ? 2 : 1;
  // Offsets count from the first byte of the block: 8 header bytes, then IFD0 as a 2-byte count,
  // 12 bytes per entry and a 4-byte link. One entry puts the EXIF IFD at 26 and the rational at
  // 56; with Orientation they move to 38 and 68. An entry added below needs these sums changed
  // too.
  const std::uint32_t exif_at = 8 + 2 + 12u * n0 + 4;
  const std::uint32_t rational_at = exif_at + 2 + 24 + 4;
  tiff.push_back(little ? 'I' : 'M');
  tiff.push_back(little ? 'I' : 'M');
  put16(42);
  put32(8);
  put16(n0);
  if (orientation) {
    // TIFF wants the entries of an IFD in ascending tag order, so Orientation (0x0112) goes before
    // the EXIF pointer (0x8769).
    put16(0x0112);
    put16(3);
    put32(1);
    // A SHORT fills the first two of the four value bytes in either byte order, so two zero bytes
    // complete the 12-byte entry.
    put16(*orientation);
    put16(0);
  }
  put16(0x8769);
  put16(4);
  put32(1);
  put32(exif_at);
  put32(0);
  put16(2);
  put16(0x920A);
  put16(5);
  put32(1);
  // A RATIONAL takes 8 bytes and cannot fit in the 4-byte value field, so the entry stores the
  // offset of the pair written at the end.
  put32(rational_at);
  put16(0xA405);
  put16(3);
  put32(1);
  put16(f35);
  put16(0);
  put32(0);
  put32(num);
  put32(den);
  return tiff;
}

/// `body` (a JPEG from SOI on) with an APP1 EXIF segment holding `block` after SOI.
std::vector<std::uint8_t> with_app1(const std::vector<std::uint8_t>& block,
                                    std::vector<std::uint8_t> body) {
  // The short APP0 segment, whose length 4 counts its own two bytes plus J and F, makes the reader
  // step over one segment before it meets the EXIF data.
  std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 'J', 'F'};
  // The length counts its own 2 bytes and the 6-byte Exif identifier, but not the marker. A
  // 64-byte block gives 72, written 00 48: JPEG lengths are high byte first even when the block
  // inside is little-endian.
  const std::size_t len = 2 + 6 + block.size();
  for (const int b :
       std::initializer_list<int>{0xFF, 0xE1, static_cast<int>(len >> 8),
                                  static_cast<int>(len & 0xFF), 'E', 'x', 'i', 'f', 0, 0}) {
    jpeg.push_back(static_cast<std::uint8_t>(b));
  }
  for (const std::uint8_t b : block) jpeg.push_back(b);
  for (std::size_t i = 2; i < body.size(); ++i) jpeg.push_back(body[i]);
  return jpeg;
}

std::vector<std::uint8_t> jpeg_with_focal(bool little, std::uint32_t num, std::uint32_t den,
                                          std::uint16_t f35) {
  return with_app1(exif_block(little, num, den, f35), {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0x00});
}

TEST(JpegFocalLength, ByteOrdersAndFallbacks) {
  struct Case {
    std::uint32_t num, den;
    std::uint16_t f35;
    std::optional<double> expect;
  };
  // A usable rational wins: 1000/10 gives 100, and 35/2 gives 17.5 although the 35 mm value is 90.
  // With 0/0 the 35 mm value 50 is taken instead. With 0/1 and a 35 mm value of 0 neither counts,
  // so there is no focal length.
  const Case cases[] = {
      {1000, 10, 0, 100.0}, {0, 0, 50, 50.0}, {0, 1, 0, std::nullopt}, {35, 2, 90, 17.5}};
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
  // The block begins at byte 18 (2 for SOI, 6 for APP0, 10 for the APP1 header), so 30 bytes keep
  // 12 of its 64 while the segment length still claims them all.
  bytes.resize(30);
  EXPECT_FALSE(exif::jpeg_exif_block(bytes).has_value());
  EXPECT_FALSE(exif::jpeg_exif_block(std::vector<std::uint8_t>{0xFF, 0xD8}).has_value());
}

/// A little-endian EXIF block whose IFDs claim more entries than the block
/// holds: the EXIF IFD and its rational come first, IFD0 last with only its
/// first entry present. `focal_first` puts FocalLength first in the EXIF IFD
/// (else an unrelated tag, so the search runs into the cut).
std::vector<std::uint8_t> cut_exif_block(bool focal_first, std::uint16_t ifd0_count) {
  std::vector<std::uint8_t> t;
  auto put16 = [&](std::uint16_t v) {
    t.push_back(v & 0xFF);
    t.push_back(v >> 8);
  };
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) t.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // The EXIF IFD sits at 8, its rational at 38 and IFD0 at 46, so the block ends at byte 60, right
  // after the first IFD0 entry. With a count of 3, the other two entries would lie beyond that
  // end.
  const std::uint32_t exif_at = 8;
  const std::uint32_t rational_at = exif_at + 2 + 2 * 12 + 4;
  const std::uint32_t ifd0_at = rational_at + 8;
  t = {'I', 'I'};
  put16(42);
  put32(ifd0_at);
  put16(2);  // EXIF IFD, complete
  put16(focal_first ? 0x920A : 0x9000);
  put16(focal_first ? 5 : 7);
  put32(1);
  put32(rational_at);
  put16(focal_first ? 0x9000 : 0x920A);
  put16(focal_first ? 7 : 5);
  put32(1);
  put32(rational_at);
  put32(0);
  put32(240);
  put32(10);
  put16(ifd0_count);  // IFD0: only the first entry lies inside the block
  put16(0x8769);
  put16(4);
  put32(1);
  put32(exif_at);
  return t;
}

TEST(JpegFocalLength, EntriesAreReadOneByOneUpToTheFirstMatch) {
  // The pointer is the first entry of IFD0: the entries claimed after it
  // lie past the end but are never needed.
  EXPECT_EQ(exif::focal_length_from_block(cut_exif_block(true, 3)), 24.0);
  // FocalLength is now the second EXIF entry. That IFD lies whole inside the block, so the search
  // passes the 0x9000 entry and still finds 240/10.
  EXPECT_EQ(exif::focal_length_from_block(cut_exif_block(false, 3)), 24.0);
  // A complete block gives the same.
  EXPECT_EQ(exif::focal_length_from_block(cut_exif_block(true, 1)), 24.0);
  // Searching past the end before the wanted tag turns up gives nothing.
  auto block = cut_exif_block(true, 3);
  // Byte 48 of 60 is the low byte of the little-endian tag 0x8769; clearing it makes the tag
  // 0x8700.
  block[block.size() - 12] = 0x00;  // the first IFD0 entry is no longer the pointer
  EXPECT_FALSE(exif::focal_length_from_block(block).has_value());
}

TEST(JpegFocalLength, FirstExifSegmentDecides) {
  const std::vector<std::uint8_t> sos{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0x00};
  // An APP1 segment that is not EXIF (XMP) is stepped over.
  std::vector<std::uint8_t> after_xmp{0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x0A, 'h', 't',
                                      't',  'p',  ':',  '/',  '/',  'x'};
  const auto exif_part = with_app1(exif_block(true, 500, 10, 0), sos);
  after_xmp.insert(after_xmp.end(), exif_part.begin() + 2, exif_part.end());
  const auto block = exif::jpeg_exif_block(after_xmp);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(exif::focal_length_from_block(*block), 50.0);
  // A first EXIF segment without a focal length hides a later one that has it.
  const auto second = with_app1(exif_block(true, 500, 10, 0), sos);
  // 0/1 with a 35 mm value of 0 yields no focal length. `second` serves as the body, so its EXIF
  // segment with 500/10 follows this one.
  const auto both = with_app1(exif_block(true, 0, 1, 0), second);
  const auto first = exif::jpeg_exif_block(both);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(exif::focal_length_from_block(*first).has_value());
  // A start of scan ends the walk before any later EXIF segment.
  std::vector<std::uint8_t> scan_first{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02};
  const auto tail = with_app1(exif_block(true, 500, 10, 0), sos);
  scan_first.insert(scan_first.end(), tail.begin() + 2, tail.end());
  EXPECT_FALSE(exif::jpeg_exif_block(scan_first).has_value());
}

// The file has markers but no decodable picture, so 2000/10 has to come from walking the segments
// alone.
TEST(JpegFocalLength, ReadFromTheFileOnlyForJpegNames) {
  testsupport::TempDir dir;
  const auto bytes = jpeg_with_focal(false, 2000, 10, 0);
  const auto path = (dir.path() / "a.jpg").string();
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  EXPECT_EQ(exif::jpeg_focal_length(path), 200.0);
}

}  // namespace
}  // namespace nightloom

namespace nightloom {
namespace {

// Truncates, so a test can replace an earlier file at the same path. The temporary stream closes
// at the end of the statement, so the file is complete once this returns.
void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

/// A 4 x 2 RGB JPEG of one grey level from the JPEG library.
std::vector<std::uint8_t> small_jpeg() {
  tjhandle tj = tjInitCompress();
  std::vector<unsigned char> px(4 * 2 * 3, 128);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Pitch 0 means tightly packed rows, here 12 bytes each. With `out` null the library allocates
  // the buffer, so the bytes are copied into the vector before tjFree releases it.
  tjCompress2(tj, px.data(), 4, 0, 2, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0);
  std::vector<std::uint8_t> bytes(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return bytes;
}

struct LoaderFiles : ::testing::Test {
  testsupport::TempDir dir;
  std::string file(const char* name) { return dir.file(name).string(); }
};

TEST_F(LoaderFiles, JpegFocalLengthAndOrientationAreRecordedNotApplied) {
  const std::string path = file("IMG_1.JPG");
  // Orientation 6 calls for a quarter turn, so a loader that applied it would give 2 x 4. The 4 x
  // 2 checked below shows that the value is just reported in meta.
  write_bytes(path, with_app1(exif_block(false, 500, 10, 0, std::uint16_t{6}), small_jpeg()));
  const auto f = load_frame(path, WhitePointHint::automatic());
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->format, FrameFormat::Image);
  EXPECT_EQ(f->image.width, 4u);
  EXPECT_EQ(f->image.height, 2u);
  EXPECT_EQ(f->image.channels, 3u);
  EXPECT_EQ(f->meta.lens_focal_mm, 50.0);
  EXPECT_EQ(f->meta.orientation, 6);
  EXPECT_EQ(f->meta.bit_depth, 0);
  EXPECT_EQ(f->meta.frame_type, FrameType::Light);
  EXPECT_FALSE(f->meta.full_scale.has_value());
  // JPEG is lossy, so level 128 may come back a step or two off. The arguments are channel, x and
  // y.
  EXPECT_NEAR(f->image.at(1, 2, 1), 128.0f / 255.0f, 2.0f / 255.0f);

  // The same bytes under a .png name: the codec still reads them by content,
  // but only jpg and jpeg names are scanned for the focal length.
  const std::string png_named = file("IMG_1.png");
  write_bytes(png_named, with_app1(exif_block(true, 500, 10, 0, std::uint16_t{3}), small_jpeg()));
  const auto g = load_frame(png_named, WhitePointHint::automatic());
  ASSERT_TRUE(g.has_value()) << g.error();
  EXPECT_FALSE(g->meta.lens_focal_mm.has_value());
  EXPECT_EQ(g->meta.orientation, 3);
}

// ORIENTATION_RIGHTTOP is the value 6. Width 6 and height 2 must survive, as must the sample
// order: x = 1 in row 0 holds 51, and 51/255 is 0.2.
TEST_F(LoaderFiles, TiffOrientationSixKeepsThePictureAsStored) {
  const std::string path = file("t.tif");
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 6);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_RIGHTTOP);
  for (std::uint32_t y = 0; y < 2; ++y) {
    unsigned char row[6] = {0, 51, 102, 153, 204, 255};
    TIFFWriteScanline(t, row, y, 0);
  }
  TIFFClose(t);
  const auto f = load_frame(path, WhitePointHint::automatic());
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->meta.orientation, 6);
  EXPECT_EQ(f->image.width, 6u);
  EXPECT_EQ(f->image.height, 2u);
  EXPECT_FLOAT_EQ(f->image.at(0, 1, 0), 0.2f);
  EXPECT_EQ(f->meta.width, 6u);
  EXPECT_EQ(f->meta.channels, 1u);
}

/// A Sun Raster image: 8-bit grey, standard type, no colour map.
std::vector<std::uint8_t> sun_raster(std::uint32_t w, std::uint32_t h,
                                     const std::vector<std::uint8_t>& px) {
  std::vector<std::uint8_t> b;
  auto put = [&](std::uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  // Rows are padded to an even number of bytes: width 3 gives 4 with one zero at the end, width 2
  // stays 2. The length word counts the padding, so 3 x 2 pixels announce 8 bytes.
  const std::uint32_t row = (w + 1) & ~1u;
  for (const std::uint32_t v : {0x59A66A95u, w, h, 8u, row * h, 1u, 0u, 0u}) put(v);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < row; ++x) b.push_back(x < w ? px[y * w + x] : 0);
  }
  return b;
}

TEST_F(LoaderFiles, SunRasterByContentAndByName) {
  const std::string disguised = file("x.png");
  // Here the content picks the decoder, not the .png name. The second row also shows that padding
  // is skipped: pixel (2, 1) is 204/255 = 0.8, while taking rows as 3 bytes would land on 153 and
  // give 0.6.
  write_bytes(disguised, sun_raster(3, 2, {0, 51, 255, 102, 153, 204}));
  const auto f = load_frame(disguised, WhitePointHint::automatic());
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->image.width, 3u);
  EXPECT_EQ(f->image.channels, 1u);
  EXPECT_FLOAT_EQ(f->image.at(0, 1, 0), 0.2f);
  EXPECT_FLOAT_EQ(f->image.at(0, 2, 1), 0.8f);
  EXPECT_FALSE(f->meta.full_scale.has_value());

  const std::string fake = file("x.ras");
  // A .ras name goes to the Sun Raster reader even when the bytes are a JPEG, and that reader's
  // message is passed on unchanged.
  write_bytes(fake, small_jpeg());
  const auto g = load_frame(fake, WhitePointHint::automatic());
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error(), sunraster::read_sun_raster(fake).error().message());
  EXPECT_TRUE(g.error().starts_with("x.ras: ")) << g.error();
}

TEST_F(LoaderFiles, StillsWithoutAnOrientationRecordAreUpright) {
  // JPEG without EXIF, JPEG whose EXIF has no Orientation, TIFF without
  // the tag, PNG without eXIf: all 1. A Sun Raster file has no answer.
  const std::string plain_jpeg = file("plain.jpg");
  write_bytes(plain_jpeg, small_jpeg());
  const std::string exif_jpeg = file("exif.jpg");
  write_bytes(exif_jpeg, with_app1(exif_block(true, 500, 10, 0), small_jpeg()));
  const std::string tif = file("plain.tif");
  {
    TIFF* t = TIFFOpen(tif.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 2);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    unsigned char row[2] = {0, 255};
    TIFFWriteScanline(t, row, 0, 0);
    TIFFClose(t);
  }
  const std::string png = file("plain.png");
  {
    std::FILE* fp = std::fopen(png.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(w);
    png_init_io(w, fp);
    png_set_IHDR(w, info, 2, 1, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(w, info);
    unsigned char row[2] = {0, 255};
    png_write_row(w, row);
    png_write_end(w, nullptr);
    // Destroying the libpng structs does not close the FILE given to png_init_io, so fclose is a
    // separate step, which also flushes the data.
    png_destroy_write_struct(&w, &info);
    std::fclose(fp);
  }
  const std::string ras = file("plain.ras");
  write_bytes(ras, sun_raster(2, 1, {0, 255}));
  const std::pair<std::string, std::optional<std::uint16_t>> cases[] = {
      {plain_jpeg, 1}, {exif_jpeg, 1}, {tif, 1}, {png, 1}, {ras, std::nullopt}};
  // load_frame and read_frame_info must agree on the orientation. For Sun Raster both give nullopt
  // rather than 1, which keeps "no answer" apart from "upright".
  for (const auto& [path, want] : cases) {
    const auto f = load_frame(path, WhitePointHint::automatic());
    ASSERT_TRUE(f.has_value()) << path << ": " << f.error();
    EXPECT_EQ(f->meta.orientation, want) << path;
    const auto info = read_frame_info(path);
    ASSERT_TRUE(info.has_value()) << path;
    EXPECT_EQ(info->orientation, want) << path;
  }
}

// load_frame must report as full_scale the white that the FITS reader returns beside its pixels,
// and pass that reader's samples on unchanged. read_frame_info gives the width but leaves
// full_scale empty.
TEST_F(LoaderFiles, FitsGetsTheWhitePointItWasDividedBy) {
  const std::string path = file("m.fits");
  ImageBuf img(4, 4, 1);
  for (std::size_t i = 0; i < 16; ++i) img.data[i] = static_cast<float>(i) / 15.0f;
  ASSERT_TRUE(
      testsupport::fits::write_file(path, {testsupport::fits::image_hdu(img), {}}).has_value());
  const auto f = load_frame(path, WhitePointHint::automatic());
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->format, FrameFormat::Fits);
  const auto direct = fits::read_fits(path);
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(f->meta.full_scale, direct->white);
  EXPECT_EQ(f->image.data, direct->image.data);
  const auto info = read_frame_info(path);
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->full_scale.has_value());
  EXPECT_EQ(info->width, 4u);
}

TEST_F(LoaderFiles, XisfThroughItsReaderAndHeaderProbe) {
  const std::string path = file("a.xisf");
  testsupport::xisf::ImageFixture fx;
  // Width 2, height 1 and one channel, so two samples are needed; 65535 is the top of UInt16 and
  // must load as 1.0.
  fx.geometry = "2:1:1";
  const double values[2] = {0, 65535};
  fx.data = testsupport::xisf::sample_bytes("UInt16", values);
  fx.children = R"(<FITSKeyword name="EXPTIME" value="120" comment=""/>)";
  ASSERT_TRUE(testsupport::xisf::write(path, fx).has_value());
  const auto f = load_frame(path, WhitePointHint::automatic());
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->format, FrameFormat::Xisf);
  EXPECT_EQ(f->image.width, 2u);
  EXPECT_EQ(f->image.at(0, 1, 0), 1.0f);
  EXPECT_EQ(f->meta.exposure_s, 120.0);
  EXPECT_FALSE(f->meta.full_scale.has_value());
  const auto info = read_frame_info(path);
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->exposure_s, 120.0);
  const auto still = read_still_image(path, WhitePointHint::automatic());
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->full_scale.has_value());

  // Replaces the good file with four bytes that are no XISF; load_frame and read_header_only must
  // then give the same error text.
  write_bytes(path, {'n', 'o', 'p', 'e'});
  const auto bad = load_frame(path, WhitePointHint::automatic());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), read_header_only(path).error());
}

}  // namespace
}  // namespace nightloom

namespace nightloom {
namespace {

// The eXIf chunk carries both orientation 8 and the focal length 500/10, but just the orientation
// may reach meta. Width 3 stays 3, so the turn is not applied here either.
TEST_F(LoaderFiles, PngExifGivesOrientationButNeverAFocalLength) {
  const std::string path = file("p.png");
  std::FILE* fp = std::fopen(path.c_str(), "wb");
  ASSERT_NE(fp, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, fp);
  png_set_IHDR(png, info, 3, 1, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<std::uint8_t> block = exif_block(true, 500, 10, 0, std::uint16_t{8});
  // Has to come before png_write_info, which writes the chunks set so far. png_write_end gets a
  // null info below, so a chunk set later would be lost.
  png_set_eXIf_1(png, info, static_cast<png_uint_32>(block.size()), block.data());
  png_write_info(png, info);
  unsigned char row[3] = {0, 128, 255};
  png_write_row(png, row);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(fp);

  const auto f = load_frame(path, WhitePointHint::automatic());
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->meta.orientation, 8);
  EXPECT_FALSE(f->meta.lens_focal_mm.has_value());
  EXPECT_EQ(f->image.width, 3u);
  EXPECT_EQ(f->image.at(0, 2, 0), 1.0f);
}

}  // namespace
}  // namespace nightloom

// encode_image: JPEG, PNG and TIFF read back with libjpeg, libpng and libtiff;
// the segments, chunks and tags; the size rules; the folders; and what a
// failing write leaves behind (a child process under RLIMIT_FSIZE).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/export/convert.hpp"
#include "engine/export/encode_image.hpp"
#include "engine/export/srgb_icc.hpp"
#include "readers.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::exporting {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

Bytes icc_bytes() { return Bytes(srgb_icc().begin(), srgb_icc().end()); }

// Size options keep their defaults here; the tests that need max_edge or upscale set them on the
// result.
EncodeOptions opts(ExportFormat f, std::uint8_t quality = 95) {
  EncodeOptions o;
  o.format = f;
  o.quality = quality;
  return o;
}

// Sorted because directory iteration has no defined order. Every entry is listed, so a leftover
// working file in the folder makes a comparison fail.
std::vector<fs::path> listing(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(EncodeImage, JpegSegmentsProfileAndPixels) {
  testsupport::TempDir dir;
  const ImageBuf img = test::test_picture(321, 187, 3);
  const fs::path path = dir.file("out.jpg");
  ASSERT_TRUE(encode_image(img, path, opts(ExportFormat::jpeg, 95), {}));
  const Bytes bytes = test::file_bytes(path);
  const auto segs = test::jpeg_header_segments(bytes);
  // In order: start of image, APP0, APP2, SOF0 (baseline), two quantisation tables, four Huffman
  // tables, start of scan. The exact list also rules out extra segments such as comments or
  // restart intervals.
  const std::vector<std::uint8_t> want = {0xD8, 0xE0, 0xE2, 0xC0, 0xDB, 0xDB, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA};
  ASSERT_EQ(segs.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(segs[i].marker, want[i]) << i;
  // FF D9 is the end-of-image marker, so nothing may follow the picture in the file.
  EXPECT_EQ(bytes[bytes.size() - 2], 0xFF);
  EXPECT_EQ(bytes[bytes.size() - 1], 0xD9);
  // APP0: JFIF 1.02, density unit 0, 1 x 1, no thumbnail.
  EXPECT_EQ(segs[1].data, (Bytes{'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0}));
  // APP2: one piece of the profile; segment length 2516.
  EXPECT_EQ(segs[2].data.size() + 2, 2516u);
  // The 14 bytes are the identifier with its terminating zero, then piece number 1 of 1. With the
  // 2500-byte profile and the two length bytes that makes the 2516 above.
  Bytes app2 = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
  const Bytes icc = icc_bytes();
  app2.insert(app2.end(), icc.begin(), icc.end());
  EXPECT_EQ(segs[2].data, app2);
  // SOF0: 8-bit, 187 x 321, components 1, 2, 3 sampled 1 x 1 with tables 0, 1, 1.
  EXPECT_EQ(segs[3].data, (Bytes{8, 0, 187, 1, 65, 3, 1, 0x11, 0, 2, 0x11, 1, 3, 0x11, 1}));
  EXPECT_EQ(segs[4].data[0], 0x00);  // DQT table 0, 8-bit entries
  EXPECT_EQ(segs[5].data[0], 0x01);  // DQT table 1
  // The high half of a DHT's first byte is the class, 0 for DC and 1 for AC, and the low half is
  // the table number.
  EXPECT_EQ(segs[6].data[0], 0x00);  // DHT DC 0
  EXPECT_EQ(segs[7].data[0], 0x10);  // DHT AC 0
  EXPECT_EQ(segs[8].data[0], 0x01);  // DHT DC 1
  EXPECT_EQ(segs[9].data[0], 0x11);  // DHT AC 1

  const auto d = test::decode_jpeg(bytes);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 321u);
  EXPECT_EQ(d->height, 187u);
  EXPECT_FALSE(d->progressive);
  ASSERT_TRUE(d->icc);
  EXPECT_EQ(*d->icc, icc);
  // JPEG is lossy, so the decoded pixels are held against the 8-bit conversion of the same picture
  // with a tolerance, not for equality.
  const Rgb8Image ref = to_rgb8(img);
  double err = 0;
  int worst = 0;
  for (std::size_t i = 0; i < ref.sample_count(); ++i) {
    const int diff = std::abs(int{d->rgb[i]} - int{ref.samples[i]});
    err += diff;
    worst = std::max(worst, diff);
  }
  // Noisy test picture: q95 keeps the mean error within a few levels.
  EXPECT_LT(err / static_cast<double>(ref.sample_count()), 4.0);
  EXPECT_LT(worst, 40);
}

TEST(EncodeImage, JpegQualityTables) {
  // ITU-T T.81 Annex K luminance and chrominance tables, natural order.
  const std::uint16_t lum[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                 14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                 18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  const std::uint16_t chr[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                 24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
  testsupport::TempDir dir;
  const ImageBuf img = test::test_picture(40, 24, 3);
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a lambda
  // that returns the bytes.
  const auto encode = [&](std::uint8_t q) {
    const fs::path p = dir.file("q" + std::to_string(q) + ".jpg");
    EXPECT_TRUE(encode_image(img, p, opts(ExportFormat::jpeg, q), {}));
    return test::file_bytes(p);
  };
  // Quality 50 is a scale of 100 percent, so the tables must come through unchanged.
  const auto q50 = test::decode_jpeg(encode(50));
  ASSERT_TRUE(q50);
  EXPECT_EQ(q50->quant0, std::vector<std::uint16_t>(lum, lum + 64));
  EXPECT_EQ(q50->quant1, std::vector<std::uint16_t>(chr, chr + 64));
  // 80: scale 40.
  const auto q80 = test::decode_jpeg(encode(80));
  ASSERT_TRUE(q80);
  for (int i = 0; i < 64; ++i) {
    // From 50 up the scale is 200 - 2 * quality. At 40 percent the first luminance entry becomes
    // (640 + 50) / 100 = 6, and a chrominance 99 becomes 4010 / 100 = 40.
    EXPECT_EQ(q80->quant0[i], std::clamp((lum[i] * 40 + 50) / 100, 1, 255));
    EXPECT_EQ(q80->quant1[i], std::clamp((chr[i] * 40 + 50) / 100, 1, 255));
  }
  // Quality is clamped to 1..100. Comparing whole files shows that the out-of-range values change
  // nothing else either.
  EXPECT_EQ(encode(0), encode(1));
  EXPECT_EQ(encode(255), encode(100));
  const auto q100 = test::decode_jpeg(encode(100));
  // At quality 100 the scale is 0, so every entry computes to 0 and is raised to 1, the smallest
  // divisor a table may hold.
  EXPECT_EQ(q100->quant0, std::vector<std::uint16_t>(64, 1));
}

TEST(EncodeImage, PngChunksProfileAndExactSamples) {
  testsupport::TempDir dir;
  ImageBuf img = test::test_picture(133, 71, 3);
  // An unusable sample and one above the range go through the whole encoder; they must come back
  // as 0 and 65535, as to_rgb16 has them.
  img.at(0, 3, 3) = std::numeric_limits<float>::quiet_NaN();
  img.at(1, 4, 3) = 5.0f;
  const fs::path path = dir.file("out.png");
  ASSERT_TRUE(encode_image(img, path, opts(ExportFormat::png), {}));
  const Bytes bytes = test::file_bytes(path);
  const auto chunks = test::png_chunks(bytes);
  // The least possible is IHDR, iCCP, one IDAT and IEND. The check also keeps the indexing below
  // within bounds.
  ASSERT_GE(chunks.size(), 4u);
  EXPECT_EQ(chunks[0].type, "IHDR");
  EXPECT_EQ(chunks[1].type, "iCCP");
  for (std::size_t i = 2; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].type, "IDAT");
  EXPECT_EQ(chunks.back().type, "IEND");
  // The iCCP data opens with the profile name and its terminating zero, followed by compression
  // method 0, which is deflate.
  EXPECT_EQ(chunks[1].data[0], '_');
  EXPECT_EQ(chunks[1].data[1], 0);
  EXPECT_EQ(chunks[1].data[2], 0);
  const auto d = test::decode_png(bytes);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->bit_depth, 16);
  EXPECT_EQ(d->colour_type, 2);
  EXPECT_EQ(d->interlace, 0);
  EXPECT_EQ(d->icc_name, "_");
  ASSERT_TRUE(d->icc);
  EXPECT_EQ(*d->icc, icc_bytes());
  // PNG is lossless, so every sample must equal the 16-bit conversion exactly.
  const Rgb16Image ref = to_rgb16(img);
  ASSERT_EQ(d->samples.size(), ref.sample_count());
  for (std::size_t i = 0; i < ref.sample_count(); ++i) ASSERT_EQ(d->samples[i], ref.samples[i]) << i;
}

TEST(EncodeImage, TiffTagsProfileAndExactSamples) {
  testsupport::TempDir dir;
  const ImageBuf img = test::test_picture(401, 1000, 3);
  const fs::path path = dir.file("out.tif");
  ASSERT_TRUE(encode_image(img, path, opts(ExportFormat::tiff), {}));
  const Bytes bytes = test::file_bytes(path);
  // TIFF wants directory entries in ascending tag order. There are 15, the count used in the file
  // size below; 34675 holds the ICC profile.
  EXPECT_EQ(test::tiff_tag_order(bytes),
            (std::vector<std::uint16_t>{256, 257, 258, 259, 262, 273, 277, 278, 279, 282, 283, 296, 317, 339, 34675}));
  const auto t = test::decode_tiff(path);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->width, 401u);
  EXPECT_EQ(t->height, 1000u);
  EXPECT_EQ(t->bits, 16);
  EXPECT_EQ(t->samples_per_pixel, 3);
  // Together these mean uncompressed RGB with interleaved unsigned samples, and resolutions that
  // carry no unit.
  EXPECT_EQ(t->compression, 1);
  EXPECT_EQ(t->photometric, 2);
  EXPECT_EQ(t->planar, 1);
  EXPECT_EQ(t->sample_format, 1);
  EXPECT_EQ(t->resolution_unit, 1);
  EXPECT_EQ(t->x_resolution, 1.0f);
  EXPECT_EQ(t->y_resolution, 1.0f);
  // A row is 401 * 6 = 2406 bytes, and 1000000 / 2406 truncates to 415, so a strip has 416 rows
  // and just passes a million bytes.
  const std::uint32_t rows_per_strip = 1000000 / (401 * 6) + 1;
  EXPECT_EQ(t->rows_per_strip, rows_per_strip);
  EXPECT_EQ(t->strips, 3u);  // 416 + 416 + 168 rows
  // In turn: header, entry count, 15 entries, next-directory offset, then the values too long for
  // an entry: bits per sample, three strip offsets, three strip byte counts, two resolutions,
  // sample formats and the profile. The pixels are last. The exact sum, 2408746, leaves no room
  // for padding.
  EXPECT_EQ(bytes.size(), 8u + 2 + 15 * 12 + 4 + 6 + 12 + 12 + 8 + 8 + 6 + 2500 + 401u * 1000 * 6);
  ASSERT_TRUE(t->icc);
  EXPECT_EQ(*t->icc, icc_bytes());
  const Rgb16Image ref = to_rgb16(img);
  ASSERT_EQ(t->u16.size(), ref.sample_count());
  for (std::size_t i = 0; i < ref.sample_count(); ++i) ASSERT_EQ(t->u16[i], ref.samples[i]) << i;
}

TEST(EncodeImage, ProfileIsTheSameInAllThreeFormats) {
  testsupport::TempDir dir;
  const ImageBuf img = test::test_picture(20, 10, 3);
  ASSERT_TRUE(encode_image(img, dir.file("a.jpg"), opts(ExportFormat::jpeg), {}));
  ASSERT_TRUE(encode_image(img, dir.file("a.png"), opts(ExportFormat::png), {}));
  ASSERT_TRUE(encode_image(img, dir.file("a.tif"), opts(ExportFormat::tiff), {}));
  const auto j = test::decode_jpeg(test::file_bytes(dir.file("a.jpg")));
  const auto p = test::decode_png(test::file_bytes(dir.file("a.png")));
  const auto t = test::decode_tiff(dir.file("a.tif"));
  // Both the decoded pictures and their profiles are optional, so all six are checked before any
  // is dereferenced.
  ASSERT_TRUE(j && p && t && j->icc && p->icc && t->icc);
  EXPECT_EQ(j->icc->size(), 2500u);
  EXPECT_EQ(*j->icc, *p->icc);
  EXPECT_EQ(*p->icc, *t->icc);
}

TEST(EncodeImage, SizeRules) {
  struct Case {
    std::uint32_t w, h;
    std::optional<std::uint32_t> max_edge;
    std::optional<float> upscale;
    std::uint32_t want_w, want_h;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The upscale comes first and max_edge caps the result: 2000 doubles to 4000 and is cut to 3000,
  // with 1500 to match. Factors of 1 or less, NaN and infinity leave the size alone, and max_edge
  // does not enlarge. 4000 * 2048 / 6000 = 1365.3 gives 1365, and a side that would fall to 0, as
  // in 3 x 1 capped at 1, stays 1.
  const Case cases[] = {
      {2000, 1000, 3000, 2.0f, 3000, 1500}, {2000, 1000, std::nullopt, 0.5f, 2000, 1000},
      {2000, 1000, std::nullopt, 1.0f, 2000, 1000}, {2000, 1000, std::nullopt, nan, 2000, 1000},
      {2000, 1000, std::nullopt, inf, 2000, 1000},  {6000, 4000, 2048, std::nullopt, 2048, 1365},
      {6000, 4000, 6000, std::nullopt, 6000, 4000}, {6000, 4000, 9000, std::nullopt, 6000, 4000},
      {2000, 1000, std::nullopt, 1.5f, 3000, 1500}, {3, 1, 1, std::nullopt, 1, 1}};
  for (const Case& c : cases) {
    EncodeOptions o;
    o.max_edge = c.max_edge;
    o.upscale = c.upscale;
    const OutputSize s = encoded_size(c.w, c.h, o);
    EXPECT_EQ(s.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(s.height, c.want_h) << c.w << "x" << c.h;
  }
  // One of them written for real, enlarged and capped.
  testsupport::TempDir dir;
  // 200 x 100 doubles to 400 x 200 and is then capped to 300 x 150, so both rules act on the
  // written file.
  EncodeOptions o = opts(ExportFormat::png);
  o.upscale = 2.0f;
  o.max_edge = 300;
  ASSERT_TRUE(encode_image(test::test_picture(200, 100, 3), dir.file("up.png"), o, {}));
  const auto d = test::decode_png(test::file_bytes(dir.file("up.png")));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 300u);
  EXPECT_EQ(d->height, 150u);
}

TEST(EncodeImage, FitsIgnoresSizeAndQuality) {
  testsupport::TempDir dir;
  const ImageBuf img = test::test_picture(30, 20, 3);
  // Each option is set to a value that would visibly matter if used: a cap of 5, an enlargement by
  // 4 and a very low quality.
  EncodeOptions o = opts(ExportFormat::fits, 3);
  o.max_edge = 5;
  o.upscale = 4.0f;
  ASSERT_TRUE(encode_image(img, dir.file("m.fits"), o, {}));
  const Bytes b = test::file_bytes(dir.file("m.fits"));
  // The data are 30 * 20 * 3 floats of 4 bytes, 7200 in all, and FITS pads to whole blocks of
  // 2880, here three.
  EXPECT_EQ(b.size(), 2880u + 8640u);  // header block, 7200 data bytes padded to 8640
  // Header cards are 80 bytes, so bytes 240 to 319 are the fourth. The number is right-aligned to
  // column 30 and must be the picture's own width.
  EXPECT_EQ(std::string(b.begin() + 240, b.begin() + 320).substr(0, 30), "NAXIS1  =                   30");
}

TEST(EncodeImage, GreyPictureGivesEqualChannelsAndFoldersAreCreated) {
  testsupport::TempDir dir;
  const ImageBuf img = test::test_picture(50, 40, 1);
  // Neither folder exists yet, so the encoder has to create two levels.
  const fs::path path = dir.path() / "new" / "deeper" / "grey.png";
  ASSERT_TRUE(encode_image(img, path.string(), opts(ExportFormat::png), {}));
  const auto d = test::decode_png(test::file_bytes(path));
  ASSERT_TRUE(d);
  for (std::size_t p = 0; p < 50u * 40u; ++p) {
    EXPECT_EQ(d->samples[3 * p], d->samples[3 * p + 1]);
    EXPECT_EQ(d->samples[3 * p], d->samples[3 * p + 2]);
  }
  EXPECT_EQ(listing(path.parent_path()), std::vector<fs::path>{"grey.png"});
}

TEST(EncodeImage, RefusedPicturesLeaveNoFile) {
  testsupport::TempDir dir;
  // A JPEG side above the codec's limit.
  const auto wide = encode_image(ImageBuf(65536, 1, 3), dir.file("wide.jpg"), opts(ExportFormat::jpeg), {});
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message, "Maximum supported image dimension is 65500 pixels");
  const struct {
    ExportFormat format;
    const char* name;
    const char* message;
  } empty[] = {{ExportFormat::jpeg, "e.jpg", "Empty JPEG image (DNL not supported)"},
               {ExportFormat::png, "e.png", "The PNG encoder needs a width and a height of at least 1."},
               {ExportFormat::tiff, "e.tif", "The TIFF encoder needs a width and a height of at least 1."}};
  for (const auto& c : empty) {
    const auto r = encode_image(ImageBuf(), dir.file(c.name), opts(c.format), {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message);
  }
  // One listing after all four refusals, so it covers working files as well as the destinations.
  EXPECT_TRUE(listing(dir.path()).empty());
}

TEST(EncodeImage, FolderThatCannotBeCreatedIsNamedWithTheSystemSentence) {
  testsupport::TempDir dir;
  // A plain file takes the place of a parent folder, so creating "sub" beneath it fails with the
  // system's "Not a directory". The message names the folder, not the picture.
  std::ofstream(dir.file("file")) << "x";
  const auto r = encode_image(test::test_picture(4, 4, 3), (dir.path() / "file" / "sub" / "a.png").string(),
                              opts(ExportFormat::png), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Could not make the folder " + (dir.path() / "file" / "sub").string() +
                                   ": Not a directory");
}

// A folder standing where the picture should go: the sentence names the
// file and the step, and nothing is left beside it.
TEST(EncodeImage, AFolderAtThePathIsNamedWithTheStep) {
  testsupport::TempDir dir;
  fs::create_directory(dir.file("out.jpg"));
  // The format comes from the options and not from the extension, so one path serves for all four.
  // The encoding itself succeeds here; it is the final move onto the folder that fails.
  for (const ExportFormat format : {ExportFormat::jpeg, ExportFormat::png, ExportFormat::tiff, ExportFormat::fits}) {
    const auto r = encode_image(test::test_picture(4, 4, 3), dir.file("out.jpg").string(), opts(format), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "Could not move the finished file to " + dir.file("out.jpg").string() + ": Is a directory");
    EXPECT_EQ(listing(dir.path()).size(), 1u);
  }
}

TEST(EncodeImage, ReplacesAnEarlierFileOnlyWhenComplete) {
  testsupport::TempDir dir;
  const fs::path path = dir.file("keep.png");
  // The old content is no PNG, so a successful decode afterwards proves that it was replaced.
  std::ofstream(path) << "earlier";
  ASSERT_TRUE(encode_image(test::test_picture(8, 8, 3), path, opts(ExportFormat::png), {}));
  EXPECT_TRUE(test::decode_png(test::file_bytes(path)).has_value());
  EXPECT_EQ(listing(dir.path()), std::vector<fs::path>{"keep.png"});
}

// ---------------------------------------------------------------------------
// Writes that fail part-way: the encoder runs in a fresh process (the test
// program run again with one test selected) whose file size limit stops the
// file early. The child reports the failure's sentence through a file.

constexpr const char* kChildEnv = "NIGHTLOOM_TEST_FSIZE_CHILD";

TEST(EncodeImageChild, WriteUnderFileLimit) {
  const char* spec = std::getenv(kChildEnv);
  if (spec == nullptr) GTEST_SKIP() << "runs only as the child of the file-limit tests";
  // spec: "<format digit> <limit bytes> <destination> <report file>"
  std::istringstream in(spec);
  // The fields are split at whitespace, so neither path may contain a space.
  int format = 0;
  unsigned long long limit = 0;
  std::string dest, report;
  in >> format >> limit >> dest >> report;
  struct rlimit rl {};
  rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(limit);
  // By default SIGXFSZ kills a process that writes past the limit. Ignored, it lets the write fail
  // with EFBIG instead, whose text is the "File too large" expected by the parent.
  std::signal(SIGXFSZ, SIG_IGN);
  ImageBuf img = test::test_picture(1000, 1000, 3);
  // The report file is opened before the limit applies and written only a
  // few bytes, well within it.
  std::ofstream out(report);
  // The limit holds for the whole process until it ends, which is why this runs in a process of
  // its own.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &rl), 0);
  const auto r = encode_image(img, dest, opts(static_cast<ExportFormat>(format)), {});
  // "OK" matches none of the expected sentences, so an encode that unexpectedly succeeds fails the
  // parent's comparison.
  out << (r ? std::string("OK") : r.error().message);
}

std::string run_limited_child(ExportFormat format, std::uint64_t limit, const fs::path& dest, const fs::path& report) {
  // The order must match the reads in the child test, and the format travels as its enum number.
  const std::string spec = std::to_string(static_cast<int>(format)) + " " + std::to_string(limit) + " " +
                           dest.string() + " " + report.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kChildEnv, spec.c_str(), 1);
    // Only standard output is dropped, which keeps the child's test report out of the parent's. If
    // the exec fails, the exit code 127 makes the status check below fail.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl("/proc/self/exe", "test_engine", "--gtest_filter=EncodeImageChild.WriteUnderFileLimit",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Read after the wait, when the child has ended and its stream has been flushed and closed.
  std::ifstream in(report);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EncodeImage, FailedWritesLeaveNothingAndKeepTheEarlierFile) {
  // The reports go to a folder of their own so that they do not show up in the final listing of
  // the output folder.
  testsupport::TempDir out_dir, report_dir;
  // Each limit must lie below the size of the finished file. The TIFF's is exactly 1 MB, the
  // figure in its sentence; its 6000000 bytes of samples are 5.7 MB, shown as 6.
  const struct {
    ExportFormat format;
    const char* name;
    std::uint64_t limit;
    const char* message;
  } cases[] = {
      {ExportFormat::png, "a.png", 65536, "Could not write {}: File too large"},
      {ExportFormat::jpeg, "a.jpg", 65536, "Could not write {}: File too large"},
      {ExportFormat::fits, "a.fits", 65536, "Could not write {}: File too large"},
      {ExportFormat::tiff, "a.tif", 1048576,
       "The TIFF was only partly written (1 MB of the 6 MB it needs). The usual cause is a full disk. Nothing was "
       "saved. Free some space and export again, or choose PNG or JPEG, which are smaller."},
  };
  for (const auto& c : cases) {
    const fs::path dest = out_dir.file(c.name);
    std::ofstream(dest) << "earlier";
    const std::string got = run_limited_child(c.format, c.limit, dest, report_dir.file(std::string(c.name) + ".txt"));
    // The write failures name the file.
    EXPECT_EQ(got, fmt::format(fmt::runtime(c.message), dest.string())) << c.name;
    std::ifstream in(dest);
    // The earlier file must survive byte for byte, so a failing encoder may not open the
    // destination for writing.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "earlier") << c.name;
  }
  EXPECT_EQ(listing(out_dir.path()), (std::vector<fs::path>{"a.fits", "a.jpg", "a.png", "a.tif"}));
}

TEST(EncodeImage, PartlyWrittenSentenceRoundsToWholeMegabytes) {
  // The sizes round to the nearest megabyte of 1048576 bytes: 3745728 is 3.57 and goes up to 4,
  // while 144000000 is 137.3 and goes down to 137.
  EXPECT_EQ(tiff_partly_written(3 * 1048576 + 600000, 144000000),
            "The TIFF was only partly written (4 MB of the 137 MB it needs). The usual cause is a full disk. "
            "Nothing was saved. Free some space and export again, or choose PNG or JPEG, which are smaller.");
}

}  // namespace
}  // namespace nightloom::exporting

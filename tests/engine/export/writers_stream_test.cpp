// The writers convert and encode a picture row band by row band: the files
// must be the same for any thread count, read back exactly (PNG, TIFF) or
// closely (JPEG) with the independent readers, and a JPEG whose header is
// longer than one output piece keeps its segment order.
#include <gtest/gtest.h>

#include "../with_threads.hpp"
#include "engine/export/convert.hpp"
#include "engine/export/encode_image.hpp"
#include "engine/export/jpeg_writer.hpp"
#include "readers.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::exporting {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

TEST(WriterStreaming, SameFilesForAnyThreadCountAndExactSamples) {
  // 2900 rows of 133 pixels: several filter bands of about a megabyte and
  // a few dozen TIFF strips.
  const ImageBuf img = test::test_picture(133, 2900, 3, 11);
  const Rgb16Image ref16 = to_rgb16(img);
  const Rgb8Image ref8 = to_rgb8(img);
  const struct {
    ExportFormat format;
    const char* name;
  } cases[] = {{ExportFormat::png, "a.png"}, {ExportFormat::tiff, "a.tif"}, {ExportFormat::jpeg, "a.jpg"}};
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    EncodeOptions o;
    o.format = c.format;
    o.quality = 95;
    const auto write = [&](int threads, const char* file) {
      return with_threads(threads, [&] { return encode_image(img, dir.file(file), o, {}).has_value(); });
    };
    ASSERT_TRUE(write(1, "one"));
    ASSERT_TRUE(write(8, "many"));
    const Bytes one = test::file_bytes(dir.file("one"));
    EXPECT_EQ(one, test::file_bytes(dir.file("many"))) << c.name;
    if (c.format == ExportFormat::png) {
      const auto d = test::decode_png(one);
      ASSERT_TRUE(d);
      ASSERT_EQ(d->samples.size(), ref16.sample_count());
      for (std::size_t i = 0; i < ref16.sample_count(); ++i) ASSERT_EQ(d->samples[i], ref16.samples[i]) << i;
    } else if (c.format == ExportFormat::tiff) {
      const auto t = test::decode_tiff(dir.file("one"));
      ASSERT_TRUE(t);
      EXPECT_EQ(t->strips, 3u);  // 1000000 / 798 + 1 = 1254 rows per strip: 1254 + 1254 + 392
      ASSERT_EQ(t->u16.size(), ref16.sample_count());
      for (std::size_t i = 0; i < ref16.sample_count(); ++i) ASSERT_EQ(t->u16[i], ref16.samples[i]) << i;
    } else {
      EXPECT_GT(one.size(), std::size_t{3} << 16);  // several output pieces
      const auto d = test::decode_jpeg(one);
      ASSERT_TRUE(d);
      ASSERT_EQ(d->rgb.size(), ref8.sample_count());
      double err = 0;
      for (std::size_t i = 0; i < ref8.sample_count(); ++i) err += std::abs(int{d->rgb[i]} - int{ref8.samples[i]});
      EXPECT_LT(err / static_cast<double>(ref8.sample_count()), 4.0);
    }
  }
}

TEST(WriterStreaming, JpegHeaderLongerThanOnePieceKeepsItsOrder) {
  // A 150,000-byte profile: three APP2 pieces, so the header alone spans
  // more than one 64 KiB output piece.
  Bytes icc(150000);
  for (std::size_t i = 0; i < icc.size(); ++i) icc[i] = static_cast<std::uint8_t>(i * 7);
  const Rgb8Image img = to_rgb8(test::test_picture(64, 48, 3));
  const auto jpeg = encode_jpeg(img, 90, icc);
  ASSERT_TRUE(jpeg);
  const auto segs = test::jpeg_header_segments(*jpeg);
  const std::vector<std::uint8_t> want = {0xD8, 0xE0, 0xE2, 0xE2, 0xE2, 0xC0, 0xDB, 0xDB, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA};
  ASSERT_EQ(segs.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(segs[i].marker, want[i]) << i;
  const auto d = test::decode_jpeg(*jpeg);
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->icc);
  EXPECT_EQ(*d->icc, icc);
  EXPECT_EQ(d->width, 64u);
}

}  // namespace
}  // namespace nightloom::exporting

/*
 * Exercises camera lookup from EXIF, bounds-checked TIFF reads, the lens-capture decision and the
 * full session description built on such facts. Small builders assemble TIFF and JPEG bytes by
 * hand, so a test controls byte order, offsets and segment order exactly. Those bytes go straight
 * to the parser in the EXIF tests, and through files on disk in the phone session test. The
 * session tests start from plain frame and metric records, override the fields that matter, and
 * compare device, subject, summary text and restoration advice with exact expected values.
 */
#include "pipeline/session/session_description.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace nightloom::pipeline {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The narrowing casts keep the low 8 bits, so 0x010F becomes 0F 01 in little-endian order and 01
// 0F in big-endian order.
void put16(Bytes& b, std::uint16_t v, bool le) {
  if (le) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  } else {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  }
}
// Both the order of the halves and the order inside each half must follow the flag: 0x01020304 is
// written as 04 03 02 01 when little-endian.
void put32(Bytes& b, std::uint32_t v, bool le) {
  if (le) {
    put16(b, static_cast<std::uint16_t>(v), true);
    put16(b, static_cast<std::uint16_t>(v >> 16), true);
  } else {
    put16(b, static_cast<std::uint16_t>(v >> 16), false);
    put16(b, static_cast<std::uint16_t>(v), false);
  }
}

// A TIFF block with make and model text entries (stored after the directory;
// texts of up to 4 bytes inline, as TIFF stores them).
Bytes tiff_block(std::string_view make, std::string_view model, bool le) {
  Bytes t = {static_cast<std::uint8_t>(le ? 'I' : 'M'), static_cast<std::uint8_t>(le ? 'I' : 'M')};
  put16(t, 42, le);
  // The first directory starts at offset 8, directly after the byte-order mark (2 bytes), the
  // number 42 (2) and this offset field (4).
  put32(t, 8, le);
  const std::uint16_t entries = 2;
  put16(t, entries, le);
  // Offset where the tail will land: header 8, entry count 2, two 12-byte entries and the 4-byte
  // next-directory offset make 38. It advances with each text stored there, so after "samsung" and
  // its zero byte the model starts at 46.
  std::uint32_t data = 8 + 2 + 12 * entries + 4;
  Bytes tail;
  for (const auto& [tag, text] :
       {std::pair{std::uint16_t{0x010F}, make}, std::pair{std::uint16_t{0x0110}, model}}) {
    put16(t, tag, le);
    // Type 2 is TIFF's ASCII type, whose count includes the terminating zero.
    put16(t, 2, le);
    put32(t, static_cast<std::uint32_t>(text.size() + 1), le);
    if (text.size() + 1 <= 4) {
      Bytes inline_value(text.begin(), text.end());
      // Padding to the full 4 bytes keeps the entry 12 bytes long and supplies the terminator:
      // "X1" becomes 'X', '1', 0, 0.
      inline_value.resize(4, 0);
      t.insert(t.end(), inline_value.begin(), inline_value.end());
    } else {
      put32(t, data, le);
      tail.insert(tail.end(), text.begin(), text.end());
      tail.push_back(0);
      data += static_cast<std::uint32_t>(text.size() + 1);
    }
  }
  // A zero offset ends the directory chain; these are the last 4 bytes counted in the starting
  // value of data, so the tail must follow directly.
  put32(t, 0, le);
  t.insert(t.end(), tail.begin(), tail.end());
  return t;
}

// Wraps the block in start of image, a short APP0 segment, the APP1 segment holding EXIF, and
// start of scan. The APP1 length has 16 bits, so a block over 65527 bytes would not fit.
Bytes jpeg_with(const Bytes& tiff) {
  Bytes j = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x06, 'J', 'F', 'I', 'F'};
  j.insert(j.end(), {0xFF, 0xE1});
  // JPEG lengths are big-endian whatever order the TIFF block uses, and count their own 2 bytes
  // plus the 6-byte EXIF identifier.
  put16(j, static_cast<std::uint16_t>(2 + 6 + tiff.size()), false);
  j.insert(j.end(), {'E', 'x', 'i', 'f', 0, 0});
  j.insert(j.end(), tiff.begin(), tiff.end());
  j.insert(j.end(), {0xFF, 0xDA, 0x00, 0x02, 0x11, 0x22});
  return j;
}

TEST(ExifCamera, MakeAndModel) {
  // The model already begins with the make, so the make is not repeated; the Canon case below
  // needs it put in front.
  EXPECT_EQ(exif_camera_from_bytes(jpeg_with(tiff_block("samsung", "samsung SM-G991B", true))),
            "samsung SM-G991B");
  EXPECT_EQ(exif_camera_from_bytes(jpeg_with(tiff_block("Canon", "EOS 6D", false))),
            "Canon EOS 6D");
  EXPECT_EQ(exif_camera_from_bytes(jpeg_with(tiff_block("", "X1", true))), "X1");
  EXPECT_EQ(exif_camera_from_bytes(jpeg_with(tiff_block("", "", true))), std::nullopt);

  // A model whose offset points past the block gives no camera at all.
  Bytes broken = tiff_block("Canon", "EOS 6D", true);
  // Byte 30 is the low byte of the model's offset: header 8, count 2, the make entry 12, then tag,
  // type and count 8. The offset changes from 44 to 240 in a 51-byte block, while the make stays
  // readable.
  broken[8 + 2 + 12 + 8] = 0xF0;
  EXPECT_EQ(exif_camera_from_bytes(jpeg_with(broken)), std::nullopt);
  // The image data ends the walk before a later EXIF block.
  Bytes late = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02};
  const Bytes after = jpeg_with(tiff_block("Canon", "EOS 6D", true));
  // Skips the second start-of-image marker so that the segments continue one stream.
  late.insert(late.end(), after.begin() + 2, after.end());
  EXPECT_EQ(exif_camera_from_bytes(late), std::nullopt);
  EXPECT_EQ(exif_camera_from_bytes(Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0x00}), std::nullopt);
  EXPECT_EQ(exif_camera_from_bytes(Bytes{0x89, 'P', 'N', 'G'}), std::nullopt);
}

TEST(ExifCamera, TiffReadsStayInsideTheBlock) {
  const Bytes b = {1, 2, 3, 4, 5};
  const TiffBlock le{b, true};
  const TiffBlock be{b, false};
  EXPECT_EQ(tiff_u32(le, 0), 0x04030201u);
  EXPECT_EQ(tiff_u32(be, 1), 0x02030405u);
  // Four bytes from offset 2 would need index 5, one past the end.
  EXPECT_EQ(tiff_u32(le, 2), std::nullopt);
  EXPECT_EQ(tiff_u16(be, 3), 0x0405u);
  EXPECT_EQ(tiff_u16(le, 4), std::nullopt);
  // Adding 2 to the largest offset wraps to 1, so a plain end-offset comparison would wrongly
  // accept it.
  EXPECT_EQ(tiff_u16(le, ~0ull), std::nullopt);
}

FrameMeta frame(std::string path) {
  FrameMeta f;
  // The name has to be taken before path is moved from on the next line.
  f.file_name = std::filesystem::path(path).filename().string();
  f.path = std::move(path);
  f.width = 6000;
  f.height = 4000;
  return f;
}

TEST(LensCapture, TestsInOrder) {
  struct Case {
    const char* what;
    FrameMeta f;
    bool lens;
  };
  FrameMeta jpeg = frame("/d/IMG_1.jpg");
  FrameMeta lens50 = frame("/d/a.cr2");
  lens50.lens_focal_mm = 50.0;
  FrameMeta lens150 = frame("/d/a.cr2");
  lens150.lens_focal_mm = 150.0;
  FrameMeta optics80 = frame("/d/a.fits");
  optics80.focal_length_mm = 80.0;
  FrameMeta scale = frame("/d/a.fits");
  scale.focal_length_mm = 150.0;
  scale.pixel_size_um = 20.0;  // 27.5 arcseconds per pixel
  FrameMeta fine = scale;
  // 206.265 * 3.76 / 150 gives about 5.2 arcseconds per pixel; only the pixel size differs from
  // the case above.
  fine.pixel_size_um = 3.76;
  FrameMeta phone = frame("/d/a.dng");
  phone.camera = "Google Pixel 7 Pro";
  FrameMeta telescope = frame("/d/a.fits");
  telescope.focal_length_mm = 400.0;
  const std::vector<Case> cases = {
      {"jpeg", jpeg, true},          {"lens 50", lens50, true},       {"lens 150", lens150, false},
      {"optics 80", optics80, true}, {"scale 27.5", scale, true},     {"scale 5.2", fine, false},
      {"phone", phone, true},        {"telescope", telescope, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_lens_capture(std::vector<FrameMeta>{c.f}), c.lens) << c.what;
  EXPECT_FALSE(is_lens_capture({}));
}

// The tests read sky noise as noise divided by level, so 0.002 over 0.1 appears as 2.0% in a
// summary.
FrameMetrics metrics(std::uint64_t stars, float fwhm, float noise, float level) {
  FrameMetrics m;
  m.star_count = stars;
  m.fwhm = fwhm;
  m.eccentricity = 0.4f;
  m.background_noise = noise;
  m.background_level = level;
  m.background_gradient = 0.01f;
  return m;
}

TEST(SessionDescription, PhoneJpegsTakeTheCameraFromExif) {
  testsupport::TempDir dir;
  std::vector<FrameMeta> frames;
  for (int i = 0; i < 3; ++i) {
    const auto p = dir.file("IMG_" + std::to_string(i) + ".jpg");
    const Bytes j = jpeg_with(tiff_block("samsung", "samsung SM-G991B", true));
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // describe_session needs them. The frame record itself names no camera.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(j.data()), static_cast<std::streamsize>(j.size()));
    frames.push_back(frame(p.string()));
  }
  const std::vector<FrameMetrics> m(3, metrics(40, 2.5f, 0.002f, 0.1f));
  const CaptureClass c = describe_session(frames, m, std::nullopt);
  EXPECT_EQ(c.device, CaptureDevice::phone);
  EXPECT_EQ(c.rule, "phone named");
  EXPECT_EQ(c.evidence,
            (std::vector<std::string>{"EXIF names a phone: samsung SM-G991B (samsung)"}));
  EXPECT_EQ(c.summary, "phone deep sky, 3 JPEG frames, stars 2.5 px, sky noise 2.0% per frame");
  EXPECT_TRUE(c.quality.chroma_subsampled);
  EXPECT_TRUE(c.quality.lossy_stills);
  ASSERT_TRUE(c.restoration);
  EXPECT_EQ(c.restoration->rule, "weak class");
  EXPECT_EQ(c.restoration->text, "phone capture; 8-bit JPEG or phone frames");
}

TEST(SessionDescription, TelescopeFitsSessionIsDeepSkyWithoutLens) {
  std::vector<FrameMeta> frames(10, frame("/d/light.fits"));
  for (auto& f : frames) {
    f.focal_length_mm = 400.0;
    f.pixel_size_um = 3.76;
    f.camera = "ZWO ASI294MC Pro";
    f.bit_depth = 16;
  }
  std::vector<FrameMetrics> m(10, metrics(200, 3.1f, 0.001f, 0.1f));
  m[0] = metrics(3, 40.0f, 0.001f, 0.1f);  // under 5 stars: not in the star medians
  const CaptureClass c = describe_session(frames, m, std::nullopt);
  EXPECT_EQ(c.device, CaptureDevice::astroCamera);
  EXPECT_EQ(c.rule, "astro camera named");
  EXPECT_EQ(c.quality.subject, CaptureSubject::deepSky);
  EXPECT_FALSE(c.quality.lens_mm);
  EXPECT_EQ(
      c.summary,
      "astro camera deep sky, 10 FITS frames, 16-bit, stars 3.1 px, sky noise 1.0% per frame");
  ASSERT_TRUE(c.quality.stacked_noise_over_sky);
  // Per-frame noise of 0.001 / 0.1 = 0.01 falls with the square root of the 10 frames, to about
  // 0.0032.
  EXPECT_NEAR(*c.quality.stacked_noise_over_sky, 0.01 / std::sqrt(10.0), 1e-6);
  EXPECT_FALSE(c.restoration);
}

TEST(SessionDescription, WideLensRawIsANightscapeWithoutGroundSplit) {
  std::vector<FrameMeta> frames(5, frame("/d/IMG_1.CR3"));
  for (auto& f : frames) {
    f.lens_focal_mm = 24.0;
    f.camera = "Canon EOS R6";
    f.bit_depth = 16;
  }
  // With no metrics, the summary leaves out star size and sky noise, and the 24 mm lens alone
  // makes this a nightscape.
  const CaptureClass c = describe_session(frames, {}, std::nullopt);
  EXPECT_EQ(c.device, CaptureDevice::kitCamera);
  EXPECT_EQ(c.quality.subject, CaptureSubject::nightscape);
  EXPECT_EQ(c.quality.lens_mm, 24.0);
  EXPECT_EQ(c.summary, "camera nightscape, 5 camera raw frames, 16-bit, 24 mm lens");
  EXPECT_EQ(c.restoration->text, "camera capture");
}

TEST(SessionDescription, GroundSplitSingleFrameFloatsAndNoFrames) {
  FrameMeta f = frame("/d/one.fits");
  // FITS marks floating-point samples with a negative bit depth, hence "32-bit float" in the
  // summary.
  f.bit_depth = -32;
  f.focal_length_mm = 600.0;
  const std::vector<FrameMetrics> m = {metrics(50, 2.0f, 0.01f, 0.1f)};
  const GroundFacts ground{true, 0.3f, 0.0f, 0};
  const CaptureClass c = describe_session(std::vector<FrameMeta>{f}, m, ground);
  // A found ground split outweighs the 600 mm optics, which by themselves give deep sky, as the
  // not_found case shows.
  EXPECT_EQ(c.quality.subject, CaptureSubject::nightscape);
  EXPECT_EQ(c.quality.ground_share, 0.3f);
  EXPECT_EQ(c.quality.lens_circle, 0.0f);
  EXPECT_FLOAT_EQ(*c.quality.stacked_noise_over_sky, 0.1f);
  EXPECT_EQ(c.summary,
            "astro camera nightscape, 1 FITS frame, 32-bit float, stars 2.0 px, sky noise 10.0% "
            "per frame");
  ASSERT_TRUE(c.restoration);
  EXPECT_EQ(c.restoration->text,
            "one frame, nothing to stack; sky noise 10.0% of the sky after stacking 1 frames");

  // A split that was not found leaves the subject to the optics.
  const CaptureClass not_found =
      describe_session(std::vector<FrameMeta>{f}, m, GroundFacts{false, 0.5f, 1.0f, 4});
  EXPECT_EQ(not_found.quality.subject, CaptureSubject::deepSky);
  // The lens circle is still passed on when the split itself is rejected.
  EXPECT_EQ(not_found.quality.lens_circle, 1.0f);

  // An empty session must still yield a complete description: unknown device, deep sky as the
  // subject, and no restoration advice.
  const CaptureClass none = describe_session({}, {}, std::nullopt);
  EXPECT_EQ(none.device, CaptureDevice::unknown);
  EXPECT_EQ(none.evidence,
            (std::vector<std::string>{"frames with no camera, telescope or lens named"}));
  EXPECT_EQ(none.summary, "unidentified camera deep sky, 0 frames");
  EXPECT_FALSE(none.restoration);
}

}  // namespace
}  // namespace nightloom::pipeline

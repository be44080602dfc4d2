// Frame decoding: byte conversions, row order, index errors, MJPEG, image
// sequences and the three corrections.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>

#include <fmt/format.h>

#include "support/fits_writer.hpp"
#include "support/rng.hpp"
#include "support/temp_dir.hpp"
#include "support/video_files.hpp"
#include "util/parallel.hpp"
#include "engine/raw/bayer.hpp"
#include "video/demosaic.hpp"
#include "video/frames.hpp"
#include "video/ser.hpp"

namespace nightloom {
namespace {

using testsupport::Bytes;

// Sets the size and pixel format alone, with no file or frame index. Conversions that are handed
// the frame bytes need no more.
VideoSource bare(std::size_t w, std::size_t h, PixelFormat fmt) {
  VideoSource s;
  s.info.width = w;
  s.info.height = h;
  s.pixel_format = fmt;
  return s;
}

TEST(FrameBytes, ConversionsFollowEachLayout) {
  struct Case {
    PixelFormat fmt;
    Bytes bytes;
    std::vector<float> planes;  // one pixel: red, green, blue (or the grey sample)
  };
  // The 16-bit rows use the bytes 01 00, which read as 256 with the high byte first and as 1 with
  // the low byte first, so a swapped order cannot pass. The 8-bit colour rows use three different
  // values: 10, 20, 30 stored blue first must come out as 30, 20, 10.
  const Case cases[] = {
      {PixelFormat::Mono16Be, {0x01, 0x00}, {256.0f / 65535.0f}},
      {PixelFormat::Mono16Le, {0x01, 0x00}, {1.0f / 65535.0f}},
      {PixelFormat::Bayer16, {0x01, 0x00}, {1.0f / 65535.0f}},
      {PixelFormat::Mono8, {51}, {51.0f / 255.0f}},
      {PixelFormat::Bgrx8, {10, 20, 30, 40}, {30.0f / 255.0f, 20.0f / 255.0f, 10.0f / 255.0f}},
      {PixelFormat::Bgr8, {10, 20, 30}, {30.0f / 255.0f, 20.0f / 255.0f, 10.0f / 255.0f}},
      {PixelFormat::Rgb8, {10, 20, 30}, {10.0f / 255.0f, 20.0f / 255.0f, 30.0f / 255.0f}},
      {PixelFormat::Rgb16, {1, 0, 2, 0, 3, 0}, {1.0f / 65535.0f, 2.0f / 65535.0f, 3.0f / 65535.0f}},
  };
  for (const auto& c : cases) {
    const VideoSource s = bare(1, 1, c.fmt);
    auto img = video::frame_bytes_to_planes(s, c.bytes);
    ASSERT_TRUE(img);
    // A Bayer frame yields one channel here, the raw mosaic, without demosaicing. With one pixel
    // per picture each plane holds one sample, so data[p] is channel p.
    ASSERT_EQ(img->channels, c.planes.size());
    for (std::size_t p = 0; p < c.planes.size(); ++p) EXPECT_EQ(img->data[p], c.planes[p]);
    // One byte short is a damaged frame; surplus bytes are ignored.
    Bytes shorter(c.bytes.begin(), c.bytes.end() - 1);
    // For Mono8 the shortened frame has no bytes left, so this also covers an empty frame.
    auto cut = video::frame_bytes_to_planes(s, shorter);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message(), "the video is damaged or incomplete");
    Bytes longer = c.bytes;
    longer.push_back(99);
    EXPECT_TRUE(video::frame_bytes_to_planes(s, longer));
  }
}

TEST(FrameBytes, BottomUpRowsAreReversed) {
  VideoSource two = bare(1, 2, PixelFormat::Mono8);
  two.bottom_up = true;
  // The first stored row is the lowest one, so bytes 1, 2 come back as 2, 1.
  auto a = video::frame_bytes_to_planes(two, Bytes{1, 2});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->data, (std::vector<float>{2 / 255.0f, 1 / 255.0f}));
  VideoSource three = bare(1, 3, PixelFormat::Mono8);
  three.bottom_up = true;
  auto b = video::frame_bytes_to_planes(three, Bytes{1, 2, 3});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->data, (std::vector<float>{3 / 255.0f, 2 / 255.0f, 1 / 255.0f}));
}

// Flat grey at quality 95 without chroma subsampling keeps the loss small, so a decoded sample can
// be compared with 128 within a narrow tolerance.
Bytes encode_jpeg(int w, int h) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w * h * 3), 128);
  tjhandle tj = tjInitCompress();
  // With a null pointer TurboJPEG allocates the output itself. That buffer must be released with
  // tjFree, and the bytes are copied into the result before that happens.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0), 0);
  Bytes jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

TEST(FrameBytes, MjpegOfAnotherSizeIsDamagedAndGarbageIsRefused) {
  const VideoSource s = bare(16, 8, PixelFormat::Mjpeg);
  auto good = video::frame_bytes_to_planes(s, encode_jpeg(16, 8));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->channels, 3u);
  EXPECT_NEAR(good->at(1, 3, 3), 128.0f / 255.0f, 2.0f / 255.0f);
  // This one is a valid JPEG; its width of 8 against the expected 16 is what makes it wrong.
  auto other = video::frame_bytes_to_planes(s, encode_jpeg(8, 8));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "the video is damaged or incomplete");
  auto junk = video::frame_bytes_to_planes(s, Bytes(100, 7));
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().message().starts_with("an MJPEG frame could not be decoded: "))
      << junk.error().message();
}

class FrameFileTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
};

TEST_F(FrameFileTest, IndexPastTheEndAndTruncatedFrames) {
  testsupport::SerHeader h{.colour_id = 0, .width = 4, .height = 4, .depth = 8, .frame_count = 100};
  std::vector<Bytes> frames(100, Bytes(16, 3));
  const auto path = dir_.file("v.ser");
  testsupport::write_file_bytes(path, testsupport::ser_bytes(h, frames));
  auto s = video::open_ser(path.string());
  ASSERT_TRUE(s);
  auto past = video::read_frame(*s, 100);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "frame 100 is out of range (the video has 100 frames)");
  // The file is cut after the source was opened: the index still claims frame 99.
  std::filesystem::resize_file(path, 178 + 99 * 16 + 5);
  // The file now has 1767 bytes: the 178-byte header, 99 whole frames of 16 bytes and 5 bytes of
  // the last. Frame 98 ends at byte 1762, before the cut, and stays readable.
  auto cut = video::read_frame(*s, 99);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "the video is damaged or incomplete");
  EXPECT_TRUE(video::read_frame(*s, 98));
}

TEST_F(FrameFileTest, SequenceMembers) {
  namespace tf = testsupport::fits;
  ImageBuf small(640, 480, 1);
  small.data.assign(small.data.size(), 0.25f);
  const auto member = dir_.file("b.fits");
  ASSERT_TRUE(tf::write_file(member, {tf::image_hdu(small)}));
  VideoSource s = bare(1280, 960, PixelFormat::Mono16Le);
  s.info.format = SourceFormat::stills;
  s.stills = {member.string()};
  auto r = video::read_frame(s, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("{} is 640x480 and the rest of the sequence is 1280x960", member.string()));
  // The count in this sentence matches the one entry in stills; the test itself sets no frame
  // count.
  auto out = video::read_frame(s, 1);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "frame 1 is out of range (the video has 1 frames)");
  s.info.width = 640;
  s.info.height = 480;
  auto ok = video::read_frame(s, 0);
  ASSERT_TRUE(ok);
  EXPECT_NEAR(ok->at(0, 10, 10), 0.25f, 1e-4f);
}

TEST(Corrections, GreyMixAndStaticMask) {
  VideoSource s = bare(2, 1, PixelFormat::Rgb8);
  s.grey_mix = true;
  s.grey_weights = {0.5f, 0.25f, 0.25f};
  // The samples lie plane by plane: red 0.2, 0.4, then green 0.6, 0.8, then blue 1.0, 0.0. With
  // weights 0.5, 0.25, 0.25 the first pixel mixes to 0.1 + 0.15 + 0.25 = 0.5 and the second to 0.2
  // + 0.2 + 0 = 0.4.
  ImageBuf colour(std::vector<float>{0.2f, 0.4f, 0.6f, 0.8f, 1.0f, 0.0f}, 2, 1, 3);
  video::mix_grey(s, colour);
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_FLOAT_EQ(colour.at(c, 0, 0), 0.5f * 0.2f + 0.25f * 0.6f + 0.25f * 1.0f);
    EXPECT_FLOAT_EQ(colour.at(c, 1, 0), 0.5f * 0.4f + 0.25f * 0.8f);
  }
  ImageBuf mono(std::vector<float>{0.1f, 0.9f}, 2, 1, 1);
  video::mix_grey(s, mono);
  EXPECT_EQ(mono.data, (std::vector<float>{0.1f, 0.9f}));

  s.static_mask = std::vector<std::uint8_t>{0, 1};
  s.static_fill = 0.05f;
  video::fill_static_mask(s, mono);
  EXPECT_EQ(mono.data, (std::vector<float>{0.1f, 0.05f}));
  s.static_mask = std::vector<std::uint8_t>{1, 1, 1};  // wrong length: ignored
  // The first sample shows this: had the mask of ones been applied, 0.1 would have become 0.05.
  video::fill_static_mask(s, mono);
  EXPECT_EQ(mono.data, (std::vector<float>{0.1f, 0.05f}));
}

ImageBuf textured(std::size_t w, std::size_t h, float base, std::uint64_t seed) {
  ImageBuf img(w, h, 1);
  testsupport::Rng rng(seed);
  for (auto& v : img.data) v = base + static_cast<float>(rng.uniform() * 0.004);
  return img;
}

// Repeats every 16 pixels in both directions and stays within 0.004: pixel (17, 16) gets the same
// offset as (1, 0), 0.004 * sin(0.7), about 0.0026.
float block_pattern(std::size_t x, std::size_t y) {
  return 0.004f * std::sin(0.7f * static_cast<float>(x % 16) + 1.3f * static_cast<float>(y % 16));
}

TEST(Corrections, BlockPatternRemovalCutsAnInjectedPattern) {
  const std::size_t w = 256, h = 256;
  const ImageBuf clean = textured(w, h, 0.3f, 7);
  ImageBuf frame = clean.clone();
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) frame.at(0, x, y) += block_pattern(x, y);
  // Each of the 256 slots collects one position within the block over the 16 * 16 = 256 blocks of
  // the picture, so random differences average out and what repeats with the block remains.
  auto rms_error = [&](const ImageBuf& img) {
    // The pattern's residual: mean over each 16 x 16 cell of (img - clean), RMS over cells.
    double cell[256] = {};
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x)
        cell[(y % 16) * 16 + x % 16] += img.at(0, x, y) - clean.at(0, x, y);
    // The overall mean is taken off first, so a plain brightness shift does not count as pattern.
    double mean = 0, sq = 0;
    for (double c : cell) mean += c / (256.0 * (w / 16) * (h / 16));
    for (double c : cell) sq += std::pow(c / ((w / 16) * (h / 16)) - mean, 2);
    return std::sqrt(sq / 256.0);
  };
  const double before = rms_error(frame);
  video::remove_block_pattern(frame);
  const double after = rms_error(frame);
  // Makes sure there is something to remove: a sine of height 0.004 has an RMS of about 0.0028.
  // Without this check the ratio below could pass on a pattern of zero.
  EXPECT_GT(before, 0.002);
  EXPECT_LE(after * 10.0, before) << before << " -> " << after;
}

TEST(Corrections, BlockPatternRemovalLeavesSmallAndDarkFrames) {
  ImageBuf narrow = textured(63, 200, 0.3f, 1);
  const ImageBuf narrow_before = narrow.clone();
  video::remove_block_pattern(narrow);
  EXPECT_EQ(narrow.data, narrow_before.data);
  ImageBuf dark = textured(128, 128, 0.001f, 2);
  // One bright pixel must not lift the frame out of the dark, so the decision cannot rest on the
  // maximum alone.
  dark.at(0, 64, 64) = 0.5f;
  const ImageBuf dark_before = dark.clone();
  video::remove_block_pattern(dark);
  EXPECT_EQ(dark.data, dark_before.data);
}

TEST_F(FrameFileTest, ReadFrameIsBitIdenticalAtOneAndEightThreads) {
  const std::size_t w = 320, h = 240;
  Bytes frame(w * h);
  testsupport::Rng rng(5);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      frame[y * w + x] = static_cast<std::uint8_t>(60 + 40 * ((x + y) % 3) + rng.uniform() * 20);
  // Colour id 8 is a Bayer layout, so one read runs through demosaicing, block pattern removal and
  // the grey mix.
  testsupport::SerHeader hd{.colour_id = 8, .width = w, .height = h, .depth = 8, .frame_count = 1};
  const auto path = dir_.file("t.ser");
  testsupport::write_file_bytes(path, testsupport::ser_bytes(hd, {frame}));
  auto s = video::open_ser(path.string());
  ASSERT_TRUE(s);
  s->block_fix = true;
  s->grey_mix = true;
  s->grey_weights = {0.3f, 0.5f, 0.2f};
  // Both start as errors, so a read that did not happen would fail the assertion below.
  std::expected<ImageBuf, VideoError> one = std::unexpected(VideoError::damaged()), many = one;
  {
    par::ThreadLimit limit(1);
    one = video::read_frame(*s, 0);
  }
  {
    par::ThreadLimit limit(8);
    many = video::read_frame(*s, 0);
  }
  ASSERT_TRUE(one && many);
  EXPECT_EQ(one->data, many->data);
}

}  // namespace
}  // namespace nightloom

namespace nightloom {
namespace {

TEST(VideoDemosaic, SameBitsAsTheReferenceBilinearForEveryCellAndShape) {
  testsupport::Rng rng(3);
  // The shapes cover odd sides, a single Bayer cell, one column without side neighbours and sizes
  // large enough to have a long inner run.
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{37, 23}, {2, 2}, {1, 5}, {64, 48}, {3, 3}, {301, 203}}) {
    std::vector<float> m(w * h);
    for (auto& v : m) v = static_cast<float>(rng.uniform());
    for (auto c : {CfaPattern::RGGB, CfaPattern::BGGR, CfaPattern::GRBG, CfaPattern::GBRG}) {
      const ImageBuf ref = bayer::debayer_bilinear(m, w, h, CfaPattern{c});
      const ImageBuf fast = video::debayer_bilinear_rows(m, w, h, CfaPattern{c});
      ASSERT_EQ(fast.data, ref.data) << w << "x" << h << " " << CfaPattern{c}.name();
      std::vector<std::uint8_t> bytes(w * h);
      std::vector<float> scaled(w * h);
      // The byte variant is compared with the reference on rounded-down samples: 0.5 becomes byte
      // 127 and then 127/255. Feeding the reference the original m would differ by that rounding.
      for (std::size_t i = 0; i < w * h; ++i) {
        bytes[i] = static_cast<std::uint8_t>(m[i] * 255.0f);
        scaled[i] = static_cast<float>(bytes[i]) / 255.0f;
      }
      ASSERT_EQ(video::debayer_bilinear_bytes(bytes, w, h, CfaPattern{c}).data,
                bayer::debayer_bilinear(scaled, w, h, CfaPattern{c}).data);
    }
  }
}

}  // namespace
}  // namespace nightloom

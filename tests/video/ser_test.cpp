// SER opening: header checks, pixel formats, frame count clamping, texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/video_files.hpp"
#include "video/frames.hpp"
#include "video/ser.hpp"

namespace nightloom {
namespace {

using testsupport::Bytes;
using testsupport::SerHeader;

// Because of the default name, a second write replaces the first capture; a test that wants to
// keep both passes another name.
class SerTest : public ::testing::Test {
 protected:
  std::string write(const Bytes& bytes, const char* name = "capture.ser") {
    const auto p = dir_.file(name);
    testsupport::write_file_bytes(p, bytes);
    return p.string();
  }
  testsupport::TempDir dir_;
};

TEST_F(SerTest, RefusalsCarryTheirSentences) {
  SerHeader good{.colour_id = 0, .width = 4, .height = 2, .depth = 8, .frame_count = 1};
  // Starts from a copy of the valid header for each case, so a refusal comes from the one changed
  // field. One frame of 4 x 2 = 8 bytes follows the header.
  auto with = [&](auto change) {
    SerHeader h = good;
    change(h);
    return testsupport::ser_bytes(h, {Bytes(8, 7)});
  };
  Bytes short_file = testsupport::ser_bytes(good, {});
  // One byte short of the 178-byte header.
  short_file.resize(177);
  // The last case has a plausible header: width 5 needs 5 * 2 = 10 bytes a frame and the file
  // holds 8, so there is not one whole frame.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {short_file, "this is not a SER or AVI file"},
      {with([](SerHeader& h) { h.file_id = "LUCAM-RECORDEX"; }), "this is not a SER or AVI file"},
      {with([](SerHeader& h) { h.width = 0; }), "the video is damaged or incomplete"},
      {with([](SerHeader& h) { h.height = 0; }), "the video is damaged or incomplete"},
      {with([](SerHeader& h) { h.frame_count = 0; }), "the video contains no frames"},
      {with([](SerHeader& h) { h.colour_id = 16; }), "SER colour format 16 is not supported yet"},
      // ColorID is signed: -1 is reported as written, not as 4294967295.
      {with([](SerHeader& h) { h.colour_id = 0xFFFFFFFFu; }),
       "SER colour format -1 is not supported yet"},
      {with([](SerHeader& h) { h.width = 5; }), "the video contains no frames"},
  };
  for (const auto& [bytes, sentence] : cases) {
    auto s = video::open_ser(write(bytes));
    ASSERT_FALSE(s.has_value()) << sentence;
    EXPECT_EQ(video::describe_video_error(s.error()), sentence);
  }
  const auto fifo = dir_.file("pipe.ser");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // opening must not wait for a writer
  // The message gives the file name without its directory.
  auto piped = video::open_ser(fifo.string());
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().message(),
            "pipe.ser is a named pipe (FIFO), not a regular file; only regular files can be read");
  auto missing = video::open_ser(dir_.file("missing.ser").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "file could not be opened: No such file or directory");
}

TEST_F(SerTest, HugeClaimedFrameInASmallFileIsNoFramesWithoutAllocating) {
  // At 6 bytes a pixel this frame would take about 1.1e20 bytes, more than 64 bits can count. A
  // product that wrapped round could look small enough to fit, so the size check must not rely on
  // it.
  SerHeader h{.colour_id = 100, .width = 0xFFFFFFFFu, .height = 0xFFFFFFFFu, .depth = 16,
              .frame_count = 0xFFFFFFFFu};
  Bytes bytes = testsupport::ser_bytes(h, {});
  bytes.resize(1024, 0x55);
  auto s = video::open_ser(write(bytes));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "the video contains no frames");
}

TEST_F(SerTest, FrameCountIsClampedToWholeFrames) {
  SerHeader h{.colour_id = 0, .width = 640, .height = 480, .depth = 8, .frame_count = 1000};
  Bytes bytes = testsupport::ser_bytes(h, {});
  // Ten frames of 307200 bytes and 100 bytes over. The header claims 1000; the count must come
  // down to 10, and the part left over is no frame.
  bytes.resize(178 + 640 * 480 * 10 + 100, 1);
  auto s = video::open_ser(write(bytes));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->info.frame_count, 10u);
  ASSERT_EQ(s->frame_index.size(), 10u);
  EXPECT_EQ(s->frame_index[9], (FrameSpan{178 + 9ull * 640 * 480, 640 * 480}));

  // Fewer claimed than present: the bytes after them (a trailer) are no frames.
  h.frame_count = 2;
  // The trailer is as large as a frame, so the file would hold three, but the smaller claim of 2
  // wins. Together with the case above, the count is the lesser of the claim and the whole frames
  // present.
  auto t = video::open_ser(write(testsupport::ser_bytes(h, {Bytes(640 * 480, 1), Bytes(640 * 480, 2)},
                                                        Bytes(640 * 480, 3)), "t.ser"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->info.frame_count, 2u);
}

TEST_F(SerTest, FramePlacesAreComputedNotStoredSoTinyFramesCostNothing) {
  // 4294967295 frames of one pixel in a sparse file of 4 GiB: a stored
  // index would take 64 GiB (16 bytes a frame); the places are computed.
  SerHeader h{.colour_id = 0, .width = 1, .height = 1, .depth = 8, .frame_count = 0xFFFFFFFFu};
  // Just the first pixel, 9, is written. Growing the file fills the rest with zeros, which is why
  // the last frame reads as 0.
  const std::string path = write(testsupport::ser_bytes(h, {Bytes(1, 9)}), "tiny.ser");
  std::filesystem::resize_file(path, 178 + 0xFFFFFFFFull);
  auto s = video::open_ser(path);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->info.frame_count, 0xFFFFFFFFull);
  ASSERT_EQ(s->frame_index.size(), 0xFFFFFFFFull);
  EXPECT_EQ(s->frame_index[0], (FrameSpan{178, 1}));
  // This offset is 4294967472, beyond 32 bits, so it must be computed in 64.
  EXPECT_EQ(s->frame_index[0xFFFFFFFEull], (FrameSpan{178 + 0xFFFFFFFEull, 1}));
  // A frame is read from its computed place.
  auto first = video::read_frame(*s, 0);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FLOAT_EQ(first->at(0, 0, 0), 9.0f / 255.0f);
  auto last = video::read_frame(*s, 0xFFFFFFFEull);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->at(0, 0, 0), 0.0f);
  EXPECT_EQ(video::read_frame(*s, 0xFFFFFFFFull).error().message(),
            "frame 4294967295 is out of range (the video has 4294967295 frames)");
}

TEST_F(SerTest, FrameSizeIsWeighedAgainstTheMemoryBudget) {
  // One 16000 x 16000 16-bit colour frame in a sparse file: it fits in the
  // file and the pixel cap no longer decides alone.
  testsupport::ScopedEnv budget("NIGHTLOOM_PICTURE_BUDGET_MB", "1024");
  // The pixels take 16000 * 16000 * 6 = 1.536 GB in the file, but the estimate in the message is
  // 20.0 GB, so it counts more than the stored bytes. The budget of 1024 MiB is shown in decimal
  // as 1.1 GB.
  SerHeader h{.colour_id = 100, .width = 16000, .height = 16000, .depth = 16, .frame_count = 1};
  const std::string path = write(testsupport::ser_bytes(h, {}), "big.ser");
  std::filesystem::resize_file(path, 178 + 16000ull * 16000ull * 6ull);
  auto s = video::open_ser(path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "the picture is 16000x16000 pixels: reading it would take about 20.0 GB, more than the "
            "1.1 GB one picture may take on this machine");
}

// A ramp in steps of one, from 1000 to 1639 and over again. In the right byte order neighbours
// differ by 1; in the wrong one 1000 and 1001 turn into 59395 and 59651, a jump of 256. That
// difference lets the data tell the order.
Bytes smooth16(std::size_t samples, bool little) {
  Bytes out;
  for (std::size_t i = 0; i < samples; ++i) {
    const auto v = static_cast<std::uint16_t>(1000 + (i % 640));
    if (little) {
      testsupport::put_le16(out, v);
    } else {
      out.push_back(static_cast<std::uint8_t>(v >> 8));
      out.push_back(static_cast<std::uint8_t>(v));
    }
  }
  return out;
}

TEST_F(SerTest, SixteenBitMonoByteOrder) {
  struct Case {
    std::uint32_t w, h, le_flag;
    bool data_little;
    PixelFormat expected;
  };
  // A 64 x 64 frame has 8192 bytes and a 40 x 40 one 3200, one on each side of the 4096 limit.
  // When the flag decides, 0 means big-endian and 1 little-endian.
  const Case cases[] = {
      {64, 64, 0, true, PixelFormat::Mono16Le},   // the data decide against the flag
      {64, 64, 1, false, PixelFormat::Mono16Be},  // likewise
      {40, 40, 0, true, PixelFormat::Mono16Be},   // under 4096 bytes: the flag decides
      {40, 40, 1, false, PixelFormat::Mono16Le},
  };
  for (const auto& c : cases) {
    SerHeader h{.colour_id = 0, .little_endian = c.le_flag, .width = c.w, .height = c.h,
                .depth = 12, .frame_count = 1};
    auto s = video::open_ser(write(testsupport::ser_bytes(h, {smooth16(c.w * c.h, c.data_little)})));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->pixel_format, c.expected) << c.w << " " << c.le_flag;
    // Samples of 12 bits are stored in 16, and 16 is what is reported.
    EXPECT_EQ(s->info.bit_depth, 16u);
  }
}

TEST_F(SerTest, ColourIdsBecomeFormatsAndPatterns) {
  struct Case {
    std::uint32_t id, depth;
    PixelFormat fmt;
    std::optional<std::string> pattern;
    std::uint64_t channels, bits;
  };
  const Case cases[] = {
      {8, 14, PixelFormat::Bayer16, "RGGB", 1, 16}, {9, 12, PixelFormat::Bayer16, "GRBG", 1, 16},
      {10, 8, PixelFormat::Bayer8, "GBRG", 1, 8},   {11, 8, PixelFormat::Bayer8, "BGGR", 1, 8},
      {100, 8, PixelFormat::Rgb8, {}, 3, 8},        {101, 16, PixelFormat::Bgr16, {}, 3, 16},
      {100, 10, PixelFormat::Rgb16, {}, 3, 16},     {0, 8, PixelFormat::Mono8, {}, 1, 8},
  };
  for (const auto& c : cases) {
    SerHeader h{.colour_id = c.id, .width = 32, .height = 32, .depth = c.depth, .frame_count = 2};
    // The frame size comes from the expected format: Rgb16 gives 32 * 32 * 6 = 6144 bytes.
    const std::size_t fb = 32 * 32 * video::bytes_per_pixel(c.fmt);
    auto s = video::open_ser(write(testsupport::ser_bytes(h, {Bytes(fb, 9), Bytes(fb, 9)})));
    ASSERT_TRUE(s) << c.id;
    EXPECT_EQ(s->pixel_format, c.fmt) << c.id;
    EXPECT_EQ(s->info.bayer_pattern, c.pattern);
    EXPECT_EQ(s->cfa.has_value(), c.pattern.has_value());
    EXPECT_EQ(s->info.channels, c.channels);
    EXPECT_EQ(s->info.bit_depth, c.bits);
    // The text keeps the depth from the header, 14 for id 8, while bit_depth gives the storage,
    // 16.
    EXPECT_EQ(s->info.codec, fmt::format("SER colour id {}, {}-bit", c.id, c.depth));
    EXPECT_EQ(s->info.format, SourceFormat::ser);
    EXPECT_EQ(s->info.file_name, "capture.ser");
  }
}

TEST_F(SerTest, BayerFramesAreDemosaicedAndBgr16ReadsBlueFirst) {
  SerHeader h{.colour_id = 9, .width = 4, .height = 4, .depth = 12, .frame_count = 1};
  // The byte 0x10 repeated gives 0x1010 in either byte order, so the result does not hang on that
  // choice, and a flat mosaic stays flat after demosaicing.
  auto s = video::open_ser(write(testsupport::ser_bytes(h, {Bytes(32, 0x10)})));
  ASSERT_TRUE(s);
  auto f = video::read_frame(*s, 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->channels, 3u);
  EXPECT_FLOAT_EQ(f->at(0, 1, 1), static_cast<float>(0x1010) / 65535.0f);

  SerHeader b{.colour_id = 101, .width = 1, .height = 1, .depth = 16, .frame_count = 1};
  Bytes px;
  for (std::uint16_t v : {100, 200, 300}) testsupport::put_le16(px, v);
  auto t = video::open_ser(write(testsupport::ser_bytes(b, {px}), "b.ser"));
  ASSERT_TRUE(t);
  auto g = video::read_frame(*t, 0);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->at(2, 0, 0), 100.0f / 65535.0f);  // blue
  EXPECT_EQ(g->at(1, 0, 0), 200.0f / 65535.0f);
  EXPECT_EQ(g->at(0, 0, 0), 300.0f / 65535.0f);  // red
}

TEST(SerText, FieldsAreTrimmedLatin1) {
  auto field = [](std::string s) {
    Bytes b(40, 0);
    // A text of 40 characters fills the field and leaves no zero at its end, so the reader must
    // stop at the field's size; shorter ones are padded with zeros.
    std::memcpy(b.data(), s.data(), std::min<std::size_t>(s.size(), 40));
    return video::ser_text_field(b);
  };
  EXPECT_EQ(field("  Jupiter  "), "Jupiter");
  EXPECT_EQ(field("      "), std::nullopt);
  EXPECT_EQ(field(""), std::nullopt);
  // The Latin-1 byte E9 becomes the two UTF-8 bytes C3 A9.
  EXPECT_EQ(field("Ren\xE9"), "Ren\xC3\xA9");
  EXPECT_EQ(field(std::string(40, 'x')), std::string(40, 'x'));
}

}  // namespace
}  // namespace nightloom

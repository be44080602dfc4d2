// AVI opening: the chunk walk, stream formats, row order and padding,
// refusals, hostile sizes, and the Bayer-pattern guesses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/raw/bayer.hpp"
#include "support/rng.hpp"
#include "support/temp_dir.hpp"
#include "support/video_files.hpp"
#include "video/avi.hpp"
#include "video/frames.hpp"

namespace nightloom {
namespace {

using testsupport::avi_tree;
using testsupport::Bytes;
using testsupport::chunk;
using testsupport::dib_rows;
using testsupport::fourcc;
using testsupport::list;
using testsupport::riff;
using testsupport::riff_bytes;
using testsupport::RiffChunk;
using testsupport::Rng;
using testsupport::TempDir;
using testsupport::write_file_bytes;

// Gives each test a temporary folder and helpers that turn a chunk tree or raw bytes into a file
// and return its path. A test that writes two videos passes a second name, as the default one
// would be overwritten.
class AviTest : public ::testing::Test {
 protected:
  std::string write(const RiffChunk& tree, const char* name = "capture.avi") {
    return write_bytes(riff_bytes(tree), name);
  }
  std::string write_bytes(const Bytes& bytes, const char* name = "capture.avi") {
    const auto p = dir_.file(name);
    write_file_bytes(p, bytes);
    return p.string();
  }
  TempDir dir_;
};

// Both files hold the same bytes and the same positive height. The uncompressed one is read bottom
// row first, so its top left sample is 5; the Y800 one is read as stored, so it is 1.
TEST_F(AviTest, RowOrderFollowsTheHeightSignExceptForGreyFourccs) {
  const Bytes frame{1, 2, 3, 4, 5, 6, 7, 8};  // 4 x 2, rows as stored
  auto dib = video::open_avi(write(avi_tree({.width = 4, .height = 2, .bit_count = 8}, {frame})));
  ASSERT_TRUE(dib) << dib.error().message();
  EXPECT_TRUE(dib->bottom_up);
  EXPECT_EQ(dib->info.codec, "AVI uncompressed, 8-bit");
  EXPECT_EQ(dib->info.fps, 25.0);
  auto f = video::read_frame(*dib, 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->at(0, 0, 0), 5 / 255.0f);  // the stored second row is the top
  auto y800 = video::open_avi(write(
      avi_tree({.width = 4, .height = 2, .bit_count = 8, .compression = fourcc("Y800")}, {frame}),
      "y.avi"));
  ASSERT_TRUE(y800);
  EXPECT_FALSE(y800->bottom_up);
  auto g = video::read_frame(*y800, 0);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->at(0, 0, 0), 1 / 255.0f);
}

TEST_F(AviTest, OurOwnTwentyFourBitFramesOfWidthFiveReadBackExactly) {
  const std::size_t w = 5, h = 3;
  Bytes rgb(w * h * 3);
  // The factor 7 is odd and there are only 45 samples, so all values differ even after wrapping at
  // 256, and a swapped channel, column or row shows up.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7 + 1);
  Bytes bgr = rgb;  // stored blue, green, red
  for (std::size_t i = 0; i < w * h; ++i) std::swap(bgr[3 * i], bgr[3 * i + 2]);
  const Bytes stored = dib_rows(bgr, w * 3, h);
  // Five pixels of three bytes make 15, padded to a multiple of four: 16 bytes a row, 48 for the
  // frame.
  ASSERT_EQ(stored.size(), 16u * h);
  auto s = video::open_avi(write(avi_tree({.width = 5, .height = 3, .bit_count = 24}, {stored})));
  ASSERT_TRUE(s);
  auto f = video::read_frame(*s, 0);
  ASSERT_TRUE(f);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      for (std::size_t c = 0; c < 3; ++c)
        ASSERT_EQ(f->at(c, x, y), rgb[(y * w + x) * 3 + c] / 255.0f) << x << "," << y << "," << c;
  // The same frame written without padding (as some writers do) reads the same.
  auto packed = video::open_avi(write(
      avi_tree({.width = 5, .height = -3, .bit_count = 24}, {bgr}), "packed.avi"));
  // This chunk holds 45 bytes instead of 48, so a reader that assumed padded rows would slip by
  // one byte per row. The negative height marks the rows as stored top down, which is why bgr goes
  // in unturned.
  ASSERT_TRUE(packed);
  auto p = video::read_frame(*packed, 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->data, f->data);
}

TEST_F(AviTest, RefusalsAndDamage) {
  const Bytes frame(16, 5);
  struct Case {
    RiffChunk tree;
    std::string sentence;
  };
  RiffChunk no_strf = avi_tree({.width = 4, .height = 4}, {frame});
  // Removes the last chunk of the stream list inside the header list, the strf, so the stream has
  // no format to read.
  no_strf.children[0].children[1].children.pop_back();
  // The whole message is compared, so a change of wording in the reader has to be made here too.
  // The last case is a well-formed RIFF file of another form type, refused as a foreign file and
  // not as a damaged one.
  const std::vector<Case> cases = {
      {avi_tree({.width = 4, .height = 4, .bit_count = 24, .compression = fourcc("H264")}, {frame}),
       "the 'H264' video codec is not supported; re-export as uncompressed AVI or SER"},
      {avi_tree({.width = 4, .height = 4, .bit_count = 12}, {frame}),
       "12-bit uncompressed AVI is not supported"},
      {avi_tree({.width = 4, .height = 4}, {}), "the video contains no frames"},
      {no_strf, "the video is damaged or incomplete"},
      {riff("WAVE", {}), "this is not a SER or AVI file"},
  };
  for (const auto& c : cases) {
    auto s = video::open_avi(write(c.tree));
    ASSERT_FALSE(s) << c.sentence;
    EXPECT_EQ(s.error().message(), c.sentence);
  }
  // Codes match in either letter case. For the uncompressed codes the bit count picks the layout:
  // 0 falls back to 24-bit BGR, and 32 gives four bytes a pixel.
  EXPECT_EQ(video::check_avi_codec(fourcc("y16 "), 0), PixelFormat::Mono16Le);
  EXPECT_EQ(video::check_avi_codec(fourcc("mjpg"), 0), PixelFormat::Mjpeg);
  EXPECT_EQ(video::check_avi_codec(fourcc("RGB "), 0), PixelFormat::Bgr8);
  EXPECT_EQ(video::check_avi_codec(fourcc("DIB "), 32), PixelFormat::Bgrx8);
}

TEST_F(AviTest, FourGigabyteChunkInASmallFileIsDamagedOnReading) {
  RiffChunk tree = avi_tree({.width = 64, .height = 64, .compression = fourcc("Y800")},
                            {Bytes(64 * 64, 9)});
  // Overrides only the size written in the chunk header. It claims 4294967280 bytes, while the
  // file is filled up to 1 MiB below.
  tree.children[1].children[0].size = 0xFFFFFFF0u;
  Bytes bytes = riff_bytes(tree);
  bytes.resize(1 << 20, 0);
  auto s = video::open_avi(write_bytes(bytes));
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->info.frame_count, 1u);
  // Opening succeeds and keeps the declared length in the index. It is read_frame that reports the
  // damage.
  EXPECT_EQ(s->frame_index[0].length, 0xFFFFFFF0u);
  auto f = video::read_frame(*s, 0);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "the video is damaged or incomplete");
}

TEST_F(AviTest, HostileHeightsAndSizes) {
  // INT32_MIN height: its magnitude is 2^31, checked without overflow.
  auto s = video::open_avi(write(
      avi_tree({.width = 4, .height = INT32_MIN, .compression = fourcc("Y800")}, {Bytes(16, 1)})));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "frames of 4x2147483648 pixels are too large to read");
}

TEST_F(AviTest, OnlyVideoChunksDirectlyInsideMoviAreFrames) {
  RiffChunk tree = avi_tree({.width = 2, .height = -2, .compression = fourcc("Y800")}, {});
  // This is a reference into tree, so the list has to be filled before riff_bytes turns the tree
  // into bytes.
  auto& movi = tree.children[1].children;
  // Only the chunks of 1s and 2s count here. The audio chunk, the frame inside the nested list and
  // the empty chunk are passed over. The audio chunk is 7 bytes long, and RIFF pads odd chunks to
  // an even length, so the walk must also step over a pad byte.
  movi = {chunk("00db", Bytes{1, 1, 1, 1}), chunk("01wb", Bytes(7, 0)),
          list("rec ", {chunk("00db", Bytes{9, 9, 9, 9})}), chunk("00dc", Bytes{}),
          chunk("00dc", Bytes{2, 2, 2, 2})};
  // A continuation part with one more frame.
  Bytes bytes = riff_bytes(tree);
  const Bytes avix = riff_bytes(riff("AVIX", {list("movi", {chunk("00db", Bytes{3, 3, 3, 3})})}));
  bytes.insert(bytes.end(), avix.begin(), avix.end());
  auto s = video::open_avi(write_bytes(bytes));
  ASSERT_TRUE(s) << s.error().message();
  // Two frames from the first part and one from the continuation, in file order. Frame i is filled
  // with i + 1, so a wrongly admitted chunk would change the count or shift the values.
  ASSERT_EQ(s->info.frame_count, 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto f = video::read_frame(*s, i);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->at(0, 1, 1), static_cast<float>(i + 1) / 255.0f);
  }
}

/// A textured colour scene (red brightest, blue darkest) as an 8-bit mosaic.
Bytes mosaic_bytes(std::size_t w, std::size_t h, CfaPattern p, float red, float green, float blue) {
  // A fixed seed gives the same texture on every run, so the pattern guesses below are repeatable.
  Rng rng(11);
  const float level[3] = {red, green, blue};
  Bytes out(w * h);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      // With uniform() between 0 and 1 the factor runs from 0.9 to 1.1. A red of 0.8 then varies
      // from 0.72 to 0.88 and a green of 0.5 from 0.45 to 0.55, so the texture never makes the
      // colours overlap.
      const float v = level[p.colour_at(x, y)] * static_cast<float>(0.9 + 0.2 * rng.uniform());
      out[y * w + x] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
    }
  }
  return out;
}

TEST_F(AviTest, MosaicPhaseIsDetectedForAllFourCells) {
  for (auto v : {CfaPattern::RGGB, CfaPattern::BGGR, CfaPattern::GRBG, CfaPattern::GBRG}) {
    const CfaPattern p{v};
    const Bytes m = mosaic_bytes(160, 120, p, 0.8f, 0.5f, 0.3f);
    auto s = video::open_avi(write(
        avi_tree({.width = 160, .height = -120, .compression = fourcc("Y800")}, {m}), "m.avi"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cfa, p) << p.name();
    EXPECT_EQ(s->info.bayer_pattern, fmt::format("{} (detected)", p.name()));
    // The file stores one sample per pixel, but a detected mosaic is announced, and read back, as
    // three channels.
    EXPECT_EQ(s->info.channels, 3u);
    auto f = video::read_frame(*s, 0);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->channels, 3u);
  }
  // Red and blue alike: the mosaic test holds but the phase stays undecided.
  const Bytes even = mosaic_bytes(160, 120, CfaPattern{CfaPattern::BGGR}, 0.5f, 0.8f, 0.5f);
  auto u = video::open_avi(write(
      avi_tree({.width = 160, .height = -120, .compression = fourcc("Y800")}, {even}), "u.avi"));
  ASSERT_TRUE(u);
  // The frame was built as BGGR, so this is the fallback and not a lucky hit. Both patterns have
  // green in the same two places, and only the brightness of red against blue could tell them
  // apart.
  EXPECT_EQ(u->info.bayer_pattern, "RGGB (detected)");
}

TEST_F(AviTest, FlatAndNarrowFramesAreNotMosaics) {
  const std::vector<float> flat(64 * 64, 0.5f);
  EXPECT_FALSE(video::looks_like_mosaic(flat, 64, 64));
  std::vector<float> narrow(15 * 100);
  // The width is odd, so alternating by index makes a checkerboard. It has the strong contrast
  // between neighbours that the flat frame lacks, yet a frame 15 pixels wide is still turned down.
  for (std::size_t i = 0; i < narrow.size(); ++i) narrow[i] = (i % 2) ? 0.9f : 0.1f;
  EXPECT_FALSE(video::looks_like_mosaic(narrow, 15, 100));
  auto s = video::open_avi(write(
      avi_tree({.width = 64, .height = -64, .compression = fourcc("Y800")}, {Bytes(64 * 64, 128)})));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->info.bayer_pattern, std::nullopt);
  EXPECT_EQ(s->info.channels, 1u);
}

TEST_F(AviTest, NotesFilesNameThePatternOrAMonoCamera) {
  const Bytes m = mosaic_bytes(160, 120, CfaPattern{CfaPattern::RGGB}, 0.8f, 0.5f, 0.3f);
  const RiffChunk tree = avi_tree({.width = 160, .height = -120, .compression = fourcc("Y800")}, {m});
  struct Case {
    std::string notes_name, notes;
    std::optional<std::string> pattern;
    std::uint64_t channels;
  };
  // The frame itself is an RGGB mosaic. The first two notes name other patterns and win over the
  // data. The third names only a camera, and its result lacks the "(detected)" that a guess from
  // the frame carries. Key wording, letter case, the = or : separator and the two ways of naming
  // the notes file vary on purpose.
  const Case cases[] = {
      {"cap.txt", "Camera=ZWO ASI462MC\r\nDebayer Pattern=GBRG\r\n", "GBRG", 3},
      {"cap.TXT", "colour format: bggr\n", "BGGR", 3},
      {"cap.avi.txt", "Camera = ZWO ASI462MC\n", "RGGB", 3},
      {"cap.txt", "Camera=ZWO ASI174MM Mini\n", std::nullopt, 1},  // mono: data not looked at
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that notes left by an earlier one are not found beside the
    // video.
    TempDir dir;
    const auto video = dir.file("cap.avi");
    write_file_bytes(video, riff_bytes(tree));
    // The notes must exist before the video is opened: open_avi is given only the video's path and
    // finds them by name.
    write_file_bytes(dir.file(c.notes_name), Bytes(c.notes.begin(), c.notes.end()));
    auto s = video::open_avi(video.string());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->info.bayer_pattern, c.pattern) << c.notes;
    EXPECT_EQ(s->info.channels, c.channels) << c.notes;
  }
}

}  // namespace
}  // namespace nightloom

// Opening a capture by its extension, and the clipped share of one frame
// read from a capture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "support/ffmpeg_cli.hpp"
#include "support/temp_dir.hpp"
#include "support/video_files.hpp"
#include "video/clipped_share.hpp"
#include "video/open_video.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;
using ts::Bytes;

TEST(OpenVideo, ExtensionIsTheLowerCasedTextAfterTheLastDot) {
  struct Case {
    const char* path;
    std::optional<std::string> ext;
  };
  // A dot counts only inside the last path part and not at its start, so b.d/capture and .ser have
  // no extension. A name that ends in a dot has an empty one, which is not the same as none.
  const Case cases[] = {
      {"/a/b/Jupiter.SER", "ser"}, {"clip.tar.Mp4", "mp4"}, {"/a/b.d/capture", std::nullopt},
      {"/a/.ser", std::nullopt},   {"..", std::nullopt},    {"/a/..", std::nullopt},
      {"name.", ""},               {"x.AVI", "avi"},
  };
  for (const auto& c : cases) EXPECT_EQ(video::capture_extension(c.path), c.ext) << c.path;
}

Bytes mono_ser(std::uint32_t frames) {
  ts::SerHeader h{.colour_id = 0, .width = 4, .height = 2, .depth = 8, .frame_count = frames};
  return ts::ser_bytes(h, std::vector<Bytes>(frames, Bytes(8, 40)));
}

// In a bitmap header a negative height means rows stored top down. Rows of 4 bytes already meet
// the 4-byte row alignment of AVI, so a frame is exactly 8 bytes.
Bytes grey_avi(std::uint32_t frames) {
  ts::AviSpec spec{.width = 4, .height = -2, .bit_count = 8, .compression = ts::fourcc("Y800")};
  return ts::riff_bytes(ts::avi_tree(spec, std::vector<Bytes>(frames, Bytes(8, 40))));
}

TEST(OpenVideo, ReaderFollowsTheExtensionElseSerThenAvi) {
  ts::TempDir dir;
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<SourceFormat> format;  // none: the sentence below
    const char* sentence;
  };
  const Case cases[] = {
      {"a.SER", mono_ser(3), SourceFormat::ser, ""},
      {"b.Avi", grey_avi(2), SourceFormat::avi, ""},
      {"c.bin", mono_ser(3), SourceFormat::ser, ""},
      {"d.bin", grey_avi(2), SourceFormat::avi, ""},
      {"e", grey_avi(2), SourceFormat::avi, ""},
      {"f.bin", Bytes(300, 'x'), std::nullopt, "this is not a SER or AVI file"},
      // The extension decides alone: an AVI named .ser is not tried as AVI.
      {"g.ser", grey_avi(2), std::nullopt, "this is not a SER or AVI file"},
      // A file of 0 bytes says so, whichever reader is tried.
      {"h.ser", Bytes{}, std::nullopt, "the file is empty"},
      {"i.avi", Bytes{}, std::nullopt, "the file is empty"},
      {"j.bin", Bytes{}, std::nullopt, "the file is empty"},
  };
  for (const auto& c : cases) {
    const auto path = dir.file(c.name);
    ts::write_file_bytes(path, c.bytes);
    auto opened = video::open_video(path.string());
    if (c.format) {
      ASSERT_TRUE(opened) << c.name << ": " << opened.error();
      EXPECT_EQ(opened->info.format, *c.format) << c.name;
      EXPECT_FALSE(opened->info.lossy) << c.name;
    } else {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(opened.error(), c.sentence) << c.name;
    }
  }
  // A known extension on an absent file gives the system's reason, not the sentence about the
  // wrong file type.
  auto missing = video::open_video(dir.file("none.ser").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "file could not be opened: No such file or directory");
}

TEST(OpenVideo, Mp4InCapitalsGoesThroughTheCropCacheAndIsLossy) {
  // A machine without ffmpeg fails this test instead of skipping it.
  ASSERT_TRUE(ts::have_ffmpeg()) << "ffmpeg is missing: install tools/deps.d (./dev.sh)";
  ts::TempDir dir;
  const std::string clip = dir.file("Planet.MP4").string();
  ASSERT_TRUE(ts::run_ffmpeg(fmt::format(
      "-f lavfi -i color=c=black:s=320x240:r=10:d=1 -f lavfi -i color=c=white:s=40x40:r=10 "
      "-filter_complex '[0][1]overlay=x=100:y=80:shortest=1' -c:v libx264 -preset ultrafast "
      "-crf 10 -pix_fmt yuv420p -f mp4 {}",
      ts::shell_quote(clip))));
  const char* saved = std::getenv("NIGHTLOOM_CACHE_DIR");
  // The text is copied because the pointer from getenv may stop being valid once setenv changes
  // the variable.
  const std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("NIGHTLOOM_CACHE_DIR", dir.file("cache").c_str(), 1);
  std::uint64_t calls = 0;
  // Returning true lets the work go on; the count shows below how often progress was reported.
  auto opened = video::open_video(clip, [&](const osvideo::Progress&) {
    ++calls;
    return true;
  });
  // Put back before the first assertion on the result, since a failing ASSERT leaves the function
  // at once and would carry the test's cache path into later tests. A variable that was unset is
  // unset again, not left empty.
  if (keep) ::setenv("NIGHTLOOM_CACHE_DIR", keep->c_str(), 1);
  else ::unsetenv("NIGHTLOOM_CACHE_DIR");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->info.lossy);
  // What is opened is the SER crop in the cache, so the format is ser, while lossy still tells of
  // the compressed clip it came from.
  EXPECT_EQ(opened->info.format, SourceFormat::ser);
  // One second at 10 frames a second.
  EXPECT_EQ(opened->info.frame_count, 10u);
  EXPECT_GT(opened->info.bits_per_pixel, 0.0f);
  EXPECT_GE(calls, 20u);  // two passes over ten frames
  EXPECT_TRUE(opened->file_path.starts_with(dir.file("cache").string()));
}

TEST(ClippedShare, OfAFrameReadFromTheCapture) {
  // 20 x 10 RGB frames: frame 0 has 100 bright pixels, 25 of them white;
  // frame 1 is black; frame 2 has 40 bright pixels (too few).
  const std::uint32_t w = 20, h = 10;
  // Fills pixels from the start: the first ones white with 255, the other bright ones with 200,
  // and the remainder stays black.
  auto frame = [&](std::size_t bright, std::size_t white) {
    Bytes f(std::size_t{w} * h * 3, 0);
    for (std::size_t i = 0; i < bright; ++i) {
      const std::uint8_t v = i < white ? 255 : 200;
      f[3 * i] = f[3 * i + 1] = f[3 * i + 2] = v;
    }
    return f;
  };
  ts::TempDir dir;
  const auto path = dir.file("share.ser");
  ts::SerHeader hd{.colour_id = 100, .width = w, .height = h, .depth = 8, .frame_count = 3};
  ts::write_file_bytes(path, ts::ser_bytes(hd, {frame(100, 25), frame(0, 0), frame(40, 40)}));
  auto source = video::open_video(path.string());
  ASSERT_TRUE(source) << source.error();
  // 25 of 100 bright pixels are white, and 0.25 is exact in a float, so plain equality works.
  EXPECT_EQ(planetary::frame_clipped_share(*source, 0), 0.25f);
  EXPECT_EQ(planetary::frame_clipped_share(*source, 1), std::nullopt);
  // The 40 bright pixels are white throughout, yet the answer is none and not 1: too few pixels
  // count as no measurement.
  EXPECT_EQ(planetary::frame_clipped_share(*source, 2), std::nullopt);
  EXPECT_EQ(planetary::frame_clipped_share(*source, 3), std::nullopt);  // past the end
  // The frame goes through the corrections: a grey mix that empties it
  // leaves nothing to measure.
  source->grey_mix = true;
  // Zero weights turn each pixel of frame 0 black, though the same frame gave 0.25 before.
  source->grey_weights = {0.0f, 0.0f, 0.0f};
  EXPECT_EQ(planetary::frame_clipped_share(*source, 0), std::nullopt);
}

}  // namespace
}  // namespace nightloom

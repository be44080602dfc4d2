// FFmpeg's own AVI files read by our reader agree with FFmpeg's decoding of
// the same files (rawvideo exactly, MJPEG within 3/255 and turned over as a
// positive-height stream is).
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "support/ffmpeg_cli.hpp"
#include "support/temp_dir.hpp"
#include "video/avi.hpp"
#include "video/frames.hpp"

namespace nightloom {
namespace {

using testsupport::Bytes;
using testsupport::shell_quote;

struct Case {
  const char* name;
  const char* encode;  // ffmpeg output options
  const char* pix_fmt;  // how ffmpeg hands the decoded frames back
  std::size_t channels;
  int tolerance;  // in 1/255
  bool flipped;   // our frame is ffmpeg's turned upside down
};

TEST(FfmpegAgreement, ItsAviFilesGiveOurFrames) {
  ASSERT_TRUE(testsupport::have_ffmpeg()) << "ffmpeg is missing: install tools/deps.d (./dev.sh)";
  const Case cases[] = {
      {"bgr24.avi", "-c:v rawvideo -pix_fmt bgr24", "rgb24", 3, 0, false},
      {"gray.avi", "-c:v rawvideo -pix_fmt gray", "gray", 1, 0, false},
      {"mjpeg.avi", "-c:v mjpeg -q:v 2 -pix_fmt yuvj444p", "rgb24", 3, 3, true},
  };
  testsupport::TempDir dir;
  const std::size_t w = 322, h = 240, frames = 3;
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name).string();
    ASSERT_TRUE(testsupport::run_ffmpeg(
        fmt::format("-f lavfi -i testsrc=s={}x{}:r=10:d=0.3 {} {}", w, h, c.encode, shell_quote(path))));
    auto decoded = testsupport::run_capture(fmt::format(
        "ffmpeg -nostdin -v error -i {} -f rawvideo -pix_fmt {} -", shell_quote(path), c.pix_fmt));
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), w * h * c.channels * frames) << c.name;
    auto s = video::open_avi(path);
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    ASSERT_EQ(s->info.frame_count, frames) << c.name;
    EXPECT_FALSE(s->info.bayer_pattern.has_value()) << c.name;
    int worst = 0;
    for (std::size_t i = 0; i < frames; ++i) {
      auto f = video::read_frame(*s, i);
      ASSERT_TRUE(f) << f.error().message();
      ASSERT_EQ(f->channels, c.channels);
      const std::uint8_t* theirs = decoded->data() + i * w * h * c.channels;
      for (std::size_t y = 0; y < h; ++y) {
        const std::size_t ty = c.flipped ? h - 1 - y : y;
        for (std::size_t x = 0; x < w; ++x) {
          for (std::size_t ch = 0; ch < c.channels; ++ch) {
            const int ours = static_cast<int>(std::lround(f->at(ch, x, y) * 255.0f));
            const int ref = theirs[(ty * w + x) * c.channels + ch];
            worst = std::max(worst, std::abs(ours - ref));
          }
        }
      }
    }
    EXPECT_LE(worst, c.tolerance) << c.name;
  }
}

}  // namespace
}  // namespace nightloom

// Compressed videos through FFmpeg into the SER crop cache: the pieces with
// known answers, then whole conversions of small libx264 clips made by the
// ffmpeg program and read back independently with ffmpeg and ffprobe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "osvideo/crop_cache.hpp"
#include "osvideo/decode.hpp"
#include "support/ffmpeg_cli.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "video/frames.hpp"
#include "video/ser.hpp"

namespace nightloom {
namespace {

namespace fs = std::filesystem;
using osvideo::ObjectRecord;
using testsupport::Bytes;
using testsupport::shell_quote;

// The three sides asked for are all multiples of 16, and an object of size 100 still gets 256
// pixels. The stride thins long videos: at 3 bytes a pixel, 20000 crops of 432 x 432 come to about
// 11.2 GB, and taking each third frame brings that down to about 3.7 GB. The 500 small crops,
// about 98 MB, keep their full frame rate.
TEST(CropCachePieces, CropSideAndFrameStride) {
  EXPECT_EQ(osvideo::crop_side(100), 256u);
  EXPECT_EQ(osvideo::crop_side(200), 432u);
  EXPECT_EQ(osvideo::crop_side(500), 976u);
  EXPECT_EQ(osvideo::frame_stride(432, 432, 20000), 3u);
  // The kept count rounds up: starting at frame 0 with stride 3, the frames are 0, 3, up to 19998,
  // which makes 6667.
  EXPECT_EQ((20000 + 2) / 3, 6667);
  EXPECT_EQ(osvideo::frame_stride(256, 256, 500), 1u);
}

TEST(CropCachePieces, OutlierSizesAreDropped) {
  std::vector<ObjectRecord> r;
  // The sizes cycle through 100, 101 and 102, so the typical size is near 101 and the spread is
  // small. Against that, 400 is about four times too large and 30 less than a third.
  for (int i = 0; i < 20; ++i) r.push_back({true, 10, 10, 100.0f + static_cast<float>(i % 3)});
  r.push_back({true, 10, 10, 400});  // a flash
  r.push_back({true, 10, 10, 30});   // a cloud gap
  // A frame where nothing was found has size 0; it must stay not found after filtering.
  r.push_back({false, 0, 0, 0});
  // The filter works in place and only clears the found flag. The records keep their positions, so
  // an index into the vector goes on matching its frame number.
  osvideo::filter_sizes(r);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(r[static_cast<std::size_t>(i)].found);
  EXPECT_FALSE(r[20].found);
  EXPECT_FALSE(r[21].found);
  EXPECT_FALSE(r[22].found);
}

TEST(CropCachePieces, FindObjectOnAKnownFrame) {
  const std::size_t w = 160, h = 120;
  // The background is 10 rather than 0, so the object has to stand out from a dark but not black
  // sky.
  Bytes rgb(w * h * 3, 10);
  for (std::size_t y = 40; y < 72; ++y)
    for (std::size_t x = 80; x < 112; ++x)
      for (std::size_t c = 0; c < 3; ++c) rgb[(y * w + x) * 3 + c] = 230;
  // Samples lie 8 pixels apart, 20 x 15 of them here. The square covers x 80 to 111, which is
  // samples 10 to 13, and y 40 to 71, which is samples 5 to 8. The mean indices times 8 give 92
  // and 52, and four samples of 8 pixels give the size 32.
  const auto r = osvideo::find_object({rgb, w, h});
  ASSERT_TRUE(r.found);
  EXPECT_FLOAT_EQ(r.cx, 8 * 11.5f);  // samples 10..13 in x
  EXPECT_FLOAT_EQ(r.cy, 8 * 6.5f);   // samples 5..8 in y
  EXPECT_FLOAT_EQ(r.size, 32.0f);
  // A uniform frame holds no object, although 90 is far brighter than the background used above:
  // brightness alone is not enough.
  const Bytes flat(w * h * 3, 90);
  EXPECT_FALSE(osvideo::find_object({flat, w, h}).found);
  // Seven pixels are less than one sampling step, so even an all-white frame must come back as not
  // found.
  const Bytes tiny(7 * 7 * 3, 255);
  EXPECT_FALSE(osvideo::find_object({tiny, 7, 7}).found);  // no sample at all
}

// The kind is the number of quarter turns clockwise. The arguments follow the first two entries of
// the track's display matrix, so (0, 1) is one turn, the same matrix that the quarter-turn clip
// test writes into its file.
TEST(CropCachePieces, RotationKindsAndTurns) {
  EXPECT_EQ(osvideo::rotation_kind(1, 0), 0);
  EXPECT_EQ(osvideo::rotation_kind(-1, 0), 2);
  EXPECT_EQ(osvideo::rotation_kind(0, 1), 1);
  EXPECT_EQ(osvideo::rotation_kind(0, -1), 3);
  // A 3 x 2 frame whose pixel k has red value k.
  Bytes rgb(3 * 2 * 3, 0);
  for (std::uint8_t k = 0; k < 6; ++k) rgb[k * 3] = k;
  std::vector<std::uint8_t> out;
  using Size = std::pair<std::size_t, std::size_t>;
  // Reads the red value from whatever the latest turn left in out. The width passed in must be
  // that of the turned frame: 2 after a quarter turn, 3 after a half turn.
  auto at = [&](std::size_t w, std::size_t x, std::size_t y) { return out[(y * w + x) * 3]; };
  EXPECT_EQ(osvideo::rotate_rgb(rgb, 3, 2, 1, out), Size(2, 3));
  EXPECT_EQ(at(2, 1, 0), 0);  // (0,0) -> (h-1-0, 0)
  EXPECT_EQ(at(2, 0, 2), 5);  // (2,1) -> (0, 2)
  // The same output vector is used for all three turns, so each call has to give every pixel a
  // fresh value whatever the buffer held before.
  EXPECT_EQ(osvideo::rotate_rgb(rgb, 3, 2, 2, out), Size(3, 2));
  EXPECT_EQ(at(3, 2, 1), 0);
  EXPECT_EQ(osvideo::rotate_rgb(rgb, 3, 2, 3, out), Size(2, 3));
  EXPECT_EQ(at(2, 0, 2), 0);  // (0,0) -> (0, w-1)
  EXPECT_EQ(at(2, 1, 0), 5);  // (2,1) -> (1, 0)
}

TEST(CropCachePieces, KeyEqualsPythonsHashOfTheSameBytes) {
  // The paths cover what normalisation can get wrong: "." in the middle and at the end, doubled
  // separators, a relative path, a space, and the bare root.
  const std::vector<std::string> paths = {"/home/ann/./Jupiter 2024.mp4", "relative/clip.MP4",
                                          "/a//b/./c/.", "/"};
  std::string args;
  for (const auto& p : paths) {
    std::string hex;
    // Hex digits carry the key bytes through the shell unchanged, whatever spaces or control bytes
    // they contain.
    for (auto b : osvideo::cache_key_bytes(p, 123456789, 1700000000)) hex += fmt::format("{:02x}", b);
    args += " " + hex;
  }
  // Python randomises the hash of bytes in each process unless the seed is fixed, so seed 0 is
  // needed for a repeatable answer. Its hash is a signed 64-bit number; the remainder modulo 2**64
  // turns negative values into the unsigned form that cache_key returns.
  auto out = testsupport::run_capture(
      "PYTHONHASHSEED=0 python3 -c 'import sys\nfor a in sys.argv[1:]: print(hash(bytes.fromhex(a)) % 2**64)'" +
      args);
  ASSERT_TRUE(out) << "python3 is needed for this cross-check";
  std::istringstream lines(std::string(out->begin(), out->end()));
  // Python prints one line per argument, in argument order, so the lines are matched to the paths
  // by position.
  for (const auto& p : paths) {
    std::uint64_t theirs = 0;
    ASSERT_TRUE(lines >> theirs);
    EXPECT_EQ(theirs, osvideo::cache_key(p, 123456789, 1700000000)) << p;
  }
  // "." components after a separator are not hashed; a trailing one neither.
  EXPECT_EQ(osvideo::cache_key("/a/./b", 1, 2), osvideo::cache_key("/a/b", 1, 2));
  // Changing only the last number gives another key, so an otherwise equal path does not share a
  // cache entry.
  EXPECT_NE(osvideo::cache_key("/a/b", 1, 2), osvideo::cache_key("/a/b", 1, 3));
  // A leading dot does not start an extension, and only the last extension is cut off. A name that
  // is not valid UTF-8, such as one holding the byte 0xff, falls back to a fixed stem.
  EXPECT_EQ(osvideo::cache_stem("/x/.hidden"), ".hidden");
  EXPECT_EQ(osvideo::cache_stem("/x/a.b.mp4"), "a.b");
  EXPECT_EQ(osvideo::cache_stem("/x/bad\xff.mp4"), "video");
}

/// Files in the folder whose names contain `part`.
std::size_t count_with(const fs::path& dir, std::string_view part) {
  std::size_t n = 0;
  // The iterator throws when the folder does not exist, so callers may count only once the cache
  // folder has been created. The match is on any part of the name: a leftover such as
  // "x.ser.part-10-0" counts for ".ser" as well as for "part".
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(part) != std::string::npos) ++n;
  }
  return n;
}

// Each test gets a fresh fixture object and so its own temporary folder, which means the cache
// starts empty. A failed assertion in SetUp keeps the test body from running, so without ffmpeg a
// test stops at the install hint.
class Mp4Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::have_ffmpeg()) << "ffmpeg is missing: install tools/deps.d (./dev.sh)";
  }
  /// A 640 x 480, 25 fps, 2 s libx264 clip of a white 80 x 80 square gliding right.
  std::string planet_clip(const char* name = "planet.mp4") {
    const std::string p = dir_.file(name).string();
    // The white source has no duration of its own; shortest=1 ends the clip with the 2 s
    // background, giving 50 frames. The square's left edge moves from 240 to about 279. The check
    // is non-fatal because gtest's fatal assertions cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(testsupport::run_ffmpeg(fmt::format(
        "-f lavfi -i color=c=black:s=640x480:r=25:d=2 -f lavfi -i color=c=white:s=80x80:r=25 "
        "-filter_complex '[0][1]overlay=x=240+20*t:y=200:shortest=1' -c:v libx264 -preset ultrafast "
        "-crf 10 -pix_fmt yuv420p {}",
        shell_quote(p))));
    return p;
  }
  fs::path cache() const { return dir_.file("cache"); }
  testsupport::TempDir dir_;
};

std::size_t white_pixels(const ImageBuf& f) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < f.plane_size(); ++i) {
    // The planes lie one after another, so the three channels of pixel i are one plane size apart.
    // Asking for a high value in all three keeps coloured pixels out of the count; the image must
    // have at least three planes.
    if (f.data[i] > 0.8f && f.data[f.plane_size() + i] > 0.8f && f.data[2 * f.plane_size() + i] > 0.8f) ++n;
  }
  return n;
}

TEST_F(Mp4Test, ConvertsOnceAndHitsAfterwards) {
  const std::string clip = planet_clip();
  std::size_t calls = 0;
  float last = 0.0f;
  auto s = osvideo::open_via_ser_cache_in(cache(), clip, [&](const osvideo::Progress& p) {
    ++calls;
    // The fraction must not fall back when the second pass begins, so one progress bar can show
    // both passes.
    EXPECT_GE(p.fraction, last);
    last = p.fraction;
    return true;
  });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(calls, 100u);  // two passes of 50 frames
  EXPECT_FLOAT_EQ(last, 1.0f);
  EXPECT_EQ(s->info.width, 256u);
  EXPECT_EQ(s->info.height, 256u);
  EXPECT_EQ(s->info.frame_count, 50u);
  EXPECT_EQ(s->pixel_format, PixelFormat::Rgb8);
  // Bits per pixel describe the compressed source: its file size over 50 frames of 640 x 480, not
  // over the 256 x 256 crops that the cache stores.
  const float expected_bpp = static_cast<float>(static_cast<double>(fs::file_size(clip)) * 8.0 /
                                                (50.0 * 640.0 * 480.0));
  EXPECT_FLOAT_EQ(s->info.bits_per_pixel, expected_bpp);
  for (std::uint64_t i : {0u, 25u, 49u}) {
    auto f = video::read_frame(*s, i);
    ASSERT_TRUE(f);
    // The square has 6400 pixels and the tolerance covers only edges softened by compression. A
    // crop that cut off three columns of it would lose 240 pixels and fail.
    EXPECT_NEAR(static_cast<double>(white_pixels(*f)), 80.0 * 80.0, 200.0) << i;
  }
  EXPECT_EQ(count_with(cache(), ".ser"), 1u);
  EXPECT_EQ(count_with(cache(), ".bpp"), 1u);
  EXPECT_EQ(count_with(cache(), "part"), 0u);

  // FFmpeg's own SER reader reads the cache file, frame for frame.
  fs::path ser;
  for (const auto& e : fs::directory_iterator(cache()))
    if (e.path().extension() == ".ser") ser = e.path();
  auto probe = testsupport::run_capture(fmt::format(
      "ffprobe -v error -count_frames -show_entries stream=width,height,nb_read_frames -of csv=p=0 {}",
      shell_quote(ser.string())));
  ASSERT_TRUE(probe);
  EXPECT_EQ(std::string(probe->begin(), probe->end()), "256,256,50\n");
  auto theirs = testsupport::run_capture(fmt::format(
      "ffmpeg -nostdin -v error -i {} -frames:v 1 -f rawvideo -pix_fmt rgb24 -", shell_quote(ser.string())));
  ASSERT_TRUE(theirs);
  auto ours = video::read_frame(*s, 0);
  ASSERT_TRUE(ours);
  ASSERT_EQ(theirs->size(), 256u * 256u * 3u);
  // FFmpeg's output is packed RGB while read_frame gives planes, hence the two index forms.
  // Scaling by 255 and rounding must return the stored byte exactly; no tolerance is allowed here.
  for (std::size_t i = 0; i < 256 * 256; ++i)
    for (std::size_t c = 0; c < 3; ++c)
      ASSERT_EQ((*theirs)[i * 3 + c], std::lround(ours->data[c * 256 * 256 + i] * 255.0f));

  // Opened again: nothing is decoded, the same bits per pixel come back.
  std::size_t again = 0;
  auto hit = osvideo::open_via_ser_cache_in(cache(), clip, [&](const osvideo::Progress&) {
    ++again;
    return true;
  });
  ASSERT_TRUE(hit);
  EXPECT_EQ(again, 0u);
  // Exact equality: the stored value must come back as the same float, not as one rounded by
  // printing.
  EXPECT_EQ(hit->info.bits_per_pixel, s->info.bits_per_pixel);

  // A touched video is converted anew into a second file; the first stays.
  const auto t = fs::last_write_time(clip);
  // Only the modification time changes, not the contents. Ten seconds is enough to show even on a
  // file system that keeps coarse times.
  fs::last_write_time(clip, t + std::chrono::seconds(10));
  auto fresh = osvideo::open_via_ser_cache_in(cache(), clip, {});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(count_with(cache(), ".ser"), 2u);
}

TEST_F(Mp4Test, RefusalsCarryTheirSentences) {
  const std::string audio = dir_.file("audio.mp4").string();
  ASSERT_TRUE(testsupport::run_ffmpeg(
      fmt::format("-f lavfi -i sine=d=0.5 -c:a aac {}", shell_quote(audio))));
  auto a = osvideo::open_via_ser_cache_in(cache(), audio, {});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "This file has no video track.");

  // A valid video track with nothing in it, so the refusal has to come from the search for the
  // object and not from opening the file.
  const std::string black = dir_.file("black.mp4").string();
  ASSERT_TRUE(testsupport::run_ffmpeg(fmt::format(
      "-f lavfi -i color=c=black:s=320x240:r=10:d=1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p {}",
      shell_quote(black))));
  auto b = osvideo::open_via_ser_cache_in(cache(), black, {});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(),
            "No bright planet, Moon or Sun was found in this video. Check that it is the capture "
            "itself and that the object is in the field.");

  auto missing = osvideo::open_via_ser_cache_in(cache(), dir_.file("none.mp4").string(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "file could not be opened: No such file or directory");
  const fs::path fifo = dir_.file("pipe.mp4");
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would wait for ever. The
  // refusal has to come before such an open, or the test hangs.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = osvideo::open_via_ser_cache_in(cache(), fifo.string(), {});
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().message(),
            "pipe.mp4 is a named pipe (FIFO), not a regular file; only regular files can be read");
  EXPECT_EQ(count_with(cache(), "part"), 0u);
}

TEST_F(Mp4Test, CancellingLeavesNoFiles) {
  const std::string clip = planet_clip();
  // A limit of 0.0 cancels at the first report above zero, while 0.6 lets more than half of the
  // work go by first. Both rounds share one cache folder, so a file left by the first would show
  // up in the second.
  for (const float stop_after : {0.0f, 0.6f}) {
    auto s = osvideo::open_via_ser_cache_in(cache(), clip, [&](const osvideo::Progress& p) {
      return p.fraction <= stop_after;
    });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "cancelled");
    EXPECT_EQ(count_with(cache(), "part"), 0u);
    EXPECT_EQ(count_with(cache(), ".ser"), 0u);
  }
}

// A decoder keeps one picture per thread and up to 16 references; the
// conversion adds 3 bytes a pixel, 6 for a turned track.
TEST(CropCachePieces, DecodingCostCountsTheDecodersPictures) {
  struct Case {
    std::uint64_t width, height, bytes, threads;
    bool turned;
    std::uint64_t cost;
  };
  // The expected cost is width x height x ((threads + 16) x bytes + 3 or 6). For the first row
  // that is 307200 x 53 = 16281600 bytes. The ull suffix matters: the product of the 3840 x 2160
  // row, 2173132800, does not fit in a 32-bit int.
  const Case cases[] = {
      {640, 480, 2, 9, false, 640ull * 480 * (25 * 2 + 3)},
      {640, 480, 2, 9, true, 640ull * 480 * (25 * 2 + 6)},
      {7680, 4320, 2, 1, false, 7680ull * 4320 * (17 * 2 + 3)},
      {3840, 2160, 8, 16, true, 3840ull * 2160 * (32 * 8 + 6)},
      {0, 480, 2, 9, false, 0},
      {UINT64_MAX, 2, 2, 9, false, UINT64_MAX},  // saturates
  };
  for (const Case& c : cases) {
    EXPECT_EQ(osvideo::decoding_cost_bytes(c.width, c.height, c.bytes, c.threads, c.turned), c.cost)
        << c.width << "x" << c.height;
  }
}

// The frames the decoder would keep are weighed before the first frame is
// decoded: with a budget of 1 MB the clip is refused with the budget's
// sentence, nothing is decoded and nothing is left in the cache folder.
TEST_F(Mp4Test, DecodingIsWeighedAgainstTheMemoryBudget) {
  const std::string clip = planet_clip();
  // The clip is made before the budget is lowered. The lowered value holds until the end of the
  // test, so it also covers the direct decode_frames call below.
  testsupport::ScopedEnv budget("NIGHTLOOM_PICTURE_BUDGET_MB", "1");
  std::size_t calls = 0;
  auto s = osvideo::open_via_ser_cache_in(cache(), clip, [&](const osvideo::Progress&) {
    ++calls;
    return true;
  });
  ASSERT_FALSE(s);
  const std::string text = s.error().message();
  // Only the start and the end of the sentence are compared, because the megabytes between them
  // depend on the number of decoder threads.
  EXPECT_TRUE(text.starts_with("the picture is 640x480 pixels: reading it would take about ")) << text;
  EXPECT_TRUE(text.ends_with(" MB, more than the 1 MB one picture may take on this machine")) << text;
  EXPECT_EQ(calls, 0u);
  EXPECT_EQ(count_with(cache(), "part"), 0u);
  EXPECT_EQ(count_with(cache(), ".ser"), 0u);
  std::size_t frames = 0;
  // The callback counts frames and always asks for more, so a count of 0 shows that the refusal
  // came before the first frame and not from the callback.
  auto direct = osvideo::decode_frames(clip, [&](const osvideo::RgbFrame&) { return ++frames > 0; });
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), text);
  EXPECT_EQ(frames, 0u);
}

/// Centre of the pixels that are clearly red in a packed RGB frame.
std::pair<double, double> red_mark(const std::uint8_t* rgb, std::size_t w, std::size_t h) {
  double sx = 0, sy = 0, n = 0;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t* p = rgb + (y * w + x) * 3;
      // The limits leave room for compression, and the caps on green and blue shut out the white
      // square. With no red pixel at all the result is (-1, -1), a place that no real mark can
      // have.
      if (p[0] > 150 && p[1] < 90 && p[2] < 90) {
        sx += static_cast<double>(x);
        sy += static_cast<double>(y);
        n += 1;
      }
    }
  return {n > 0 ? sx / n : -1, n > 0 ? sy / n : -1};
}

TEST_F(Mp4Test, QuarterTurnClipComesOutUpright) {
  const std::string plain = dir_.file("plain.mp4").string();
  // The red square sits in the stored top-left corner, so each possible turn puts it in a
  // different corner. Chroma at full resolution (yuv444p) keeps its edges sharp enough for the
  // mark to be located.
  ASSERT_TRUE(testsupport::run_ffmpeg(fmt::format(
      "-f lavfi -i color=c=black:s=320x240:r=10:d=1 -f lavfi -i color=c=white:s=60x60:r=10:d=1 "
      "-f lavfi -i color=c=red:s=24x24:r=10:d=1 "
      "-filter_complex '[0][1]overlay=x=130:y=90[a];[a][2]overlay=x=0:y=0:shortest=1' "
      "-t 1 -c:v libx264 -preset ultrafast -crf 10 -pix_fmt yuv444p {}",
      shell_quote(plain))));
  // The track's display matrix becomes a quarter turn clockwise, as a phone
  // held upright writes it: a = 0, b = 1, c = -1, d = 0 (16.16 fixed point).
  auto bytes = testsupport::run_capture("cat " + shell_quote(plain));
  ASSERT_TRUE(bytes);
  const std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const std::size_t tkhd = view.find("tkhd");
  ASSERT_NE(tkhd, std::string_view::npos);
  // The byte after the box type is the version. Version 0 stores its times and duration in 32
  // bits, putting the matrix 44 bytes after the type; version 1 widens three fields to 64 bits,
  // which adds 12 and gives 56.
  const std::size_t matrix = tkhd + ((*bytes)[tkhd + 4] == 0 ? 44 : 56);
  // With this matrix x' = 240 - y and y' = x, so the stored corner (0, 0) lands at the top right.
  // The shift by 240 brings the turned picture back to positive coordinates. The last entry is 1.0
  // in 2.30 fixed point, unlike the 16.16 entries before it.
  const std::int32_t turn[9] = {0, 1 << 16, 0, -(1 << 16), 0, 0, 240 << 16, 0, 1 << 30};
  // MP4 numbers are big-endian, so the highest byte goes first: 1 << 16 is written as 00 01 00 00.
  for (std::size_t k = 0; k < 9; ++k)
    for (std::size_t b = 0; b < 4; ++b)
      (*bytes)[matrix + 4 * k + b] =
          static_cast<std::uint8_t>(static_cast<std::uint32_t>(turn[k]) >> (24 - 8 * b));
  const std::string clip = dir_.file("portrait.mp4").string();
  testsupport::write_file_bytes(clip, *bytes);
  // FFmpeg's own upright picture (it applies the track's rotation itself).
  auto theirs = testsupport::run_capture(fmt::format(
      "ffmpeg -nostdin -v error -i {} -frames:v 1 -f rawvideo -pix_fmt rgb24 -", shell_quote(clip)));
  ASSERT_TRUE(theirs);
  ASSERT_EQ(theirs->size(), 240u * 320u * 3u);
  const auto want = red_mark(theirs->data(), 240, 320);
  // Checks the reference before it is used: if FFmpeg had ignored the edited matrix, the mark
  // would still be near x = 11.5 instead of about 227.5.
  ASSERT_GT(want.first, 200.0);  // the stored top-left corner is now top right

  auto s = osvideo::open_via_ser_cache_in(cache(), clip, {});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->info.width, 240u);  // S = 256 does not fit: whole frames
  EXPECT_EQ(s->info.height, 320u);
  auto f = video::read_frame(*s, 0);
  ASSERT_TRUE(f);
  Bytes ours(240 * 320 * 3);
  for (std::size_t i = 0; i < 240 * 320; ++i)
    for (std::size_t c = 0; c < 3; ++c)
      ours[i * 3 + c] = static_cast<std::uint8_t>(std::lround(f->data[c * 240 * 320 + i] * 255.0f));
  const auto got = red_mark(ours.data(), 240, 320);
  EXPECT_NEAR(got.first, want.first, 1.0);
  EXPECT_NEAR(got.second, want.second, 1.0);
}

TEST_F(Mp4Test, AStreamThatGrowsIsCroppedWithinEachFrame) {
  // 400 x 300 frames with the square near the right edge, then 640 x 480
  // frames: the last frame's size must not decide where earlier crops lie.
  const std::string small = dir_.file("a.h264").string(), big = dir_.file("b.h264").string();
  // The square covers x 330 to 389. A 256 pixel crop centred on it would reach x = 488, past the
  // 400 pixel frame, so it has to be pushed left to start at 144. Limits taken from the later 640
  // pixel frames would not push it at all.
  ASSERT_TRUE(testsupport::run_ffmpeg(fmt::format(
      "-f lavfi -i color=c=black:s=400x300:r=25:d=0.4 -f lavfi -i color=c=white:s=60x60:r=25 "
      "-filter_complex '[0][1]overlay=x=330:y=120:shortest=1' -c:v libx264 -preset ultrafast "
      "-crf 10 -pix_fmt yuv420p -f h264 {}",
      shell_quote(small))));
  ASSERT_TRUE(testsupport::run_ffmpeg(fmt::format(
      "-f lavfi -i color=c=black:s=640x480:r=25:d=0.4 -f lavfi -i color=c=white:s=60x60:r=25 "
      "-filter_complex '[0][1]overlay=x=300:y=200:shortest=1' -c:v libx264 -preset ultrafast "
      "-crf 10 -pix_fmt yuv420p -f h264 {}",
      shell_quote(big))));
  const fs::path joined = dir_.file("joined.h264");
  {
    Bytes all;
    // Raw H.264 streams can be joined byte after byte, which an MP4 file does not allow. The small
    // frames must come first, so that the larger size is the last one seen.
    for (const auto& p : {small, big}) {
      auto b = testsupport::run_capture("cat " + shell_quote(p));
      ASSERT_TRUE(b);
      all.insert(all.end(), b->begin(), b->end());
    }
    testsupport::write_file_bytes(joined, all);
  }
  auto s = osvideo::open_via_ser_cache_in(cache(), joined.string(), {});
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->info.width, 256u);
  // Each part lasts 0.4 s at 25 frames a second, so 10 small and 10 large frames must all arrive.
  ASSERT_EQ(s->info.frame_count, 20u);
  for (std::uint64_t i = 0; i < s->info.frame_count; ++i) {
    auto f = video::read_frame(*s, i);
    ASSERT_TRUE(f);
    EXPECT_NEAR(static_cast<double>(white_pixels(*f)), 60.0 * 60.0, 150.0) << "frame " << i;
  }
}

TEST_F(Mp4Test, TwoProcessesConvertingAtOnceLeaveOneWholeFile) {
  const std::string clip = planet_clip();
  std::vector<pid_t> children;
  for (int k = 0; k < 2; ++k) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child leaves through _exit, so it runs neither the fixture's destructors nor the
      // remaining tests. A normal return would let it clean up the folder that the parent and the
      // other child still use.
      auto s = osvideo::open_via_ser_cache_in(cache(), clip, {});
      ::_exit(s && s->info.frame_count == 50 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(count_with(cache(), ".ser"), 1u);
  EXPECT_EQ(count_with(cache(), "part"), 0u);
  std::size_t calls = 0;
  // A cache hit in the parent, with no progress call, shows that the one remaining file is
  // complete and has the right name.
  auto s = osvideo::open_via_ser_cache_in(cache(), clip, [&](const osvideo::Progress&) {
    ++calls;
    return true;
  });
  ASSERT_TRUE(s);
  EXPECT_EQ(calls, 0u);
  EXPECT_EQ(s->info.frame_count, 50u);
}

TEST(CropCacheCleanup, OldPartsAndUnusedCacheFilesGo) {
  testsupport::TempDir dir;
  const auto now = std::chrono::system_clock::now();
  auto make = [&](const char* name, std::chrono::seconds age) {
    testsupport::write_file_bytes(dir.file(name), Bytes{1});
    // File times use the file clock while the cleaner is given a system clock time, so it has to
    // convert between the two. The ages lie an hour or more from the limits they test, which makes
    // the small delay between the two clock readings harmless.
    const auto ft = fs::file_time_type::clock::now() - age;
    fs::last_write_time(dir.file(name), ft);
  };
  using std::chrono::hours;
  make("a-1.ser.part-10-0", hours(3));
  make("b-2.ser.part-10-1", hours(1));
  make("c-3.ser", hours(24 * 15));
  make("c-3.bpp", hours(24 * 15));
  make("d-4.ser", hours(24 * 13));
  make("notes.txt", hours(24 * 100));
  // The three are the 3 hour old part and both c-3 files. The 1 hour old part may belong to a
  // conversion still running, 13 days is within the time an unused file is kept, and notes.txt
  // stays at any age because it is not a cache file.
  EXPECT_EQ(osvideo::clean_crop_cache(dir.path(), now), 3u);
  EXPECT_FALSE(fs::exists(dir.file("a-1.ser.part-10-0")));
  EXPECT_TRUE(fs::exists(dir.file("b-2.ser.part-10-1")));
  EXPECT_FALSE(fs::exists(dir.file("c-3.ser")));
  EXPECT_FALSE(fs::exists(dir.file("c-3.bpp")));
  EXPECT_TRUE(fs::exists(dir.file("d-4.ser")));
  EXPECT_TRUE(fs::exists(dir.file("notes.txt")));
}

}  // namespace
}  // namespace nightloom

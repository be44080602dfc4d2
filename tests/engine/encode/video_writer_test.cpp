// The video writer: the AVI's bytes against its layout, the GIF's blocks
// through giflib's own reader, both files read back by ffprobe/ffmpeg and by
// our capture reader, the refusals, and what a failure leaves on disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gif_lib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <limits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../with_threads.hpp"
#include "engine/encode/video_writer.hpp"
#include "engine/export/convert.hpp"
#include "support/ffmpeg_cli.hpp"
#include "support/temp_dir.hpp"
#include "video/avi.hpp"

namespace nightloom::encode {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty vector, so callers check the size before they index
// into it.
Bytes file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Directory order is unspecified, so the names are sorted to compare with a fixed list. Tests use
// this to show that no temporary file stays beside the destination.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each byte is widened to 32 bits before its shift; a plain byte would be promoted to a signed
// int, where a high byte shifted by 24 overflows. There is no bounds check, so the caller must
// know that four bytes follow.
std::uint32_t le32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}
std::uint16_t le16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::string tag(const Bytes& b, std::size_t at) { return {b.begin() + at, b.begin() + at + 4}; }

/// A frame whose samples are whole steps of 1/255 (exact 8-bit values),
/// varying with position, frame number and channel; `levels` bounds the
/// distinct values per channel.
ImageBuf stepped_frame(std::size_t w, std::size_t h, std::size_t channels, int k, int levels = 256) {
  auto img = ImageBuf::for_overwrite(w, h, channels);
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        // The odd multipliers make neighbours, rows, channels and frames differ, so swapped
        // channels, flipped rows or frames out of order show up in a byte comparison.
        const int v = static_cast<int>((x * 7 + y * 13 + c * 101 + static_cast<std::size_t>(k) * 29) % levels);
        // With 4 levels the step is 255 / 3 = 85 and the values are 0, 85, 170 and 255; with 256
        // the step is 1. levels must be at least 2, as the step divides by levels - 1.
        img.at(c, x, y) = static_cast<float>(v * (255 / (levels - 1))) / 255.0f;
      }
    }
  }
  return img;
}

/// A smooth colour gradient with far more than 256 colours.
ImageBuf gradient_frame(std::size_t w, std::size_t h, int k) {
  // Width and height must both be above 1, because the ramps divide by w - 1 and h - 1.
  auto img = ImageBuf::for_overwrite(w, h, 3);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const float fx = static_cast<float>(x) / static_cast<float>(w - 1);
      const float fy = static_cast<float>(y) / static_cast<float>(h - 1);
      img.at(0, x, y) = fx;
      img.at(1, x, y) = fy;
      // Only blue depends on the frame number, through a factor from 0.5 to 0.9 that repeats every
      // five frames. Frames 0 and 3 get 0.5 and 0.8.
      img.at(2, x, y) = 0.5f * (fx + fy) * (0.5f + 0.1f * static_cast<float>(k % 5));
    }
  }
  return img;
}

/// Pseudo-random colours: LZW gains little on them.
ImageBuf noise_frame(std::size_t w, std::size_t h, std::uint32_t seed) {
  auto img = ImageBuf::for_overwrite(w, h, 3);
  for (float& v : img.data) {
    // The multiplication wraps modulo 2^32, which is well defined for unsigned values, and makes
    // the sequence the same on each run.
    seed = seed * 1664525u + 1013904223u;
    // The low byte is dropped and the remaining 24 bits are divided by 2^24. A float holds 24 bits
    // exactly, so the result stays below 1 and is not rounded.
    v = static_cast<float>(seed >> 8) / 16777216.0f;
  }
  return img;
}

/// The frames' 8-bit RGB, concatenated.
Bytes rgb8_of(const std::vector<ImageBuf>& frames) {
  // Grey frames also come out as three bytes per pixel, so pixel p of frame k starts at (k * width
  // * height + p) * 3 when the sizes are equal. The layout and palette checks index it that way.
  Bytes out;
  for (const auto& f : frames) {
    const auto rgb = exporting::to_rgb8(f);
    out.insert(out.end(), rgb.view().begin(), rgb.view().end());
  }
  return out;
}

// ---------------------------------------------------------------------------
// AVI layout

// Videos make the missing folders of their path, as pictures do; a folder
// that cannot be made is named.
TEST(VideoWriterFiles, MissingFoldersAreMadeAndFailuresNamed) {
  testsupport::TempDir dir;
  std::vector<ImageBuf> frames(2, ImageBuf(2, 2, 1));
  for (const bool avi : {true, false}) {
    const fs::path path = dir.file(avi ? "new" : "other") / "deeper" / (avi ? "v.avi" : "v.gif");
    ASSERT_TRUE(write_video(frames, path, 12, avi)) << path;
    EXPECT_TRUE(fs::is_regular_file(path));
  }
  // A regular file now stands where a folder is needed, so making the folder below it fails with
  // "Not a directory". The message must name the folder and not the video.
  std::ofstream(dir.file("plain")) << "x";
  const auto r = write_video(frames, dir.file("plain") / "sub" / "v.avi", 12, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Could not make the folder " + (dir.file("plain") / "sub").string() +
                                   ": Not a directory");
}

TEST(VideoWriterAvi, ThreeOneByOneMonoFrames) {
  testsupport::TempDir dir;
  std::vector<ImageBuf> frames;
  for (const float v : {0.2f, 0.6f, 1.0f}) {
    ImageBuf f(1, 1, 1);
    f.data[0] = v;
    frames.push_back(std::move(f));
  }
  ASSERT_TRUE(write_video(frames, dir.file("three.avi"), 12, true));
  const Bytes b = file_bytes(dir.file("three.avi"));
  // The size is 224 bytes of headers, three chunks of 8 + 4 bytes, 8 bytes of index header and
  // three index entries of 16: 316. The RIFF field leaves out its own tag and length, hence 308.
  ASSERT_EQ(b.size(), 316u);
  EXPECT_EQ(tag(b, 0), "RIFF");
  EXPECT_EQ(le32(b, 4), 308u);
  const std::uint8_t values[3] = {51, 153, 255};  // trunc(v*255 + 0.5)
  for (std::size_t k = 0; k < 3; ++k) {
    // Chunks follow each other without gaps, at 224, 236 and 248, so the index starts at 260.
    const std::size_t at = 224 + k * 12;
    EXPECT_EQ(tag(b, at), "00db");
    EXPECT_EQ(le32(b, at + 4), 4u);
    EXPECT_EQ(b[at + 8], values[k]);
    EXPECT_EQ(b[at + 9], values[k]);
    EXPECT_EQ(b[at + 10], values[k]);
    // One pixel takes three bytes and rows are padded to a multiple of four, so the fourth byte is
    // zero but still counts in the chunk's length.
    EXPECT_EQ(b[at + 11], 0);
  }
  EXPECT_EQ(tag(b, 260), "idx1");
  EXPECT_EQ(le32(b, 264), 48u);
  const std::uint32_t offsets[3] = {4, 16, 28};
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t at = 268 + 16 * k;
    EXPECT_EQ(tag(b, at), "00db");
    // The flag marks a key frame. Uncompressed frames each stand alone, so each entry carries it.
    EXPECT_EQ(le32(b, at + 4), 0x10u);
    EXPECT_EQ(le32(b, at + 8), offsets[k]);
    EXPECT_EQ(le32(b, at + 12), 4u);
    // The offset counts from the "movi" tag at 220.
    EXPECT_EQ(tag(b, 220 + offsets[k]), "00db");
  }
}

TEST(VideoWriterAvi, HeaderFieldsFollowSizeAndRate) {
  // Stride is 3 * w rounded up to a multiple of 4, and s is stride times height. The frame
  // duration is a million microseconds divided by the rate and cut to whole: 1000000 / 12 gives
  // 83333.
  const struct Case {
    std::size_t w, h, n;
    std::uint32_t fps;
    std::uint32_t stride, s, usec, rate;
  } cases[] = {
      {1, 1, 3, 12, 4, 4, 83333, 12},       // the smallest frame
      {5, 2, 1, 0, 16, 32, 1000000, 1},     // fps 0 plays as 1
      {5, 2, 2, 200, 16, 32, 16666, 60},    // fps 200 plays as 60
      {4, 3, 2, 25, 12, 36, 40000, 25},     // 3*4 needs no padding
      {7, 1, 1, 60, 24, 24, 16666, 60},     // 21 bytes padded to 24
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " n " << c.n << " fps " << c.fps);
    testsupport::TempDir dir;
    std::vector<ImageBuf> frames;
    for (std::size_t k = 0; k < c.n; ++k) frames.push_back(stepped_frame(c.w, c.h, 3, static_cast<int>(k)));
    ASSERT_TRUE(write_video(frames, dir.file("v.avi"), c.fps, true));
    const Bytes b = file_bytes(dir.file("v.avi"));
    // The constant is 224 bytes of headers plus 8 of index header. A frame costs 8 + s bytes for
    // its chunk and 16 for its index entry: two 5 x 2 frames need 232 + 2 * (24 + 32) = 344.
    const std::uint64_t file_size = 232 + c.n * (24 + c.s);
    ASSERT_EQ(b.size(), file_size);
    EXPECT_EQ(avi_sizes(c.w, c.h, c.n).file_bytes, file_size);
    EXPECT_EQ(avi_sizes(c.w, c.h, c.n).stride, c.stride);
    EXPECT_EQ(le32(b, 4), file_size - 8);
    EXPECT_EQ(tag(b, 8), "AVI ");
    EXPECT_EQ(tag(b, 12) + tag(b, 20) + tag(b, 24), "LISThdrlavih");
    // List lengths count what follows the length field. Here that is the list's type (4), the main
    // header with its tag and length (8 + 56) and the stream list (8 + 116), which makes 192.
    EXPECT_EQ(le32(b, 16), 192u);
    EXPECT_EQ(le32(b, 28), 56u);
    EXPECT_EQ(le32(b, 32), c.usec);
    // The highest data rate in bytes per second, counting frame data without the chunk headers.
    EXPECT_EQ(le32(b, 36), c.rate * c.s);
    EXPECT_EQ(le32(b, 40), 0u);
    // This flag announces the index at the end of the file, so it has to agree with the idx1 chunk
    // checked below.
    EXPECT_EQ(le32(b, 44), 0x10u);
    EXPECT_EQ(le32(b, 48), c.n);
    EXPECT_EQ(le32(b, 52), 0u);
    EXPECT_EQ(le32(b, 56), 1u);
    EXPECT_EQ(le32(b, 60), c.s);
    EXPECT_EQ(le32(b, 64), c.w);
    EXPECT_EQ(le32(b, 68), c.h);
    for (std::size_t i = 72; i < 88; ++i) EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(tag(b, 88) + tag(b, 96) + tag(b, 100), "LISTstrlstrh");
    // The stream list holds its type (4), the stream header (8 + 56) and the picture format (8 +
    // 40), together 116.
    EXPECT_EQ(le32(b, 92), 116u);
    EXPECT_EQ(le32(b, 104), 56u);
    EXPECT_EQ(tag(b, 108) + tag(b, 112), "vidsDIB ");
    EXPECT_EQ(le32(b, 116), 0u);
    EXPECT_EQ(le32(b, 120), 0u);
    EXPECT_EQ(le32(b, 124), 0u);
    // Frames per second are the rate at 132 divided by this scale, so a scale of 1 keeps a whole
    // rate exact, unlike the microseconds at 32.
    EXPECT_EQ(le32(b, 128), 1u);
    EXPECT_EQ(le32(b, 132), c.rate);
    EXPECT_EQ(le32(b, 136), 0u);
    EXPECT_EQ(le32(b, 140), c.n);
    EXPECT_EQ(le32(b, 144), c.s);
    // All bits set means that no quality is given.
    EXPECT_EQ(le32(b, 148), 0xFFFFFFFFu);
    EXPECT_EQ(le32(b, 152), c.s);
    EXPECT_EQ(le32(b, 156), 0u);
    EXPECT_EQ(le16(b, 160), c.w);
    EXPECT_EQ(le16(b, 162), c.h);
    EXPECT_EQ(tag(b, 164), "strf");
    EXPECT_EQ(le32(b, 168), 40u);
    EXPECT_EQ(le32(b, 172), 40u);
    EXPECT_EQ(le32(b, 176), c.w);
    // A positive height declares rows stored from the bottom up, which is the order that the frame
    // data check expects.
    EXPECT_EQ(le32(b, 180), c.h);
    EXPECT_EQ(le16(b, 184), 1u);
    EXPECT_EQ(le16(b, 186), 24u);
    EXPECT_EQ(le32(b, 188), 0u);
    EXPECT_EQ(le32(b, 192), c.s);
    for (std::size_t i = 196; i < 212; ++i) EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(tag(b, 212) + tag(b, 220), "LISTmovi");
    // The movi list counts its type and the chunks but not the index, which follows as a chunk of
    // its own.
    EXPECT_EQ(le32(b, 216), 4 + c.n * (8 + c.s));
    // Frame data: rows bottom to top, B G R, zero padding to the stride.
    const Bytes rgb = rgb8_of(frames);
    for (std::size_t k = 0; k < c.n; ++k) {
      const std::size_t chunk = 224 + k * (8 + c.s);
      ASSERT_EQ(tag(b, chunk), "00db");
      ASSERT_EQ(le32(b, chunk + 4), c.s);
      for (std::size_t row = 0; row < c.h; ++row) {
        // Row 0 of the chunk is the picture's last row: with h = 2, rows 0 and 1 come from y = 1
        // and y = 0.
        const std::size_t y = c.h - 1 - row;
        for (std::size_t x = 0; x < c.w; ++x) {
          const std::size_t src = (k * c.h * c.w + y * c.w + x) * 3;
          const std::size_t dst = chunk + 8 + row * c.stride + 3 * x;
          ASSERT_EQ(b[dst], rgb[src + 2]);
          ASSERT_EQ(b[dst + 1], rgb[src + 1]);
          ASSERT_EQ(b[dst + 2], rgb[src]);
        }
        // A width of 5 uses 15 bytes of a stride of 16, leaving one padding byte per row; a width
        // of 4 leaves none and the loop does not run.
        for (std::size_t i = 3 * c.w; i < c.stride; ++i) ASSERT_EQ(b[chunk + 8 + row * c.stride + i], 0);
      }
    }
    const std::size_t idx = 224 + c.n * (8 + c.s);
    EXPECT_EQ(tag(b, idx), "idx1");
    EXPECT_EQ(le32(b, idx + 4), 16 * c.n);
    // Offsets are relative to the movi tag at 220, so the first chunk, at 224, has offset 4.
    for (std::size_t k = 0; k < c.n; ++k) EXPECT_EQ(le32(b, idx + 8 + 16 * k + 8), 4 + k * (8 + c.s));
  }
}

TEST(VideoWriterAvi, SizeLimitSitsAtTheRiffField) {
  // One frame of one row: the largest stride whose file still has a RIFF
  // size below 2^32, and the next width past it.
  const struct {
    std::uint64_t w, h, n;
    bool fits;
  } cases[] = {
      {1431655681, 1, 1, true},   // stride 4294967044: file 2^32 + 4, RIFF size 2^32 - 4
      {1431655682, 1, 1, false},  // stride 4294967048: RIFF size 2^32
      {600, 600, 3976, true},     // 600x600 frames: 3976 fit
      {600, 600, 3977, false},
      {~std::uint64_t{0}, ~std::uint64_t{0}, 2, false},  // saturates instead of wrapping
  };
  // Only arithmetic runs here, no frame is allocated, so sizes of several gigabytes cost nothing.
  // 600 x 600 frames take 1080024 bytes each with their index entry: 3976 end at 4294175656, below
  // 2^32 = 4294967296, and one more goes past it.
  for (const auto& c : cases) EXPECT_EQ(avi_sizes(c.w, c.h, c.n).fits_32_bit(), c.fits) << c.w << " " << c.n;
}

// ---------------------------------------------------------------------------
// GIF blocks through giflib's reader

struct SlurpedGif {
  GifFileType* gif = nullptr;
  explicit SlurpedGif(const fs::path& p) {
    int error = 0;
    gif = DGifOpenFileName(p.c_str(), &error);
    // When reading fails part-way the handle is closed here and set to null, so the destructor
    // does not close it a second time. Tests check for null before they use it.
    if (gif != nullptr && DGifSlurp(gif) != GIF_OK) {
      DGifCloseFile(gif, &error);
      gif = nullptr;
    }
  }
  ~SlurpedGif() {
    int error = 0;
    if (gif != nullptr) DGifCloseFile(gif, &error);
  }
};

TEST(VideoWriterGif, BlocksDelaysAndExactColours) {
  const struct {
    std::uint32_t fps;
    // The delay is 100 / fps cut to whole hundredths: 15 gives 6 from 6.67, and 60 gives 1 from
    // 1.67. Rate 0 counts as 1, and 200 still gets a delay of 1, not 0.
    int delay_cs;
  } rates[] = {{0, 100}, {1, 100}, {5, 20}, {10, 10}, {12, 8}, {15, 6}, {24, 4}, {25, 4}, {30, 3}, {60, 1}, {200, 1}};
  for (const auto& r : rates) EXPECT_EQ(gif_delay_cs(r.fps), r.delay_cs) << r.fps;

  testsupport::TempDir dir;
  // 16 x 16 frames of 1, 2, 3, 5 and 256 distinct colours (the last needs
  // the whole table), grey and colour.
  const auto palette_frame = [](int count, bool grey) {
    ImageBuf f(16, 16, grey ? 1 : 3);
    for (std::size_t p = 0; p < 256; ++p) {
      // Stepping by 7 visits each of the count colours because 7 shares no factor with 1, 2, 3, 5
      // or 256. A count that is a multiple of 7 would miss some.
      const std::size_t j = (p * 7) % static_cast<std::size_t>(count);  // every colour appears
      for (std::size_t c = 0; c < f.channels; ++c) {
        const std::size_t steps[3] = {53, 101, 197};  // odd: distinct for distinct j
        f.data[c * 256 + p] = static_cast<float>((j * steps[c]) % 256) / 255.0f;
      }
    }
    return f;
  };
  const std::vector<ImageBuf> frames = {palette_frame(1, true), palette_frame(2, true), palette_frame(3, false),
                                        palette_frame(5, true), palette_frame(256, false)};
  // One entry per frame, in the order of the list above; the two must be changed together.
  const std::size_t expect_colours[] = {1, 2, 3, 5, 256};

  for (const auto& r : rates) {
    SCOPED_TRACE(r.fps);
    const fs::path path = dir.file("v.gif");
    // The same path is written for each rate, so every round after the first also replaces a
    // finished file.
    ASSERT_TRUE(write_video(frames, path, r.fps, false));
    const Bytes b = file_bytes(path);
    ASSERT_GT(b.size(), 13u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 6), "GIF89a");
    // The top bit says that a global table is present, and the low three bits hold its size as a
    // power: 0 means 2^(0+1) = 2 entries.
    EXPECT_EQ(b[10] & 0x87, 0x80);  // global table of 2 entries
    EXPECT_EQ(b[11], 0);            // background index
    EXPECT_EQ(b[12], 0);            // aspect byte
    // The loop extension follows the two-entry global table directly.
    const Bytes loop = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 0x03, 0x01, 0x00, 0x00, 0x00};
    // The offset is 6 bytes of signature, 7 of screen descriptor and 2 * 3 of table, 19 in all.
    // The last three data bytes are a sub-block id of 1 and a 16-bit loop count of 0, which plays
    // without end.
    EXPECT_TRUE(std::equal(loop.begin(), loop.end(), b.begin() + 19));
    // The trailer byte ends a GIF, so finding it last shows that the file was completed.
    EXPECT_EQ(b.back(), 0x3B);

    SlurpedGif g(path);
    ASSERT_NE(g.gif, nullptr);
    EXPECT_EQ(g.gif->SWidth, 16);
    EXPECT_EQ(g.gif->SHeight, 16);
    EXPECT_EQ(g.gif->SBackGroundColor, 0);
    ASSERT_NE(g.gif->SColorMap, nullptr);
    ASSERT_EQ(g.gif->SColorMap->ColorCount, 2);
    for (int i = 0; i < 2; ++i) {
      const GifColorType c = g.gif->SColorMap->Colors[i];
      // Unsigned channel values add up to 0 only if all three are 0, so both entries are black.
      EXPECT_EQ(c.Red + c.Green + c.Blue, 0);
    }
    ASSERT_EQ(g.gif->ImageCount, static_cast<int>(frames.size()));
    // NETSCAPE2.0 with loop count 0, read as blocks before the first image.
    const SavedImage& first = g.gif->SavedImages[0];
    bool looped = false;
    // The reader stores the application name and its data as two consecutive blocks, hence the
    // pairwise walk. The bound is written as e + 1 so that a count of 0 ends the loop at once.
    for (int e = 0; e + 1 < first.ExtensionBlockCount; ++e) {
      const ExtensionBlock& app = first.ExtensionBlocks[e];
      const ExtensionBlock& sub = first.ExtensionBlocks[e + 1];
      if (app.Function == APPLICATION_EXT_FUNC_CODE && app.ByteCount == 11 &&
          std::string(app.Bytes, app.Bytes + 11) == "NETSCAPE2.0" && sub.ByteCount == 3) {
        looped = sub.Bytes[0] == 1 && sub.Bytes[1] == 0 && sub.Bytes[2] == 0;
      }
    }
    EXPECT_TRUE(looped);
    const Bytes rgb = rgb8_of(frames);
    for (int i = 0; i < g.gif->ImageCount; ++i) {
      const SavedImage& im = g.gif->SavedImages[i];
      GraphicsControlBlock gcb{};
      ASSERT_EQ(DGifSavedExtensionToGCB(g.gif, i, &gcb), GIF_OK);
      // Frames are opaque and cover the whole screen, so clearing to the background between them
      // leaves nothing of the previous frame.
      EXPECT_EQ(gcb.DisposalMode, DISPOSE_BACKGROUND);
      EXPECT_EQ(gcb.DelayTime, r.delay_cs);
      EXPECT_EQ(gcb.TransparentColor, NO_TRANSPARENT_COLOR);
      EXPECT_EQ(im.ImageDesc.Left, 0);
      EXPECT_EQ(im.ImageDesc.Top, 0);
      EXPECT_EQ(im.ImageDesc.Width, 16);
      EXPECT_EQ(im.ImageDesc.Height, 16);
      EXPECT_FALSE(im.ImageDesc.Interlace);
      const ColorMapObject* map = im.ImageDesc.ColorMap;
      ASSERT_NE(map, nullptr);
      // A GIF table has a power of two entries, at least 2: for 1, 2, 3, 5 and 256 colours the
      // sizes are 2, 2, 4, 8 and 256.
      std::size_t table = 2;
      while (table < expect_colours[i]) table *= 2;
      EXPECT_EQ(static_cast<std::size_t>(map->ColorCount), table);
      std::set<std::uint32_t> used;
      for (std::size_t p = 0; p < 256; ++p) {
        const GifColorType c = map->Colors[im.RasterBits[p]];
        const std::size_t src = (static_cast<std::size_t>(i) * 256 + p) * 3;
        ASSERT_EQ(c.Red, rgb[src]) << "frame " << i << " pixel " << p;
        ASSERT_EQ(c.Green, rgb[src + 1]);
        ASSERT_EQ(c.Blue, rgb[src + 2]);
        used.insert(im.RasterBits[p]);
      }
      // The colours were already matched pixel by pixel; this adds that no colour occupies two
      // entries, since the number of indices in use equals the number of distinct colours.
      EXPECT_EQ(used.size(), expect_colours[i]);
    }
  }
}

TEST(VideoWriterGif, SmoothGradientIsQuantisedTo256Colours) {
  testsupport::TempDir dir;
  constexpr std::size_t w = 240, h = 200;
  const std::vector<ImageBuf> frames = {gradient_frame(w, h, 0), gradient_frame(w, h, 3)};
  ASSERT_TRUE(write_video(frames, dir.file("g.gif"), 12, false));
  SlurpedGif g(dir.file("g.gif"));
  ASSERT_NE(g.gif, nullptr);
  ASSERT_EQ(g.gif->ImageCount, 2);
  const Bytes rgb = rgb8_of(frames);
  for (int i = 0; i < 2; ++i) {
    const SavedImage& im = g.gif->SavedImages[i];
    ASSERT_EQ(im.ImageDesc.ColorMap->ColorCount, 256);
    double sum = 0;
    double uniform_sum = 0;
    int worst = 0;
    std::set<int> used;
    for (std::size_t p = 0; p < w * h; ++p) {
      const GifColorType c = im.ImageDesc.ColorMap->Colors[im.RasterBits[p]];
      const std::size_t src = (static_cast<std::size_t>(i) * w * h + p) * 3;
      // The error of a pixel is the sum of its three channel differences, so the limit of 64 below
      // applies to all channels together.
      const int d = std::abs(c.Red - rgb[src]) + std::abs(c.Green - rgb[src + 1]) + std::abs(c.Blue - rgb[src + 2]);
      sum += d;
      worst = std::max(worst, d);
      used.insert(im.RasterBits[p]);
      // A fixed 8 x 8 x 4 grid of 256 colours, cell centres.
      const int levels[3] = {8, 8, 4};
      for (int ch = 0; ch < 3; ++ch) {
        const int step = 256 / levels[ch];
        const int v = rgb[src + static_cast<std::size_t>(ch)];
        // Integer division finds the cell and half a step its centre: 100 with a step of 32 falls
        // in cell 3, whose centre is 112, an error of 12.
        uniform_sum += std::abs(v / step * step + step / 2 - v);
      }
    }
    // The learnt table fits the picture: under half the error of a fixed
    // grid of as many colours, nowhere far off, most entries in use.
    EXPECT_LT(sum, 0.5 * uniform_sum) << i;
    EXPECT_LT(worst, 64) << i;
    EXPECT_GT(used.size(), 200u) << i;
  }
}

// ---------------------------------------------------------------------------
// Independent readers: ffprobe, ffmpeg, the capture reader

nlohmann::json probe(const fs::path& p) {
  // A command that fails gives a null value, and text that is not JSON gives a discarded one
  // because exceptions are turned off. Neither is an object, so the callers' is_object check
  // catches both.
  const auto out = testsupport::run_capture("ffprobe -v error -count_frames -show_streams -show_frames -of json " +
                                            testsupport::shell_quote(p.string()));
  if (!out) return {};
  return nlohmann::json::parse(std::string(out->begin(), out->end()), nullptr, false);
}

TEST(VideoWriterReadBack, FfprobeAndFfmpegAgree) {
  if (!testsupport::have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed (tools/deps.d)";
  testsupport::TempDir dir;
  std::vector<ImageBuf> frames;
  // Colour and grey frames alternate within one video: the frames must agree in size but not in
  // number of channels.
  for (int k = 0; k < 4; ++k) frames.push_back(k % 2 == 0 ? stepped_frame(5, 2, 3, k) : stepped_frame(5, 2, 1, k));
  // Delays of at least 2 hundredths: ffmpeg's GIF reader plays shorter
  // ones at its default of 10 (the 1/100 s of 60 fps is checked through
  // giflib above).
  const struct {
    std::uint32_t fps;
    std::uint32_t rate;
  } rates[] = {{0, 1}, {12, 12}, {25, 25}, {30, 30}};
  for (const auto& r : rates) {
    SCOPED_TRACE(r.fps);
    const fs::path avi = dir.file("v.avi");
    const fs::path gif = dir.file("v.gif");
    ASSERT_TRUE(write_video(frames, avi, r.fps, true));
    ASSERT_TRUE(write_video(frames, gif, r.fps, false));

    const auto a = probe(avi);
    ASSERT_TRUE(a.is_object());
    const auto& as = a["streams"][0];
    EXPECT_EQ(as["codec_name"], "rawvideo");
    EXPECT_EQ(as["pix_fmt"], "bgr24");
    EXPECT_EQ(as["width"], 5);
    EXPECT_EQ(as["height"], 2);
    // ffprobe prints this count as text, so it is compared with a string. It comes from decoding
    // the frames and not from the header.
    EXPECT_EQ(as["nb_read_frames"], "4");
    // A requested rate of 0 must appear as 1/1, the same rule that the header test checks in the
    // bytes.
    EXPECT_EQ(as["r_frame_rate"], std::to_string(r.rate) + "/1");
    EXPECT_EQ(a["frames"].size(), 4u);

    const auto g = probe(gif);
    ASSERT_TRUE(g.is_object());
    const auto& gs = g["streams"][0];
    EXPECT_EQ(gs["codec_name"], "gif");
    EXPECT_EQ(gs["width"], 5);
    EXPECT_EQ(gs["height"], 2);
    EXPECT_EQ(gs["nb_read_frames"], "4");
    ASSERT_EQ(g["frames"].size(), 4u);
    const int d = gif_delay_cs(r.fps);
    for (const auto& f : g["frames"]) {
      // Durations in the stream's 1/100 s time base.
      EXPECT_EQ(f["pkt_duration"], d);
    }

    // ffmpeg decodes the AVI to exactly our 8-bit frames.
    const auto decoded = testsupport::run_capture("ffmpeg -nostdin -v error -i " + testsupport::shell_quote(avi.string()) +
                                                  " -f rawvideo -pix_fmt rgb24 -");
    ASSERT_TRUE(decoded);
    // ffmpeg is asked for RGB rows from the top, so equality also shows that the bottom-up rows, B
    // G R order and padding are declared in a way that an outside reader undoes.
    EXPECT_EQ(*decoded, rgb8_of(frames));
  }
}

TEST(VideoWriterReadBack, CaptureReaderOpensTheAvi) {
  testsupport::TempDir dir;
  const std::vector<ImageBuf> frames = {stepped_frame(5, 2, 3, 0), stepped_frame(5, 2, 3, 1),
                                        stepped_frame(5, 2, 3, 2)};
  ASSERT_TRUE(write_video(frames, dir.file("v.avi"), 10, true));
  const auto source = video::open_avi(dir.file("v.avi").string());
  ASSERT_TRUE(source);
  EXPECT_EQ(source->info.width, 5u);
  EXPECT_EQ(source->info.height, 2u);
  EXPECT_EQ(source->info.frame_count, 3u);
  ASSERT_TRUE(source->info.fps.has_value());
  // A rate of 10 divides a million evenly, so the value comes back whole whether a reader takes it
  // from the frame duration or from the stream's rate.
  EXPECT_DOUBLE_EQ(*source->info.fps, 10.0);
}

// ---------------------------------------------------------------------------
// Streaming, threads, refusals and what stays on disk

TEST(VideoWriterStreaming, SameBytesAsTheListForAnyThreadCount) {
  testsupport::TempDir dir;
  std::vector<ImageBuf> frames;
  // A width of 211 makes rows of 633 bytes, padded to 636 in the AVI, so a mistake in the padding
  // would shift the rows.
  for (int k = 0; k < 3; ++k) frames.push_back(gradient_frame(211, 157, k));
  frames.push_back(stepped_frame(211, 157, 3, 7, 4));  // few colours
  for (const bool is_avi : {false, true}) {
    SCOPED_TRACE(is_avi);
    const auto list = [&](int threads, const char* name) {
      // The names carry no extension; the format follows the flag alone.
      return with_threads(threads, [&] { return write_video(frames, dir.file(name), 15, is_avi).has_value(); });
    };
    ASSERT_TRUE(list(1, "one"));
    ASSERT_TRUE(list(8, "many"));
    const Bytes one = file_bytes(dir.file("one"));
    // The run on one thread is the reference for both the run on eight and the streamed file
    // below.
    EXPECT_EQ(one, file_bytes(dir.file("many")));
    // Streamed with a plan of more frames than arrive: the header follows
    // the frames actually written.
    auto writer = VideoWriter::open(dir.file("streamed"), 211, 157, 15, is_avi, 10);
    ASSERT_TRUE(writer);
    for (const auto& f : frames) ASSERT_TRUE(writer->add_frame(f));
    EXPECT_EQ(writer->frames_written(), 4u);
    ASSERT_TRUE(writer->finish());
    EXPECT_EQ(one, file_bytes(dir.file("streamed")));
    // The room set aside for the ten planned frames is given back: the
    // file holds no more disk than its four frames need.
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("streamed").c_str(), &st), 0);
    // Blocks are counted in units of 512 bytes, and 64 KiB are allowed for the file system's
    // rounding. Six unused AVI frames of about 100 KB each would exceed that by far.
    EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, one.size() + 65536);
  }
  // The second format overwrote the files of the first, so three names remain and no temporary
  // file.
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"many", "one", "streamed"}));
}

TEST(VideoWriterAvi, FrameChunkIsTheExportLevelsOfEveryPlaneCount) {
  // Samples at and beside every rounding edge of the 8-bit levels, beyond
  // 0..1, signed zeros, infinities and NaN, in frames of 1 to 4 planes and
  // widths around the conversion's blocks of 256.
  std::vector<float> values = {0.0f, -0.0f, 1.0f, -1.0f, 2.0f, 1e-30f, -1e-30f,
                               std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                               std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                               std::numeric_limits<float>::denorm_min()};
  for (int k = 0; k <= 255; ++k) {
    // The level is trunc(v * 255 + 0.5), which steps from k to k + 1 at this value. The
    // neighbouring floats on both sides show whether a faster conversion rounds the same way right
    // at the step.
    const float edge = (static_cast<float>(k) + 0.5f) / 255.0f;
    values.push_back(edge);
    values.push_back(std::nextafter(edge, 0.0f));
    values.push_back(std::nextafter(edge, 1.0f));
  }
  for (const std::size_t channels : {1u, 2u, 3u, 4u}) {
    for (const std::size_t width : {1u, 3u, 255u, 257u, 530u}) {
      SCOPED_TRACE(::testing::Message() << channels << " planes, width " << width);
      const std::size_t height = 5;
      ImageBuf frame(width, height, channels);
      // There are 12 + 3 * 256 = 780 values and 7 shares no factor with 780, so a frame of 780
      // samples or more contains each of them. Adding the channel count shifts the pattern between
      // plane counts.
      for (std::size_t i = 0; i < frame.data.size(); ++i) frame.data[i] = values[(i * 7 + channels) % values.size()];
      PreparedVideoFrame prepared;
      with_threads(8, [&] {
        VideoWriter::prepare_frame(frame, true, prepared);
        return 0;
      });
      const AviSizes sizes = avi_sizes(width, height, 1);
      // The buffer may be larger than the chunk, so only the first 8 + frame_bytes bytes have a
      // meaning.
      ASSERT_GE(prepared.capacity, 8 + sizes.frame_bytes);
      const std::uint8_t* chunk = prepared.bytes.get();
      EXPECT_EQ(std::string(chunk, chunk + 4), "00db");
      EXPECT_EQ(chunk[4] | chunk[5] << 8 | chunk[6] << 16 | chunk[7] << 24, static_cast<int>(sizes.frame_bytes));
      // The export's 8-bit RGB, rows bottom to top, B G R, zero padding.
      const auto rgb = exporting::to_rgb8(frame);
      const auto view = rgb.view();
      // Starting from zeros makes the row padding part of the comparison, so stale bytes in the
      // padding would fail.
      std::vector<std::uint8_t> expected(sizes.frame_bytes, 0);
      for (std::size_t y = 0; y < height; ++y) {
        // Picture row 0 goes to the last stride of the chunk.
        std::uint8_t* row = expected.data() + (height - 1 - y) * sizes.stride;
        for (std::size_t x = 0; x < width; ++x) {
          const std::size_t at = 3 * (y * width + x);
          row[3 * x] = view[at + 2];
          row[3 * x + 1] = view[at + 1];
          row[3 * x + 2] = view[at];
        }
      }
      EXPECT_EQ(std::vector<std::uint8_t>(chunk + 8, chunk + 8 + sizes.frame_bytes), expected);
    }
  }
}

TEST(VideoWriterStreaming, FramesPreparedAheadOnOtherThreadsGiveTheSameBytes) {
  testsupport::TempDir dir;
  std::vector<ImageBuf> frames;
  for (int k = 0; k < 3; ++k) frames.push_back(gradient_frame(211, 157, k));
  frames.push_back(stepped_frame(211, 157, 3, 7, 4));  // few colours
  frames.push_back(stepped_frame(211, 157, 1, 5));     // grey
  const std::size_t n = frames.size();
  for (const bool is_avi : {false, true}) {
    SCOPED_TRACE(is_avi);
    ASSERT_TRUE(write_video(frames, dir.file("list"), 15, is_avi));
    const Bytes list = file_bytes(dir.file("list"));
    // Every frame prepared at once, the last first, then added in order.
    std::vector<PreparedVideoFrame> prepared(n);
    with_threads(8, [&] {
      // Preparation needs no open writer and keeps no order of its own. The order of the frames in
      // the file comes from the add_prepared calls alone.
      par::for_each_index(n, [&](std::size_t i) { VideoWriter::prepare_frame(frames[n - 1 - i], is_avi, prepared[n - 1 - i]); });
      return 0;
    });
    auto ahead = VideoWriter::open(dir.file("ahead"), 211, 157, 15, is_avi, n);
    ASSERT_TRUE(ahead);
    for (const PreparedVideoFrame& p : prepared) ASSERT_TRUE(ahead->add_prepared(p));
    ASSERT_TRUE(ahead->finish());
    EXPECT_EQ(file_bytes(dir.file("ahead")), list);
    // One buffer reused frame after frame, first filled by a larger frame
    // that is never added.
    PreparedVideoFrame reused;
    // The 300 x 200 frame leaves the buffer larger than the later ones need, so sizes or bytes
    // kept from it would show in the file.
    VideoWriter::prepare_frame(gradient_frame(300, 200, 9), is_avi, reused);
    auto one = VideoWriter::open(dir.file("reused"), 211, 157, 15, is_avi, n);
    ASSERT_TRUE(one);
    for (const ImageBuf& f : frames) {
      // These frames are prepared on one thread and those above on eight, and both files have to
      // equal the list's.
      with_threads(1, [&] {
        VideoWriter::prepare_frame(f, is_avi, reused);
        return 0;
      });
      ASSERT_TRUE(one->add_prepared(reused));
    }
    ASSERT_TRUE(one->finish());
    EXPECT_EQ(file_bytes(dir.file("reused")), list);
  }
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"ahead", "list", "reused"}));
}

TEST(VideoWriterAvi, RowsHandedOverGiveThePreparedChunkOfTheFrame) {
  // Values at and beside rounding edges, outside 0..1 and NaN, in frames of
  // 1 to 4 planes; rows asked for on any thread.
  std::vector<float> values = {0.0f, -0.0f, 1.0f, -1.0f, 2.0f, std::numeric_limits<float>::quiet_NaN(),
                               std::numeric_limits<float>::infinity()};
  // Every third edge is enough, because the full set is already compared with the export
  // conversion in the test on plane counts.
  for (int k = 0; k <= 255; k += 3) {
    const float edge = (static_cast<float>(k) + 0.5f) / 255.0f;
    values.push_back(std::nextafter(edge, 0.0f));
    values.push_back(edge);
  }
  for (const std::size_t channels : {1u, 2u, 3u, 4u}) {
    for (const std::size_t width : {1u, 255u, 530u}) {
      SCOPED_TRACE(::testing::Message() << channels << " planes, width " << width);
      const std::size_t height = 37;
      ImageBuf frame(width, height, channels);
      for (std::size_t i = 0; i < frame.data.size(); ++i) frame.data[i] = values[(i * 5 + channels) % values.size()];
      PreparedVideoFrame expected, from_rows;
      VideoWriter::prepare_frame(frame, true, expected);
      // A buffer first filled by a larger frame, then reused.
      VideoWriter::prepare_frame(gradient_frame(600, 40, 1), true, from_rows);
      // One or two planes are written as grey from the first one. With three or four, the first
      // three are colour and the fourth is never asked for.
      const std::size_t planes = channels < 3 ? 1 : 3;
      // Rows are requested from several threads at once, so a plain counter would be a data race.
      std::atomic<std::size_t> asked{0};
      with_threads(8, [&] {
        VideoWriter::prepare_avi_frame(width, height, channels, [&](std::size_t y, float* out) {
          asked.fetch_add(1);
          for (std::size_t c = 0; c < planes; ++c) {
            // The source offset skips c whole planes and then y rows. The output holds the row's
            // planes one after another, each width samples long.
            std::copy_n(frame.data.data() + c * width * height + y * width, width, out + c * width);
          }
        }, from_rows);
        return 0;
      });
      // One request per row: a row computed twice would waste the caller's work even though the
      // bytes came out right.
      EXPECT_EQ(asked.load(), height);
      EXPECT_EQ(from_rows.width, width);
      EXPECT_EQ(from_rows.height, height);
      EXPECT_TRUE(from_rows.is_avi);
      const std::size_t bytes = 8 + avi_sizes(width, height, 1).frame_bytes;
      // The compared range includes the chunk's tag, its length and the row padding, not just the
      // pixels.
      EXPECT_EQ(std::memcmp(from_rows.bytes.get(), expected.bytes.get(), bytes), 0);
    }
  }
}

TEST(VideoWriterRefusals, PreparedFramesOfAnotherSizeOrKindAreRefused) {
  testsupport::TempDir dir;
  for (const bool is_avi : {false, true}) {
    SCOPED_TRACE(is_avi);
    const fs::path path = dir.file(is_avi ? "a.avi" : "a.gif");
    // taller differs from the writer's size by a single row, and other_kind has the right size but
    // the other format, so each refusal has one cause.
    PreparedVideoFrame good, taller, other_kind;
    VideoWriter::prepare_frame(gradient_frame(40, 30, 0), is_avi, good);
    VideoWriter::prepare_frame(gradient_frame(40, 31, 0), is_avi, taller);
    VideoWriter::prepare_frame(gradient_frame(40, 30, 0), !is_avi, other_kind);
    auto w = VideoWriter::open(path, 40, 30, 12, is_avi, 3);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->add_prepared(good));
    const auto refused = w->add_prepared(taller);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, frame_size_sentence);
    // A refused frame ends the writer: even a frame that was accepted before is now turned down.
    EXPECT_FALSE(w->add_prepared(good));  // spent
    // The writer is still in scope, so the temporary file is removed at the refusal itself and not
    // by the destructor.
    EXPECT_TRUE(fs::is_empty(dir.path()));
    auto k = VideoWriter::open(path, 40, 30, 12, is_avi, 3);
    ASSERT_TRUE(k);
    EXPECT_FALSE(k->add_prepared(other_kind));
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

TEST(VideoWriterRefusals, SentencesAndNothingWritten) {
  const ImageBuf a = stepped_frame(4, 3, 3, 0);
  const ImageBuf shorter = stepped_frame(4, 2, 3, 0);
  // The width is 0, so these frames have no pixels although their heights differ. The pair shows
  // that unequal sizes are reported before a missing area.
  const ImageBuf narrow(0, 3, 3);
  const ImageBuf narrower_short(0, 2, 3);
  const ImageBuf wide(65536, 1, 1);
  const ImageBuf tall(1, 65536, 1);
  const struct {
    const char* name;
    std::vector<ImageBuf> frames;
    bool is_avi;
    std::string_view sentence;
  } cases[] = {
      {"empty", {}, false, no_frames_sentence},
      {"empty avi", {}, true, no_frames_sentence},
      {"second shorter", {a, shorter}, true, frame_size_sentence},
      {"second shorter, first without area", {narrow, narrower_short}, false, frame_size_sentence},
      {"no area", {narrow, narrow}, true, no_area_sentence},
      {"gif too wide", {wide}, false, gif_too_large_sentence},
      {"gif too tall", {tall}, false, gif_too_large_sentence},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    const fs::path path = dir.file("v");
    // A file already stands at the destination, so a refusal that truncated or replaced it would
    // be noticed.
    std::ofstream(path) << "earlier";
    const auto r = write_video(c.frames, path, 12, c.is_avi);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.sentence) << c.name;
    EXPECT_EQ(r.error().kind, FailureKind::BadInput) << c.name;
    EXPECT_EQ(file_text(path), "earlier") << c.name;
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"v"}) << c.name;
  }
  // A 65535-pixel side is still a GIF, and an AVI takes a wide frame.
  testsupport::TempDir dir;
  // A GIF stores its sides in 16 bits, so 65535 is the largest and 65536 the first that does not
  // fit. The AVI's main and format headers hold 32 bits.
  EXPECT_TRUE(write_video(std::vector<ImageBuf>{ImageBuf(65535, 1, 1)}, dir.file("edge.gif"), 12, false));
  EXPECT_TRUE(write_video(std::vector<ImageBuf>{wide}, dir.file("wide.avi"), 12, true));
}

TEST(VideoWriterRefusals, AviPastFourGigabytesIsRefusedBeforeWriting) {
  testsupport::TempDir dir;
  const fs::path path = dir.file("big.avi");
  std::ofstream(path) << "earlier";
  // 3977 frames of 600 x 600 need 232 + 3977 * 1080024 bytes: past 2^32.
  const auto refused = VideoWriter::open(path, 600, 600, 12, true, 3977);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, avi_too_large_sentence);
  EXPECT_EQ(file_text(path), "earlier");
  // With one name in the folder, no temporary file was left behind by the refused open.
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"big.avi"});
  // The same plan as a GIF has no such limit.
  auto gif = VideoWriter::open(dir.file("big.gif"), 600, 600, 12, false, 3977);
  EXPECT_TRUE(gif);
}

TEST(VideoWriterFailures, CancelAndDroppedWriterLeaveTheEarlierFile) {
  testsupport::TempDir dir;
  const fs::path path = dir.file("v.gif");
  std::ofstream(path) << "earlier";
  const std::vector<ImageBuf> frames = {gradient_frame(40, 30, 0), gradient_frame(40, 30, 1),
                                        gradient_frame(40, 30, 2)};
  // Cancelled after the second frame.
  std::atomic<bool> cancel{false};
  StepContext ctx;
  ctx.cancel_flag = &cancel;
  std::vector<float> seen;
  // The callback sets the flag on its second call but still returns true, so the stop is caused by
  // the flag and not by the return value.
  ctx.progress = [&](float f) {
    seen.push_back(f);
    if (seen.size() == 2) cancel = true;
    return true;
  };
  for (const bool is_avi : {false, true}) {
    // The flag and the list outlive a round through the shared context; without the reset the
    // second format would start out cancelled.
    cancel = false;
    seen.clear();
    const auto r = write_video(frames, path, 12, is_avi, &ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_cancelled());
    // No third report may follow, so the cancellation takes effect before the next frame is
    // finished.
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(file_text(path), "earlier");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"v.gif"});
    // A streaming writer dropped before finish, and one refused a frame of
    // another size part-way.
    {
      // The inner scope destroys the writer without finish, which must remove its temporary file.
      // Otherwise the listing at the end of the round would show two names.
      auto w = VideoWriter::open(path, 40, 30, 12, is_avi, 3);
      ASSERT_TRUE(w);
      ASSERT_TRUE(w->add_frame(frames[0]));
      EXPECT_EQ(listing(dir.path()).size(), 2u);  // the part file beside the earlier one
    }
    auto w = VideoWriter::open(path, 40, 30, 12, is_avi, 3);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->add_frame(frames[0]));
    const auto refused = w->add_frame(gradient_frame(40, 31, 0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, frame_size_sentence);
    // After the refusal finish has to fail too; success would put a video with a missing frame
    // over the earlier file.
    EXPECT_FALSE(w->finish());
    EXPECT_EQ(file_text(path), "earlier");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"v.gif"});
  }
  // With the earlier file replaced when the video is complete.
  ASSERT_TRUE(write_video(frames, path, 12, false));
  EXPECT_EQ(file_bytes(path).back(), 0x3B);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"v.gif"});
}

// Writes that fail part-way: the writer runs in a fresh process (this test
// program again, one test selected) whose file size limit stops the file
// early; the child reports the failure's sentence through a file.
constexpr const char* kChildEnv = "NIGHTLOOM_TEST_VIDEO_FSIZE_CHILD";

TEST(VideoWriterChild, WriteUnderFileLimit) {
  const char* spec = std::getenv(kChildEnv);
  // In an ordinary run of the test program the variable is not set and the test steps aside, so
  // the limit never touches the other tests.
  if (spec == nullptr) GTEST_SKIP() << "runs only as the child of the file-limit test";
  // Fields are split at white space, so the two paths must not contain any.
  std::istringstream in(spec);  // "<avi 0/1> <limit bytes> <destination> <report file>"
  int is_avi = 0;
  unsigned long long limit = 0;
  std::string dest, report;
  in >> is_avi >> limit >> dest >> report;
  std::vector<ImageBuf> frames;
  // Colours that LZW hardly shortens keep the GIF well above the limit as well.
  for (std::uint32_t k = 0; k < 6; ++k) frames.push_back(noise_frame(300, 200, k));
  std::ofstream out(report);  // opened before the limit applies
  struct rlimit rl {};
  // The hard limit is lowered along with the soft one, and an unprivileged process cannot raise it
  // again. That is one reason for doing this in a process of its own.
  rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(limit);
  // By default this signal would end the process at the first write past the limit. When it is
  // ignored, the write fails with EFBIG and the writer can report it.
  std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &rl), 0);
  const auto r = write_video(frames, dest, 12, is_avi != 0);
  // The few bytes of the report stay far below the limit, so they can still be written after the
  // video has failed.
  out << (r ? std::string("OK") : r.error().message);
}

std::string run_limited_child(bool is_avi, std::uint64_t limit, const fs::path& dest, const fs::path& report) {
  // The string is built before the fork, so the child only has to pass it on.
  const std::string spec = std::string(is_avi ? "1 " : "0 ") + std::to_string(limit) + " " + dest.string() + " " +
                           report.string();
  const pid_t pid = ::fork();
  // The child replaces itself at once with the same program, limited to one test. If that fails it
  // leaves through _exit, which skips the exit handlers and buffered output copied from the
  // parent.
  if (pid == 0) {
    ::setenv(kChildEnv, spec.c_str(), 1);
    // The child's standard output is discarded so that its test log does not mix with the
    // parent's.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl("/proc/self/exe", "test_engine", "--gtest_filter=VideoWriterChild.WriteUnderFileLimit",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit status of 0 means that the child's own assertions held. A failed exec gives 127 and is
  // caught here too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return file_text(report);
}

TEST(VideoWriterFailures, FailedWriteKeepsTheEarlierFileAndLeavesNoPart) {
  // Reports go to a folder of their own, so the final listing of the output folder contains
  // nothing but destinations and possible leftovers.
  testsupport::TempDir out_dir, report_dir;
  for (const bool is_avi : {false, true}) {
    const std::string name = is_avi ? "v.avi" : "v.gif";
    const fs::path dest = out_dir.file(name);
    std::ofstream(dest) << "earlier";
    // Six 300 x 200 noise frames are 1 MB as an AVI and about 400 KB as a GIF.
    const std::string got = run_limited_child(is_avi, 65536, dest, report_dir.file(name + ".txt"));
    // The system's text for EFBIG follows the destination's path; the name of the temporary file
    // must not appear in the message.
    EXPECT_EQ(got, "Could not write " + dest.string() + ": File too large") << name;
    EXPECT_EQ(file_text(dest), "earlier") << name;
  }
  EXPECT_EQ(listing(out_dir.path()), (std::vector<std::string>{"v.avi", "v.gif"}));
}

}  // namespace
}  // namespace nightloom::encode

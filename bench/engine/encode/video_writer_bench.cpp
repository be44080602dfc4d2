// The video writer against reference points measured in the same run:
// - GIF: 24 frames of 600 x 600 (a lit disc with noise, thousands of
//   colours) through write_video, against the ffmpeg program making a GIF
//   of the same 8-bit frames with a palette per frame
//   (palettegen stats_mode=single + paletteuse new=1), process start and
//   reading its raw input included;
// - AVI: the same frames through write_video (8-bit conversion included),
//   against one plain write() of the finished file's bytes.
// Figures are frames per second; files go to a private temporary folder.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/encode/video_writer.hpp"
#include "engine/export/convert.hpp"
#include "support/ffmpeg_cli.hpp"
#include "support/temp_dir.hpp"
#include "util/parallel.hpp"

namespace nightloom::encode {
namespace {

// Measures how fast a list of synthetic frames becomes a GIF or an AVI, and sets each result
// beside a reference that handles the same content. All benchmarks draw on one frame list, built
// on first use and never changed afterwards. Each prepares its inputs before the timing loop,
// writes into its own temporary folder, and turns iterations times frames into a rate. The
// plain-write reference first needs a finished AVI, so it runs the writer once untimed.
constexpr std::size_t side = 600;
constexpr std::size_t frame_count = 24;

const std::vector<ImageBuf>& frames() {
  static const std::vector<ImageBuf> list = [] {
    std::vector<ImageBuf> out;
    // The generator state runs on through channels, pixels and frames, so the noise differs from
    // frame to frame while the whole list is the same in each run.
    std::uint32_t s = 2024;
    for (std::size_t k = 0; k < frame_count; ++k) {
      ImageBuf f(side, side, 3);
      // The disc drifts 3 px per frame and stays inside the picture: at k = 23 the centre is at
      // 369, and with a radius of 220 the right edge reaches 589 of 600.
      const float cx = 300.0f + 3.0f * static_cast<float>(k);
      for (std::size_t y = 0; y < side; ++y) {
        for (std::size_t x = 0; x < side; ++x) {
          const float dx = (static_cast<float>(x) - cx) / 220.0f;
          const float dy = (static_cast<float>(y) - 300.0f) / 220.0f;
          const float r2 = dx * dx + dy * dy;
          const float disc = r2 < 1.0f ? std::sqrt(1.0f - r2) : 0.0f;
          const float bands = 0.5f + 0.5f * std::sin(dy * 9.0f + static_cast<float>(k) * 0.1f);
          for (std::size_t c = 0; c < 3; ++c) {
            s = s * 1664525u + 1013904223u;
            // The top 24 bits fit a float exactly, so the quotient lies in [0, 1) and the noise
            // within ±0.015.
            const float noise = (static_cast<float>(s >> 8) / 16777216.0f - 0.5f) * 0.03f;
            const float tint = c == 0 ? 1.0f : (c == 1 ? 0.85f : 0.65f);
            // Values stay inside 0..1 without clamping: the background is at least 0.02 - 0.015 =
            // 0.005, and the brightest disc pixel at most 0.9 + 0.015 + 0.02 = 0.935.
            f.at(c, x, y) = disc * (0.55f + 0.35f * bands) * tint + noise + 0.02f;
          }
        }
      }
      out.push_back(std::move(f));
    }
    return out;
  }();
  return list;
}

// Returns the total number of frames written, not a rate; the kIsRate flag of the counter does the
// division by elapsed time. Three iterations give 72, which over 6 s is reported as 12 per second.
double fps_of(benchmark::State& state) {
  return static_cast<double>(state.iterations() * frame_count);
}

void write_list(benchmark::State& state, bool is_avi, int threads) {
  const auto& list = frames();
  testsupport::TempDir dir;
  const auto path = dir.file(is_avi ? "b.avi" : "b.gif");
  par::ThreadLimit limit(threads);
  for (auto _ : state) {
    auto r = write_video(list, path, 12, is_avi);
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.counters["frames_per_s"] = benchmark::Counter(fps_of(state), benchmark::Counter::kIsRate);
  std::error_code ec;
  // The size is read while the temporary folder still exists. With an error code the call does not
  // throw; a failed lookup yields the largest unsigned value, which would show up as an absurdly
  // large figure.
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path, ec)) / 1e6;
}

void BM_GifWrite600(benchmark::State& state) { write_list(state, false, static_cast<int>(state.range(0))); }
void BM_AviWrite600(benchmark::State& state) { write_list(state, true, static_cast<int>(state.range(0))); }
BENCHMARK(BM_GifWrite600)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AviWrite600)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FfmpegGifPalettePerFrame600(benchmark::State& state) {
  if (!testsupport::have_ffmpeg()) {
    state.SkipWithError("ffmpeg not installed");
    return;
  }
  testsupport::TempDir dir;
  const auto raw = dir.file("frames.rgb");
  {
    // The enclosing block matters: leaving it flushes and closes the stream, so ffmpeg later reads
    // a complete file.
    std::ofstream out(raw, std::ios::binary);
    for (const auto& f : frames()) {
      const auto rgb = exporting::to_rgb8(f);
      out.write(reinterpret_cast<const char*>(rgb.samples.get()), static_cast<std::streamsize>(rgb.sample_count()));
    }
  }
  const auto gif = dir.file("ffmpeg.gif");
  // Raw video has no header, so pixel format, size and rate must be spelt out here and 600x600
  // must follow `side`. The stream is split because the palette generator consumes one copy while
  // the palette user needs the other.
  const std::string args = "-f rawvideo -pix_fmt rgb24 -s 600x600 -r 12 -i " + testsupport::shell_quote(raw.string()) +
                           " -vf \"split[a][b];[a]palettegen=stats_mode=single[p];[b][p]paletteuse=new=1\" " +
                           testsupport::shell_quote(gif.string());
  for (auto _ : state) {
    if (!testsupport::run_ffmpeg(args)) state.SkipWithError("ffmpeg failed");
  }
  state.counters["frames_per_s"] = benchmark::Counter(fps_of(state), benchmark::Counter::kIsRate);
  std::error_code ec;
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(gif, ec)) / 1e6;
}
BENCHMARK(BM_FfmpegGifPalettePerFrame600)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PlainWriteOfAviBytes600(benchmark::State& state) {
  testsupport::TempDir dir;
  const auto made = dir.file("made.avi");
  if (!write_video(frames(), made, 12, true)) {
    state.SkipWithError("no AVI");
    return;
  }
  std::ifstream in(made, std::ios::binary);
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto path = dir.file("plain.avi");
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    std::size_t done = 0;
    // write() may accept only part of the data, so the loop continues from the bytes already done.
    // A failed open skips it altogether.
    while (fd >= 0 && done < bytes.size()) {
      const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    // The order of the tests matters: close() is not called on an invalid descriptor, but is
    // called on a valid one even after a short write. Nothing is synced, so the time is that of
    // handing the bytes to the kernel.
    if (fd < 0 || ::close(fd) != 0 || done != bytes.size()) state.SkipWithError("write failed");
  }
  state.counters["frames_per_s"] = benchmark::Counter(fps_of(state), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainWriteOfAviBytes600)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace nightloom::encode

// Planetary capture reading against FFmpeg's own decoding of the same file
// in the same run (the ceiling):
//   - 2000-frame 640 x 480 SER files (mono 8-bit and Bayer 8-bit):
//     `read_frame` of every frame on one thread and on all threads; the
//     counter ffmpeg_fps is `ffmpeg -threads N -i file -f null -`.
//   - a 60 s 1080p30 H.264 MP4 (libx264, made once per run): the whole
//     two-pass conversion into the crop cache, then a cache hit; the
//     counter ffmpeg_fps is one decoding pass by ffmpeg. Peak RSS after a
//     30 s clip and after the 60 s clip shows that memory does not grow
//     with the length.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "osvideo/crop_cache.hpp"
#include "support/ffmpeg_cli.hpp"
#include "support/temp_dir.hpp"
#include "support/video_files.hpp"
#include "util/parallel.hpp"
#include "video/frames.hpp"
#include "video/ser.hpp"

namespace {

using namespace nightloom;
namespace ts = nightloom::testsupport;

// Times frame reads from generated SER files and the conversion of generated MP4 clips into a
// cache, and puts ffmpeg's decoding rate for the same file beside each result. The SER files are
// written once and shared through ser_file, while the MP4 benchmark makes its clips on entry.
// ffmpeg runs as a child process outside the timed loops, so it does not add to the reported
// times. The memory counters depend on order: the 30 s clip is converted and the peak read before
// the 60 s clip is touched.
constexpr std::uint32_t kW = 640, kH = 480, kFrames = 2000;

// Writes a complete file on construction and holds the temporary folder it lies in. Each frame
// takes 640 x 480 = 307200 bytes, so 2000 frames need about 614 MB of disk per file.
struct SerFile {
  ts::TempDir dir;
  std::string path;
  explicit SerFile(std::uint32_t colour) {
    path = dir.file(fmt::format("bench{}.ser", colour)).string();
    ts::SerHeader h{.colour_id = colour, .width = kW, .height = kH, .depth = 8, .frame_count = kFrames};
    std::ofstream out(path, std::ios::binary);
    // No frames are passed here; the header already announces kFrames, so the loop below must
    // append exactly that many to keep the file consistent.
    const auto header = ts::ser_bytes(h, {});
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    ts::Bytes frame(std::size_t{kW} * kH);
    std::uint32_t state = 99;
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      for (auto& b : frame) {
        // A linear congruential generator modulo 2^32. The top byte is used because the low bits
        // repeat quickly; the lowest one merely alternates. The state carries over from frame to
        // frame, so the noise does not restart with each frame.
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
      }
      out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
  }
};

const SerFile& ser_file(std::uint32_t colour) {
  // The first call writes both files, whichever colour it asks for, and later calls reuse them.
  // Any colour other than 0 gets the Bayer file.
  static const SerFile mono(0), bayer(8);
  return colour == 0 ? mono : bayer;
}

// Wall-clock time of a shell command, including the start of its process. A non-zero exit status
// gives -1, which ffmpeg_fps turns into a rate of 0.
double seconds_of(const std::string& command) {
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1.0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double ffmpeg_fps(const std::string& path, int threads, double frames) {
  const double s = seconds_of(fmt::format("ffmpeg -nostdin -v error -threads {} -i {} -f null - </dev/null",
                                          threads, ts::shell_quote(path)));
  return s > 0 ? frames / s : 0.0;
}

void BM_SerReadFrame(benchmark::State& state) {
  const std::uint32_t colour = static_cast<std::uint32_t>(state.range(0));
  const bool all_threads = state.range(1) != 0;
  const auto& file = ser_file(colour);
  auto source = video::open_ser(file.path);
  if (!source) {
    state.SkipWithError(source.error().message().c_str());
    return;
  }
  // Held through a pointer so that the limit exists in the single-thread case alone and can be
  // lifted by reset() after the loop.
  std::unique_ptr<par::ThreadLimit> limit;
  if (!all_threads) limit = std::make_unique<par::ThreadLimit>(1);
  for (auto _ : state) {
    // Several workers may fail at the same moment, so the count is atomic, and the error is raised
    // once the pass has finished.
    std::atomic<std::size_t> bad{0};
    if (all_threads) {
      par::for_each_index(kFrames, [&](std::size_t i) {
        if (!video::read_frame(*source, i)) ++bad;
      });
    } else {
      for (std::size_t i = 0; i < kFrames; ++i) {
        auto f = video::read_frame(*source, i);
        benchmark::DoNotOptimize(f);
        if (!f) ++bad;
      }
    }
    if (bad) state.SkipWithError("a frame failed");
  }
  limit.reset();
  // kIsRate divides the total by the elapsed time: 2 iterations of 2000 frames in 8 s give 500
  // frames per second.
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(kFrames) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["ffmpeg_fps"] = ffmpeg_fps(file.path, all_threads ? 0 : 1, kFrames);
  state.counters["threads"] = all_threads ? par::thread_count() : 1;
}
BENCHMARK(BM_SerReadFrame)
    ->ArgsProduct({{0, 8}, {0, 1}})
    ->ArgNames({"colour", "all_threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

double peak_rss_mib() {
  // Linux gives ru_maxrss in KiB, hence the division by 1024. It is a high-water mark for the
  // whole process and does not fall when memory is freed, so a later reading is higher only if a
  // later step went beyond the earlier peak.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

/// A 1080p30 clip of a bright disc drifting across black.
std::string make_clip(const ts::TempDir& dir, int seconds) {
  const std::string p = dir.file(fmt::format("clip{}.mp4", seconds)).string();
  // The white patch moves 5 pixels per second, from x = 600 to 900 over 60 s, so it stays inside
  // the 1920-pixel width.
  const bool ok = ts::run_ffmpeg(fmt::format(
      "-f lavfi -i color=c=black:s=1920x1080:r=30:d={0} -f lavfi -i color=c=white:s=200x200:r=30:d={0} "
      "-filter_complex '[0][1]overlay=x=600+5*t:y=400:shortest=1' -c:v libx264 -preset veryfast "
      "-pix_fmt yuv420p {1}",
      seconds, ts::shell_quote(p)));
  return ok ? p : std::string();
}

void BM_Mp4Conversion(benchmark::State& state) {
  if (!ts::have_ffmpeg()) {
    state.SkipWithError("ffmpeg is missing");
    return;
  }
  ts::TempDir dir;
  const std::string short_clip = make_clip(dir, 30);
  const std::string clip = make_clip(dir, 60);
  if (short_clip.empty() || clip.empty()) {
    state.SkipWithError("ffmpeg could not make the clip");
    return;
  }
  // 60 s at 30 frames per second make the 1800 frames used here and in the counters below.
  const double theirs = ffmpeg_fps(clip, 0, 1800);
  if (!osvideo::open_via_ser_cache_in(dir.file("cache30"), short_clip, {})) {
    state.SkipWithError("the 30 s clip failed");
    return;
  }
  const double rss30 = peak_rss_mib();
  double convert_s = 0, hit_ms = 0;
  for (auto _ : state) {
    // Removing the folder forces a full conversion in the first call; the second call has the same
    // folder, clip and options, and so measures the cache hit.
    std::filesystem::remove_all(dir.file("cache"));
    const auto t0 = std::chrono::steady_clock::now();
    auto s = osvideo::open_via_ser_cache_in(dir.file("cache"), clip, {});
    const auto t1 = std::chrono::steady_clock::now();
    auto hit = osvideo::open_via_ser_cache_in(dir.file("cache"), clip, {});
    const auto t2 = std::chrono::steady_clock::now();
    if (!s || !hit) {
      state.SkipWithError("conversion failed");
      return;
    }
    convert_s = std::chrono::duration<double>(t1 - t0).count();
    hit_ms = std::chrono::duration<double, std::milli>(t2 - t1).count();
  }
  state.counters["convert_fps"] = 1800.0 / convert_s;
  state.counters["ffmpeg_fps"] = theirs;
  // A ratio of 1 means the conversion keeps pace with a single ffmpeg decoding pass; 0.5 means it
  // takes twice as long.
  state.counters["ratio"] = (1800.0 / convert_s) / theirs;
  state.counters["hit_ms"] = hit_ms;
  state.counters["rss30_MiB"] = rss30;
  state.counters["rss60_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_Mp4Conversion)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

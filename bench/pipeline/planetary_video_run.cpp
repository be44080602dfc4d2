// A planetary video session as the commands run it, timed: opening and
// analysing the capture (`open_video_session`), then stacking and finishing
// it (`stack_video_job`), with the frame rate of each, the peak resident
// size, and the plain read rate of the same file (`video::read_frame` over
// every frame, one thread) as the ceiling, beside ffmpeg's decoding of the
// same file (`ffmpeg -threads N -i file -f null -`, when ffmpeg is on the
// PATH): for an MP4 the decoding is the floor of the conversion into the
// crop cache.
//
//   nightloom_planetary_video_run <in.ser> [threads] [keep]
//
// The capture of the lucky-stack benchmark (`nightloom_lucky_driver make`:
// 2000 frames, 640 x 480, 8-bit mono) is the usual input.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/jobs.hpp"
#include "pipeline/planetary_jobs.hpp"
#include "support/process_memory.hpp"
#include "util/parallel.hpp"
#include "video/frames.hpp"
#include "video/open_video.hpp"

namespace nl = nightloom;
using nl::testsupport::peak_rss_mb;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

/// Seconds ffmpeg takes to decode `path` to nothing with `threads` threads
/// (0: its own choice); negative when it cannot be run or fails.
double ffmpeg_decode_seconds(const std::string& path, int threads) {
  const std::string n = std::to_string(threads);
  std::vector<std::string> args{"ffmpeg", "-nostdin", "-v", "error", "-threads", n, "-i", path, "-f", "null", "-"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return -1.0;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1.0;
  return seconds_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: nightloom_planetary_video_run <in.ser> [threads] [keep]\n", stderr);
    return 2;
  }
  const std::string path = argv[1];
  const int threads = argc > 2 ? std::stoi(argv[2]) : 0;
  const float keep = argc > 3 ? std::stof(argv[3]) : 0.25f;
  nl::par::ThreadLimit limit(threads > 0 ? threads : nl::par::thread_count());

  auto t = std::chrono::steady_clock::now();
  const auto source = nl::video::open_video(path);
  if (!source) {
    std::fprintf(stderr, "%s\n", source.error().c_str());
    return 1;
  }
  const std::uint64_t n = source->info.frame_count;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!nl::video::read_frame(*source, i)) return 1;
  }
  const double read_s = seconds_since(t);
  const double ffmpeg_s = ffmpeg_decode_seconds(path, threads);

  nl::Job job("bench");
  t = std::chrono::steady_clock::now();
  auto session = nl::pipeline::open_video_session(path, job);
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().c_str());
    return 1;
  }
  const double analysis_s = seconds_since(t);
  const double analysis_rss = peak_rss_mb();

  nl::PlanetaryOptions options;
  options.keep_fraction = keep;
  t = std::chrono::steady_clock::now();
  const auto stacked = nl::pipeline::stack_video_job(*session, options, job);
  if (!stacked) {
    std::fprintf(stderr, "%s\n", stacked.error().c_str());
    return 1;
  }
  const double stack_s = seconds_since(t);
  const double stacked_frames = static_cast<double>(stacked->planetary.frames_stacked);
  std::printf("threads %d, %llu frames %llux%llu\n", threads, static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(source->info.width),
              static_cast<unsigned long long>(source->info.height));
  std::printf("read_frame (1 thread): %.1f frames/s\n", static_cast<double>(n) / read_s);
  if (ffmpeg_s > 0) {
    std::printf("ffmpeg decoding (%d threads): %.1f frames/s\n", threads, static_cast<double>(n) / ffmpeg_s);
  }
  std::printf("analysis: %.2f s, %.1f frames/s, peak RSS %.0f MB\n", analysis_s,
              static_cast<double>(n) / analysis_s, analysis_rss);
  std::printf("stack and finish: %.2f s, %.0f frames stacked, %.1f stacked frames/s, peak RSS %.0f MB\n",
              stack_s, stacked_frames, stacked_frames / stack_s, peak_rss_mb());
  return 0;
}

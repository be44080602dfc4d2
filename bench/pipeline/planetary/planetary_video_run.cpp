// A planetary video session as the commands run it, timed: analysing the
// capture (`analyze_video_job`, which converts an MP4 through the crop cache
// first), then stacking and finishing it (`stack_video_job`), with the frame
// rate of each, the peak resident size of each step, and the share of the
// wall time each job spends outside its engine calls (decoding, measuring,
// stacking, sharpening, the session finishing: what the job adds around
// them). Beside them, the ceilings on the same file in the same run:
// ffmpeg's decoding (`ffmpeg -threads N -i file -f null -`, when ffmpeg is
// on the PATH) and `video::read_frame` over every frame on one thread (for
// an MP4 that reads the converted cache file).
//
//   nightloom_planetary_video_run <capture> [threads] [keep] [engine]
//
// The stacking gets what the page sends after an analysis: the share 0.55
// (its "recommended" choice; `keep` replaces it) and the analysis's
// recommended wavelet settings.
//
// With "engine" the stacking step makes the engine calls of the job alone
// (the frame choice and the lucky stack of the job's options, the crop, the
// before picture, the sharpening chain and the session finishing, no trims,
// no previews, no kept copies): its peak resident size is the engine's,
// against which the job's is read (the job may hold at most three more
// stacks).
//
// The capture of the lucky-stack benchmark (`nightloom_lucky_driver make`:
// 2000 frames, 640 x 480, 8-bit mono) is the usual SER input.
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/planetary/alignment_plan.hpp"
#include "engine/planetary/finishing_chain.hpp"
#include "engine/planetary/frame_selection.hpp"
#include "engine/planetary/lucky_stack.hpp"
#include "engine/planetary/stack_framing.hpp"
#include "lib/jobs.hpp"
#include "pipeline/planetary/capture_session.hpp"
#include "engine/export/png_data_url.hpp"
#include "engine/planetary/disc_levels.hpp"
#include "pipeline/planetary/engine_clock.hpp"
#include "pipeline/finish/finish_session.hpp"
#include "pipeline/stack/live_preview.hpp"
#include "pipeline/planetary/planetary_jobs.hpp"
#include "support/process_memory.hpp"
#include "util/parallel.hpp"
#include "video/frames.hpp"
#include "video/open_video.hpp"

namespace nl = nightloom;
using nl::testsupport::peak_rss_mb;
using nl::testsupport::reset_peak_rss;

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

/// Wall seconds of `run` and the share of them spent outside engine calls.
struct Timed {
  double seconds = 0;
  double outside_share = 0;
  double callback_share = 0;  ///< of it, the job's callbacks inside engine calls (previews)
};

template <typename Run>
Timed timed(Run&& run) {
  const std::int64_t engine_before = nl::pipeline::engine_ns_on_this_thread();
  const std::int64_t callback_before = nl::pipeline::callback_ns_on_this_thread();
  const auto t = std::chrono::steady_clock::now();
  run();
  Timed out;
  out.seconds = seconds_since(t);
  const double engine_s = static_cast<double>(nl::pipeline::engine_ns_on_this_thread() - engine_before) * 1e-9;
  out.outside_share = out.seconds > 0 ? 1.0 - engine_s / out.seconds : 0.0;
  const double callback_s =
      static_cast<double>(nl::pipeline::callback_ns_on_this_thread() - callback_before) * 1e-9;
  out.callback_share = out.seconds > 0 ? callback_s / out.seconds : 0.0;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: nightloom_planetary_video_run <capture> [threads] [keep] [engine]\n", stderr);
    return 2;
  }
  const std::string path = argv[1];
  const int threads = argc > 2 ? std::stoi(argv[2]) : 0;
  const float keep = argc > 3 ? std::stof(argv[3]) : 0.55f;
  const bool engine_only = argc > 4 && std::string(argv[4]) == "engine";
  nl::par::ThreadLimit limit(threads > 0 ? threads : nl::par::thread_count());

  // A fresh cache folder, so that an MP4 is converted inside this run.
  std::string cache_template = (std::filesystem::temp_directory_path() / "nightloom-bench-XXXXXX").string();
  if (mkdtemp(cache_template.data()) == nullptr) return 1;
  ::setenv("NIGHTLOOM_CACHE_DIR", cache_template.c_str(), 1);

  const double ffmpeg_s = ffmpeg_decode_seconds(path, threads);

  nl::Job job("bench");
  std::expected<nl::Session, std::string> session = std::unexpected(std::string());
  const Timed analysis = timed([&] { session = nl::pipeline::analyze_video_job(path, job); });
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().c_str());
    return 1;
  }
  const double analysis_rss = peak_rss_mb();
  const std::uint64_t n = session->video->info.frame_count;

  // The reader's ceiling: every frame of the opened source (the cache file
  // of an MP4), one after another.
  reset_peak_rss();
  const auto read_start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!nl::video::read_frame(*session->video, i)) return 1;
  }
  const double read_s = seconds_since(read_start);

  nl::PlanetaryOptions options;
  options.keep_fraction = keep;
  options.wavelets = session->planetary->recommended_wavelets;
  reset_peak_rss();
  const double rss_before_stack = nl::testsupport::rss_mb();
  std::uint64_t stacked_frames = 0;
  std::uint64_t stack_w = 0, stack_h = 0, stack_c = 0;
  bool failed = false;
  const Timed stack = timed([&] {
    if (engine_only) {
      nl::pipeline::adapt_subject(*session, options);
      options.lossy_source = session->video->info.lossy;
      auto& grades = session->planetary->grades;
      nl::planetary::select_best_frames(grades, options.keep_fraction);
      std::uint64_t selected = 0;
      for (const auto& g : grades) selected += g.selected ? 1 : 0;
      const nl::planetary::VideoFrames frames(*session->video);
      const nl::planetary::PlanetaryJob engine_job = nl::pipeline::planetary_job(job);
      const nl::pipeline::EngineCall call;
      auto r = options.per_point_quality
                   ? nl::planetary::stack_lucky(frames, grades, options, engine_job, selected, {},
                                                options.point_keep_fraction)
                   : nl::planetary::stack_average(frames, grades, options, engine_job, selected, {});
      if (!r) {
        std::fprintf(stderr, "%s\n", nl::video::describe_video_error(r.error()).c_str());
        failed = true;
        return;
      }
      stacked_frames = r->result.frames_stacked;
      stack_w = r->picture.width;
      stack_h = r->picture.height;
      stack_c = r->picture.channels;
      nl::ImageBuf cropped = nl::planetary::auto_crop(r->picture, options);
      const bool planet_found = !options.solar_palette && !options.lunar_surface &&
                                nl::planetary::planet_box(r->picture).has_value();
      session->before = nl::planetary::stretch_to_disc(cropped, nl::planetary::stack_disc_mode(options));
      std::optional<nl::ImageBuf> companion;
      if (r->noise) companion = nl::planetary::auto_crop_like(*r->noise, r->picture, options);
      const float upscale = r->result.upscale;
      const auto frames_stacked = r->result.frames_stacked;
      r->picture = {};
      r->noise.reset();
      nl::planetary::ChainResult chain = nl::planetary::sharpen_limb_aware(
          cropped, planet_found ? 1u : 0u, options, frames_stacked, companion ? &*companion : nullptr, upscale,
          nl::pipeline::stack_clipped_share(*session->video, grades));
      cropped = {};
      companion.reset();
      session->master = std::move(chain.picture);
      session->picture_source = 4;
      session->frames_stacked = frames_stacked;
      if (auto finished = nl::pipeline::finish_session(*session, nl::Style::enhanced, job); !finished) {
        std::fprintf(stderr, "%s\n", finished.error().c_str());
        failed = true;
      }
      return;
    }
    const auto r = nl::pipeline::stack_video_job(*session, options, job);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      failed = true;
      return;
    }
    stacked_frames = r->planetary.frames_stacked;
    stack_w = session->planetary_stack_picture->width;
    stack_h = session->planetary_stack_picture->height;
    stack_c = session->planetary_stack_picture->channels;
  });
  if (failed) return 1;
  // NIGHTLOOM_MALLOC_INFO=1: glibc's statistics of every allocator arena
  // after the stacking step (free room at the top of a thread's arena stays
  // resident), on standard error.
  if (const char* v = std::getenv("NIGHTLOOM_MALLOC_INFO"); v != nullptr && v[0] == '1') malloc_info(0, stderr);
  // NIGHTLOOM_PICTURE_HASHES=1: hashes of the kept stack, its companion,
  // the before picture and the master, to compare runs for identity.
  if (const char* v = std::getenv("NIGHTLOOM_PICTURE_HASHES"); v != nullptr && v[0] == '1') {
    const auto hash = [](const nl::ImageBuf* p) {
      std::uint64_t h = 1469598103934665603ull;
      if (p == nullptr) return h;
      const auto* bytes = reinterpret_cast<const unsigned char*>(p->data.data());
      for (std::size_t i = 0; i < p->data.size() * sizeof(float); ++i) h = (h ^ bytes[i]) * 1099511628211ull;
      return h ^ (p->width << 32) ^ (p->height << 8) ^ p->channels;
    };
    const auto* kept = session->planetary_stack_picture ? &*session->planetary_stack_picture : nullptr;
    const auto* companion = session->planetary_result && session->planetary_result->companion
                                ? &*session->planetary_result->companion
                                : nullptr;
    std::printf("hashes: stack %016llx companion %016llx before %016llx master %016llx\n",
                static_cast<unsigned long long>(hash(kept)), static_cast<unsigned long long>(hash(companion)),
                static_cast<unsigned long long>(hash(session->before ? &*session->before : nullptr)),
                static_cast<unsigned long long>(hash(session->master ? &*session->master : nullptr)));
  }
  const double stack_mb = static_cast<double>(stack_w * stack_h * stack_c) * 4.0 / (1024.0 * 1024.0);
  std::filesystem::remove_all(cache_template);

  std::printf("threads %d, %llu frames %llux%llu, %s\n", threads, static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(session->video->info.width),
              static_cast<unsigned long long>(session->video->info.height),
              engine_only ? "stacking engine alone" : "jobs as the commands run them");
  if (ffmpeg_s > 0) {
    std::printf("ffmpeg decoding (%d threads): %.1f frames/s\n", threads, static_cast<double>(n) / ffmpeg_s);
  }
  std::printf("read_frame (1 thread): %.1f frames/s\n", static_cast<double>(n) / read_s);
  std::printf("analysis: %.2f s, %.1f frames/s, peak RSS %.0f MB, outside engine calls %.2f %%\n",
              analysis.seconds, static_cast<double>(n) / analysis.seconds, analysis_rss,
              100.0 * analysis.outside_share);
  std::printf(
      "%s: %.2f s, %llu frames stacked, %.1f stacked frames/s, peak RSS %.0f MB (%.0f MB before), "
      "stack %llux%llux%llu = %.1f MB, outside engine calls %.2f %% (previews %.2f %%)\n",
      engine_only ? "stack (engine)" : "stack and finish", stack.seconds,
      static_cast<unsigned long long>(stacked_frames), static_cast<double>(stacked_frames) / stack.seconds,
      peak_rss_mb(), rss_before_stack, static_cast<unsigned long long>(stack_w),
      static_cast<unsigned long long>(stack_h), static_cast<unsigned long long>(stack_c), stack_mb,
      100.0 * stack.outside_share, 100.0 * stack.callback_share);
  // What one live preview of the stack costs the job (it sends one a second
  // while stacking): the whole snapshot, and its stretch and PNG steps.
  if (!engine_only && session->planetary_stack_picture) {
    const nl::ImageBuf& picture = *session->planetary_stack_picture;
    nl::pipeline::PlanetaryPreview preview;
    preview.sharpen = true;
    preview.job = &job;
    constexpr int kRounds = 5;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) nl::pipeline::planetary_preview_snapshot(preview, picture, 1);
    const double snapshot_ms = seconds_since(t0) * 1000.0 / kRounds;
    t0 = std::chrono::steady_clock::now();
    nl::ImageBuf stretched;
    for (int i = 0; i < kRounds; ++i) {
      stretched = nl::planetary::stretch_to_disc(nl::pipeline::block_average_preview(picture));
    }
    const double stretch_ms = seconds_since(t0) * 1000.0 / kRounds;
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      if (!nl::exporting::encode_png_data_url(stretched, 1280)) return 1;
    }
    const double png_ms = seconds_since(t0) * 1000.0 / kRounds;
    std::printf("one preview of the %llux%llu stack: %.1f ms (block average and stretch %.1f ms, PNG %.1f ms)\n",
                static_cast<unsigned long long>(picture.width), static_cast<unsigned long long>(picture.height),
                snapshot_ms, stretch_ms, png_ms);
  }
  const double whole = analysis.seconds + stack.seconds;
  std::printf("both jobs: outside engine calls %.2f %% of %.2f s\n",
              100.0 * (analysis.outside_share * analysis.seconds + stack.outside_share * stack.seconds) / whole,
              whole);
  return 0;
}

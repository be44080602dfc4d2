// Frame grading of the capture analysis, read from SER files as a capture
// is: 640 x 480 8-bit mono and 1920 x 1080 16-bit RGGB (demosaiced on
// read). Arguments: the format (0 mono 640, 1 RGGB 1080p) and the thread
// count (0 means every thread of the pool). Reports graded frames per
// second and the peak resident size.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <map>
#include <memory>

#include "engine/planetary/capture_analysis.hpp"
#include "support/planet_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/parallel.hpp"
#include "video/open_video.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;

// Measures how fast sampled frames of a capture are read and graded. A synthetic capture is
// written to a temporary file and reopened once per format, then kept for later runs. Each run
// takes the subject's box, disc and centre from frame 0 and puts them in a context, and only the
// grading of the samples is timed. Peak memory covers the whole process so far, including the
// frames held while the capture was made.
double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Members are destroyed in reverse order, so the source goes before the directory that holds its
// file.
struct Capture {
  ts::TempDir dir;
  VideoSource source;
};

/// 8 distinct seeing frames repeated to `frames`, written once per format.
const Capture& capture(int format) {
  // References handed out stay valid as formats are added, because each capture sits behind its
  // own pointer.
  static std::map<int, std::unique_ptr<Capture>> made;
  if (auto it = made.find(format); it != made.end()) return *it->second;
  const bool rggb = format == 1;
  const std::size_t w = rggb ? 1920 : 640, h = rggb ? 1080 : 480;
  const std::size_t frames = rggb ? 48 : 256;
  ts::PlanetScene scene;
  scene.planet.centre_x = static_cast<double>(w) * 0.48;
  scene.planet.centre_y = static_cast<double>(h) * 0.5;
  scene.planet.radius_px = static_cast<double>(h) * 0.2;
  scene.planet.band_count = 6;
  scene.planet.colour = {0.9, 1.0, 0.7};
  ts::SeeingVideoOptions o;
  o.frame_count = 8;
  o.sensor = {.photons_at_white = 3000, .read_noise = 0.003, .bits = rggb ? 16 : 8};
  auto video = ts::render_seeing_video(w, h, rggb ? 3 : 1, scene, o);
  std::vector<ImageBuf> all;
  for (std::size_t i = 0; i < frames; ++i) {
    // The 8 frames repeat 6 times for RGGB and 32 times for mono, so each use needs its own
    // picture.
    all.push_back(rggb ? ts::mosaic_rggb(video.frames[i % 8]) : video.frames[i % 8].clone());
  }
  auto c = std::make_unique<Capture>();
  const auto path = c->dir.file("capture.ser");
  ts::write_planet_ser(path, all, rggb ? 16 : 8, rggb);
  auto src = video::open_video(path.string());
  if (!src) std::abort();
  c->source = std::move(*src);
  return *made.emplace(format, std::move(c)).first->second;
}

void BM_GradeFrames(benchmark::State& state) {
  const Capture& c = capture(static_cast<int>(state.range(0)));
  const auto n = static_cast<int>(state.range(1));
  par::ThreadLimit limit(n > 0 ? n : par::thread_count());
  const planetary::VideoFrames frames(c.source);
  const auto samples = planetary::sample_indices(frames.frame_count());
  planetary::GradingContext ctx;
  {
    const ImageBuf first = *frames.read(0);
    const auto L = imagebuf::luminance(first);
    ctx.width = first.width;
    ctx.height = first.height;
    ctx.subject = planetary::find_disc_box(L, ctx.width, ctx.height);
    ctx.disc = planetary::find_disc(L, ctx.width, ctx.height);
    ctx.centre = {ctx.subject.cx, ctx.subject.cy};
  }
  const planetary::PlanetaryJob job;
  // The context holds plain pointers, so the frames and the job must outlive the loop.
  ctx.source = &frames;
  ctx.job = &job;
  ctx.frame_count = samples.size();
  ctx.samples = samples.size();
  for (auto _ : state) {
    // Count and error slot are new in each iteration, so nothing carries over; the context must be
    // pointed at them again before grading.
    std::atomic<std::uint64_t> graded{0};
    planetary::ErrorSlot error;
    ctx.graded = &graded;
    ctx.error = &error;
    benchmark::DoNotOptimize(planetary::measure_frames(samples, ctx));
  }
  // The rate multiplies the samples by the iterations: 200 samples over 10 iterations in 2 s would
  // give 1000 frames per second.
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(samples.size()),
                                                      benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_GradeFrames)
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->ArgNames({"rggb1080", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace nightloom

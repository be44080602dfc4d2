// The alignment and average stack of planetary frames: warp_by_points
// throughput (point-pixel pairs per second), the whole-frame block search,
// and the average stack of an in-memory seeing video. Arguments end with
// the thread count; the peak resident size is reported as a counter.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>

#include "engine/planetary/average_stack.hpp"
#include "engine/planetary/frame_alignment.hpp"
#include "support/planet_capture.hpp"
#include "support/rng.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;

// Linux gives ru_maxrss in kilobytes, hence the division by 1024. The figure is the high-water
// mark of the whole process and never falls, so a run also reports what earlier runs reached.
double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

ts::SceneTexture texture(std::size_t size) {
  ts::TexturedScene s;
  s.width = s.height = size;
  s.disc_radius_px = static_cast<double>(size) * 0.3;
  s.disc_x = s.disc_y = static_cast<double>(size) / 2;
  return ts::make_texture(s);
}

void BM_WarpByPoints(benchmark::State& state) {
  const auto threads = static_cast<int>(state.range(0));
  par::ThreadLimit limit(threads);
  const std::size_t w = 640, h = 480;
  ImageBuf img(w, h, 3);
  for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<float>(i % 97) / 97.0f;
  // Points every 40 pixels from 20 give 16 columns by 12 rows, 192 points, so one pass counts 640
  // x 480 x 192 = 58,982,400 pairs.
  std::vector<planetary::PointOffset> pts;
  for (std::size_t y = 20; y < h; y += 40)
    for (std::size_t x = 20; x < w; x += 40)
      pts.push_back({static_cast<float>(x), static_cast<float>(y), 0.5f, -0.25f});
  for (auto _ : state) benchmark::DoNotOptimize(planetary::warp_by_points(img, pts, {0, 0}));
  const double pairs = static_cast<double>(w * h * pts.size());
  state.counters["pairs_per_s"] = benchmark::Counter(pairs, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_WarpByPoints)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AverageStack(benchmark::State& state) {
  const auto threads = static_cast<int>(state.range(0));
  const std::size_t n = 200, size = 256;
  static const auto tex = texture(size);
  // Built once and shared by the runs at each thread count. The fixed seed makes the shifts and
  // blurs repeat from one process to the next, which the checksum comparison relies on.
  static const std::vector<ImageBuf> frames = [&] {
    std::vector<ImageBuf> f;
    ts::Rng rng(3);
    for (std::size_t i = 0; i < n; ++i) {
      ImageBuf fr = ts::render_surface_frame(tex, {.shift_x = rng.normal(0, 1.5), .shift_y = rng.normal(0, 1.5),
                                                    .blur_sigma_px = rng.uniform(0.6, 1.6)});
      ts::apply_sensor(fr, {.photons_at_white = 2000, .read_noise = 0.004, .bits = 8}, 5, i);
      f.push_back(std::move(fr));
    }
    return f;
  }();
  ts::MemoryFrames source(frames);
  std::vector<PlanetaryFrameGrade> g(n);
  // The grades are filled in by hand, so no grading is timed. Each frame is selected with equal
  // sharpness, and its centre is the unshifted disc centre, 256 / 2 = 128; the random shifts of
  // about 1.5 pixels are not passed on.
  for (std::size_t i = 0; i < n; ++i) {
    g[i].index = i;
    g[i].sharpness = 1.0f;
    g[i].selected = true;
    g[i].center = {128.0f, 128.0f};
  }
  PlanetaryOptions o;
  o.upscale = 1.5f;
  planetary::PlanetaryJob job;
  job.processors = 8;
  // Set after the frames are rendered, so the limit covers the stacking but not the setup;
  // job.processors stays 8 at either thread count.
  par::ThreadLimit limit(threads);
  double checksum = 0.0;
  for (auto _ : state) {
    auto r = planetary::stack_average(source, g, o, job, n, {}, {});
    if (!r) {
      state.SkipWithError("stack failed");
      break;
    }
    // A fingerprint of the picture, to compare builds and thread counts.
    checksum = 0.0;
    // The weight runs from 1 to 1009 with the position, so moved pixels show: a then b adds a +
    // 2b, swapped they add b + 2a, where a plain sum would not change.
    for (std::size_t i = 0; i < r->picture.data.size(); ++i) {
      checksum += static_cast<double>(r->picture.data[i]) * static_cast<double>(i % 1009 + 1);
    }
    benchmark::DoNotOptimize(r);
  }
  // 17 significant digits identify a double exactly, so differing lines mean differing sums.
  std::fprintf(stderr, "average stack checksum %.17g\n", checksum);
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_mb"] = peak_rss_mb();
}
BENCHMARK(BM_AverageStack)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace nightloom

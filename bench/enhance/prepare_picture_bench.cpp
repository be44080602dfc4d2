// The preparation of the picture sent for enhancement, network excluded:
// a 6000 x 4000 deep-sky render with its stacked master (target 3 s at 8
// threads) and a 1920 x 1080 planet (target 0.3 s). Counters: the
// resident size with the session built (resident_before_MB), the process's
// peak after the runs (peak_MB; the setup's own peak is reset first where
// the kernel allows it) and one grey plane of the render (grey_plane_MB);
// the bound on the difference is the render and master copies plus four
// grey planes. Run each case alone (--benchmark_filter).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <memory>

#include "enhance_request/prepare_picture.hpp"
#include "support/planet_scene.hpp"
#include "support/synth.hpp"
#include "support/process_memory.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;

using testsupport::peak_rss_mb;
using testsupport::reset_peak_rss;
using testsupport::rss_mb;

ImageBuf deep_sky(std::size_t w, std::size_t h, std::uint64_t seed) { return ts::starry_render(w, h, seed); }

std::unique_ptr<SessionEntry> entry_of(ImageBuf render, std::optional<ImageBuf> master, const char* file) {
  Session session;
  session.analysis.name = "bench";
  SessionFrame frame;
  frame.path = file;
  session.analysis.frames.push_back(std::move(frame));
  session.render_table[Style::natural] = std::move(render);
  session.master = std::move(master);
  return std::make_unique<SessionEntry>(std::move(session));
}

void run(benchmark::State& state, SessionEntry& entry, std::size_t w, std::size_t h) {
  par::ThreadLimit limit(static_cast<int>(state.range(0)));
  reset_peak_rss();
  const double before = rss_mb();
  for (auto _ : state) {
    auto p = enhance_request::prepare_picture(entry, Style::natural, false, 0.35f);
    if (!p) state.SkipWithError(p.error().c_str());
    benchmark::DoNotOptimize(p);
  }
  state.counters["resident_before_MB"] = before;
  state.counters["peak_MB"] = peak_rss_mb();
  state.counters["grey_plane_MB"] = static_cast<double>(w * h * sizeof(float)) / (1024.0 * 1024.0);
}

void BM_PrepareDeepSky(benchmark::State& state) {
  static const auto entry = [] {
    ImageBuf render = deep_sky(6000, 4000, 3);
    ImageBuf master = deep_sky(6000, 4000, 4);
    return entry_of(std::move(render), std::move(master), "/data/light_001.fits");
  }();
  run(state, *entry, 6000, 4000);
}
BENCHMARK(BM_PrepareDeepSky)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PreparePlanet(benchmark::State& state) {
  static const auto entry = [] {
    ts::PlanetScene s;
    s.planet.centre_x = 900;
    s.planet.centre_y = 520;
    s.planet.radius_px = 150;
    s.planet.band_count = 7;
    s.planet.band_contrast = 0.4;
    s.sky = 0.02;
    s.noise_sigma = 0.003;
    return entry_of(ts::render_scene(1920, 1080, 3, s), std::nullopt, "/data/jupiter_001.ser");
  }();
  run(state, *entry, 1920, 1080);
}
BENCHMARK(BM_PreparePlanet)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace nightloom

// The preparation of the picture sent for enhancement, network excluded:
// a 6000 x 4000 deep-sky render with its stacked master (target 3 s at 8
// threads) and a 1920 x 1080 planet (target 0.3 s).
//
// Memory (the *Memory cases, registered last): the bound on what a
// preparation holds at its peak is its render and master copies plus four
// grey planes of the render. The counters give the peak resident rise of
// one preparation over the resident size before it (rise_MB; every block of
// 1 MiB or more straight from the system and back, no freed blocks kept, so
// that the rise is what the step holds), that bound (bound_MB) and one grey
// plane (grey_plane_MB). Those allocation settings stay for the rest of the
// process: run the memory cases alone (--benchmark_filter) or after the
// timed ones.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

#include "enhance_request/prepare_picture.hpp"
#include "support/planet_scene.hpp"
#include "support/synth.hpp"
#include "support/process_memory.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;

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

// Timed runs with the process's usual allocation; resident_rise_MB is how
// far the resident size rose over the runs, freed blocks the heap or the
// overwrite buffers keep included.
void run(benchmark::State& state, SessionEntry& entry) {
  par::ThreadLimit limit(static_cast<int>(state.range(0)));
  ts::reset_peak_rss();
  const double before = ts::rss_mb();
  for (auto _ : state) {
    auto p = enhance_request::prepare_picture(entry, Style::natural, false, 0.35f);
    if (!p) state.SkipWithError(p.error().c_str());
    benchmark::DoNotOptimize(p);
  }
  state.counters["resident_rise_MB"] = ts::peak_rss_mb() - before;
}

void peak_rise(benchmark::State& state, SessionEntry& entry) {
  par::ThreadLimit limit(static_cast<int>(state.range(0)));
  const ImageBuf& render = entry.session.render_table.at(Style::natural);
  const double mb = 1024.0 * 1024.0;
  const double grey = static_cast<double>(render.plane_size() * sizeof(float)) / mb;
  double copies = static_cast<double>(render.data.size() * sizeof(float)) / mb;
  if (entry.session.master) copies += static_cast<double>(entry.session.master->data.size() * sizeof(float)) / mb;
  ts::large_blocks_from_the_system();
  double rise = 0;
  for (auto _ : state) {
    rise = std::max(rise, ts::peak_rise_mb([&] {
      auto p = enhance_request::prepare_picture(entry, Style::natural, false, 0.35f);
      if (!p) state.SkipWithError(p.error().c_str());
      benchmark::DoNotOptimize(p);
    }));
  }
  state.counters["rise_MB"] = rise;
  state.counters["bound_MB"] = copies + 4.0 * grey;
  state.counters["grey_plane_MB"] = grey;
}

SessionEntry& deep_sky_entry() {
  static const auto entry = [] {
    ImageBuf render = deep_sky(6000, 4000, 3);
    ImageBuf master = deep_sky(6000, 4000, 4);
    return entry_of(std::move(render), std::move(master), "/data/light_001.fits");
  }();
  return *entry;
}

SessionEntry& planet_entry() {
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
  return *entry;
}

void BM_PrepareDeepSky(benchmark::State& state) { run(state, deep_sky_entry()); }
BENCHMARK(BM_PrepareDeepSky)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PreparePlanet(benchmark::State& state) { run(state, planet_entry()); }
BENCHMARK(BM_PreparePlanet)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PreparePlanetMemory(benchmark::State& state) { peak_rise(state, planet_entry()); }
BENCHMARK(BM_PreparePlanetMemory)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PrepareDeepSkyMemory(benchmark::State& state) { peak_rise(state, deep_sky_entry()); }
BENCHMARK(BM_PrepareDeepSkyMemory)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
}  // namespace nightloom

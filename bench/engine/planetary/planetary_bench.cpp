// The per-frame measures of planetary grading on 640 x 480 and 1920 x 1080
// frames: the subject box, the Laplacian sharpness and the planet check.
// Arguments: the frame width (its height follows) and the thread count
// (0 means every thread of the pool).
#include <benchmark/benchmark.h>

#include <map>

#include "engine/planetary/frame_measures.hpp"
#include "engine/planetary/planetcheck.hpp"
#include "support/planet_scene.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;

/// A banded, limb-darkened planet with two moons, seeing and noise, its
/// radius a fifth of the frame height.
const ImageBuf& frame(std::size_t width) {
  static std::map<std::size_t, ImageBuf> frames;
  auto it = frames.find(width);
  if (it != frames.end()) return it->second;
  const std::size_t height = width == 640 ? 480 : 1080;
  ts::PlanetScene s;
  s.planet.centre_x = static_cast<double>(width) * 0.47;
  s.planet.centre_y = static_cast<double>(height) * 0.52;
  s.planet.radius_px = static_cast<double>(height) * 0.2;
  s.planet.band_count = 6;
  s.planet.limb_darkening = 0.5;
  s.planet.blur_sigma_px = 1.5;
  s.moons = {{s.planet.centre_x + s.planet.radius_px * 2, s.planet.centre_y, 3, 0.6}};
  s.sky = 0.03;
  s.noise_sigma = 0.01;
  return frames.emplace(width, ts::render_scene(width, height, 1, s)).first->second;
}

par::ThreadLimit limit_for(const benchmark::State& state) {
  const auto n = static_cast<int>(state.range(1));
  return par::ThreadLimit(n > 0 ? n : par::thread_count());
}

void sizes(benchmark::internal::Benchmark* b) {
  for (const int w : {640, 1920})
    for (const int t : {1, 0}) b->Args({w, t});
  b->ArgNames({"width", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

void BM_FindDiscBox(benchmark::State& state) {
  const ImageBuf& img = frame(static_cast<std::size_t>(state.range(0)));
  const auto limit = limit_for(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(planetary::find_disc_box(img.plane(0), img.width, img.height));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(img.plane_size()));
}
BENCHMARK(BM_FindDiscBox)->Apply(sizes);

void BM_LaplacianEnergy(benchmark::State& state) {
  const ImageBuf& img = frame(static_cast<std::size_t>(state.range(0)));
  const auto limit = limit_for(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        planetary::laplacian_energy(img.plane(0), img.width, 0, img.width, 2, img.height - 2));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(img.plane_size()));
}
BENCHMARK(BM_LaplacianEnergy)->Apply(sizes);

void BM_FindPlanet(benchmark::State& state) {
  const ImageBuf& img = frame(static_cast<std::size_t>(state.range(0)));
  const auto limit = limit_for(state);
  bool found = false;
  for (auto _ : state) {
    const auto f = planetcheck::find_planet(img.plane(0), img.width, img.height);
    found = f.has_value();
    benchmark::DoNotOptimize(f);
  }
  state.counters["found"] = found ? 1 : 0;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(img.plane_size()));
}
BENCHMARK(BM_FindPlanet)->Apply(sizes);

}  // namespace
}  // namespace nightloom

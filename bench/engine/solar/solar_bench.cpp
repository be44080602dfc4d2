// Solar finishing of a 2000 x 2000 x 3 Sun (radius 800 px, darkened towards
// the limb, with prominences): the limb flattening followed by
// finish_solar, as the stacking run does it. Argument: the thread count.
// The memory case reports finish_solar's peak resident rise in planes of
// the picture (its output of three planes included).
#include <benchmark/benchmark.h>

#include <algorithm>

#include "engine/finishing/detail_enhancement.hpp"
#include "engine/solar/limb_darkening.hpp"
#include "engine/solar/solar_finishing.hpp"
#include "support/process_memory.hpp"
#include "support/sun_scene.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

const ImageBuf& sun() {
  static const ImageBuf picture = [] {
    testsupport::SunScene s;
    s.cx = 1000.4;
    s.cy = 990.7;
    s.radius_px = 800;
    s.prominences = {{0.5, 30, 15, 0.1}, {2.5, 40, 20, 0.08}, {4.0, 25, 12, 0.12}};
    return testsupport::render_sun(2000, 2000, 3, s);
  }();
  return picture;
}

void BM_FlattenAndFinishSolar(benchmark::State& state) {
  const par::ThreadLimit limit(static_cast<int>(state.range(0)));
  const ImageBuf& img = sun();
  for (auto _ : state) {
    const solar::LimbResult limb = solar::flatten_limb_darkening(img, true);
    benchmark::DoNotOptimize(solar::finish_solar(limb.image, limb, solar::SolarPalette::hydrogenAlpha));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(img.plane_size()));
}
BENCHMARK(BM_FlattenAndFinishSolar)->Arg(1)->Arg(8)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

/// The peak resident rise of `run` over three runs, in planes of `image`,
/// after one run that is not counted (the allocator's and the pool's own
/// first-use growth).
template <typename Run>
double peak_rise_planes(benchmark::State& state, const ImageBuf& image, Run run) {
  testsupport::large_blocks_from_the_system();
  benchmark::DoNotOptimize(run());
  double rise = 0;
  for (auto _ : state) {
    rise = std::max(rise, testsupport::peak_rise_mb([&] { benchmark::DoNotOptimize(run()); }));
  }
  return rise / (static_cast<double>(image.plane_size() * sizeof(float)) / (1024.0 * 1024.0));
}

void BM_FinishSolarPeakPlanes(benchmark::State& state) {
  const par::ThreadLimit limit(static_cast<int>(state.range(0)));
  const solar::LimbResult limb = solar::flatten_limb_darkening(sun(), true);
  state.counters["peak_rise_planes"] = peak_rise_planes(state, limb.image, [&] {
    return solar::finish_solar(limb.image, limb, solar::SolarPalette::hydrogenAlpha);
  });
}
BENCHMARK(BM_FinishSolarPeakPlanes)->Arg(1)->Arg(8)->ArgName("threads")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The contrast boost alone on the same picture (its output included), to
// tell finish_solar's own planes from the boost's working set.
void BM_BoostLocalContrastPeakPlanes(benchmark::State& state) {
  const par::ThreadLimit limit(static_cast<int>(state.range(0)));
  const solar::LimbResult limb = solar::flatten_limb_darkening(sun(), true);
  state.counters["peak_rise_planes"] = peak_rise_planes(
      state, limb.image, [&] { return enhance::boost_local_contrast(limb.image, 0.28f, 0.12f, 1.0f); });
}
BENCHMARK(BM_BoostLocalContrastPeakPlanes)->Arg(1)->Arg(8)->ArgName("threads")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace nightloom

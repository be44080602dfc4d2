// Solar finishing of a 2000 x 2000 x 3 Sun (radius 800 px, darkened towards
// the limb, with prominences): the limb flattening followed by
// finish_solar, as the stacking run does it. Argument: the thread count.
#include <benchmark/benchmark.h>

#include "engine/solar/limb_darkening.hpp"
#include "engine/solar/solar_finishing.hpp"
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

}  // namespace
}  // namespace nightloom

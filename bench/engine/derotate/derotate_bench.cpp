// Derotation on 800 x 800 x 3 stacks of a banded Jupiter of radius 300 px:
// the warp (megapixels of output per second) against the plain oracle on
// one thread, and the combination of three stacks 10 minutes apart (two
// trial warps, 73 per non-reference stack, three final warps).
// Arguments: the thread count.
#include <benchmark/benchmark.h>

#include <numbers>
#include <vector>

#include "engine/derotate/combine.hpp"
#include "engine/derotate/warp.hpp"
#include "support/globe_scene.hpp"
#include "support/warp_oracle.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;
// Times one warp of a rendered planet disc to another moment, the same warp through a reference
// routine, and the joining of three stacks. The stacks are rendered once, on first use, and then
// shared read-only. Both warp benchmarks take the first stack, the same pair of discs and the same
// 600 s step, so their pixel rates compare directly; a change to the inputs of one has to be made
// in the other too.
constexpr double axis = -std::numbers::pi - 10.0 * std::numbers::pi / 180.0;
constexpr std::size_t side = 800;

ts::GlobeScene scene_at(double time_s, double dx) {
  ts::GlobeScene s = ts::banded_jupiter(400.3 + dx, 399.6, 300, axis);
  s.time_s = time_s;
  return s;
}

const std::vector<derotate::CaptureStack>& stacks() {
  static const std::vector<derotate::CaptureStack> all = [] {
    std::vector<derotate::CaptureStack> v;
    for (int k = 0; k < 3; ++k) {
      // Scene time and time stamp must advance together: for k = 2 the globe is rendered at 1200 s
      // and stamped 1,200,000 ms after the first. That stack is also shifted by 1.25 px in x, so
      // the discs do not coincide.
      v.push_back({ts::render_globe(side, side, 3, scene_at(600.0 * k, k == 2 ? 1.25 : 0.0)),
                   1'760'000'000'000 + 600'000LL * k, k == 1 ? 2.0f : 1.0f});
    }
    return v;
  }();
  return all;
}

derotate::PlanetDisc disc_of(const ts::GlobeScene& s) { return {s.cx, s.cy, s.radius_px, s.axis_angle, 0.0}; }

void BM_WarpToMoment(benchmark::State& state) {
  const par::ThreadLimit limit(static_cast<int>(state.range(0)));
  const ImageBuf& source = stacks()[0].picture;
  const derotate::PlanetDisc from = disc_of(scene_at(0, 0)), to = disc_of(scene_at(0, 0.7));
  const derotate::PlanetRotation rotation = *derotate::planet_rotation("jupiter");
  for (auto _ : state) {
    benchmark::DoNotOptimize(derotate::warp_to_moment(source, from, to, side, side, rotation, 600.0, 1.0));
  }
  // Counts output pixels, not samples: 800 x 800 = 640,000 per iteration, although each pixel has
  // three channels.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(side * side));
}
// Wall-clock time is used because the CPU time of the calling thread would leave out work done on
// other threads.
BENCHMARK(BM_WarpToMoment)->Arg(1)->Arg(8)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OracleWarp(benchmark::State& state) {
  const ImageBuf& source = stacks()[0].picture;
  const derotate::PlanetDisc from = disc_of(scene_at(0, 0)), to = disc_of(scene_at(0, 0.7));
  const derotate::PlanetRotation rotation = *derotate::planet_rotation("jupiter");
  for (auto _ : state) {
    benchmark::DoNotOptimize(ts::oracle_warp(source, from, to, side, side, rotation, 600.0, 1.0));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(side * side));
}
BENCHMARK(BM_OracleWarp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CombineStacks(benchmark::State& state) {
  const par::ThreadLimit limit(static_cast<int>(state.range(0)));
  const derotate::PlanetRotation rotation = *derotate::planet_rotation("jupiter");
  for (auto _ : state) {
    benchmark::DoNotOptimize(derotate::combine_stacks(stacks(), rotation));
  }
}
BENCHMARK(BM_CombineStacks)->Arg(1)->Arg(8)->ArgName("threads")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nightloom

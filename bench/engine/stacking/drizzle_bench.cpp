// Drizzle: pouring one 24 MP colour frame (6000 x 4000 x 3) into a 2x
// output grid (12000 x 8000, 1.5 GB of sums and weights) with pixfrac 0.7,
// through a slightly turned and shifted transform, on 1 thread and on all.
// Reported as frames per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "engine/stacking/drizzle.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

constexpr std::size_t kWidth = 6000, kHeight = 4000;

const ImageBuf& colour_frame() {
  static const ImageBuf frame = [] {
    ImageBuf f(kWidth, kHeight, 3);
    testsupport::add_sky(f, testsupport::Sky{0.1, 1e-6, 0.0, 0.1});
    testsupport::add_gaussian_noise(f, 0.01, 3);
    return f;
  }();
  return frame;
}

void BM_DrizzleAddFrame(benchmark::State& state) {
  std::unique_ptr<par::ThreadLimit> limit;
  if (state.range(0) > 0)
    limit = std::make_unique<par::ThreadLimit>(static_cast<int>(state.range(0)));
  const ImageBuf& frame = colour_frame();
  const std::vector<std::uint8_t> mask(frame.plane_size(), 1);
  AffineTransform t;
  const float turn = 0.002f;
  t.a = std::cos(turn);
  t.b = -std::sin(turn);
  t.c = std::sin(turn);
  t.d = std::cos(turn);
  t.tx = 3.37f;
  t.ty = -2.61f;
  DrizzleAccumulator acc = DrizzleAccumulator::create(kWidth, kHeight, 3, 2.0f, 0.7f);
  for (auto _ : state) {
    drizzle::add_frame(acc, frame, t, mask, 0.0f, 1.0f);
    benchmark::DoNotOptimize(acc.weights.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrizzleAddFrame)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(0)
    ->ArgName("threads(0=all)")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

}  // namespace
}  // namespace nightloom

// Dual-band separation and palettes on a 6000 x 4000 colour field: the
// 81 x 81 opening of the weight step, one line denoise without a network,
// the whole line separation and the whole palette split (on 8 and on 2
// threads), each with the process's peak resident memory so far. Run one
// benchmark per process (--benchmark_filter) for a per-case peak.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <vector>

#include "engine/narrowband/dualband_denoise.hpp"
#include "engine/narrowband/dualband_palette.hpp"
#include "engine/narrowband/line_separation.hpp"
#include "support/dualband_field.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

constexpr std::size_t kW = 6000;
constexpr std::size_t kH = 4000;

const testsupport::DualBandField& field() {
  static const testsupport::DualBandField f = [] {
    testsupport::DualBandFieldOptions o;
    o.width = kW;
    o.height = kH;
    o.scale = 7.0;
    o.star_count = 20000;
    o.band_px = 60;
    return testsupport::make_dual_band_field(o);
  }();
  return f;
}

EnvLookup no_network() {
  return [](std::string_view name) -> std::optional<std::string> {
    if (name == "NIGHTLOOM_LEARNED_OFF") return std::string("1");
    // The step breakdown, when the bench runs with it.
    if (name == "NIGHTLOOM_DUALBAND_TIMING" && std::getenv("NIGHTLOOM_DUALBAND_TIMING")) return std::string("1");
    return std::nullopt;
  };
}

void peak(benchmark::State& state) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["peak_MB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_Opening81(benchmark::State& state) {
  const par::ThreadLimit limit(static_cast<int>(state.range(0)));
  const auto plane = field().picture.plane(0);
  const std::vector<float> d(plane.begin(), plane.end());
  // As the weight step runs it: two planes, written over in turn.
  std::vector<float> a(d.size()), b(d.size());
  for (auto _ : state) {
    dualband::line_filter_into(d, kW, kH, 40, 1, 0, dualband::LineOp::minimum, a);
    dualband::line_filter_into(a, kW, kH, 40, 0, 1, dualband::LineOp::minimum, b);
    dualband::line_filter_into(b, kW, kH, 40, 1, 0, dualband::LineOp::maximum, a);
    dualband::line_filter_into(a, kW, kH, 40, 0, 1, dualband::LineOp::maximum, b);
    benchmark::DoNotOptimize(b.data());
  }
  peak(state);
}
BENCHMARK(BM_Opening81)->Arg(8)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DenoiseLineWithoutNetwork(benchmark::State& state) {
  const auto plane = field().picture.plane(0);
  for (auto _ : state) {
    auto d = dualband::denoise_line(plane, kW, kH, no_network());
    benchmark::DoNotOptimize(d.plane.data());
  }
  peak(state);
}
BENCHMARK(BM_DenoiseLineWithoutNetwork)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SeparateLines(benchmark::State& state) {
  const par::ThreadLimit limit(static_cast<int>(state.range(0)));
  const std::vector<float> mask(kW * kH, 0.0f);
  const ImageBuf& picture = field().picture;  // made before the timing, not in its first iteration
  for (auto _ : state) {
    auto l = dualband::separate_lines(picture, mask, no_network());
    benchmark::DoNotOptimize(l.weight.data());
  }
  peak(state);
}
BENCHMARK(BM_SeparateLines)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_SplitPalette(benchmark::State& state) {
  const par::ThreadLimit limit(static_cast<int>(state.range(0)));
  const ImageBuf& picture = field().picture;  // made before the timing
  for (auto _ : state) {
    auto r = dualband::split_palette(picture, DualBandPalette::hubble, {}, no_network());
    benchmark::DoNotOptimize(r.picture.data.data());
  }
  peak(state);
}
BENCHMARK(BM_SplitPalette)->Arg(8)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace nightloom


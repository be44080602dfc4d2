// The finishing chain on a 24-megapixel colour master, one look per
// iteration: with the production stage table (learned restoration off), and
// with every stage slot empty (the chain's own road). The thread argument 0
// means every thread of the pool.
#include <benchmark/benchmark.h>

#include "pipeline/finish/finish_style.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;

constexpr std::size_t kWidth = 6000, kHeight = 4000;

// 3000 coloured stars on a sky with a gradient and noise.
const ImageBuf& linear_master() {
  static const ImageBuf img = [] {
    const ts::RandomStarOptions o{.count = 3000, .width = kWidth, .height = kHeight, .margin_px = 10,
                                  .flux_min = 2, .flux_max = 400, .fwhm_px = 3.5};
    ImageBuf rgb(kWidth, kHeight, 3);
    const std::vector<double> gains = {1.1, 1.0, 0.85};
    ts::add_stars(rgb, ts::random_stars(o, 1), {}, gains);
    ts::add_sky(rgb, ts::Sky{0.05, 2e-6, -1e-6});
    ts::add_gaussian_noise(rgb, 0.003, 1);
    return rgb;
  }();
  return img;
}

SceneMeasurement bench_measurement() {
  SceneMeasurement m;
  m.sky_fraction = 0.7f;
  m.dynamic_range = 120.0f;
  m.relative_noise = 0.1f;
  m.star_density = 1500.0f;
  m.object_snr = 40.0f;
  return m;
}

// Every stage of the production table.
void BM_FinishStyle(benchmark::State& state) {
  const ImageBuf& img = linear_master();
  const auto n = static_cast<int>(state.range(0));
  const par::ThreadLimit limit(n > 0 ? n : par::thread_count());
  const SceneMeasurement m = bench_measurement();
  const Adjustments adj;
  const ColorAdjustments colour;
  for (auto _ : state) {
    auto r = pipeline::finish_style(img, TargetKind::nebula, Style::enhanced, adj, colour, {0, 0}, m, {}, 0, false);
    benchmark::DoNotOptimize(r.picture.data.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(img.plane_size()));
}
BENCHMARK(BM_FinishStyle)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The chain's own road: every slot of the stage table empty, so only the
// look resolution, the stretch, saturation, black point, levels and the
// colour tools run.
void BM_FinishStyleMainRoad(benchmark::State& state) {
  const ImageBuf& img = linear_master();
  const auto n = static_cast<int>(state.range(0));
  const par::ThreadLimit limit(n > 0 ? n : par::thread_count());
  const Adjustments adj;
  const ColorAdjustments colour;
  const pipeline::FinishRequest rq{img, TargetKind::nebula, Style::enhanced, adj, colour, {0, 0},
                                   bench_measurement(), {}, 0, false};
  const pipeline::FinishingStages empty{};
  for (auto _ : state) {
    auto r = pipeline::finish_style(rq, empty);
    benchmark::DoNotOptimize(r.picture.data.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(img.plane_size()));
}
BENCHMARK(BM_FinishStyleMainRoad)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nightloom

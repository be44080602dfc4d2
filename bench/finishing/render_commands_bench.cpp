// The render commands on a 6000 x 4000 master with learned restoration off:
// a quick update_render (render on the 1200 px copy plus both PNG
// previews), the box reduction against a plain copy of the same bytes, and
// the peak memory of finishing a session (run that one alone:
// --benchmark_filter=FinishSession, so the process peak is its own).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstring>
#include <memory>
#include <vector>

#include "pipeline/finish/finish_session.hpp"
#include "pipeline/finish/reduced_copies.hpp"
#include "pipeline/finish/rerender.hpp"
#include "support/synth.hpp"

namespace nightloom {
namespace {

constexpr std::size_t kWidth = 6000;
constexpr std::size_t kHeight = 4000;

ImageBuf large_master() {
  ImageBuf m(kWidth, kHeight, 3);
  for (std::size_t c = 0; c < 3; ++c) {
    std::span<float> plane = m.plane_mut(c);
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = 0.05f + 0.01f * static_cast<float>(c);
  }
  testsupport::RandomStarOptions options;
  options.width = kWidth;
  options.height = kHeight;
  options.count = 2000;
  options.flux_min = 0.5;
  options.flux_max = 20.0;
  options.margin_px = 8;
  testsupport::add_stars(m, testsupport::random_stars(options, 3));
  testsupport::add_gaussian_noise(m, 0.003, 4);
  return m;
}

void BM_QuickUpdateRender(benchmark::State& state) {
  Session s;
  s.master = large_master();
  // The first quick render makes the reduced copy; the page's drags reuse it.
  (void)pipeline::ensure_quick_preview(s);
  Adjustments a;
  float exposure = 0.0f;
  for (auto _ : state) {
    a.exposure = exposure;
    exposure += 0.01f;
    auto preview = pipeline::quick_render(s, Style::enhanced, a, std::nullopt);
    if (!preview) state.SkipWithError(preview.error().c_str());
    benchmark::DoNotOptimize(preview);
  }
}
BENCHMARK(BM_QuickUpdateRender)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_DownscaleBox(benchmark::State& state) {
  const ImageBuf m = large_master();
  for (auto _ : state) {
    ImageBuf out = pipeline::downscale_box(m, static_cast<std::uint64_t>(state.range(0)));
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.data.size() * sizeof(float)));
}
BENCHMARK(BM_DownscaleBox)->Arg(2)->Arg(3)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: reading the same bytes once and writing them once.
void BM_PlainCopy(benchmark::State& state) {
  const ImageBuf m = large_master();
  std::vector<float> out(m.data.size());
  for (auto _ : state) {
    std::memcpy(out.data(), m.data.data(), m.data.size() * sizeof(float));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.data.size() * sizeof(float)));
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FinishSession(benchmark::State& state) {
  const double plane_mb = static_cast<double>(kWidth * kHeight * sizeof(float)) / (1024.0 * 1024.0);
  for (auto _ : state) {
    Session s;
    s.master = large_master();
    s.picture_source = 3;
    Job job("bench");
    auto result = pipeline::finish_session(s, Style::enhanced, job);
    if (!result) state.SkipWithError(result.error().c_str());
    benchmark::DoNotOptimize(result);
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  // The master, three looks (three planes each) and ten working planes.
  state.counters["budget_mb"] = plane_mb * (3 + 3 * 3 + 10);
}
BENCHMARK(BM_FinishSession)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace nightloom

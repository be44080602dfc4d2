// Gradient removal, the display stretch and the detail stage in place on a
// 24-megapixel colour master.
// The thread argument 0 means every thread of the pool.
#include <benchmark/benchmark.h>

#include "engine/finishing/background.hpp"
#include "engine/finishing/detail_enhancement.hpp"
#include "engine/finishing/stretch.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;

// Times single finishing steps on one large synthetic star picture, which is built on first use
// and shared by all the benchmarks. That picture must stay unchanged: the gradient and stretch
// steps return their results separately, while the in-place detail step gets a fresh copy per
// iteration. Anything a step needs beforehand, such as stretch parameters or star masks, is worked
// out before the timing loop.
constexpr std::size_t kWidth = 6000, kHeight = 4000;

// 3000 stars on a sky with a gradient and noise, in three channels.
const ImageBuf& master() {
  static const ImageBuf img = [] {
    const ts::RandomStarOptions o{.count = 3000, .width = kWidth, .height = kHeight, .margin_px = 10,
                                  .flux_min = 2, .flux_max = 400, .fwhm_px = 3.5};
    // The stars are drawn on one channel and then copied to three, so they are neutral in colour;
    // sky and noise are added only after that, to the three-channel picture.
    ts::StarField f = ts::random_star_field(o, {}, 1);
    ImageBuf rgb = f.image.mono_to_rgb();
    ts::add_sky(rgb, ts::Sky{0.05, 2e-6, -1e-6});
    ts::add_gaussian_noise(rgb, 0.003, 1);
    return rgb;
  }();
  return img;
}

// The caller must keep the result in a named variable until the timing loop has ended, since a
// discarded temporary would be destroyed before the loop starts.
par::ThreadLimit limit_for(const benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  return par::ThreadLimit(n > 0 ? n : par::thread_count());
}

void BM_RemoveGradientLinear(benchmark::State& state) {
  const ImageBuf& img = master();
  const auto limit = limit_for(state);
  for (auto _ : state) {
    auto r = background::remove_gradient(img, background::BackgroundModel::linear);
    benchmark::DoNotOptimize(r.image.data.data());
  }
  // Items are samples here, not pixels: 6000 x 4000 x 3 = 72 million per iteration.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(img.data.size()));
}
BENCHMARK(BM_RemoveGradientLinear)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RemoveGradientAdaptive(benchmark::State& state) {
  const ImageBuf& img = master();
  const auto limit = limit_for(state);
  for (auto _ : state) {
    auto r = background::remove_gradient(img, background::BackgroundModel::adaptive);
    benchmark::DoNotOptimize(r.image.data.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(img.data.size()));
}
BENCHMARK(BM_RemoveGradientAdaptive)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FitStretch(benchmark::State& state) {
  const ImageBuf& img = master();
  const auto limit = limit_for(state);
  for (auto _ : state) {
    const StretchParams p = stretch::fit_stretch(img, false, 0.2f, 0.3f, 0.0f);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_FitStretch)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ApplyStretch(benchmark::State& state) {
  const ImageBuf& img = master();
  // Fitted once outside the loop, so the figure covers only applying the curve.
  const StretchParams p = stretch::fit_stretch(img, false, 0.2f, 0.3f, 0.0f);
  const auto limit = limit_for(state);
  for (auto _ : state) {
    ImageBuf out = stretch::apply_stretch(img, p);
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(img.data.size()));
}
BENCHMARK(BM_ApplyStretch)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The detail stage in place on the stretched master, its stars guarded by a
// mask of discs round them; argument 0: the lean split (bands of rows),
// 1: the whole split. All threads.
void BM_DetailInPlace(benchmark::State& state) {
  const ImageBuf& img = master();
  const ImageBuf stretched =
      stretch::apply_stretch(img, stretch::fit_stretch(img, false, 0.2f, 0.3f, 0.0f));
  std::vector<float> narrow(img.plane_size(), 0.0f);
  const std::vector<float> wide(img.plane_size(), 0.0f);
  const auto& lum = stretched.plane(1);
  // The mask is a plain threshold on the second channel of the stretched picture: 0.62 gives 1,
  // while exactly 0.5 gives 0. It is passed to the stage twice below, and `wide` stays zero
  // everywhere.
  for (std::size_t i = 0; i < narrow.size(); ++i) narrow[i] = lum[i] > 0.5f ? 1.0f : 0.0f;
  const auto split = state.range(0) == 0 ? enhance::SplitMemory::lean : enhance::SplitMemory::whole;
  for (auto _ : state) {
    // The stage overwrites its input, so each iteration needs an untouched copy; otherwise the
    // second would enhance the result of the first. Copying 72 million samples is kept out of the
    // measured time.
    state.PauseTiming();
    ImageBuf picture = stretched.clone();
    state.ResumeTiming();
    enhance::enhance_detail_in_place(picture, 0.5f, 0.5f, narrow, wide, 1.0f, narrow, split);
    benchmark::DoNotOptimize(picture.data.data());
  }
}
BENCHMARK(BM_DetailInPlace)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nightloom

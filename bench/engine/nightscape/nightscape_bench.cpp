// Sky and ground of a 24-megapixel nightscape: stars over the upper two
// thirds, a darker starless landscape below. The thread argument 0 means
// every thread of the pool.
#include <benchmark/benchmark.h>

#include "engine/nightscape/nightscape.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;

// Renders one synthetic picture on first use and times two nightscape calls on it, the ground
// search and the sky weight map. Both benchmarks take their thread cap from the shared helper and
// fetch the picture before their loops, so rendering stays out of the measured time.
constexpr std::size_t kWidth = 6000, kHeight = 4000;

const ImageBuf& frame() {
  static const ImageBuf img = [] {
    // Integer division gives 8000 / 3 = 2666, so the stars are confined to rows 0 to 2665; the
    // brightness step below uses the same expression and must move with it.
    const ts::RandomStarOptions o{.count = 20000,
                                  .width = kWidth,
                                  .height = kHeight * 2 / 3,
                                  .margin_px = 2,
                                  .flux_min = 0.4,
                                  .flux_max = 6,
                                  .fwhm_px = 3};
    ts::StarField f = ts::render_star_field(kWidth, kHeight, ts::random_stars(o, 1), {}, 3);
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t y = 0; y < kHeight; ++y)
        for (std::size_t x = 0; x < kWidth; ++x)
          f.image.at(c, x, y) += y < kHeight * 2 / 3 ? 0.1f : 0.03f;
    ts::add_gaussian_noise(f.image, 0.002, 2);
    // A member of a local is not moved implicitly on return; without the move the whole
    // three-plane picture would be copied.
    return std::move(f.image);
  }();
  return img;
}

par::ThreadLimit limit_for(const benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  return par::ThreadLimit(n > 0 ? n : par::thread_count());
}

void BM_FindGround(benchmark::State& state) {
  const auto limit = limit_for(state);
  const ImageBuf& img = frame();
  // Kept outside the loop so the last split's share reaches the counter. The scene has 1334 darker
  // rows of 4000, about 0.33, to compare it with.
  float share = 0;
  for (auto _ : state) {
    const nightscape::GroundSplit g = nightscape::find_ground(img);
    share = g.ground_share;
    benchmark::DoNotOptimize(g);
  }
  state.counters["groundShare"] = share;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWidth * kHeight));
}
BENCHMARK(BM_FindGround)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SkyWeightMap(benchmark::State& state) {
  const auto limit = limit_for(state);
  const ImageBuf& img = frame();
  for (auto _ : state) benchmark::DoNotOptimize(nightscape::sky_weight_map(img));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWidth * kHeight));
}
BENCHMARK(BM_SkyWeightMap)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace nightloom

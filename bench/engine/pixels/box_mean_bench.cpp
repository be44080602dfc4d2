// The box-mean pass on a 24-megapixel plane: a rows pass, a columns pass and
// the box blur (both), at radius 2 and 64. The cost must not grow with the
// radius. The thread argument 0 means every thread of the pool.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "engine/pixels/box_mean.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

constexpr std::size_t kWidth = 6000, kHeight = 4000;

const std::vector<float>& plane() {
  static const std::vector<float> p = [] {
    std::vector<float> v(kWidth * kHeight);
    std::uint32_t s = 12345u;
    for (float& x : v) {
      s = s * 1664525u + 1013904223u;
      x = static_cast<float>(s >> 8) / 16777216.0f;
    }
    return v;
  }();
  return p;
}

par::ThreadLimit limit_for(const benchmark::State& state) {
  const auto n = static_cast<int>(state.range(1));
  return par::ThreadLimit(n > 0 ? n : par::thread_count());
}

void BM_BoxMeanRows(benchmark::State& state) {
  const auto limit = limit_for(state);
  const auto r = static_cast<std::size_t>(state.range(0));
  const std::vector<float>& p = plane();
  for (auto _ : state)
    benchmark::DoNotOptimize(starmgmt::separable_pass(r, p, kWidth, 1, kHeight, kWidth));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWidth * kHeight));
}

void BM_BoxMeanColumns(benchmark::State& state) {
  const auto limit = limit_for(state);
  const auto r = static_cast<std::size_t>(state.range(0));
  const std::vector<float>& p = plane();
  for (auto _ : state)
    benchmark::DoNotOptimize(starmgmt::separable_pass(r, p, kHeight, kWidth, kWidth, 1));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWidth * kHeight));
}

void BM_BoxBlur(benchmark::State& state) {
  const auto limit = limit_for(state);
  const auto r = static_cast<std::size_t>(state.range(0));
  const std::vector<float>& p = plane();
  for (auto _ : state) benchmark::DoNotOptimize(starmgmt::box_blur(p, kWidth, kHeight, r));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWidth * kHeight));
}

// The floor under every pass: a fresh zero-filled 24-megapixel plane, the
// result's allocation (page faults of 96 MB on first touch).
void BM_FreshPlane(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<float> fresh(kWidth * kHeight, 0.0f);
    benchmark::DoNotOptimize(fresh.data());
  }
}
BENCHMARK(BM_FreshPlane)->Unit(benchmark::kMillisecond)->UseRealTime();

// The blur of a 2-megapixel plane (a full-HD frame).
void BM_BoxBlur2MP(benchmark::State& state) {
  const auto limit = limit_for(state);
  const auto r = static_cast<std::size_t>(state.range(0));
  const std::span<const float> p = std::span<const float>(plane()).first(1920 * 1080);
  for (auto _ : state) benchmark::DoNotOptimize(starmgmt::box_blur(p, 1920, 1080, r));
  state.SetItemsProcessed(state.iterations() * 1920 * 1080);
}

#define BOX_ARGS                        \
  ArgsProduct({{2, 64}, {1, 0}})        \
      ->ArgNames({"radius", "threads"}) \
      ->Unit(benchmark::kMillisecond)   \
      ->UseRealTime()
BENCHMARK(BM_BoxMeanRows)->BOX_ARGS;
BENCHMARK(BM_BoxMeanColumns)->BOX_ARGS;
BENCHMARK(BM_BoxBlur)->BOX_ARGS;
BENCHMARK(BM_BoxBlur2MP)->BOX_ARGS;
#undef BOX_ARGS

}  // namespace
}  // namespace nightloom

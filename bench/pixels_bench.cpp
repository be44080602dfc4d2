// Plane filters on a 6000 x 4000 plane (a 24-megapixel frame), with one
// thread and with the whole pool: Gaussian blur at three sigmas, a five-level
// wavelet decomposition, a Lanczos-3 halving and the grey plane of a
// three-plane picture.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/blur.hpp"
#include "engine/resample.hpp"
#include "engine/wavelet.hpp"
#include "imagebuf/imagebuf.hpp"
#include "util/parallel.hpp"

namespace {

// Times image filters on repeatable synthetic pixels. Each benchmark takes its input from the
// single plane that frame() builds on first use, then sets a thread limit that holds until the
// function returns, and only then enters the timed loop. Making the input therefore stays out of
// the figures. Throughput is counted in input pixel positions, 24 million per iteration.
constexpr std::size_t width = 6000;
constexpr std::size_t height = 4000;

// The plane is built once and shared as const, so the filters all read identical data and must
// leave it unchanged.
const std::vector<float>& frame() {
  static const std::vector<float> plane = [] {
    std::vector<float> v(width * height);
    std::uint32_t s = 12345u;
    for (float& x : v) {
      s = s * 1664525u + 1013904223u;
      // Dropping the low 8 bits leaves a 24-bit integer, which a float holds exactly. Dividing by
      // 2^24 gives values from 0 up to 16777215/16777216, so 1.0 is never reached.
      x = static_cast<float>(s >> 8) / 16777216.0f;
    }
    return v;
  }();
  return plane;
}

/// Argument 0 means the whole pool.
int threads_of(const benchmark::State& state, int index) {
  const auto n = static_cast<int>(state.range(index));
  return n > 0 ? n : static_cast<int>(std::thread::hardware_concurrency());
}

void BM_GaussianBlur(benchmark::State& state) {
  const float sigma = static_cast<float>(state.range(0));
  const std::vector<float>& in = frame();
  nightloom::par::ThreadLimit limit(threads_of(state, 1));
  for (auto _ : state) {
    auto out = nightloom::planetary::gaussian_blur(in, width, height, sigma);
    // Marks the result as used, so the compiler cannot discard the filtering as dead work.
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(width * height));
}
// Three sigmas times two thread settings give six runs. Wall time is used because CPU time of the
// calling thread would miss work done on pool threads.
BENCHMARK(BM_GaussianBlur)
    ->ArgsProduct({{1, 3, 10}, {1, 0}})
    ->ArgNames({"sigma", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_WaveletDecompose(benchmark::State& state) {
  const std::vector<float>& in = frame();
  nightloom::par::ThreadLimit limit(threads_of(state, 0));
  for (auto _ : state) {
    auto layers = nightloom::wavelet::decompose(in, width, height, 5);
    benchmark::DoNotOptimize(layers.residual.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(width * height));
}
BENCHMARK(BM_WaveletDecompose)
    ->ArgsProduct({{1, 0}})
    ->ArgNames({"threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ResampleHalf(benchmark::State& state) {
  const std::vector<float>& in = frame();
  nightloom::par::ThreadLimit limit(threads_of(state, 0));
  for (auto _ : state) {
    auto out = nightloom::planetary::resample_separable(in, width, height, width / 2, height / 2);
    benchmark::DoNotOptimize(out.data());
  }
  // The rate counts the 24 million source pixels, not the 6 million written.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(width * height));
}
BENCHMARK(BM_ResampleHalf)
    ->ArgsProduct({{1, 0}})
    ->ArgNames({"threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Luminance(benchmark::State& state) {
  const std::vector<float>& plane = frame();
  nightloom::ImageBuf picture(width, height, 3);
  for (std::size_t c = 0; c < 3; ++c) {
    std::copy(plane.begin(), plane.end(), picture.plane_mut(c).begin());
  }
  nightloom::par::ThreadLimit limit(threads_of(state, 0));
  for (auto _ : state) {
    auto grey = nightloom::imagebuf::luminance(picture);
    benchmark::DoNotOptimize(grey.data());
  }
  // Counts positions, not samples: the three planes together hold 72 million values.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(width * height));
}
BENCHMARK(BM_Luminance)
    ->ArgsProduct({{1, 0}})
    ->ArgNames({"threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

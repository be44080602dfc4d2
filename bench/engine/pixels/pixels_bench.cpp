// Plane filters on a 6000 x 4000 plane (a 24-megapixel frame), with one
// thread and with the whole pool: Gaussian blur at three sigmas, the blur
// into a caller's plane at sigma 2, 37.5 and 150 (argument in tenths), a five-level
// wavelet decomposition, a Lanczos-3 halving and the grey plane of a
// three-plane picture.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/pixels/blur.hpp"
#include "engine/pixels/resample.hpp"
#include "engine/pixels/wavelet.hpp"
#include "imagebuf/imagebuf.hpp"
#include "util/parallel.hpp"

namespace {

constexpr std::size_t width = 6000;
constexpr std::size_t height = 4000;

const std::vector<float>& frame() {
  static const std::vector<float> plane = [] {
    std::vector<float> v(width * height);
    std::uint32_t s = 12345u;
    for (float& x : v) {
      s = s * 1664525u + 1013904223u;
      x = static_cast<float>(s >> 8) / 16777216.0f;
    }
    return v;
  }();
  return plane;
}

/// Runs `produce` (which returns a plane or layers) under the thread cap given
/// by argument `thread_arg` (0 means the whole pool), counting frame samples.
template <class Produce>
void run_capped(benchmark::State& state, int thread_arg, Produce produce) {
  const auto n = static_cast<int>(state.range(thread_arg));
  nightloom::par::ThreadLimit limit(n > 0 ? n
                                          : static_cast<int>(std::thread::hardware_concurrency()));
  for (auto _ : state) {
    auto result = produce();
    benchmark::DoNotOptimize(&result);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(width * height));
}

void BM_GaussianBlur(benchmark::State& state) {
  const auto sigma = static_cast<float>(state.range(0));
  run_capped(state, 1,
             [&] { return nightloom::planetary::gaussian_blur(frame(), width, height, sigma); });
}

void BM_GaussianBlurInto(benchmark::State& state) {
  const auto sigma = static_cast<float>(state.range(0)) / 10.0f;
  std::vector<float> out(width * height);
  run_capped(state, 1, [&] {
    return nightloom::planetary::gaussian_blur_into(frame(), width, height, sigma, out);
  });
}

void BM_WaveletDecompose(benchmark::State& state) {
  run_capped(state, 0, [] { return nightloom::wavelet::decompose(frame(), width, height, 5); });
}

void BM_ResampleHalf(benchmark::State& state) {
  run_capped(state, 0, [] {
    return nightloom::planetary::resample_separable(frame(), width, height, width / 2, height / 2);
  });
}

void BM_Luminance(benchmark::State& state) {
  nightloom::ImageBuf picture(width, height, 3);
  for (std::size_t c = 0; c < 3; ++c) {
    std::copy(frame().begin(), frame().end(), picture.plane_mut(c).begin());
  }
  run_capped(state, 0, [&] { return nightloom::imagebuf::luminance(picture); });
}

BENCHMARK(BM_GaussianBlur)
    ->ArgsProduct({{1, 3, 10}, {1, 0}})
    ->ArgNames({"sigma", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_GaussianBlurInto)
    ->ArgsProduct({{20, 375, 1500}, {1, 0}})
    ->ArgNames({"sigma_tenths", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_WaveletDecompose)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ResampleHalf)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Luminance)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

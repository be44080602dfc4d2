// Processing cache coding and cached integration.
//
// Sizes are kept below the real 24 MP frames so the benchmark fits in memory
// and a few minutes: the cache benchmarks use one 6 MP frame; integration
// uses 20 frames of 1 MP per method, and the read-versus-integrate pair uses
// 50 frames of 2 MP (the same ratio of combination to reading as 50 x 24 MP,
// since both scale with frames x pixels); the combination alone is measured
// on a band in memory. Files live in a private temporary folder; after the
// first pass they are read from the page cache.
#include <unistd.h>

#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/cache_fixture.hpp"
#include "support/rng.hpp"
#include "support/temp_dir.hpp"
#include "engine/stacking/integrate.hpp"
#include "util/parallel.hpp"

namespace nightloom::stack {
namespace {

using testsupport::TempDir;
using testing::make_cache;
using testsupport::Rng;

// Sky 0.08 with shot-like noise, a gentle gradient and a sprinkling of stars.
ImageBuf sky_frame(std::size_t w, std::size_t h, std::uint64_t seed) {
  ImageBuf image(w, h, 1);
  Rng rng(seed);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      float v = 0.08f + 0.01f * static_cast<float>(x) / static_cast<float>(w) +
                0.004f * static_cast<float>(rng.normal());
      image.at(0, x, y) = v;
    }
  }
  for (int s = 0; s < static_cast<int>(w * h / 4000); ++s) {
    const auto cx = static_cast<std::size_t>(rng.uniform() * static_cast<double>(w));
    const auto cy = static_cast<std::size_t>(rng.uniform() * static_cast<double>(h));
    const float peak = static_cast<float>(0.05 + 2.0 * rng.uniform() * rng.uniform());
    for (std::size_t y = cy > 3 ? cy - 3 : 0; y < std::min(h, cy + 4); ++y) {
      for (std::size_t x = cx > 3 ? cx - 3 : 0; x < std::min(w, cx + 4); ++x) {
        const float d2 = static_cast<float>((x - cx) * (x - cx) + (y - cy) * (y - cy));
        image.at(0, x, y) += peak * std::exp(-d2 / 2.5f);
      }
    }
  }
  return image;
}

// A cache of `frames` noisy frames, built once per size.
struct BenchCache {
  TempDir folder;
  ProcessingCache cache;
};

// A colour cache's frames hold the same sky in each colour, each with noise
// of its own.
const ProcessingCache& shared_cache(std::size_t frames, std::size_t w, std::size_t h,
                                    std::size_t channels = 1) {
  static std::map<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>,
                  std::unique_ptr<BenchCache>>
      caches;
  auto& slot = caches[{frames, w, h, channels}];
  if (!slot) {
    slot = std::make_unique<BenchCache>();
    slot->cache = make_cache(slot->folder.path(), w, h, channels);
    for (std::size_t i = 0; i < frames; ++i) {
      ImageBuf f(w, h, channels);
      for (std::size_t c = 0; c < channels; ++c) {
        const ImageBuf one = sky_frame(w, h, 100 + i + 1000 * c);
        std::copy(one.data.begin(), one.data.end(), f.plane_mut(c).begin());
      }
      if (i % 7 == 3) {  // a satellite trail now and then
        for (std::size_t c = 0; c < channels; ++c) {
          for (std::size_t x = 0; x < w; ++x) f.at(c, x, (x / 3 + 40 * i) % h) += 0.4f;
        }
      }
      (void)cache_write_frame(slot->cache, f, 0.0f, 1.0f, 1.0f);
    }
  }
  return slot->cache;
}

void BM_CacheEncode(benchmark::State& state) {
  std::unique_ptr<par::ThreadLimit> limit;
  if (state.range(0) > 0) limit = std::make_unique<par::ThreadLimit>(static_cast<int>(state.range(0)));
  const ImageBuf frame = sky_frame(3000, 2000, 1);
  TempDir folder;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto cache = make_cache(folder.path(), 3000, 2000, 1);
    if (!cache_write_frame(cache, frame, 0.0f, 1.0f, 1.0f)) state.SkipWithError("write failed");
    bytes = cache.total_bytes;
    std::filesystem::remove(cache.frame_files.at(0));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.data.size() * sizeof(float)));
  state.counters["bytes_per_sample"] = static_cast<double>(bytes) / static_cast<double>(frame.data.size());
}
BENCHMARK(BM_CacheEncode)->Arg(1)->Arg(0)->ArgName("threads(0=all)")->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Coding alone (no file): every band of a 6 MP frame, in float bytes per
// second.
void encode_every_band(benchmark::State& state) {
  const ImageBuf frame = sky_frame(3000, 2000, 1);
  std::vector<std::uint64_t> numbers(cache_bands_per_channel(2000));
  for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = i;
  for (auto _ : state) {
    auto bands = encode_bands(numbers, frame.data, 3000, 2000, 1, 0.0f, 1.0f);
    benchmark::DoNotOptimize(bands[0].bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.data.size() * sizeof(float)));
}

// Argument: threads (0 = all).
void BM_EncodeBands(benchmark::State& state) {
  std::unique_ptr<par::ThreadLimit> limit;
  if (state.range(0) > 0) limit = std::make_unique<par::ThreadLimit>(static_cast<int>(state.range(0)));
  encode_every_band(state);
}
BENCHMARK(BM_EncodeBands)->Arg(1)->Arg(0)->ArgName("threads(0=all)")->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same on one thread in the baseline coding forms, as a processor
// without x86-64-v4 codes (the bytes are the same).
void BM_EncodeBandsBaselineForms(benchmark::State& state) {
  par::ThreadLimit limit(1);
  const bool before = allow_wide_cache_coder(false);
  encode_every_band(state);
  (void)allow_wide_cache_coder(before);
}
BENCHMARK(BM_EncodeBandsBaselineForms)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CacheDecode(benchmark::State& state) {
  const auto& cache = shared_cache(1, 3000, 2000);
  const int fd = open_cache_file(cache.frame_files.at(0));
  std::vector<float> out(3000 * 16);
  for (auto _ : state) {
    for (std::uint64_t r = 0; r < 2000; r += 16) {
      if (!read_cache_strip(3000, 2000, fd, 0, r, 16, out)) state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 3000 * 2000 * sizeof(float)));
}
BENCHMARK(BM_CacheDecode)->Unit(benchmark::kMillisecond);

// Frames x megapixels per second for each method; threads 1 or all (0).
void BM_Integrate(benchmark::State& state) {
  const auto method = static_cast<std::uint8_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  std::unique_ptr<par::ThreadLimit> limit;
  if (threads > 0) limit = std::make_unique<par::ThreadLimit>(threads);
  const auto& cache = shared_cache(20, 1000, 1000);
  CombineParams params;
  params.method = method;
  for (auto _ : state) {
    StepContext ctx;
    auto r = integrate_cached(cache, params, ctx);
    if (!r) state.SkipWithError("integration failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["frame_MP_per_s"] =
      benchmark::Counter(20.0 * 1.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(std::string(method_name(method)));
}
BENCHMARK(BM_Integrate)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1, 0}})
    ->ArgNames({"method", "threads(0=all)"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same for a colour stack of 20 frames of 1000 x 1000 x 3, whose
// clipping methods also judge each sample on the luminance.
void BM_IntegrateColour(benchmark::State& state) {
  const auto method = static_cast<std::uint8_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  std::unique_ptr<par::ThreadLimit> limit;
  if (threads > 0) limit = std::make_unique<par::ThreadLimit>(threads);
  const auto& cache = shared_cache(20, 1000, 1000, 3);
  CombineParams params;
  params.method = method;
  for (auto _ : state) {
    StepContext ctx;
    auto r = integrate_cached(cache, params, ctx);
    if (!r) state.SkipWithError("integration failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["frame_MP_per_s"] = benchmark::Counter(
      20.0 * 1.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetLabel(std::string(method_name(method)));
}
BENCHMARK(BM_IntegrateColour)
    ->ArgsProduct({{0, 2, 3, 4}, {1, 0}})
    ->ArgNames({"method", "threads(0=all)"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Combination alone, on one thread: 50 frames of a sky band already in
// memory (frame-major, as the integration holds it), a bright sample now and
// then. Per position, so methods and frame counts compare directly.
void BM_CombineBand(benchmark::State& state) {
  const auto method = static_cast<std::uint8_t>(state.range(0));
  const auto frames = static_cast<std::size_t>(state.range(1));
  constexpr std::size_t positions = 2048 * 8;
  std::vector<float> band(frames * positions);
  Rng rng(7);
  for (float& v : band) v = static_cast<float>(0.08 + 0.004 * rng.normal() + (rng.uniform() < 0.003 ? 0.5 : 0.0));
  const std::vector<float> weights(frames, 1.0f);
  CombineParams params;
  params.method = method;
  const CombineContext context{frames, band, positions, weights, params};
  CombineScratch scratch;
  std::vector<CombinedSample> out(positions);
  for (auto _ : state) {
    combine_positions(out, context, scratch, 0);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * positions));
  state.SetLabel(std::string(method_name(method)));
}
BENCHMARK(BM_CombineBand)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {50}})
    ->Args({2, 20})
    ->Args({2, 200})
    ->ArgNames({"method", "frames"})
    ->Unit(benchmark::kMicrosecond);

// The two halves of the target: reading every band of 50 frames (as the
// integration does, all threads) against the whole sigma-clipped integration.
void BM_ReadAllBands(benchmark::State& state) {
  std::unique_ptr<par::ThreadLimit> limit;
  if (state.range(0) > 0) limit = std::make_unique<par::ThreadLimit>(static_cast<int>(state.range(0)));
  const auto& cache = shared_cache(50, 2000, 1000);
  const std::uint64_t band_rows = integration_band_rows(50, 2000, 1000);
  auto pool = FramePool::open(cache.frame_files);
  std::vector<float> band(50 * band_rows * 2000);
  for (auto _ : state) {
    for (std::uint64_t r = 0; r < 1000; r += band_rows) {
      const std::uint64_t k = std::min<std::uint64_t>(band_rows, 1000 - r);
      par::for_each_index(50, [&](std::size_t i) {
        (void)read_cache_strip(2000, 1000, pool->fd(i), 0, r, k,
                               std::span<float>(band).subspan(i * k * 2000, k * 2000));
      });
    }
    benchmark::DoNotOptimize(band.data());
  }
  state.counters["frame_MP_per_s"] =
      benchmark::Counter(50.0 * 2.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadAllBands)->Arg(1)->Arg(0)->ArgName("threads(0=all)")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IntegrateSigmaClip50(benchmark::State& state) {
  std::unique_ptr<par::ThreadLimit> limit;
  if (state.range(0) > 0) limit = std::make_unique<par::ThreadLimit>(static_cast<int>(state.range(0)));
  const auto& cache = shared_cache(50, 2000, 1000);
  for (auto _ : state) {
    StepContext ctx;
    auto r = integrate_cached(cache, CombineParams{}, ctx);
    if (!r) state.SkipWithError("integration failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["frame_MP_per_s"] =
      benchmark::Counter(50.0 * 2.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IntegrateSigmaClip50)->Arg(1)->Arg(0)->ArgName("threads(0=all)")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nightloom::stack

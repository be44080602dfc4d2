// Learned evaluation: per-layer throughput of the 3x3 convolution (counters
// in multiply-adds per second), one whole 352 x 352 U-Net tile, and a tiled
// pass over a 24-megapixel plane on one thread and on every thread (thread
// argument 0). Weights are random; only the shapes matter for the cost.
// The MAC/s counters divide by wall time; on a shared machine divide the
// work by the CPU column of the one-thread runs instead.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/restoration/network_evaluation.hpp"
#include "engine/restoration/packed_models.hpp"
#include "engine/restoration/tiled_restoration.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

learned::Layer layer(std::uint32_t in, std::uint32_t out, std::uint32_t seed) {
  learned::Layer l{in, out, std::vector<float>(std::size_t{in} * out * 9), std::vector<float>(out)};
  const float scale = 1.0f / std::sqrt(9.0f * static_cast<float>(in));
  for (float& w : l.weights) {
    seed = seed * 1664525u + 1013904223u;
    w = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 2.0f * scale;
  }
  return l;
}

learned::Model shape_a() {
  learned::Model m;
  std::uint32_t s = 1;
  for (const auto& sh : learned::packed_model_shape(learned::PackedModel::unet)) m.layers.push_back(layer(sh[0], sh[1], ++s));
  return m;
}

std::vector<float> plane(std::size_t n, std::uint32_t s) {
  std::vector<float> v(n);
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<float>(s >> 8) / 16777216.0f;
  }
  return v;
}

par::ThreadLimit limit_for(const benchmark::State& state, int arg) {
  const auto n = static_cast<int>(state.range(arg));
  return par::ThreadLimit(n > 0 ? n : par::thread_count());
}

// Arguments: side, in, out, threads.
void BM_Conv3x3(benchmark::State& state) {
  const auto lim = limit_for(state, 3);
  const auto side = static_cast<std::size_t>(state.range(0));
  const auto in = static_cast<std::uint32_t>(state.range(1)), out = static_cast<std::uint32_t>(state.range(2));
  const learned::Layer l = layer(in, out, 3);
  learned::Planes p;
  for (std::uint32_t c = 0; c < in; ++c) p.push_back(plane(side * side, c + 1));
  for (auto _ : state) benchmark::DoNotOptimize(learned::conv3x3(p, side, side, l, true));
  state.counters["MAC/s"] = benchmark::Counter(static_cast<double>(side * side) * in * out * 9,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Conv3x3)->Args({352, 32, 32, 1})->Args({176, 64, 64, 1})->Args({176, 128, 64, 1})
    ->Args({352, 96, 32, 1})->Args({176, 32, 32, 1})->Args({352, 64, 64, 1})->Args({352, 32, 32, 0})->Args({176, 128, 64, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr double unet_macs_per_pixel = 9.0 * (32 + 32 * 32 + (32 * 64 + 64 * 64) / 4.0 +
                                              (64 * 64 + 64 * 64) / 16.0 + (128 * 64 + 64 * 64) / 4.0 +
                                              96 * 32 + 32 * 32 + 32);

void BM_UnetTile(benchmark::State& state) {
  const auto lim = limit_for(state, 0);
  const learned::Model m = shape_a();
  const learned::Planes p{plane(352 * 352, 9)};
  for (auto _ : state) benchmark::DoNotOptimize(learned::unet_forward(m, p, 352, 352));
  state.counters["MAC/s"] = benchmark::Counter(352.0 * 352.0 * unet_macs_per_pixel,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_UnetTile)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same tile as the tiled pass runs it: weights packed once, layer
// buffers kept from one call to the next.
void BM_UnetTilePacked(benchmark::State& state) {
  const auto lim = limit_for(state, 0);
  const auto m = learned::pack_unet(shape_a());
  const learned::Planes p{plane(352 * 352, 9)};
  learned::EvaluationScratch scratch;
  for (auto _ : state) benchmark::DoNotOptimize(learned::unet_forward(*m, p, 352, 352, scratch));
  state.counters["MAC/s"] = benchmark::Counter(352.0 * 352.0 * unet_macs_per_pixel,
                                              benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_UnetTilePacked)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Tiled24MP(benchmark::State& state) {
  const auto lim = limit_for(state, 0);
  const learned::Model m = shape_a();
  const std::vector<float> p = plane(6000 * 4000, 5);
  for (auto _ : state) benchmark::DoNotOptimize(learned::restore_tiled_asinh(m, p, 6000, 4000));
}
// The tiles of one look of the engine-speed session (a 3000 x 2000
// luminance) through the plain tiled restoration, as the learned pass runs
// it. "tile MAC/s" counts the multiply-adds the 256-pixel tiles with their
// 48-pixel margins describe (the work a tile-by-tile evaluation does);
// "MAC/s" those of the blocks actually evaluated (2 x 2 tiles, 32-pixel
// margins), which give the same result.
double network_macs(const std::vector<learned::Tile>& regions, std::size_t margin, std::size_t w, std::size_t h) {
  double macs = 0.0;
  for (const learned::Tile& t : regions) {
    const std::size_t xs = t.x0 >= margin ? t.x0 - margin : 0, ys = t.y0 >= margin ? t.y0 - margin : 0;
    const std::size_t xe = std::min(w, t.x1 + margin), ye = std::min(h, t.y1 + margin);
    macs += static_cast<double>((xe - xs + 3) / 4 * 4) * static_cast<double>((ye - ys + 3) / 4 * 4) *
            unet_macs_per_pixel;
  }
  return macs;
}

void BM_TiledLook(benchmark::State& state) {
  const auto lim = limit_for(state, 0);
  const learned::Model m = shape_a();
  const std::vector<float> p = plane(3000 * 2000, 5);
  for (auto _ : state) benchmark::DoNotOptimize(learned::restore_tiled(m, p, 3000, 2000));
  state.counters["tile MAC/s"] = benchmark::Counter(
      network_macs(learned::plan_tiles(3000, 2000), learned::tile_margin_px, 3000, 2000),
      benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MAC/s"] = benchmark::Counter(
      network_macs(learned::plan_blocks(3000, 2000), learned::evaluation_margin_px, 3000, 2000),
      benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TiledLook)->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK(BM_Tiled24MP)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace nightloom

// Throughput of the colour tools and the framing on a 24-megapixel RGB picture.
#include <benchmark/benchmark.h>

#include <cmath>

#include "engine/pixels/colortools.hpp"
#include "engine/pixels/geometry.hpp"

namespace nightloom {
namespace {

// Builds one synthetic RGB picture and times two operations on it: a colour adjustment with many
// settings changed at once, and a framing that combines turn, flips and crop. Both count pixels of
// the input, not samples of its three planes.
const ImageBuf& picture() {
  static const ImageBuf img = [] {
    ImageBuf p(6000, 4000, 3);
    // A sawtooth that wraps about every 1368 samples: sample 1000 gives 0.731 and sample 2000
    // gives 1.462, which wraps to 0.462.
    for (std::size_t i = 0; i < p.data.size(); ++i) p.data[i] = std::fmod(static_cast<float>(i) * 0.000731f, 1.0f);
    return p;
  }();
  return img;
}

void BM_ApplyAdjustmentsEveryTool(benchmark::State& state) {
  ColorAdjustments a;
  a.histogram = {0.05f, 0.4f, 0.95f};
  a.curve.points = {{0.0f, 0.0f}, {0.3f, 0.35f}, {1.0f, 1.0f}};
  a.channel_curves = std::array<Curve, 3>{};
  a.scnr.amount = 0.8f;
  a.saturation = {0.4f, 0.1f, HueRange{0.92f, 0.08f}};
  a.temperature = {0.2f, 0.1f};
  for (auto _ : state) benchmark::DoNotOptimize(colortools::apply_adjustments(picture(), a));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(picture().plane_size()));
}
BENCHMARK(BM_ApplyAdjustmentsEveryTool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameTurnFlipCrop(benchmark::State& state) {
  Frame f;
  f.rotate = 1;
  f.flip_h = f.flip_v = true;
  f.crop = std::array<float, 4>{0.1f, 0.1f, 0.9f, 0.9f};
  for (auto _ : state) benchmark::DoNotOptimize(geometry::apply_frame_orientation(picture(), f));
  // Counts the full input plane, although the crop trims the result.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(picture().plane_size()));
}
BENCHMARK(BM_FrameTurnFlipCrop)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nightloom

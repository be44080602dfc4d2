// The finishing half of a stacking run on a 24-megapixel colour stack: the
// colour-dot repair of a three-frame stack, the background step of a deep-sky
// run, and the learned deblur of the luminance with a network of the packed
// shape (random weights: the cost does not depend on them). The thread
// argument 0 means every thread of the pool.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "engine/restoration/model_files.hpp"
#include "engine/restoration/packed_models.hpp"
#include "engine/stacking/colour_dots.hpp"
#include "pipeline/stack/deblur_luminance.hpp"
#include "pipeline/stack/stack_finish.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;

constexpr std::size_t kWidth = 6000, kHeight = 4000;

// Stars on a sky with a gradient, noise, and warm pixels of one colour.
const ImageBuf& stack() {
  static const ImageBuf img = [] {
    const ts::RandomStarOptions o{.count = 20000, .width = kWidth, .height = kHeight, .margin_px = 2,
                                  .flux_min = 0.4, .flux_max = 6, .fwhm_px = 3};
    ts::StarField f = ts::render_star_field(kWidth, kHeight, ts::random_stars(o, 1), {}, 3);
    ts::add_sky(f.image, ts::Sky{0.08, 2e-6, 1e-6, 0.0});
    ts::add_gaussian_noise(f.image, 0.002, 2);
    std::mt19937_64 rng(5);
    for (int k = 0; k < 20000; ++k) {
      const std::size_t c = rng() % 3;
      f.image.at(c, 3 + rng() % (kWidth - 6), 3 + rng() % (kHeight - 6)) += 0.3f;
    }
    return std::move(f.image);
  }();
  return img;
}

par::ThreadLimit limit_for(const benchmark::State& state) {
  const auto n = static_cast<int>(state.range(0));
  return par::ThreadLimit(n > 0 ? n : par::thread_count());
}

const EnvLookup no_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };

void BM_ColourDots24MP(benchmark::State& state) {
  const ImageBuf& source = stack();
  const auto limit = limit_for(state);
  for (auto _ : state) {
    state.PauseTiming();
    ImageBuf image = source.clone();
    state.ResumeTiming();
    auto note = stackdots::repair_colour_dots(image, 3, std::nullopt, no_env);
    benchmark::DoNotOptimize(note);
  }
}
BENCHMARK(BM_ColourDots24MP)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BackgroundStep24MP(benchmark::State& state) {
  const ImageBuf& source = stack();
  const auto limit = limit_for(state);
  for (auto _ : state) {
    state.PauseTiming();
    pipeline::StackRunState run;
    run.kind = TargetKind::galaxy;
    run.stack = source.clone();
    pipeline::StackFinish finish;
    Session session;
    session.analysis.target = Target{"m31", "M31", TargetKind::galaxy, 0.9f, "test", {}};
    state.ResumeTiming();
    auto done = pipeline::remove_background(run, finish, session, pipeline::ProcessOptions{}, no_env, nullptr);
    benchmark::DoNotOptimize(done);
  }
}
BENCHMARK(BM_BackgroundStep24MP)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

learned::Model packed_shape_model() {
  learned::Model model;
  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0.0f, 0.05f);
  for (const auto& [in, out] : learned::packed_model_shape(learned::PackedModel::deblur)) {
    learned::Layer layer;
    layer.in_channels = in;
    layer.out_channels = out;
    layer.weights.resize(std::size_t{in} * out * 9);
    for (float& w : layer.weights) w = normal(rng);
    layer.biases.assign(out, 0.0f);
    model.layers.push_back(std::move(layer));
  }
  return model;
}

void BM_DeblurLuminance24MP(benchmark::State& state) {
  const ImageBuf& source = stack();
  const learned::Model model = packed_shape_model();
  const auto limit = limit_for(state);
  for (auto _ : state) {
    state.PauseTiming();
    ImageBuf image = source.clone();
    state.ResumeTiming();
    pipeline::deblur_luminance(image, model, std::nullopt, 1.0f);
    benchmark::DoNotOptimize(image.data.data());
  }
}
BENCHMARK(BM_DeblurLuminance24MP)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace nightloom

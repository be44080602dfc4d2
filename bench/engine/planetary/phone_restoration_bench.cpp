// The phone-planet restoration on a 1000 x 1000 colour stack of a small
// banded planet (radius 90, blur sigma 1.5, noise 0.003) at upscale 2: the
// network runs at the camera's 500 x 500 on nine tiles. No trained weights
// exist, so the network is a U-Net of the packed model's exact shape whose
// weights are all 0: it costs what any weights cost and answers its input,
// so the answer passes the check and the whole stage runs. Also the answer
// check on its own, at the camera scale the stage hands it (500 x 500) and on
// the full 1000 x 1000 picture.
// Arguments: the thread count. Reports the peak resident size.
#include <benchmark/benchmark.h>

#include <map>

#include "engine/planetary/phone_check.hpp"
#include "engine/planetary/phone_restoration.hpp"
#include "engine/restoration/packed_models.hpp"
#include "engine/finishing/bright_level.hpp"
#include "support/fixed_env.hpp"
#include "support/planet_scene.hpp"
#include "support/process_memory.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;
namespace pl = planetary;

const ImageBuf& stack_of(std::size_t side) {
  static std::map<std::size_t, ImageBuf> pictures;
  auto it = pictures.find(side);
  if (it != pictures.end()) return it->second;
  const double scale = static_cast<double>(side) / 1000.0;
  ts::PlanetScene s;
  s.planet.centre_x = 500.3 * scale;
  s.planet.centre_y = 499.6 * scale;
  s.planet.radius_px = 90 * scale;
  s.planet.brightness = 0.8;
  s.planet.limb_darkening = 0.3;
  s.planet.band_count = 5;
  s.planet.blur_sigma_px = 1.5 * scale;
  s.planet.colour = {1.0, 0.92, 0.8};
  s.sky = 0.01;
  s.noise_sigma = 0.003;
  return pictures.emplace(side, ts::render_scene(side, side, 3, s)).first->second;
}

learned::Model zero_weight_model() {
  learned::Model m;
  for (const auto& [in, out] : learned::packed_model_shape(learned::PackedModel::phone_planet)) {
    learned::Layer l;
    l.in_channels = in;
    l.out_channels = out;
    l.weights.assign(std::size_t{in} * out * 9, 0.0f);
    l.biases.assign(out, 0.0f);
    m.layers.push_back(std::move(l));
  }
  return m;
}

void BM_PhoneRestorationUpscale2(benchmark::State& state) {
  par::ThreadLimit limit(static_cast<int>(state.range(0)));
  const learned::Model model = zero_weight_model();
  const EnvLookup env = ts::fixed_env({});
  ts::reset_peak_rss();
  for (auto _ : state) {
    state.PauseTiming();
    ImageBuf picture = stack_of(1000).clone();
    state.ResumeTiming();
    const pl::PhoneRestoration out = pl::restore_phone_planet(picture, 2.0f, model, env);
    if (out.outcome != pl::PhoneOutcome::applied) state.SkipWithError(out.note.c_str());
    benchmark::DoNotOptimize(picture.data.data());
  }
  state.counters["peak_rss_MB"] = ts::peak_rss_mb();
}
BENCHMARK(BM_PhoneRestorationUpscale2)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PhoneCheck(benchmark::State& state) {
  par::ThreadLimit limit(static_cast<int>(state.range(1)));
  const ImageBuf& stack = stack_of(static_cast<std::size_t>(state.range(0)));
  const float level = enhance::bright_level(imagebuf::luminance(stack));
  const EnvLookup env = ts::fixed_env({});
  ts::reset_peak_rss();
  for (auto _ : state) {
    state.PauseTiming();
    ImageBuf answer = stack.clone();
    state.ResumeTiming();
    const auto r = pl::check_phone_restoration(stack, answer, level, env);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(answer.data.data());
  }
  state.counters["peak_rss_MB"] = ts::peak_rss_mb();
}
BENCHMARK(BM_PhoneCheck)
    ->ArgsProduct({{500, 1000}, {1, 2, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace nightloom

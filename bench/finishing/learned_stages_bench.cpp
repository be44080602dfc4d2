// The restoration and faint-lift stages of the finishing chain on a 24 MP
// look (6000 x 4000, three planes): the learned pass against the network
// alone, the lift against one read and one write of the picture, and the
// extra full planes the learned pass and the single-frame stage hold at
// their peak (run those with NIGHTLOOM_KEEP_FREED_BLOCKS=0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "engine/faintlift/faint_lift.hpp"
#include "engine/restoration/model_files.hpp"
#include "engine/restoration/model_fixtures.hpp"
#include "engine/restoration/packed_models.hpp"
#include "engine/restoration/tiled_restoration.hpp"
#include "imagebuf/imagebuf.hpp"
#include "pipeline/finish/finishing_stages.hpp"
#include "pipeline/finish/learned_stages.hpp"
#include "pipeline/finish/render_slots.hpp"
#include "pipeline/finish/sky_colour_stages.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "util/parallel.hpp"

namespace {

using namespace nightloom;

constexpr std::size_t kW = 6000, kH = 4000;

ImageBuf look() {
  ImageBuf p(kW, kH, 3);
  std::uint32_t s = 12345;
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t i = 0; i < p.plane_size(); ++i) {
      s = s * 1664525u + 1013904223u;
      const std::size_t x = i % kW, y = i / kW;
      const bool neb = x > kW / 3 && x < 2 * kW / 3 && y > kH / 3 && y < 2 * kH / 3;
      p.data[c * p.plane_size() + i] =
          0.1f + (neb ? 0.02f : 0.0f) + 0.01f * (static_cast<float>(s >> 8) / 16777216.0f - 0.5f);
    }
  return p;
}

/// A U-Net of the packed general model's shape with small random weights.
learned::Model unet() {
  learned::Model m;
  std::uint32_t s = 7;
  for (const auto& shape : learned::packed_model_shape(learned::PackedModel::unet)) {
    learned::Layer l;
    l.in_channels = shape[0];
    l.out_channels = shape[1];
    l.weights.resize(std::size_t{shape[0]} * shape[1] * 9);
    const float scale = 1.0f / std::sqrt(9.0f * static_cast<float>(shape[0]));
    for (float& w : l.weights) {
      s = s * 1664525u + 1013904223u;
      w = (static_cast<float>(s >> 8) / 16777216.0f - 0.5f) * 2.0f * scale;
    }
    l.biases.assign(shape[1], 0.0f);
    m.layers.push_back(std::move(l));
  }
  return m;
}

void BM_RestoreTiledAlone(benchmark::State& state) {
  const ImageBuf p = look();
  const learned::Model m = unet();
  const std::vector<float> lum = imagebuf::luminance(p);
  for (auto _ : state) benchmark::DoNotOptimize(learned::restore_tiled(m, lum, kW, kH));
}
BENCHMARK(BM_RestoreTiledAlone)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_LearnedPass(benchmark::State& state) {
  const ImageBuf base = look();
  const learned::Model m = unet();
  for (auto _ : state) {
    state.PauseTiming();
    ImageBuf p = base;
    state.ResumeTiming();
    pipeline::learned_pass(p, m, state.range(0) != 0);
    benchmark::DoNotOptimize(p.data.data());
  }
}
BENCHMARK(BM_LearnedPass)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

/// The look's restored luminance, computed once per process.
const std::vector<float>& restored_look() {
  static const std::vector<float> r = [] {
    const std::vector<float> lum = imagebuf::luminance(look());
    return learned::restore_tiled(unet(), lum, kW, kH).value_or(lum);
  }();
  return r;
}

/// The learned pass without its network: the restored luminance comes from
/// the per-thread cache, filled with the network's output before timing, so
/// what is timed is the pass's own work (statistics, blurs, masks, star hold,
/// apply, tilt) plus one copy of the cached plane. range(0) 1 holds the
/// stars; range(1) is the thread limit (0: the pool's own).
void BM_LearnedPassOutsideNetwork(benchmark::State& state) {
  const ImageBuf base = look();
  const learned::Model m = unet();
  const pipeline::LearnedCacheScope cache;
  pipeline::learned_result_cache() =
      pipeline::LearnedResultCache{pipeline::learned_cache_key(imagebuf::luminance(base), kW, kH), restored_look()};
  std::optional<par::ThreadLimit> limit;
  if (state.range(1) > 0) limit.emplace(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    state.PauseTiming();
    ImageBuf p = base;
    state.ResumeTiming();
    pipeline::learned_pass(p, m, state.range(0) != 0);
    benchmark::DoNotOptimize(p.data.data());
  }
}
BENCHMARK(BM_LearnedPassOutsideNetwork)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

/// Resident kilobytes of this process ("VmRSS:") or its high-water mark
/// since the last reset ("VmHWM:").
double status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + std::string(key).size(), nullptr);
  return -1.0;
}

/// Runs `stage` and reports, as the counter "planes", how many full planes
/// of the look it added to the resident memory at its peak (the process's
/// high-water mark is reset just before). Run with
/// NIGHTLOOM_KEEP_FREED_BLOCKS=0, so that blocks freed earlier are not
/// reused without showing.
template <class Stage>
void peak_planes(benchmark::State& state, Stage&& stage) {
  double planes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const double start = status_kb("VmRSS:");
    state.ResumeTiming();
    stage();
    state.PauseTiming();
    planes = (status_kb("VmHWM:") - start) * 1024.0 / (static_cast<double>(kW * kH) * sizeof(float));
    state.ResumeTiming();
  }
  state.counters["planes"] = planes;
}

/// The look with 3000 stars, so that the star detection, the holds and the
/// repairs have work.
ImageBuf starry_look() {
  ImageBuf p = look();
  testsupport::RandomStarOptions o;
  o.count = 3000;
  o.width = kW;
  o.height = kH;
  o.margin_px = 6;
  o.flux_min = 2;
  o.flux_max = 200;
  testsupport::add_stars(p, testsupport::random_stars(o, 77), {}, std::vector<double>(3, 1.0));
  return p;
}

/// The extra planes the learned pass holds at its peak (cache filled, so
/// the network's own buffers are not counted).
void BM_LearnedPassPlanes(benchmark::State& state) {
  const ImageBuf base = starry_look();
  const learned::Model m = unet();
  const pipeline::LearnedCacheScope cache;
  const std::vector<float> lum = imagebuf::luminance(base);
  pipeline::learned_result_cache() =
      pipeline::LearnedResultCache{pipeline::learned_cache_key(lum, kW, kH), lum};
  ImageBuf p = base;
  peak_planes(state, [&] { pipeline::learned_pass(p, m, true); });
}
BENCHMARK(BM_LearnedPassPlanes)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

/// The extra planes the single-frame stage holds at its peak, with a small
/// U-Net of the packed family as both of its networks (the planes do not
/// depend on the network's width).
void BM_SingleFramePlanes(benchmark::State& state) {
  const ImageBuf base = starry_look();
  const testsupport::TempDir dir;
  const std::string path = (dir.path() / "net.nlun").string();
  {
    const auto bytes = learned::write_model(test::random_model(test::small_unet_shape(1, 1), 3), "NLUN");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const EnvLookup env = test::fixed_env({{"NIGHTLOOM_DATA_DIR", "/nonexistent-nightloom-data"},
                                         {"NIGHTLOOM_UNET_MODEL", path},
                                         {"NIGHTLOOM_SINGLE_FRAME_MODEL", path}});
  SceneMeasurement measured;
  measured.single_frame = true;
  ImageBuf p = base;
  peak_planes(state, [&] {
    (void)pipeline::single_frame_restoration(p, measured, 0, true, env);
    (void)pipeline::take_render_notes();
  });
}
BENCHMARK(BM_SingleFramePlanes)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_PictureReadWrite(benchmark::State& state) {
  ImageBuf p = look();
  for (auto _ : state) {
    for (float& v : p.data) v = v * 1.0f + 0.0f;
    benchmark::DoNotOptimize(p.data.data());
  }
}
BENCHMARK(BM_PictureReadWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FaintLift(benchmark::State& state) {
  const ImageBuf base = look();
  const std::vector<float> mask(base.plane_size(), 0.0f);
  for (auto _ : state) {
    state.PauseTiming();
    ImageBuf p = base;
    state.ResumeTiming();
    benchmark::DoNotOptimize(faintlift::lift_faint_nebula(p, mask, {}, false, false, faintlift::FaintLiftOptions{}));
  }
}
BENCHMARK(BM_FaintLift)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The sky tilt that follows the learned pass, on the look.
void BM_SkyTilt(benchmark::State& state) {
  const ImageBuf base = look();
  ImageBuf p = base;
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(base.data.begin(), base.data.end(), p.data.begin());
    state.ResumeTiming();
    pipeline::sky_tilt(p);
    benchmark::DoNotOptimize(p.data.data());
  }
}
BENCHMARK(BM_SkyTilt)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SkyColourStages(benchmark::State& state) {
  const ImageBuf base = look();
  for (auto _ : state) {
    state.PauseTiming();
    ImageBuf p = base;
    state.ResumeTiming();
    pipeline::sky_colour_gradient(p, {});
    pipeline::neutralise_sky(p, std::nullopt);
    (void)pipeline::remove_sky_green(p, std::nullopt);
    pipeline::smooth_colour_noise(p);
    pipeline::remove_magenta(p);
  }
}
BENCHMARK(BM_SkyColourStages)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_DenoiseStages(benchmark::State& state) {
  const ImageBuf base = look();
  for (auto _ : state) {
    state.PauseTiming();
    ImageBuf p = base;
    state.ResumeTiming();
    pipeline::wavelet_denoise_stage(p, 1.0f);
    pipeline::repair_single_pixels(p);
  }
}
BENCHMARK(BM_DenoiseStages)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

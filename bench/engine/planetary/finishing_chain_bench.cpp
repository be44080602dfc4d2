// The planetary finishing chain on a 1000 x 1000 colour stack: a banded
// disc of radius 300 (blur sigma 2, noise 0.004 over 8 renders) with its
// half-difference picture, per path (planet, full with the measured
// denoise, dark-sky lunar surface) and for the lunar strength search on a
// frame-filling surface; then the late stages and the limb stages alone.
// Argument: the thread count. Reports the peak resident size in MB and in
// pictures (one picture = one 1000 x 1000 x 3 f32 stack, 12 MB).
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "engine/planetary/finishing_chain.hpp"
#include "engine/planetary/late_stages.hpp"
#include "engine/planetary/limb_band.hpp"
#include "support/planet_scene.hpp"
#include "support/process_memory.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;
namespace pl = planetary;

constexpr double picture_mb = 1000.0 * 1000.0 * 3.0 * 4.0 / (1024.0 * 1024.0);

struct Stack {
  ImageBuf stack;
  ImageBuf half_difference;
};

Stack make_stack(const ts::PlanetScene& scene) {
  const ImageBuf clean = ts::render_scene(1000, 1000, 3, scene);
  Stack s{clean, ImageBuf(1000, 1000, 3)};
  ImageBuf a = clean, b = clean;
  ts::add_gaussian_noise(a, 0.004, 1);
  ts::add_gaussian_noise(b, 0.004, 2);
  for (std::size_t i = 0; i < clean.data.size(); ++i) {
    s.stack.data[i] = 0.5f * (a.data[i] + b.data[i]);
    s.half_difference.data[i] = 0.25f * (a.data[i] - b.data[i]);
  }
  return s;
}

const Stack& disc() {
  static const Stack s = [] {
    ts::PlanetScene p;
    p.planet.centre_x = 500;
    p.planet.centre_y = 500;
    p.planet.radius_px = 300;
    p.planet.limb_darkening = 0.4;
    p.planet.band_count = 11;
    p.planet.band_contrast = 0.3;
    p.planet.blur_sigma_px = 2;
    p.planet.colour = {1.0, 0.85, 0.62};
    p.sky = 0.01;
    return make_stack(p);
  }();
  return s;
}

const Stack& surface() {
  static const Stack s = [] {
    ts::PlanetScene p;
    p.planet.centre_x = 500;
    p.planet.centre_y = 500;
    p.planet.radius_px = 900;
    p.planet.band_count = 12;
    p.planet.band_contrast = 0.3;
    p.planet.blur_sigma_px = 1.5;
    p.planet.colour = {1.0, 0.95, 0.9};
    return make_stack(p);
  }();
  return s;
}

PlanetaryOptions options_for(int path) {
  PlanetaryOptions o;
  o.lossy_source = path == 1;
  o.lunar_surface = path >= 2;
  if (path == 3) o.wavelets = {{-0.12f, 2.54f, 10.57f, -0.59f, 1.38f, 0.91f}, {}};  // the strength search
  return o;
}

/// Path 0 planet, 1 full (compressed, with the measured denoise), 2 dark-sky
/// lunar surface (full path), 3 lunar path with the strength search.
void BM_FinishingChain(benchmark::State& state) {
  const int path = static_cast<int>(state.range(0));
  const Stack& s = path == 3 ? surface() : disc();
  const PlanetaryOptions o = options_for(path);
  const EnvLookup env = [](std::string_view) { return std::optional<std::string>(); };
  par::ThreadLimit limit(static_cast<int>(state.range(1)));
  ts::reset_peak_rss();
  const double before = ts::peak_rss_mb();
  for (auto _ : state) {
    benchmark::DoNotOptimize(pl::sharpen_limb_aware(s.stack, 1, o, 500, &s.half_difference, 1.0f, 0.0f, env));
  }
  state.counters["peak_rss_MB"] = ts::peak_rss_mb();
  state.counters["pictures"] = (ts::peak_rss_mb() - before) / picture_mb;
}
BENCHMARK(BM_FinishingChain)
    ->ArgsProduct({{0, 1, 2, 3}, {1, 2, 8}})
    ->ArgNames({"path", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

void BM_LateStages(benchmark::State& state) {
  const ImageBuf& stack = disc().stack;
  par::ThreadLimit limit(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ImageBuf r = pl::colour_from_body(stack, 1.0f);
    pl::balance_disc_colour(r, false, false);
    pl::limit_limb_fringe(r);
    pl::floor_shadows(r, false);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LateStages)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LimbStages(benchmark::State& state) {
  const ImageBuf& stack = disc().stack;
  const pl::LimbStagesInputs in{&stack, &stack, 1.0f, false, false, 0.05f};
  const EnvLookup env = [](std::string_view) { return std::optional<std::string>(); };
  par::ThreadLimit limit(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(pl::limb_stages(stack, in, env));
}
BENCHMARK(BM_LimbStages)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nightloom

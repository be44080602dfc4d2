// The planetary finishing blocks on a 1000 x 1000 colour disc (radius 300,
// bands, spots, blur sigma 2, noise 0.002): the limb-aware sharpening, the
// rim cap at depths 6 and 18 (thresholds at 0 so the correction always
// runs) and the lunar strength search on a frame-filling surface.
// Arguments: the thread count (and the depth). Reports the peak resident size.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <map>
#include <string>

#include "engine/planetary/disc_colour.hpp"
#include "engine/planetary/limb_sharpening.hpp"
#include "engine/planetary/planetary_options.hpp"
#include "engine/planetary/rim_cap.hpp"
#include "support/spotted_disc.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;
namespace pl = planetary;

// Times three finishing steps on pictures that are built once, on first use, and shared between
// runs. The rim cap takes both the noisy disc and its sharpened version, while the strength search
// uses a separate surface. Each benchmark fetches its inputs before setting the thread cap, so
// building them is neither capped nor timed. The reported memory is the process's high-water mark,
// which never falls, so a later run in the same process also carries earlier peaks.
double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

const ts::SpottedDisc& disc() {
  static const ts::SpottedDisc d = ts::render_spotted_disc(1000, 1000, 3, 300, 2.0, 0.002);
  return d;
}

const ImageBuf& sharpened() {
  // Asking for the disc here builds it first if no benchmark has done so yet.
  static const ImageBuf s = pl::detail_boost_clamped(disc().observed, general_wavelets(), 1.0f);
  return s;
}

const ImageBuf& surface() {
  static const ImageBuf m = [] {
    ts::Planet moon;
    moon.centre_x = 500;
    moon.centre_y = 500;
    // The farthest corner lies about 707 px from the centre, inside the 900 px radius, so no sky
    // is left in the picture.
    moon.radius_px = 900;
    moon.band_count = 12;
    moon.band_contrast = 0.3;
    moon.blur_sigma_px = 1.5;
    moon.colour = {1.0, 0.95, 0.9};
    return ts::render_planet(1000, 1000, 3, moon);
  }();
  return m;
}

// Answers "0" for the two rim thresholds and reports every other name as unset, whatever the
// process environment holds.
EnvLookup always_correct() {
  return [](std::string_view name) -> std::optional<std::string> {
    if (name == "NIGHTLOOM_RIM_RIPPLE" || name == "NIGHTLOOM_RIM_RIM") return std::string("0");
    return std::nullopt;
  };
}

void BM_RepairLimbRipple(benchmark::State& state) {
  const ImageBuf& input = disc().observed;
  par::ThreadLimit limit(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(pl::repair_limb_ripple(input, general_wavelets(), 1.0f, 16.0f, EnvLookup{}));
  }
  state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_RepairLimbRipple)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CapLimbRim(benchmark::State& state) {
  const ImageBuf& reference = disc().observed;
  const ImageBuf& sharp = sharpened();
  const EnvLookup env = always_correct();
  par::ThreadLimit limit(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    // The unsharpened disc fills both reference arguments; the depth is argument 0 and the thread
    // count argument 1.
    benchmark::DoNotOptimize(pl::cap_limb_rim(sharp, reference, reference, static_cast<float>(state.range(0)), env));
  }
  state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_CapLimbRim)
    ->ArgsProduct({{6, 18}, {1, 2, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LunarStrengthSearch(benchmark::State& state) {
  const ImageBuf& moon = surface();
  par::ThreadLimit limit(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The gains are worked out inside the loop, so their cost is part of the measured time.
    benchmark::DoNotOptimize(pl::lunar_strength(moon, pl::lunar_strength_gains(1.0f), 1.0f, EnvLookup{}));
  }
  state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_LunarStrengthSearch)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nightloom

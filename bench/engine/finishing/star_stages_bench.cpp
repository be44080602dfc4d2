// The star path of the finishing render on a 6000 x 4000 finished colour
// field with 4000 stars (300 of them saturated), stage by stage from the
// render's stars ("start") to the green cap, and the planet ending on a
// 2000 x 2000 colour planet. Argument: the thread count. Counters: seconds
// per stage, and the peak resident memory above the inputs in planes of
// the picture's size (96 MB each).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>

#include "pipeline/finish/planet_ending.hpp"
#include "pipeline/finish/star_stages.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;

// Runs finishing stages directly on a prepared context, without the surrounding chain, and reports
// time and memory. The star benchmark sends one context through seven stages in a fixed order,
// each working on what the earlier ones left; the planet benchmark runs a single stage. A new
// context with its own copy of the picture is made per iteration. Memory comes from the process's
// high-water mark, which Linux gives in kilobytes and which cannot fall, so a difference of two
// readings shows only growth beyond the earlier peak.
double peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

const ImageBuf& finished_field() {
  static const ImageBuf field = [] {
    const std::size_t w = 6000, h = 4000;
    ImageBuf p(w, h, 3);
    std::fill(p.data.begin(), p.data.end(), 0.1f);
    ts::RandomStarOptions o;
    o.count = 3700;
    o.width = w;
    o.height = h;
    o.margin_px = 30;
    o.flux_min = 0.5;
    o.flux_max = 30.0;
    std::vector<ts::Star> stars = ts::random_stars(o, 17);
    // Widths cycle through eight steps of 0.5 px: i = 0 gives 2.5, i = 1 gives 3.0 and i = 7 gives
    // 6.0.
    for (std::size_t i = 0; i < stars.size(); ++i) stars[i].fwhm_px = 2.5 + 3.5 * double(i % 8) / 7.0;
    // The bright group copies size and margin from the faint one and uses another seed, so that it
    // does not repeat the same random sequence.
    ts::RandomStarOptions b = o;
    b.count = 300;
    b.flux_min = 200.0;
    b.flux_max = 2000.0;
    b.fwhm_px = 6.0;
    const std::vector<ts::Star> bright = ts::random_stars(b, 18);
    stars.insert(stars.end(), bright.begin(), bright.end());
    const std::vector<double> colour = {1.0, 0.9, 0.75};
    ts::add_stars(p, stars, {}, colour);
    ts::add_gaussian_noise(p, 0.005, 19);
    // Must come after the stars and the noise: it cuts bright star cores flat at 1, which makes
    // them saturated, and removes negative noise.
    clamp01_par(p.data);
    return p;
  }();
  return field;
}

using Clock = std::chrono::steady_clock;

void BM_StarPath(benchmark::State& state) {
  const par::ThreadLimit limit(static_cast<int>(state.range(0)));
  const ImageBuf& field = finished_field();
  Adjustments adjustments;
  adjustments.star_saturation = 1.3f;
  const ColorAdjustments colour;
  const pipeline::FinishRequest rq{field, TargetKind::nebula, Style::enhanced, adjustments, colour, {},
                                   std::nullopt, {}, 0, false};
  // Read after the shared field exists, so the field itself is not counted, but the clone inside
  // each context is.
  const double base = peak_mb();
  double t[7] = {};
  for (auto _ : state) {
    pipeline::FinishContext ctx{rq, field.clone(), {}, std::nullopt, {}, false, {}};
    // The strengths are written straight into the context and must be set before the first stage
    // runs.
    ctx.params.star_tighten = 0.5f;
    ctx.params.local_contrast = 0.5f;
    ctx.params.sharpening = 0.3f;
    ctx.params.star_reduction = 0.6f;
    // This order is both the order of execution and the index into `t` and `names`; a stage added
    // or moved here needs the same change there.
    void (*stages[7])(pipeline::FinishContext&) = {pipeline::render_stars_stage, pipeline::star_halo_stage,
                                                   pipeline::star_tighten_stage,  pipeline::detail_stage,
                                                   pipeline::star_reduce_stage,  pipeline::star_colour_stage,
                                                   pipeline::star_green_stage};
    for (int s = 0; s < 7; ++s) {
      // Only the stage call lies between the two clock readings, so the per-stage figures and
      // their total leave out the clone, which the benchmark's own time includes.
      const auto t0 = Clock::now();
      stages[s](ctx);
      t[s] += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    // Read inside the loop because the context ends with the iteration; the last iteration's
    // counts remain.
    state.counters["stars"] = static_cast<double>(ctx.stars.stars.size());
    state.counters["halo_stars"] = static_cast<double>(ctx.stars.halo_stars.size());
    benchmark::DoNotOptimize(ctx.picture.data.data());
  }
  const char* names[7] = {"start_s", "halo_s", "tighten_s", "detail_s", "reduce_s", "starsat_s", "green_s"};
  const double it = static_cast<double>(state.iterations());
  double total = 0;
  for (int s = 0; s < 7; ++s) {
    state.counters[names[s]] = t[s] / it;
    total += t[s] / it;
  }
  state.counters["start_to_green_s"] = total;
  // Both sides are in units of 1,048,576 bytes: one float plane is 96,000,000 bytes or about
  // 91.55, so a growth of 183.1 is reported as 2 planes.
  state.counters["extra_planes"] = (peak_mb() - base) / (6000.0 * 4000.0 * 4.0 / 1048576.0);
}
BENCHMARK(BM_StarPath)->Arg(8)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PlanetEnding(benchmark::State& state) {
  const par::ThreadLimit limit(static_cast<int>(state.range(0)));
  ts::Planet pl;
  // With radius 700 round (1000, 1000) the disc spans 300 to 1700, leaving sky on all sides of the
  // 2000 px frame.
  pl.centre_x = 1000;
  pl.centre_y = 1000;
  pl.radius_px = 700;
  pl.band_count = 8;
  pl.blur_sigma_px = 2.0;
  pl.colour = {1.0, 0.85, 0.6};
  ImageBuf planet = ts::render_planet(2000, 2000, 3, pl);
  ts::add_gaussian_noise(planet, 0.03, 3);
  clamp01_par(planet.data);
  Adjustments adjustments;
  adjustments.denoise = 0.4f;
  adjustments.contrast = 0.2f;
  adjustments.levels_mid = 0.45f;
  const ColorAdjustments colour;
  SceneMeasurement m;
  m.banded_planet = true;
  m.relative_noise = 0.3f;
  const pipeline::FinishRequest rq{planet, TargetKind::solarSystem, Style::enhanced, adjustments, colour, {},
                                   m, {}, 4, false};
  for (auto _ : state) {
    // The stage changes the context's picture, so each iteration starts from a new clone; making
    // it is part of the measured time.
    pipeline::FinishContext ctx{rq, planet.clone(), {}, std::nullopt, {}, false, {}};
    ctx.params.local_contrast = 0.5f;
    ctx.params.highlight_protection = 0.3f;
    ctx.params.saturation = 1.2f;
    pipeline::planet_stage(ctx);
    benchmark::DoNotOptimize(ctx.picture.data.data());
  }
}
BENCHMARK(BM_PlanetEnding)->Arg(8)->Arg(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace nightloom

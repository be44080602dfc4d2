// The deblur U-Net through `pipeline::deblur_luminance` (the stage the
// stacking driver runs) on held-out grey linear masters of 512 x 512
// (support/deblur_scene.hpp), beside the program's own Richardson-Lucy
// deconvolution (`deconvolve::deconvolve_deep_sky`) on the same scenes. One
// run per sky level (300, 1200, 5000 e-/px) over 16 scenes whose FWHM goes
// from 1.5 to 6 px (beta 2.5-4.5, sky at 0.005-0.15 of white); the time is
// the deblur stage's alone. NIGHTLOOM_DEBLUR_MODEL names a candidate in place
// of the packed model (also how a small-slot candidate is judged). Counters
// (bars in brackets):
//   fwhm_ratio           mean fitted FWHM of the unsaturated measured stars,
//                        result over input [<= 0.85]; fwhm_ratio_truth the truth's (0.7)
//   fwhm_ratio_small     the same over the scenes of FWHM <= 3 px
//   flux_ratio           their summed flux, result over input [0.95-1.05]
//   ring_sigma_worst     deepest ring below the background of any measured
//                        star, in sky sigmas [<= 3]
//   sky_psnr_change_db   mean sky PSNR on star-free pixels, result minus input [>= -0.5]
//   psnr_input_db, psnr_deblur_db, psnr_rl_db   mean PSNR against the truth
//                        [deblur above Richardson-Lucy]
//   rl_applied           scenes on which Richardson-Lucy ran (else it returns the input)
//   stars, ring_stars    measured stars (FWHM and flux; ring)
// Without a model the benchmark reports itself skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/finishing/scene_measurement.hpp"
#include "engine/restoration/deep_sky_deconvolution.hpp"
#include "engine/restoration/model_files.hpp"
#include "pipeline/stack/deblur_luminance.hpp"
#include "support/deblur_scene.hpp"

namespace nightloom {
namespace {

void BM_DeblurAcceptance(benchmark::State& state) {
  const auto model = learned::load_deblur_model();
  if (!model) {
    state.SkipWithError("no deblur U-Net is packed in this build (nor named by NIGHTLOOM_DEBLUR_MODEL)");
    return;
  }
  const EnvLookup quiet = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  const double sky = static_cast<double>(state.range(0));
  constexpr std::size_t scenes = 16, side = 512;
  testsupport::DeblurTotals all, small;  // small: the scenes of FWHM 3 px and below
  for (auto _ : state) {
    all = small = {};
    for (std::size_t i = 0; i < scenes; ++i) {
      state.PauseTiming();
      const double t = static_cast<double>(i) / (scenes - 1);
      const double f = 1.5 + 4.5 * t;
      const double beta = 2.5 + 2.0 * static_cast<double>((i * 7) % scenes) / (scenes - 1);
      const double share = 0.005 * std::pow(30.0, static_cast<double>((i * 5) % scenes) / (scenes - 1));
      const testsupport::DeblurScene sc = testsupport::make_deblur_scene(
          {side, sky, f, beta, share, 820000 + static_cast<std::uint64_t>(sky) * 100 + i});
      ImageBuf out = sc.picture.clone();
      state.ResumeTiming();
      pipeline::deblur_luminance(out, *model, std::nullopt, 1.0f);
      state.PauseTiming();
      const testsupport::DeblurScore s = testsupport::score_deblur(sc, imagebuf::luminance(out));
      const auto rl =
          deconvolve::deconvolve_deep_sky(sc.picture, false, autotune::measure_scene(sc.picture), 1.0f, quiet);
      const double rl_db = testsupport::deblur_psnr_db(sc, imagebuf::luminance(rl.picture));
      all.add(s, rl_db, rl.applied);
      if (f <= 3.0) small.add(s, rl_db, rl.applied);
      state.ResumeTiming();
    }
  }
  state.counters["fwhm_ratio"] = all.fwhm_ratio();
  state.counters["fwhm_ratio_truth"] = all.truth_fwhm_ratio();
  state.counters["fwhm_ratio_small"] = small.fwhm_ratio();
  state.counters["flux_ratio"] = all.flux_ratio();
  state.counters["ring_sigma_worst"] = all.ring_worst_sigma;
  state.counters["sky_psnr_change_db"] = all.sky_change_db();
  state.counters["psnr_input_db"] = all.psnr_input_db();
  state.counters["psnr_deblur_db"] = all.psnr_deblur_db();
  state.counters["psnr_rl_db"] = all.psnr_rl_db();
  state.counters["rl_applied"] = static_cast<double>(all.rl_applied);
  state.counters["stars"] = static_cast<double>(all.stars);
  state.counters["ring_stars"] = static_cast<double>(all.ring_stars);
}
BENCHMARK(BM_DeblurAcceptance)->Arg(300)->Arg(1200)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nightloom

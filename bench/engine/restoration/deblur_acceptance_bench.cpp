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
#include "pipeline/deblur_luminance.hpp"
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
  double fwhm = 0, truth = 0, fwhm_small = 0, flux_in = 0, flux_out = 0, ring = 0, sky_change = 0;
  double psnr_in = 0, psnr_net = 0, psnr_rl = 0;
  std::size_t stars = 0, small_stars = 0, ring_stars = 0, rl_applied = 0;
  for (auto _ : state) {
    fwhm = truth = fwhm_small = flux_in = flux_out = ring = sky_change = psnr_in = psnr_net = psnr_rl = 0;
    stars = small_stars = ring_stars = rl_applied = 0;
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
      rl_applied += rl.applied ? 1 : 0;
      fwhm += s.fwhm_ratio_sum;
      truth += s.truth_fwhm_ratio_sum;
      stars += s.stars;
      if (f <= 3.0) {
        fwhm_small += s.fwhm_ratio_sum;
        small_stars += s.stars;
      }
      flux_in += s.flux_input;
      flux_out += s.flux_result;
      ring = std::max(ring, s.ring_worst_sigma);
      ring_stars += s.ring_stars;
      sky_change += s.sky_psnr_result_db - s.sky_psnr_input_db;
      psnr_in += s.psnr_input_db;
      psnr_net += s.psnr_result_db;
      psnr_rl += testsupport::deblur_psnr_db(sc, imagebuf::luminance(rl.picture));
      state.ResumeTiming();
    }
  }
  const double n = static_cast<double>(scenes);
  const auto per = [](double sum, std::size_t count) { return count ? sum / static_cast<double>(count) : NAN; };
  state.counters["fwhm_ratio"] = per(fwhm, stars);
  state.counters["fwhm_ratio_truth"] = per(truth, stars);
  state.counters["fwhm_ratio_small"] = per(fwhm_small, small_stars);
  state.counters["flux_ratio"] = flux_in != 0 ? flux_out / flux_in : NAN;
  state.counters["ring_sigma_worst"] = ring;
  state.counters["sky_psnr_change_db"] = sky_change / n;
  state.counters["psnr_input_db"] = psnr_in / n;
  state.counters["psnr_deblur_db"] = psnr_net / n;
  state.counters["psnr_rl_db"] = psnr_rl / n;
  state.counters["rl_applied"] = static_cast<double>(rl_applied);
  state.counters["stars"] = static_cast<double>(stars);
  state.counters["ring_stars"] = static_cast<double>(ring_stars);
}
BENCHMARK(BM_DeblurAcceptance)->Arg(300)->Arg(1200)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nightloom

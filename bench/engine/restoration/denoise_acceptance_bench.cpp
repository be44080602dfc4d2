// The packed learned denoisers through the finishing chain's stages on
// held-out stretched scenes: the plain denoiser through
// `pipeline::learned_denoise` (BM_DenoiseAcceptance; NIGHTLOOM_LEARNED_MODEL
// names a candidate file in place of the packed one) and the general U-Net
// through the learned pass with its star hold (`pipeline::learned_pass`,
// BM_UnetAcceptance; NIGHTLOOM_UNET_MODEL names a candidate file in place
// of the packed one); 16 scenes of 512 x 512 at each sky level (20, 80,
// 320, 1280 e-/px). One iteration runs
// every scene of a level; the time is the stage's alone (scene making and
// the measures are paused). Counters, all in the stage's output domain:
//   noisy_db, blur_db, stage_db   mean PSNR of the noisy picture, of the best
//                                 fixed blur (one sigma per level, the best
//                                 over the level's scenes) and of the stage
//   over_noisy_db, over_blur_db   stage_db minus the other two (bars 7, 1;
//                                 the U-Net's 10, 4)
//   worst_over_noisy_db, worst_over_blur_db   the weakest scene's gains
//   contrast, contrast_blur       the known faint stars' summed contrast
//                                 above their local sky, over the truth's (bar 0.85;
//                                 the U-Net's 0.95)
//   faint_stars                   how many known faint stars that sums
//   sky_bias_sigma                mean offset on star-free sky, in noise units
//                                 (the U-Net's bar 0.1)
//   sky_noise_ratio               mean noise left on star-free sky, over the
//                                 noisy picture's (the U-Net's bar 0.5)
//   blur_sigma                    the level's best blur sigma
//   spread_ratio                  the noisy plane's whole-plane robust spread
//                                 (what the plain denoiser divides by) over its
//                                 sky noise, mean over the scenes
// Without the model the benchmark reports itself skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "engine/restoration/model_files.hpp"
#include "imagebuf/stats.hpp"
#include "pipeline/finish/learned_stages.hpp"
#include "support/denoise_scene.hpp"

namespace nightloom {
namespace {

// The whole plane's robust spread as the plain denoiser measures it (every
// 7th sample, 1.4826 x MAD): a bright nebula widens it past the sky's noise.
float plane_spread(const std::vector<float>& plane) {
  std::vector<float> samples;
  for (std::size_t i = 0; i < plane.size(); i += 7) samples.push_back(plane[i]);
  const float m = stats::upper_median(samples);
  return stats::mad_sigma(samples, m);
}

// Runs `stage` (in place on the stretched noisy picture) over the level's
// scenes and sets the counters above.
template <class Stage>
void stage_acceptance(benchmark::State& state, Stage&& stage_fn) {
  const double sky = static_cast<double>(state.range(0));
  constexpr std::size_t scenes = 16, side = 512;
  const std::size_t sigmas = testsupport::baseline_blur_sigmas.size();
  std::vector<double> noisy(scenes), stage(scenes), bias(scenes), noise_ratio(scenes);
  std::vector<std::vector<double>> blur(scenes);
  double truth_c = 0, stage_c = 0;
  std::vector<double> blur_c(sigmas, 0.0);
  std::size_t faint = 0;
  double spread_ratio = 0;
  for (auto _ : state) {
    truth_c = stage_c = spread_ratio = 0;
    std::fill(blur_c.begin(), blur_c.end(), 0.0);
    faint = 0;
    for (std::size_t i = 0; i < scenes; ++i) {
      state.PauseTiming();
      const testsupport::DenoiseScene scene = testsupport::make_denoise_scene(
          {side, sky, 380000 + static_cast<std::uint64_t>(sky) * 100 + i});
      ImageBuf out = scene.noisy;
      state.ResumeTiming();
      stage_fn(out);
      state.PauseTiming();
      noisy[i] = testsupport::psnr_db(scene.noisy.data, scene.clean.data);
      stage[i] = testsupport::psnr_db(out.data, scene.clean.data);
      blur[i] = testsupport::blur_psnrs_db(scene);
      bias[i] = testsupport::sky_bias_sigma(scene, out.data);
      spread_ratio += plane_spread(scene.noisy.data) / testsupport::sky_noise_sigma(scene, scene.noisy.data);
      noise_ratio[i] =
          testsupport::sky_noise_sigma(scene, out.data) / testsupport::sky_noise_sigma(scene, scene.noisy.data);
      const auto sum = [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); };
      truth_c += sum(testsupport::faint_star_contrasts(scene, scene.clean.data));
      stage_c += sum(testsupport::faint_star_contrasts(scene, out.data));
      for (std::size_t k = 0; k < sigmas; ++k)
        blur_c[k] += sum(testsupport::faint_star_contrasts(scene, testsupport::blurred(scene,
                                                               testsupport::baseline_blur_sigmas[k])));
      faint += scene.faint.size();
      state.ResumeTiming();
    }
  }
  const auto mean = [](const std::vector<double>& v) {
    return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  };
  std::size_t best = 0;
  double best_db = -1e300;
  for (std::size_t k = 0; k < sigmas; ++k) {
    double m = 0;
    for (const auto& b : blur) m += b[k];
    if (m > best_db) best_db = m, best = k;
  }
  std::vector<double> blur_best(scenes), over_noisy(scenes), over_blur(scenes);
  for (std::size_t i = 0; i < scenes; ++i) {
    blur_best[i] = blur[i][best];
    over_noisy[i] = stage[i] - noisy[i];
    over_blur[i] = stage[i] - blur_best[i];
  }
  state.counters["noisy_db"] = mean(noisy);
  state.counters["blur_db"] = mean(blur_best);
  state.counters["stage_db"] = mean(stage);
  state.counters["over_noisy_db"] = mean(over_noisy);
  state.counters["over_blur_db"] = mean(over_blur);
  state.counters["worst_over_noisy_db"] = *std::min_element(over_noisy.begin(), over_noisy.end());
  state.counters["worst_over_blur_db"] = *std::min_element(over_blur.begin(), over_blur.end());
  state.counters["contrast"] = truth_c > 0 ? stage_c / truth_c : 0;
  state.counters["contrast_blur"] = truth_c > 0 ? blur_c[best] / truth_c : 0;
  state.counters["faint_stars"] = static_cast<double>(faint);
  state.counters["sky_bias_sigma"] = mean(bias);
  state.counters["sky_noise_ratio"] = mean(noise_ratio);
  state.counters["spread_ratio"] = spread_ratio / scenes;
  state.counters["blur_sigma"] = testsupport::baseline_blur_sigmas[best];
}

void BM_DenoiseAcceptance(benchmark::State& state) {
  const auto model = learned::load_plain_denoiser();
  if (!model) {
    state.SkipWithError("no plain denoiser is packed in this build (nor named by NIGHTLOOM_LEARNED_MODEL)");
    return;
  }
  stage_acceptance(state, [&](ImageBuf& out) { pipeline::learned_denoise(out, model); });
}
BENCHMARK(BM_DenoiseAcceptance)->Arg(20)->Arg(80)->Arg(320)->Arg(1280)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_UnetAcceptance(benchmark::State& state) {
  const auto model = learned::load_unet_model();
  if (!model) {
    state.SkipWithError("no general U-Net is packed in this build (nor named by NIGHTLOOM_UNET_MODEL)");
    return;
  }
  const EnvLookup quiet = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  stage_acceptance(state, [&](ImageBuf& out) { pipeline::learned_pass(out, *model, true, quiet); });
}
BENCHMARK(BM_UnetAcceptance)->Arg(20)->Arg(80)->Arg(320)->Arg(1280)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nightloom

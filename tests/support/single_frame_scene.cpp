/*
 * The scene is built in linear electrons and stretched at the very end, because noise and hot
 * pixels are sized in electrons. Two random streams divide the work: one settles sky, star widths
 * and blobs, the other only noise and hot pixels. Scoring leaves the scene untouched, runs two
 * finishes on separate copies of its master and measures both against the one truth.
 */
#include "support/single_frame_scene.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "engine/finishing/finishing_records.hpp"
#include "engine/finishing/stretch.hpp"
#include "engine/restoration/model_files.hpp"
#include "pipeline/finish/learned_stages.hpp"
#include "pipeline/finish/render_slots.hpp"
#include "support/denoise_scene.hpp"
#include "support/rng.hpp"
#include "support/synth.hpp"

namespace nightloom::testsupport {

SingleFrameScene make_single_frame_scene(const SingleFrameSceneOptions& o) {
  const std::size_t n = o.size;
  Rng rng = Rng::stream(o.seed, 0x51f3);
  SingleFrameScene scene;
  // The draw is even in the logarithm, so 5 to 17.3 is as likely as 17.3 to 60. A value given in
  // the options skips its draw, so fixing the sky or the frame count also shifts the later draws
  // from this stream under the same seed.
  scene.sky_e = o.sky_e > 0 ? o.sky_e : std::exp(rng.uniform(std::log(5.0), std::log(60.0)));
  scene.frames = o.frames > 0 ? o.frames : 1 + static_cast<int>(rng.below(3));
  scene.psf_ratio = rng.uniform(1.2, 1.4);
  scene.fwhm_px = rng.uniform(1.5, 4.0);
  // Averaging N frames divides the photon variance by N: a sky of 20 e- over 2 frames gives
  // sqrt(10), about 3.16 e-.
  const double sky = scene.sky_e, sigma = std::sqrt(sky / scene.frames);
  scene.sigma_e = sigma;

  // Stars: drawn peaks (at the truth's FWHM) from 0.5 to 3000 sigma.
  const std::vector<Star> stars = random_stars(acceptance_star_options(n, sigma, scene.fwhm_px, rng), o.seed);
  std::vector<Star> wide = stars;
  for (Star& st : wide) st.fwhm_px *= scene.psf_ratio;
  ImageBuf truth = render_star_field(n, n, stars).image;
  ImageBuf seen = render_star_field(n, n, wide).image;

  // Sky with a gradient of up to 5 % across, and a faint nebula of soft blobs.
  const Sky sky_plane{sky, sky * rng.uniform(-0.05, 0.05) / static_cast<double>(n),
                      sky * rng.uniform(-0.05, 0.05) / static_cast<double>(n), 0};
  add_sky(truth, sky_plane);
  add_sky(seen, sky_plane);
  const int blobs = 3 + static_cast<int>(rng.below(4));
  for (int b = 0; b < blobs; ++b) {
    const double bx = rng.uniform(0, static_cast<double>(n)),
                 by = rng.uniform(0, static_cast<double>(n));
    const double bs = rng.uniform(0.06, 0.25) * static_cast<double>(n);
    const double amp = sky * rng.uniform(0.05, 0.6);
    for (std::size_t y = 0; y < n; ++y)
      for (std::size_t x = 0; x < n; ++x) {
        const double d2 = (static_cast<double>(x) - bx) * (static_cast<double>(x) - bx) +
                          (static_cast<double>(y) - by) * (static_cast<double>(y) - by);
        const auto v = static_cast<float>(amp * std::exp(-d2 / (2 * bs * bs)));
        truth.data[y * n + x] += v;
        seen.data[y * n + x] += v;
      }
  }

  // The mean of `frames` frames: photon noise of sqrt(level / frames) e-, and
  // hot pixels at 1e-4..1e-3 of the pixels.
  Rng noise = Rng::stream(o.seed, 0x51f4);
  const double hot_rate = noise.uniform(1e-4, 1e-3);
  for (float& v : seen.data) {
    // The spread follows each pixel's own level, so stars are noisier than sky. The floor of 1 e-
    // keeps the root defined for low or negative values.
    v += static_cast<float>(noise.normal() *
                            std::sqrt(std::max(static_cast<double>(v), 1.0) / scene.frames));
    // On a 256 x 256 scene the rate gives roughly 7 to 66 hot pixels. They are added after the
    // photon noise, so they carry none of their own.
    if (noise.uniform() < hot_rate) v += static_cast<float>(noise.uniform(10, 100) * sigma);
  }

  // One white level, then the program's display stretch fitted on the master.
  float white = 0;
  // The maximum includes noise and hot pixels, so the master peaks at exactly 1, while the truth
  // has no such guarantee.
  for (const float v : seen.data) white = std::max(white, v);
  for (float& v : truth.data) v /= white;
  for (float& v : seen.data) v /= white;
  // Both pictures must share these parameters; a separate fit for each would let the scores
  // measure the difference between two stretches.
  const StretchParams params = stretch::fit_stretch(seen, false, 0.16f, 0.5f, 0.0f);
  scene.truth = stretch::apply_stretch(truth, params);
  scene.frame = stretch::apply_stretch(seen, params);
  return scene;
}

SingleFrameStageRun run_single_frame_stage(const SingleFrameScene& scene, const EnvLookup& env) {
  SingleFrameStageRun run;
  SceneMeasurement m;
  m.single_frame = true;

  // The plain finish, as the stage forms it (the star hold on: not a small aperture).
  ImageBuf plain = scene.frame;
  // When no model loads, the copy stays as it was and plain_db equals frame_db.
  if (const auto unet = learned::load_unet_model(env)) {
    pipeline::learned_pass(plain, *unet, true, env);
    run.plain_learned = true;
  }
  (void)pipeline::take_render_notes();

  // Notes are taken once before this point and thrown away, so that the note read after the stage
  // is not one from the plain finish.
  ImageBuf out = scene.frame;
  const pipeline::SingleFrameResult r = pipeline::single_frame_restoration(out, m, 0, true, env);
  run.outcome = r.outcome;
  run.note = pipeline::take_render_notes().value_or("");
  run.frame_db = psnr_db(scene.frame.data, scene.truth.data);
  run.plain_db = psnr_db(plain.data, scene.truth.data);
  run.stage_db = psnr_db(out.data, scene.truth.data);
  return run;
}

EnvLookup model_overrides_only() {
  const EnvLookup process = process_environment();
  // The lookup is captured by value because the returned function outlives this call.
  return [process](std::string_view name) -> std::optional<std::string> {
    if (name == "NIGHTLOOM_SINGLE_FRAME_MODEL" || name == "NIGHTLOOM_UNET_MODEL")
      return process(name);
    return std::nullopt;
  };
}

}  // namespace nightloom::testsupport

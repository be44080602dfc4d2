// Held-out fixtures for judging the single-frame restoration where the
// finishing chain runs it: a master made from only one to three short frames,
// already stretched, beside the deep truth it should be restored towards.
//
// A scene is a linear field in electrons per pixel per frame: sky with a
// gentle gradient, a faint nebula of soft blobs, stars with power-law fluxes
// from below the noise to very bright. The truth shows it noise-free at its
// own star FWHM (1.5-4 px); the master shows it through a PSF 1.2-1.4 times
// wider (the stars drawn at the wider FWHM; the blobs are far wider than any
// PSF and are left as they are), with the photon noise of the mean of its
// frames (5-60 e-/px of sky each) and a few hot pixels no stacking rejected.
// Both are divided by one white level and stretched with the program's own
// display stretch fitted on the master. The same recipe trains the
// single-frame U-Net (tools/train/datagen.py), drawn here from other numbers.
//
// `run_single_frame_stage` runs `pipeline::single_frame_restoration` on a
// scene's master (one plane, the single-frame flag set, learned on) and the
// plain finish beside it (the general U-Net's learned pass with its star
// hold, as the stage forms it), and scores both against the stretched truth.
//
// Everything random draws through testsupport::Rng: a seed gives the same
// scene on every machine with the same C library.
#pragma once

#include <cstdint>
#include <string>

#include "imagebuf/imagebuf.hpp"
#include "lib/folders.hpp"
#include "pipeline/finish/finish_style.hpp"

namespace nightloom::testsupport {

struct SingleFrameSceneOptions {
  std::size_t size = 256;  ///< width and height
  double sky_e = 0;        ///< sky per frame, e-/px; 0 draws 5-60 (evenly in the logarithm)
  int frames = 0;          ///< frames in the master; 0 draws 1-3
  std::uint64_t seed = 1;
};

struct SingleFrameScene {
  ImageBuf truth;        ///< one plane, stretched: noise-free, the narrow PSF
  ImageBuf frame;        ///< one plane, stretched with the same parameters: the master
  double sky_e = 0;      ///< sky per frame, e-/px
  int frames = 0;        ///< frames in the master
  double sigma_e = 0;    ///< the master's noise at sky, e- (sqrt(sky / frames))
  double fwhm_px = 0;    ///< the truth's star FWHM
  double psf_ratio = 0;  ///< the master's FWHM over the truth's
};

[[nodiscard]] SingleFrameScene make_single_frame_scene(const SingleFrameSceneOptions& options);

/// What the stage made of one scene.
struct SingleFrameStageRun {
  pipeline::SingleFrameOutcome outcome = pipeline::SingleFrameOutcome::not_run;
  std::string note;            ///< the render note the stage left
  double frame_db = 0;         ///< PSNR of the master against the truth
  double plain_db = 0;         ///< PSNR of the plain finish
  double stage_db = 0;         ///< PSNR of the stage's output (the plain finish when set aside)
  bool plain_learned = false;  ///< the plain finish carried the general U-Net's pass
};

/// Runs the stage on `scene` with `env` (its model switches) and measures it.
[[nodiscard]] SingleFrameStageRun run_single_frame_stage(const SingleFrameScene& scene,
                                                         const EnvLookup& env);

/// The process environment's model overrides alone (NIGHTLOOM_SINGLE_FRAME_MODEL
/// and NIGHTLOOM_UNET_MODEL); every other switch reads as unset.
[[nodiscard]] EnvLookup model_overrides_only();

}  // namespace nightloom::testsupport

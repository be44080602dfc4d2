// Synthetic stacks of a small planet filmed with a phone, with known truth,
// for the phone-planet restoration's acceptance: a limb-darkened disc
// (Jupiter-like belts, zones and ovals, or Mars-like dark albedo markings and
// polar caps) 16 to 60 camera pixels across, any orientation, on a faint sky;
// a video of it whose frames are each shifted (slow drift plus jitter, zero
// mean), blurred by their own seeing and integrated over the camera pixel,
// given read and shot noise, rounded to 8 bits and sent through a real JPEG
// round trip with 4:2:0 chroma subsampling (libjpeg-turbo, one quality of
// 50-85 per video); and the plain stack of those frames, each re-centred on
// its luminance centroid (Catmull-Rom bicubic, edges clamped) and averaged.
//
// Camera pixel (i, j) is centred on (i, j). The scene is drawn as 4 x 4
// point samples per camera pixel; the truth is their per-pixel mean (no blur,
// no noise), in the units of the frames (full scale 1).
// A frame's camera pixel integrates the seeing-blurred scene exactly over
// the pixel: separable Gaussian-times-box weights on the point samples
// (differences of the normal distribution at the pixel's edges).
//
// Determinism: every draw comes from testsupport::Rng (the scene's from the
// seed, each frame's from its own stream), frames are made independently on
// the pool and summed in frame order: the same bits for any thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/planetary/phone_restoration.hpp"
#include "engine/restoration/network_evaluation.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::testsupport {

struct PhoneStackOptions {
  std::size_t side = 96;        ///< camera-scale canvas, pixels
  std::uint64_t seed = 1;
  /// 0 draws the count log-uniformly from 20-200.
  std::size_t frames = 0;
};

struct PhoneStack {
  ImageBuf stack;  ///< 3 planes, the plain stack at camera scale
  ImageBuf truth;  ///< 3 planes, the sharp scene at camera scale
  std::string kind;  ///< "jupiter" or "mars"
  double radius_px = 0;
  std::size_t frames = 0;
  int quality = 0;
  double seeing_px = 0;  ///< the video's typical seeing sigma
};

[[nodiscard]] PhoneStack make_phone_stack(const PhoneStackOptions& options);

/// One 8-bit RGB frame (interleaved, width x height x 3) through a JPEG round
/// trip with 4:2:0 chroma subsampling at `quality`, in place. False when the
/// codec fails.
[[nodiscard]] bool jpeg_420_round_trip(std::uint8_t* rgb, std::size_t width, std::size_t height, int quality);

/// PSNR of `a` against `truth` in units of `level` (peak 1 = the level), over
/// every sample.
[[nodiscard]] double level_psnr_db(std::span<const float> a, std::span<const float> truth, float level);

/// One fixture through the phone restoration (`planetary::restore_phone_planet`
/// at upscale 1 on the stack, the check included, no environment), scored
/// at camera scale against the truth in units of the stack's bright level.
struct PhoneFixtureScore {
  planetary::PhoneOutcome outcome = planetary::PhoneOutcome::off;
  std::string reason;          ///< the refusal reason (refused only)
  bool fine_refusal = false;   ///< refused for invented fine structure (on the body or beyond the limb)
  double stack_db = 0;         ///< the plain stack
  double stage_db = 0;         ///< the stage's result (the stack again when it refused)
};
[[nodiscard]] PhoneFixtureScore score_phone_fixture(const PhoneStack& fixture, const learned::Model& model);

}  // namespace nightloom::testsupport

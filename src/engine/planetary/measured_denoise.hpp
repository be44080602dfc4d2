// Noise removal at the strength the noise has after finishing: the two half
// stacks (stack +- the stacker's half-difference picture) are finished the
// way the chain finished the stack (same levels and sky offsets, same
// deconvolution, same sharpening), half their difference is the noise that
// survived, and each wavelet layer of the finished picture is shrunk where
// that noise carries a large share of the layer's local energy.
//
// Environment:  NIGHTLOOM_MEASURED_STRENGTH (a number, default 1.5; text
//               that is not a number, or not UTF-8, gives the default; 0 or
//               less leaves the picture unchanged).
// Determinism:  per-sample kernels, the boosts and the box means on the
//               pool, each task writing its own samples; no reductions.
// Memory:       the two processed half stacks, the noise picture, and per
//               plane the two four-layer decompositions and two box means.
// Failures:     none; sizes that do not match or a strength that is not
//               positive leave the picture unchanged.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "engine/planetary/disc_levels.hpp"
#include "engine/planetary/fine_detail.hpp"
#include "engine/planetary/planetary_records.hpp"
#include "imagebuf/imagebuf.hpp"
#include "lib/folders.hpp"

namespace nightloom::planetary {

/// What the chain did to its working copy, so a half stack can be finished alike.
struct HalfStackInputs {
  const ImageBuf* working_copy = nullptr;     ///< after the clipped-channel rebuild and colour gains
  const ImageBuf* half_difference = nullptr;  ///< with the same colour gains
  DiscLevels levels;                          ///< sky and span the working copy was mapped with
  ChannelSkyOffsets offsets;                  ///< and its per-plane sky offsets
  RestorationRecord restoration;              ///< the deconvolution applied, if any
  bool lunar_path = false;
  WaveletParams gains;  ///< the gains in use after the chain's adjustments
  float upscale = 1.0f;
};

/// The working copy plus sign times the half difference, levelled,
/// deconvolved and sharpened as the chain's working picture was.
[[nodiscard]] ImageBuf processed_half_stack(const HalfStackInputs& inputs, float sign);

/// Each of the four finest wavelet layers of every plane multiplied by
/// clamp((S - strength N) / S, 0, 1), S and N the local (box, radius
/// 2^k + 2) mean energies of the picture's and the noise's layer k; 0 where
/// S <= 1e-12. The residual passes through.
[[nodiscard]] ImageBuf measured_denoise(const ImageBuf& picture, const ImageBuf& noise, float strength);

/// Clipped box mean: rows then columns, each window cut at the borders.
[[nodiscard]] std::vector<float> box_mean(std::span<const float> values, std::size_t width, std::size_t height,
                                          std::size_t radius);

/// NIGHTLOOM_MEASURED_STRENGTH, 1.5 by default.
[[nodiscard]] float measured_strength(const EnvLookup& env);

/// The whole stage: both half stacks, their halved difference, the
/// shrink. The result unchanged when the inputs are missing or their sizes
/// differ.
[[nodiscard]] ImageBuf measured_denoise_stage(const ImageBuf& result, const HalfStackInputs& inputs,
                                              const EnvLookup& env);

}  // namespace nightloom::planetary

// The repairs round a sharpened disc's limb and in its sky: the limb band
// (just outside the limb no sample may leave the range the unsharpened
// picture shows nearby on the same side of the limb, and brightness may only
// fall outward), and the sky given back from the chain's reference away from
// the planet so sharpening leaves it neither darker nor noisier.
//
// Environment:  the chain reads NIGHTLOOM_LIMB_BAND (2.0), NIGHTLOOM_RIM_DEPTH
//               (6.0), NIGHTLOOM_KEEP_SKY and NIGHTLOOM_CLIPPED_DISC (on
//               unless exactly "0") through the gates below.
// Statistics:   quantiles by selection over finite values.
// Determinism:  the envelopes, the band clamp and the sky correction run
//               rows or chunks in parallel, each writing its own samples; the
//               distance maps, the outward fall-off and the masks run on the
//               calling thread in fixed order.
// Failures:     none, and no sentence; a gate that fails leaves the picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "imagebuf/imagebuf.hpp"
#include "lib/folders.hpp"

namespace nightloom::planetary {

/// Lower and upper envelope of a plane over a (2r+1)^2 window that holds
/// only the pixels on the same side of the mask as the window's centre.
struct Envelope {
  std::vector<float> lo;
  std::vector<float> hi;
};
[[nodiscard]] Envelope same_side_envelope(std::span<const float> plane, std::span<const std::uint8_t> mask,
                                          std::size_t width, std::size_t height, std::size_t radius);

/// The limb band of width `band` (pixels, already scaled by upscale) on
/// `result`, against the unsharpened `input`. Unchanged unless both have one
/// shape and the input's disc is clear of the border.
[[nodiscard]] ImageBuf limit_limb_band(const ImageBuf& result, const ImageBuf& input, float band);

/// The sky away from the planet following the reference again: within
/// 12 upscale px of the planet only lost light is given back, from 18 px on
/// both ways. Unchanged when the sizes differ, the sky is at or below 0.002,
/// or the planet covers more than 60 % of the frame.
[[nodiscard]] ImageBuf keep_sky(const ImageBuf& result, const ImageBuf& reference, float upscale);

/// What the four stages after the sharpening need of the chain.
struct LimbStagesInputs {
  const ImageBuf* input = nullptr;      ///< the sharpening stages' input
  const ImageBuf* reference = nullptr;  ///< the working picture before restoration
  float upscale = 1.0f;
  bool planet_path = false;
  bool little_sky = false;
  float clipped_share = 0.0f;
};

/// Limb band, rim cap, keep sky and clipped disc in that order, each behind its gate.
[[nodiscard]] ImageBuf limb_stages(ImageBuf result, const LimbStagesInputs& in, const EnvLookup& env);

}  // namespace nightloom::planetary

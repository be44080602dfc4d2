// Limb-aware sharpening of a planetary disc: the whole picture is sharpened,
// the ripple the sharpening draws just inside a bright limb (how much deeper
// the inward trough is than in the input) is measured ring by ring in 24
// sectors, and when it passes a threshold the disc near the limb is rebuilt
// from a second sharpening of a copy whose sky was replaced by an outward
// extension of the disc, blended in by the depth from the limb.
//
// Environment:  NIGHTLOOM_LIMB_RIPPLE_AT (0.01), NIGHTLOOM_LIMB_RIPPLE_MAX
//               (0.05), NIGHTLOOM_LIMB_EDGE (2.0), NIGHTLOOM_LIMB_RAMP (3.0),
//               NIGHTLOOM_LIMB_FINE_LAYERS (1, at most 6) and
//               NIGHTLOOM_LIMB_DEBUG (prints the ripple); a value that does
//               not parse, or NaN, leaves the default.
// Bounds:       erosions and the extension stop at the first pass that
//               changes nothing; ring indices saturate below 65535.
// Determinism:  sharpening and blends on the pool without reductions; the
//               masks, erosions, ring tables and extension on the calling
//               thread in a fixed order.
// Memory:       the sharpened picture, the extended copy, its sharpening and
//               (moderate repair) the fine sharpening, plus a few masks.
// Failures:     none; every gate that does not pass returns the sharpening.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/planetary/planetary_records.hpp"
#include "imagebuf/imagebuf.hpp"
#include "lib/folders.hpp"

namespace nightloom::planetary {

/// detail_boost followed by clamping every sample to 0..1.
[[nodiscard]] ImageBuf detail_boost_clamped(const ImageBuf& picture, const WaveletParams& gains, float upscale);

/// Ring index by repeated erosion: pixels removed in pass k (on the border
/// or beside a pixel outside the live mask) get k; all others keep `fill`.
/// Stops early once nothing is left; k saturates at 65534.
[[nodiscard]] std::vector<std::uint16_t> peel_depth(std::span<const std::uint8_t> mask, std::size_t width,
                                                    std::size_t height, std::uint64_t passes,
                                                    std::uint16_t fill);

/// The disc grown outward pass by pass: each new pixel takes, per channel,
/// the mean of its 4-neighbours already on the disc.
[[nodiscard]] ImageBuf extend_disc(const ImageBuf& picture, std::span<const std::uint8_t> mask,
                                   std::uint64_t passes);

/// The value at min(n - 1, 999 n / 1000) of the finite values, at least
/// 1e-6; 1.0 without a finite value.
[[nodiscard]] float level_p999(std::span<const float> plane);

/// The largest amount by which the sharpened limb profile dips inward more
/// than the input's, over the sectors whose rings all hold 8 pixels.
[[nodiscard]] double edge_ripple(std::span<const std::uint8_t> mask, const ImageBuf& sharpened,
                                 const ImageBuf& input, float upscale);

/// The limb-aware sharpening; the input is not changed.
[[nodiscard]] ImageBuf repair_limb_ripple(const ImageBuf& input, const WaveletParams& gains, float upscale,
                                          float pad_setting, const EnvLookup& env);

}  // namespace nightloom::planetary

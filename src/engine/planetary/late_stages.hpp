// The last stages of the planetary finishing chain, after the sharpening and
// the limb repairs: colour taken from the body for a small disc from a
// compressed video, the disc colour balance, the limit on coloured fringes
// just outside the limb, and the shadow floor. Also the hold of a sharpened
// picture to an unsharpened reference that the clipped-disc stage and the
// solar branch use.
//
// Statistics:   medians and quantiles by selection over finite values.
// Determinism:  per-sample and per-plane kernels on the pool, each task
//               writing its own samples; the fringe distance map runs on the
//               calling thread in two fixed passes.
// Failures:     none, and no sentence; a stage whose conditions do not hold
//               (too few values, a flat picture, a disc at the border, a
//               limit that is not finite) leaves the picture as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::planetary {

/// Every sample v held within r +- fraction max(|r|, 1e-4) of its reference
/// sample r. A NaN sample, or a NaN reference sample (no band), stays as it
/// is; a reference of another length gives an unchanged copy.
[[nodiscard]] ImageBuf limit_to_reference(const ImageBuf& picture, std::span<const float> reference,
                                          float fraction);

/// The disc's red, green and blue brought into line by disc_colour_gains
/// (lunar forces a neutral disc, gas_giant lifts blue), every sample of the
/// three planes then clamped to 0..1. Grey pictures, pictures with fewer
/// than three planes and gains within 1e-4 of 1 are left as they are.
void balance_disc_colour(ImageBuf& picture, bool lunar, bool gas_giant);

/// Median of the plane over the disc (mask 1) against green's median there,
/// both at sorted position n / 2; 0 without a disc pixel.
[[nodiscard]] float disc_channel_ratio(std::span<const std::uint8_t> mask, const ImageBuf& picture,
                                       std::size_t plane);

/// Each pixel keeps its luminance and takes the luminance-weighted mean
/// colour of its neighbourhood (Gaussian, sigma max(upscale, 1)). Pictures
/// with fewer than three planes are copied.
[[nodiscard]] ImageBuf colour_from_body(const ImageBuf& picture, float upscale);

/// Chessboard distance to the nearest mask pixel, 0 on the mask, capped at `cap`.
[[nodiscard]] std::vector<std::uint16_t> chessboard_distance(std::span<const std::uint8_t> mask,
                                                             std::size_t width, std::size_t height,
                                                             std::uint16_t cap);

/// The weight the fringe limit gives a pixel at chessboard distance `dist`
/// from the disc with luminance L: full out to 24 px, fading over 25..31 px,
/// and only where L is above 0.003 (fully from 0.013).
[[nodiscard]] float fringe_weight(std::uint16_t dist, float L) noexcept;

/// Red and blue just outside a small disc lowered towards 1.05 times the
/// disc's own ratio to green, in place. Needs three planes, at least 16 x 16
/// pixels, a disc of 256 pixels to a third of the frame clear of the border.
void limit_limb_fringe(ImageBuf& picture);

/// On the lunar path a soft toe below 0.08 (v -> 0.08 exp((v - 0.08) / 0.08));
/// elsewhere negative samples become 0. NaN stays. In place.
void floor_shadows(ImageBuf& picture, bool lunar_path);

/// The grey test of the chain: fewer than three planes, or planes 0, 1 and 2
/// within 1e-6 of each other at every pixel (a NaN counts as a difference).
[[nodiscard]] bool is_grey(const ImageBuf& picture);

}  // namespace nightloom::planetary

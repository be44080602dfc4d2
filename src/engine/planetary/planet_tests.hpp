// Small planetary services other subsystems call: whether a picture shows a
// colour planet (Mars, Jupiter, Saturn), the clipped share of one decoded
// video frame's disc, the per-pixel blend of the deep-sky finishing render
// and a percentile at listed pixels.
//
// Input:        ImageBufs (any plane count) and plain planes; never changed
//               except the output chunk of blend_kernel.
// Determinism:  sequential apart from the luminance (parallel, no reduction).
// Safety:       indices and chunks are checked against the planes they read;
//               what lies outside is skipped.
// Failures:     none.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::planetary {

/// True for a name naming Mars, Jupiter or Saturn, false for one naming any
/// other body; an unnamed picture must show a disc clear of the edge at least
/// 150 px across that is ringed (aspect 1.8 or more) or fills 80% of its circle.
[[nodiscard]] bool is_colour_planet(std::string_view name, const ImageBuf& picture);

/// Share of a frame's bright pixels (luminance above a quarter of its peak)
/// that are at least 0.98 in every plane; none for a peak of 1e-6 or less or
/// fewer than 50 bright pixels. The measure of one decoded frame.
[[nodiscard]] std::optional<float> frame_clipped_share(const ImageBuf& frame);

/// One chunk of a blend over a plane: for output sample i (plane index
/// offset + i) with a = A, b = B: v = b / a * v where a > 0.001, else
/// v = b - a + v; then clamped to 0..1. Samples A or B do not hold are left alone.
void blend_kernel(std::span<float> out_chunk, std::span<const float> a, std::span<const float> b,
                  std::size_t offset);

/// The value at min(n - 1, n * 99 / 100) of the plane's values at the listed
/// indices (indices outside the plane are skipped); 0 when none is left.
[[nodiscard]] float percentile99_at(std::span<const float> plane,
                                    std::span<const std::size_t> indices);

}  // namespace nightloom::planetary

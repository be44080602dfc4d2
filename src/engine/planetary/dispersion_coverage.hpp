// Two measurements of a finished planetary stack: the atmospheric dispersion
// between the red, green and blue images (measured on the disc and undone),
// and the rectangle most frames covered, from the frames' whole-frame offsets.
//
// Offsets:      what lies at (x, y) in green lies at (x + dx, y + dy) in the
//               measured plane; frame offsets likewise against the reference.
// Determinism:  bit-identical for any thread count.
// Failures:     none: a grey or one-plane picture comes back unchanged with
//               zero offsets; too few offsets or a small frame give no crop.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/planetary/frame_measures.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::planetary {

/// Red dx, dy, green dx, dy (always 0), blue dx, dy.
using DispersionOffsets = std::array<float, 6>;

[[nodiscard]] std::pair<ImageBuf, DispersionOffsets> measure_dispersion(
    const ImageBuf& picture, DiscMode mode = DiscMode::ordinary);

/// (v - m) / s over the whole plane, m and s = max(std, 1e-6) from the box.
[[nodiscard]] std::vector<float> normalise_in_box(std::span<const float> plane, std::size_t width,
                                                  std::size_t height, const CropRect& box);

/// The span (lo, hi) that at least ceil(share * n) frames reach beyond.
[[nodiscard]] std::pair<float, float> coverage_span(std::span<const float> offsets,
                                                                float share, std::size_t length);

[[nodiscard]] std::optional<CropRect> coverage_crop(std::span<const std::array<float, 2>> offsets,
                                                    std::size_t width, std::size_t height,
                                                    float upscale);

/// The crop when the picture has the upscaled working size, else none.
[[nodiscard]] std::optional<CropRect> fit_coverage_crop(std::optional<CropRect> crop,
                                                        std::size_t picture_width,
                                                        std::size_t picture_height,
                                                        std::size_t width, std::size_t height,
                                                        float upscale);

}  // namespace nightloom::planetary

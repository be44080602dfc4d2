// Framing a finished planetary stack: the crop round the planet and its
// moons, the trim of a drift crop where the subject does not need it, the
// fill of edge strips few frames reached, and the plain wavelet step for a
// stack that does not go through the finishing chain.
//
// Boxes:        CropRect, columns x0..x1 - 1 and rows y0..y1 - 1; a box
//               beyond the picture is clipped (or gives a copy / nothing).
// Statistics:   medians and quantiles by selection over finite values.
// Determinism:  sequential apart from the luminance and the smoothing
//               (pool, no reductions).
// Failures:     none; a picture too small, too grey or too uniform for a
//               decision gives none or a copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "engine/planetary/frame_measures.hpp"
#include "engine/planetary/planetary_options.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::planetary {

/// A box round a planet and its moons (at most 12 moons), grown by half the
/// subject's size; none for a subject under 12 px, wider than a fifth of
/// the shorter side, or a box covering the whole picture.
[[nodiscard]] std::optional<CropRect> planet_box(const ImageBuf& picture);

/// The width and height of the box planet_box cuts round a subject whose
/// longer side is `side` on a `width` x `height` picture, moons (which widen
/// it) aside; none when it cuts none for a subject of that size.
[[nodiscard]] std::optional<std::array<std::size_t, 2>> planet_box_size(std::size_t width,
                                                                        std::size_t height,
                                                                        std::size_t side) noexcept;

/// The picture cropped to its planet box (or, with autoCrop, its crop box);
/// a solar stack, and a lunar surface without autoCrop, are copied.
[[nodiscard]] ImageBuf auto_crop(const ImageBuf& picture, const PlanetaryOptions& options);

/// The same box found on `measured`, applied (clipped) to `target`.
[[nodiscard]] ImageBuf auto_crop_like(const ImageBuf& target, const ImageBuf& measured,
                                      const PlanetaryOptions& options);

/// The drift crop kept only on the sides whose margin strip is at least
/// 30 % bright, for a subject covering at least 40 % of the frame.
[[nodiscard]] std::optional<CropRect> trim_coverage_crop(const ImageBuf& picture, const CropRect& coverage);

/// Every plane's samples outside the box set to the lower quartile of its
/// finite samples inside it, in place; the number of plane-0 samples set.
std::uint64_t fill_outside_box(ImageBuf& picture, const CropRect& box);

/// detail_boost_clamped with the options' wavelets at upscale 1, or a copy
/// when every layer gain is within 1e-4 of 1.
[[nodiscard]] ImageBuf apply_wavelets(const ImageBuf& picture, const PlanetaryOptions& options);

}  // namespace nightloom::planetary

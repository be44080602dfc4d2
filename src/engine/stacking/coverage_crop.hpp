// Cutting badly covered edges off a stack or a mosaic.
//
// `coverage_crop` peels edge rows and columns whose share of low-coverage
// pixels exceeds a threshold off a stack's low-coverage mask, the worst
// edge first, at most an eighth of the picture from each side.
// `crop_to_rect` copies a rectangle of every plane. `crop_to_largest_covered`
// cuts a picture (a joined mosaic) to its largest rectangle in which every
// sample of every channel is finite, when that rectangle keeps at least half
// of the finite pixels.
//
// Rectangles are in pixels with right and bottom exclusive; the full frame
// of a W x H picture is (0, 0, W, H).
// Determinism:  plain computations on the calling thread.
// Memory:       the crop's output; the rectangle search keeps two rows of
//               column heights and a stack of column indices.
// Failures:     none: a mask of the wrong length gives the full frame, and a
//               picture without a large enough covered rectangle is not cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "imagebuf/imagebuf.hpp"

namespace nightloom {

/// A rectangle of pixels; right and bottom are exclusive.
struct CropRect {
  std::uint64_t left = 0;
  std::uint64_t top = 0;
  std::uint64_t right = 0;
  std::uint64_t bottom = 0;
  friend bool operator==(const CropRect&, const CropRect&) = default;
};

/// A picture cut to its largest fully covered rectangle.
struct CoveredCrop {
  ImageBuf image;
  CropRect rect;
  float kept_share = 0.0f;  ///< rectangle area / finite pixels of the uncut picture
};

namespace stack {

/// The low-coverage threshold the stacking uses.
inline constexpr float coverage_crop_threshold = 0.01f;

/// The rectangle left after peeling edge lines whose low-coverage share
/// (mask sum along the line / line length, f32) exceeds `threshold`: the
/// largest share first, ties going to left, right, top, bottom in that
/// order, at most floor(width / 8) columns per side and floor(height / 8)
/// rows per side. The mask holds width x height bytes (1 = low coverage);
/// another length, a zero side or a side of 1 gives the full frame.
[[nodiscard]] CropRect coverage_crop(std::span<const std::uint8_t> mask, std::size_t width,
                                     std::size_t height, float threshold);

/// A new picture holding `rect` of every plane. An empty or inverted
/// rectangle, or one the size of the picture, gives a copy of the whole
/// picture. The rectangle must lie inside the picture.
[[nodiscard]] ImageBuf crop_to_rect(const ImageBuf& image, const CropRect& rect);

/// The picture cut to its largest rectangle whose pixels are finite in every
/// channel (the first found of equal area), or nothing when the picture is
/// empty, fully covered, has no covered pixel, or the rectangle holds fewer
/// than half of its finite pixels.
[[nodiscard]] std::optional<CoveredCrop> crop_to_largest_covered(const ImageBuf& image);

}  // namespace stack
}  // namespace nightloom

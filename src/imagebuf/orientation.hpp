// Putting a picture upright from the EXIF orientation of its frame metadata.
//
// Runs on the calling thread; samples are moved, never changed.
#pragma once

#include <cstdint>
#include <optional>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::imagebuf {

/// The picture transformed for EXIF orientation 2..8 (2 mirror, 3 half
/// turn, 4 vertical mirror, 5 clockwise turn then mirror, 6 clockwise turn,
/// 7 counter-clockwise turn then mirror, 8 counter-clockwise turn); none
/// for any other value, and the caller keeps the picture as it is.
[[nodiscard]] std::optional<ImageBuf> apply_exif_orientation(const ImageBuf& image, std::uint16_t orientation);

}  // namespace nightloom::imagebuf

// The bilinear demosaic of video frames: the same values, bit for bit, as
// `bayer::debayer_bilinear` (each missing colour the mean of that colour
// among the up-to-eight neighbours inside the frame, summed in row order),
// with the interior written as straight-line code and run in row bands on
// the shared pool. Bit-identical for any thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/raw/bayer.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::video {

/// Three planes (red, green, blue) from a one-plane mosaic of width x height.
[[nodiscard]] ImageBuf debayer_bilinear_rows(std::span<const float> samples, std::size_t width,
                                             std::size_t height, CfaPattern pattern);
/// The same from 8-bit samples (each over 255), rows top first, no gaps.
[[nodiscard]] ImageBuf debayer_bilinear_bytes(std::span<const std::uint8_t> bytes,
                                              std::size_t width, std::size_t height,
                                              CfaPattern pattern);

}  // namespace nightloom::video

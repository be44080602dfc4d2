// Demosaicing of 6 x 6 colour-filter mosaics (X-Trans sensors).
//
// The mosaic is normalised with one level pair (the first black and the
// first white level), then every pixel keeps its own colour and takes each
// missing colour as the inverse-distance weighted mean of that colour in
// the smallest square window (radius 1, 2 or 3) around it that holds any;
// 0 when even the 7 x 7 window holds none. Weights are 1 / sqrt(dx^2 + dy^2),
// precomputed per window offset; sums are 32-bit floats accumulated top to
// bottom and left to right within the window.
//
// Input:        a one-component DecodedRaw whose filter codes are 0 red,
//               1 green, 2 and above blue.
// Output:       three planes (red, green, blue), cropped like every raw
//               frame, with metadata that names no Bayer cell.
// Determinism:  rows are independent and written only by their own task,
//               so the result is the same for any thread count.
// Memory:       the normalised mosaic and the three output planes.
// Failure:      "the file is a raw image but holds no pixel data" when the
//               decoder gave fewer than W x H samples.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "raw/decoded_raw.hpp"

namespace nightloom::xtrans {

/// Demosaics, crops and describes one X-Trans frame.
[[nodiscard]] std::expected<raw::RawFrame, raw::RawError> demosaic(const raw::DecodedRaw& decoded,
                                                                   const std::string& path);

/// Fills row y of the three output rows (each `width` long) from the
/// normalised mosaic of width x height values.
void interpolate_row(std::span<const float> mosaic, const raw::ColourFilter& filter,
                     std::size_t width, std::size_t height, std::size_t y, std::span<float> red,
                     std::span<float> green, std::span<float> blue);

}  // namespace nightloom::xtrans

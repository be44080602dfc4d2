// Lanczos-3 resampling of interleaved integer pictures (8-bit or 16-bit,
// three or four samples per pixel): the previews, the export sizes and the
// logos of marks.
//
// Filter:       the Lanczos-3 tables of engine/pixels/resample (support 3,
//               widened by the reduction factor when shrinking).
// Order:        the vertical pass first, into a float intermediate of
//               new_height rows of the source width; then the horizontal
//               pass, whose sums are rounded half away from zero and clamped
//               to the sample range.
// Determinism:  row bands on the shared pool, no reductions; bit-identical
//               for any thread count.
// Memory:       the output and one new_height x width x channels float plane;
//               for rows converted on demand, only each band's source rows
//               and one row of the float intermediate.
#pragma once

#include "engine/export/convert.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nightloom::exporting {

/// Resamples `src` (width*height*channels samples) to new_width x
/// new_height into `dst` (new_width*new_height*channels samples). Both
/// sides of both sizes must be at least 1; otherwise nothing is written.
void resample_lanczos3(std::span<const std::uint8_t> src, std::size_t width, std::size_t height,
                       std::size_t channels, std::span<std::uint8_t> dst, std::size_t new_width,
                       std::size_t new_height);
/// The same for an RGB picture converted row by row on demand (rows_of,
/// rgb8_rows): bit-identical to resampling the whole converted picture, but
/// only the source rows one band of output rows reaches, and one row of
/// vertical sums, are held at a time.
void resample_lanczos3(const RgbRows<std::uint8_t>& rows, std::span<std::uint8_t> dst, std::size_t new_width,
                       std::size_t new_height);
void resample_lanczos3(std::span<const std::uint16_t> src, std::size_t width, std::size_t height,
                       std::size_t channels, std::span<std::uint16_t> dst, std::size_t new_width,
                       std::size_t new_height);

}  // namespace nightloom::exporting

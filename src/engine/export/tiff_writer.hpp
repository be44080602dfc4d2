// Uncompressed little-endian baseline TIFF of interleaved RGB, written by
// our own code: one image file directory with the tags in ascending order
// (ImageWidth, ImageLength, BitsPerSample, Compression 1, Photometric 2,
// StripOffsets, SamplesPerPixel 3, RowsPerStrip, StripByteCounts,
// XResolution 1/1, YResolution 1/1, ResolutionUnit 1, Predictor 1,
// SampleFormat, and ICC profile 34675 when one is given). libtiff refuses a
// Predictor tag on uncompressed data, which is why the file is laid out here.
//
// Layout: the 8-byte header, the directory, the values that do not fit in
// an entry (each on an even offset), then the strips in order. A strip holds
// RowsPerStrip = floor(1000000 / row bytes) + 1 rows (the last one the rest),
// so strips stay near one megabyte.
// Samples: 16-bit unsigned (SampleFormat 1) or 32-bit IEEE float
// (SampleFormat 3), little-endian, R, G, B per pixel, rows top to bottom.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "engine/export/convert.hpp"
#include "engine/export/part_file.hpp"

namespace nightloom::exporting {

struct TiffPixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  /// Exactly one of the three holds the samples: width*height*3 16-bit or
  /// float samples, or 16-bit rows converted while the strips are written
  /// (no copy of the whole picture is made).
  std::span<const std::uint16_t> u16;
  std::span<const float> f32;
  const RgbRows<std::uint16_t>* u16_rows = nullptr;
};

/// Bytes of the pixel data alone (width * height * 3 * sample size).
[[nodiscard]] std::uint64_t tiff_pixel_bytes(const TiffPixels& pixels) noexcept;

/// Writes the whole file to `file`. Fails with "The TIFF encoder needs a
/// width and a height of at least 1." or "The picture is too large for a
/// TIFF file." (classic TIFF addresses 4 GiB) before anything is written,
/// or with the file's write error.
[[nodiscard]] std::expected<void, std::string> write_tiff_rgb(PartFile& file, const TiffPixels& pixels,
                                                              std::span<const std::uint8_t> icc);

}  // namespace nightloom::exporting

// Ordinary picture files for the tests of the openers and still checks,
// written with the codec libraries (libpng, libtiff, libjpeg-turbo) from a
// picture of 1 or 3 planes with samples in 0..1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::testsupport {

/// 8-bit grey or RGB PNG.
void write_png8(const std::filesystem::path& path, const ImageBuf& image);

/// TIFF with 16-bit integer or 32-bit float samples, grey or RGB.
void write_tiff(const std::filesystem::path& path, const ImageBuf& image, bool float_samples);

/// Baseline JPEG (quality 95); with `orientation`, an EXIF block holding
/// that orientation tag follows the start of image.
void write_jpeg(const std::filesystem::path& path, const ImageBuf& image,
                std::optional<std::uint16_t> orientation = std::nullopt);

}  // namespace nightloom::testsupport

// Reading one XISF image into planar 32-bit floats with a white point of 1.
//
// Input:        a file path. The data block is an attachment in the same
//               file or Base64 text in the header, optionally compressed
//               (zlib, zstd, lz4, lz4hc, each with or without byte shuffle).
// Output:       1, 2 or 3 planes (a fourth channel is dropped; a mono image
//               whose header names a Bayer cell is demosaiced to three) and
//               the FITS-style header of the image.
// Normalising:  (sample - low) / (high - low) in 64 bits; integer formats
//               use 0 and their full-range white point (2^64 for UInt64),
//               float formats their `bounds` or 0..1. Nothing is clamped;
//               non-finite results become 0.
// Memory:       nothing sized by the header before the file proves it
//               (see data.hpp); then the data block plus 4 bytes per sample.
// Determinism:  conversion and demosaic run on the shared pool over
//               disjoint ranges; results do not depend on the thread count.
// Failures:     `XisfError` (see container.hpp for every sentence); also
//               Malformed "geometry {}x{}x{} overflows", "a data block
//               declares {} bytes for an image needing {}" and "base64 data
//               is malformed ({})".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "fits/header.hpp"
#include "imagebuf/imagebuf.hpp"
#include "xisf/container.hpp"
#include "xisf/data.hpp"

namespace nightloom::xisf {

struct XisfImage {
  ImageBuf image;
  FitsHeader header;
};

/// The image of the file and its header.
[[nodiscard]] std::expected<XisfImage, XisfError> read_xisf(const std::filesystem::path& path);

}  // namespace nightloom::xisf

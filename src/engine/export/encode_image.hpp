// One picture to one file: JPEG (8-bit), PNG (16-bit), TIFF (16-bit) with
// the sRGB profile, or FITS (32-bit float, see fits_writer.hpp).
//
// Order: create the missing folders of the path (0777 before the mask);
// for FITS write the picture as it is; otherwise convert (to_rgb8 for JPEG,
// to_rgb16 for PNG and TIFF), apply the enlargement and the cap on the
// longer side (Lanczos-3 on the integer samples), and encode. A picture
// kept at its own size is converted row band by row band while it is
// encoded, so no converted copy of the whole picture is made; a resized one
// is converted whole once, then resampled.
// Scale: s = upscale when finite and above 1, else 1; with maxEdge, when
// round(s * longer side) > maxEdge then s = maxEdge / longer side; within
// 1e-9 of 1 the size stays, otherwise each side is max(round(s * side), 1)
// with halves away from zero.
// Files: written under a fresh "<path>.<random>.part" name and renamed over
// the path when complete. On any failure no part file and no half file
// remain and an earlier file at the path is kept.
// Failures: for folders and files a sentence naming the folder or file, the
// step and the system's reason (part_file.hpp); the codec's message
// for pictures it refuses (no width or height, a JPEG side above libjpeg's
// limit); for a TIFF that could not be written in full, "The TIFF was only
// partly written ({} MB of the {} MB it needs). ..." with the bytes that
// reached the disk and width*height*6, in whole MB.
// Threads: the conversions and the resampler use the shared pool; encoding
// runs on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/export/export_records.hpp"
#include "engine/export/fits_writer.hpp"
#include "imagebuf/imagebuf.hpp"
#include "util/failure.hpp"

namespace nightloom::exporting {

/// What the caller decides about the file.
struct EncodeOptions {
  std::optional<std::uint32_t> max_edge;  ///< the longest side allowed, px
  std::optional<float> upscale;           ///< used only when finite and above 1
  ExportFormat format = ExportFormat::jpeg;
  std::uint8_t quality = 90;  ///< JPEG only
};

/// The output size for a width x height picture under `options` (the FITS
/// format ignores it).
struct OutputSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
[[nodiscard]] OutputSize encoded_size(std::uint32_t width, std::uint32_t height, const EncodeOptions& options);

/// "The TIFF was only partly written (...)" for the two byte counts.
[[nodiscard]] std::string tiff_partly_written(std::uint64_t written_bytes, std::uint64_t needed_bytes);

[[nodiscard]] Result<void> encode_image(const ImageBuf& image, const std::string& path,
                                        const EncodeOptions& options, const FitsHeaderFacts& facts);

}  // namespace nightloom::exporting

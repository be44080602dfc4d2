// Ordinary still images (PNG, TIFF, JPEG; FITS, XISF and Sun Raster) as
// ImageBufs normalised to 0..1, with the white point they were divided by.
//
// 8- and 16-bit images become 16-bit samples (8-bit v as v x 257, alpha
// dropped) divided by a white point w: 65535, or for 16-bit data the
// white point `still_range::png_sample_range` finds (the file's own sBIT
// or MaxSampleValue statement, else a ladder over the data). 32-bit float
// images are taken as they are (no division, no clamping). Nothing is
// rotated or flipped.
//
// Declared sizes are checked against `max_still_pixels` before any pixel
// buffer is allocated.
//
// Failures are VideoError values: Other "{}: {}" (file name, then the
// reason: the system's, the codec's, the FITS or XISF reader's text; the
// Sun Raster reader's own sentences), and Damaged ("the video is damaged
// or incomplete") for an image of zero size.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "imagebuf/frame_meta.hpp"
#include "imagebuf/imagebuf.hpp"
#include "video/video_error.hpp"

namespace nightloom {

/// Width x height above which a still image is refused before decoding.
inline constexpr std::uint64_t max_still_pixels = std::uint64_t{1} << 28;

struct StillImage {
  ImageBuf image;
  std::optional<float> full_scale;  ///< present only when the 16-bit white-point rule ran
};

/// Reads one still image (see above).
[[nodiscard]] std::expected<StillImage, VideoError> read_still_image(const std::string& path,
                                                                     WhitePointHint hint);

namespace still_range {

/// The white point of 16-bit data: none for `Off` or 8-bit data; else the
/// file's candidate (PNG sBIT, TIFF MaxSampleValue: 2^k - 1, k = 1..15)
/// unless the data exceed it, else 255, 1023, 4095, 16383 or 65535 by the
/// data's maximum; 65535 when the maximum is 0 or the two lowest bits are 0
/// in every sample; a `Fixed` value in 255..65535 not below the maximum wins.
[[nodiscard]] std::optional<float> png_sample_range(WhitePointHint hint, bool is_16bit,
                                                    const std::string& path,
                                                    std::span<const std::uint16_t> samples);

/// The white-point candidate stated by the file, none when it states none.
[[nodiscard]] std::optional<std::uint32_t> file_candidate(const std::string& path);

}  // namespace still_range
}  // namespace nightloom

// Reading frame i of an opened capture (SER, AVI, crop cache or image
// sequence) as an ImageBuf.
//
// Samples are divided by 255 (8-bit) or 65535 (16-bit) whatever depth the
// camera really had. Frames come out upright: a `bottom_up` source has its
// rows reversed. A source with `cfa` is demosaiced to three planes.
//
// `read_frame` then applies, in this order and only when the source asks:
//   - static-mask fill: masked pixels (mask byte 1) become `static_fill` in
//     every plane, when the mask has exactly width x height entries;
//   - grey mix: a three-plane frame becomes three copies of
//     wR R + wG G + wB B;
//   - block-pattern removal (`block_fix`, frames of at least 64 x 64): a
//     periodic 16 x 16 pixel pattern is measured on pixels close to their
//     16 x 16 neighbourhood mean and subtracted from pixels above 4/255;
//     a plane with fewer than 200 samples in any of the 256 cells is left.
//
// Every call opens the file anew, seeks, and reads only the frame's bytes
// (checked against the file's length before anything is allocated); no
// state is kept between calls, so frames may be read from many threads at
// once. Conversions run in row bands on the shared pool; the result is
// bit-identical for any thread count.
//
// Failures (VideoError): OutOfRange for an index past the end, Io when the
// file cannot be opened, Damaged for a frame whose bytes are missing or cut
// short, Other for sequence members ("{path}: {reason}", "{} is {}x{} and
// the rest of the sequence is {}x{}"), MJPEG frames ("an MJPEG frame could
// not be decoded: {}") and frames above `max_still_pixels` ("frames of {}x{}
// pixels are too large to read").
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "engine/planetary/planetary_records.hpp"
#include "imagebuf/imagebuf.hpp"
#include "video/video_error.hpp"

namespace nightloom::video {

/// Bytes of one pixel; 0 for Mjpeg (frames vary).
[[nodiscard]] std::size_t bytes_per_pixel(PixelFormat format) noexcept;
/// Channels and bit depth a reader reports for the pixel format.
[[nodiscard]] std::uint64_t format_channels(PixelFormat format) noexcept;
[[nodiscard]] std::uint64_t format_bit_depth(PixelFormat format) noexcept;

/// "frames of {}x{} pixels are too large to read" when width x height is
/// above `max_still_pixels`, else none.
[[nodiscard]] std::expected<void, VideoError> check_frame_size(std::uint64_t width,
                                                               std::uint64_t height);

/// The error's sentence.
[[nodiscard]] std::string describe_video_error(const VideoError& error);

/// Frame i with the source's corrections (see above).
[[nodiscard]] std::expected<ImageBuf, VideoError> read_frame(const VideoSource& source,
                                                             std::uint64_t index);
/// Frame i upright and demosaiced, without the corrections.
[[nodiscard]] std::expected<ImageBuf, VideoError> decode_frame(const VideoSource& source,
                                                               std::uint64_t index);
/// The stored bytes of container frame i (no more than the frame needs),
/// checked against the file's length before the buffer is allocated.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, VideoError> read_frame_bytes(
    const VideoSource& source, std::uint64_t index);
/// One frame's bytes, converted and, when `cfa` is set, demosaiced.
[[nodiscard]] std::expected<ImageBuf, VideoError> decode_frame_bytes(
    const VideoSource& source, std::span<const std::uint8_t> bytes);
/// One frame's bytes converted to 1 or 3 upright planes, no demosaic.
/// Fewer bytes than the frame needs give Damaged; surplus bytes are ignored.
[[nodiscard]] std::expected<ImageBuf, VideoError> frame_bytes_to_planes(
    const VideoSource& source, std::span<const std::uint8_t> bytes);
/// One member of an image sequence: camera raw files decoded, repaired and
/// demosaiced; other images read with their 16-bit data over 65535.
[[nodiscard]] std::expected<ImageBuf, std::string> read_sequence_image(const std::string& path);

/// The three corrections alone, in place (exposed for tests and benchmarks).
void fill_static_mask(const VideoSource& source, ImageBuf& frame);
void mix_grey(const VideoSource& source, ImageBuf& frame);
void remove_block_pattern(ImageBuf& frame);

}  // namespace nightloom::video

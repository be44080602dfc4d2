// RIFF AVI captures (uncompressed or MJPEG, including the "AVIX" parts of
// large OpenDML files) and the Bayer-pattern guesses for mono-looking
// streams.
//
// The chunk tree is walked once: "avih" gives the frame rate, the first
// "strf" with a non-zero width gives the bitmap header, and every chunk
// "##db"/"##dc" of non-zero size directly inside a "movi" list is a frame,
// in file order ("idx1" is not read). A walk that meets a truncated chunk
// header keeps the frames found so far; a frame chunk that runs past the
// file's end stays in the index and reading it gives Damaged. Every offset
// and size is 64-bit and checked against the file's length; nothing is
// allocated from a chunk size.
//
// Uncompressed bitmap rows (compression 0, "DIB ", "RAW ", "RGB") are read
// with their 4-byte row padding when a frame chunk holds it, else packed;
// grey FourCCs are always packed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "engine/planetary/planetary_records.hpp"
#include "engine/raw/bayer.hpp"
#include "video/video_error.hpp"

namespace nightloom::video {

/// Opens an AVI file as a capture (frames are read later).
[[nodiscard]] std::expected<VideoSource, VideoError> open_avi(const std::string& path);

/// The pixel format of a stream, or the refusal sentence.
[[nodiscard]] std::expected<PixelFormat, std::string> check_avi_codec(std::uint32_t compression,
                                                                      std::uint16_t bit_count);

/// The pattern named by the capture program's notes file beside the video
/// (first 64 KiB of each candidate), none when nothing decides.
[[nodiscard]] std::optional<std::string> bayer_from_notes(const std::string& video_path);

/// The first plane of frame 0 before any demosaicing.
[[nodiscard]] std::expected<std::vector<float>, VideoError> first_frame_plane(
    const VideoSource& source);

/// True when neighbouring samples differ much more than samples two apart.
[[nodiscard]] bool looks_like_mosaic(std::span<const float> plane, std::size_t width,
                                     std::size_t height);

/// The mosaic's cell from the brightness of its sites; none when undecided.
[[nodiscard]] std::optional<CfaPattern> detect_cfa_phase(std::span<const float> plane,
                                                         std::size_t width, std::size_t height);

/// Mean of the non-green candidate sites over the mean of their diagonal
/// neighbours, for sites on odd rows and even (odd_columns false) or odd
/// columns; none when too few sites count.
[[nodiscard]] std::optional<double> cfa_site_ratio(std::span<const float> plane,
                                                   std::size_t width, std::size_t height,
                                                   bool odd_columns);

}  // namespace nightloom::video

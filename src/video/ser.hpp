// SER planetary capture files: a 178-byte little-endian header, the frames
// one after another from offset 178, and an optional trailer of capture
// times that opening does not read.
//
// Opening checks, in order: the header can be read and starts with
// "LUCAM-RECORDER" (else NotVideo); width and height are not 0 (else
// Damaged); FrameCount is not 0 (else NoFrames); the ColorID is known (else
// "SER colour format {} is not supported yet"); the file holds at least one
// whole frame (else NoFrames; sizes in 128-bit arithmetic, so no header
// value can overflow); the frame is at most `max_still_pixels` pixels. The
// frame count is the smaller of FrameCount and the whole frames present.
// Nothing is allocated from header values before these checks.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "engine/planetary/planetary_records.hpp"
#include "video/file_io.hpp"
#include "video/video_error.hpp"

namespace nightloom::video {

inline constexpr std::size_t ser_header_size = 178;

enum class ByteOrder : std::uint8_t { Big, Little };

/// Opens a SER file as a capture (frames are read later).
[[nodiscard]] std::expected<VideoSource, VideoError> open_ser(const std::string& path);

/// The byte order of 16-bit mono data from the first frame's smoothness
/// (the reading whose neighbouring samples differ less); none for frames
/// under 4096 bytes or when the bytes cannot be read.
[[nodiscard]] std::optional<ByteOrder> detect_ser_byte_order(const ReadFile& file,
                                                             std::uint64_t frame_bytes);

/// A 40-byte header text: bytes up to the first zero, as Latin-1, trimmed;
/// none when nothing is left.
[[nodiscard]] std::optional<std::string> ser_text_field(std::span<const std::uint8_t> bytes);

/// The 178-byte header of an 8-bit RGB SER file (ColorID 100, depth 8, all
/// texts and times zero).
[[nodiscard]] std::array<std::uint8_t, ser_header_size> rgb8_ser_header(std::uint32_t width,
                                                                        std::uint32_t height,
                                                                        std::uint32_t frames);

}  // namespace nightloom::video

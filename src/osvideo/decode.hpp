// Compressed videos (MP4 and whatever else the system's FFmpeg reads)
// decoded frame by frame into upright 8-bit RGB.
//
// Each call opens the file anew and hands every decoded frame, in order, to
// the per-frame step as packed RGB (3 bytes a pixel, rows top first, no
// gaps) at the frame's own size after the track's rotation. Colours are
// converted with the stream's own matrix and range (full-range output); the
// rotation comes from the track's display matrix (quarter turns only). The
// step answers true to go on, false to stop early.
//
// Failures are sentences:
//   "This file has no video track."
//   "The video decoder cannot read this file."        (no decoder, or it will not open)
//   "The video could not be decoded: {}"                (a read or decode error)
//   the library's own text when the file cannot be opened as a container.
// Frames above `max_still_pixels` are refused by the decoder itself, and
// before the first frame is decoded, the frames the decoder will keep at
// once (`decoding_cost_bytes`) are weighed against the memory one picture
// may take (lib/memory_budget.hpp), refused with its sentence:
//   "the picture is {w}x{h} pixels: reading it would take about {cost},
//    more than the {budget} one picture may take on this machine"
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace nightloom::osvideo {

/// One decoded, upright frame.
struct RgbFrame {
  std::span<const std::uint8_t> rgb;  ///< width x height x 3 bytes
  std::size_t width = 0;
  std::size_t height = 0;
};

/// What a pass learns about the video.
struct VideoFacts {
  std::size_t width = 0;   ///< after rotation
  std::size_t height = 0;  ///< after rotation
  std::uint64_t expected_frames = 0;  ///< round(duration x max(frame rate, 1))
  double frame_rate = 0;              ///< nominal frames per second (0 when unknown)
  double duration = 0;                ///< seconds (0 when unknown)
  int rotation = 0;                   ///< 0 upright, 1 quarter turn clockwise, 2 half, 3 counter-clockwise
};

/// Decoded pictures a decoder may keep as references besides the ones its
/// threads are working on: the largest picture buffer of H.264 and HEVC.
inline constexpr std::uint64_t reference_frames_kept = 16;

/// Bytes decoding a video of `width` x `height` holds at once: one decoded
/// picture (`decoded_bytes_per_pixel`) per decoder thread and per reference
/// frame kept, plus the RGB conversion and, for a turned track, its turned
/// copy (3 bytes a pixel each). Saturates.
[[nodiscard]] std::uint64_t decoding_cost_bytes(std::uint64_t width, std::uint64_t height,
                                                std::uint64_t decoded_bytes_per_pixel,
                                                std::uint64_t decoder_threads, bool turned);

using FrameStep = std::function<bool(const RgbFrame&)>;
using FactsStep = std::function<void(const VideoFacts&)>;

/// Decodes the whole video (see above); `on_open`, when given, learns the
/// facts before the first frame is decoded.
[[nodiscard]] std::expected<VideoFacts, std::string> decode_frames(const std::string& path,
                                                                  const FrameStep& step,
                                                                  const FactsStep& on_open = {});

/// Rotation kind from a display transform's entries a and b:
/// |a| > 0.5: 0 when a > 0, else 2; otherwise 1 when b > 0, else 3.
[[nodiscard]] int rotation_kind(double a, double b) noexcept;

/// Turns a packed RGB frame: kind 1 moves (x, y) to (h-1-y, x), kind 2 to
/// (w-1-x, h-1-y), kind 3 to (y, w-1-x); kinds 1 and 3 give h x w. Writes
/// into `out` (resized as needed) and returns the new width and height.
std::pair<std::size_t, std::size_t> rotate_rgb(std::span<const std::uint8_t> rgb, std::size_t w,
                                               std::size_t h, int kind,
                                               std::vector<std::uint8_t>& out);

}  // namespace nightloom::osvideo

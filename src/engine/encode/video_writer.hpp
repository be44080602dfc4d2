// Videos from finished frames: a looping animated GIF or an uncompressed
// 24-bit AVI.
//
// Input:        ImageBuf frames with samples on the 0..1 scale, one or three
//               planes (any count works: see exporting::to_rgb8), all of the
//               same width and height; the channel count may change from
//               frame to frame. Each frame becomes 8-bit RGB through
//               exporting::to_rgb8 (clamped, trunc(v*255 + 0.5), grey copied
//               to R, G and B).
// Rate:         r = clamp(fps, 1, 60) frames per second.
// AVI:          one RIFF "AVI " chunk: "avih", one "vids"/"DIB " stream with
//               a 40-byte bitmap header (24 bits, uncompressed, bottom-up),
//               one "00db" chunk per frame (rows bottom to top, pixels B G R,
//               rows padded with zeros to a multiple of 4 bytes) in "movi",
//               and an "idx1" index whose offsets count from the "movi" tag.
//               The file is 232 + n*(24 + S) bytes, S = stride*H. Every size
//               field is 32-bit: a video that would not fit is refused before
//               anything is written.
// GIF:          GIF89a; the logical screen is the frame size with a global
//               table of two black entries, then "NETSCAPE2.0" looping for
//               ever; each frame has a control block (disposal 2, no
//               transparency, delay floor(floor(1000/r)/10) hundredths of a
//               second) and a full-size, non-interlaced image with its own
//               colour table: exactly the frame's colours when it has at most
//               256, else 256 colours learnt by NeuQuant (sampling factor 10)
//               with every pixel mapped to its nearest entry. LZW and the
//               container come from giflib.
// Files:        the missing folders of the path are made first, as for
//               pictures. Bytes go to a fresh "<path>.<random>.part" beside the path and
//               are renamed over the path when the video is complete. A
//               failure, a refusal, a cancel or a writer dropped before
//               finish() leaves no part file, and an earlier file at the path
//               stays as it was.
// Streaming:    VideoWriter takes one frame at a time and keeps only that
//               frame's 8-bit copy and colour indices; the AVI's sizes and
//               frame count are patched in place at finish(), and its index
//               (16 bytes a frame) is kept until then. write_video() is the
//               same writer over a list, so both give the same bytes.
//               A caller that streams many frames can convert them on its own
//               workers ahead of their turn (prepare_frame: the AVI chunk, or
//               the GIF frame's colour table and indices) and hand them over
//               in order (add_prepared): the same bytes as add_frame.
//               prepare_avi_frame converts rows the caller hands over (say
//               cut and mapped on the fly) without a whole-frame copy.
// Determinism:  the 8-bit conversion and the pixel-to-palette mapping run on
//               the shared pool, element-wise; the palette learning is
//               sequential. Files are bit-identical for any thread count.
// Failures:     BadInput with the sentences below for refusals; Internal with
//               a sentence naming the folder or file, the step and the
//               system's reason (export/part_file.hpp) when the folder or
//               file cannot be made or written; Cancelled when the context
//               asks to stop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "engine/encode/gif_palette.hpp"
#include "engine/step_context.hpp"
#include "imagebuf/imagebuf.hpp"
#include "util/failure.hpp"

namespace nightloom::encode {

inline constexpr std::string_view no_frames_sentence = "There are no frames to write.";
inline constexpr std::string_view frame_size_sentence = "Every frame must be the same size.";
inline constexpr std::string_view no_area_sentence = "The frames have no area.";
inline constexpr std::string_view avi_too_large_sentence =
    "The video would be larger than 4 GB, too large for an uncompressed AVI; export fewer frames or a GIF.";
inline constexpr std::string_view gif_too_large_sentence =
    "A GIF frame can be at most 65535 pixels wide and high.";

/// The frame rate that is written: fps clamped to 1..60 (0 plays as 1).
[[nodiscard]] constexpr std::uint32_t effective_rate(std::uint32_t fps) noexcept {
  return fps < 1 ? 1 : (fps > 60 ? 60 : fps);
}

/// The GIF frame delay in hundredths of a second for an effective rate r.
[[nodiscard]] constexpr std::uint16_t gif_delay_cs(std::uint32_t rate) noexcept {
  return static_cast<std::uint16_t>((1000 / effective_rate(rate)) / 10);
}

/// The largest AVI whose 32-bit size fields (the RIFF size counts all but
/// the first 8 bytes) can hold their values.
inline constexpr std::uint64_t avi_largest_file_bytes = 0xFFFF'FFFFull + 8;

/// Byte counts of an AVI of `frames` frames of width x height.
struct AviSizes {
  std::uint64_t stride = 0;       ///< bytes of one stored row: 3*width up to a multiple of 4
  std::uint64_t frame_bytes = 0;  ///< S = stride*height
  std::uint64_t file_bytes = 0;   ///< 232 + frames*(24 + S)
  /// Whether every 32-bit size field of the file can hold its value.
  [[nodiscard]] bool fits_32_bit() const noexcept { return file_bytes <= avi_largest_file_bytes; }
};
[[nodiscard]] AviSizes avi_sizes(std::uint64_t width, std::uint64_t height, std::uint64_t frames) noexcept;

/// One frame converted for the file, ahead of its turn: for an AVI the
/// whole "00db" chunk (tag, size, bottom-up B G R rows), for a GIF the
/// frame's colour table and one colour index a pixel. The buffer is kept
/// and reused by the next frame of the same size.
struct PreparedVideoFrame {
  std::size_t width = 0;
  std::size_t height = 0;
  bool is_avi = false;
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t capacity = 0;  ///< bytes allocated
  GifPalette palette;        ///< GIF only
};

/// A video written one frame at a time. Move-only; dropping it before a
/// successful finish() removes the part file.
class VideoWriter {
 public:
  /// Creates the part file beside `path` for frames of width x height.
  /// `frames_planned` is the number of frames the caller means to add; for
  /// an AVI it decides the size refusal before anything is written (the
  /// written header and index follow the frames actually added).
  /// Refusals, in this order: no area (no_area_sentence); GIF side above
  /// 65535 (gif_too_large_sentence); AVI past 32-bit sizes
  /// (avi_too_large_sentence).
  [[nodiscard]] static Result<VideoWriter> open(const std::filesystem::path& path, std::size_t width,
                                                std::size_t height, std::uint32_t fps, bool is_avi,
                                                std::uint64_t frames_planned);

  VideoWriter(VideoWriter&& other) noexcept;
  VideoWriter& operator=(VideoWriter&& other) noexcept;
  VideoWriter(const VideoWriter&) = delete;
  VideoWriter& operator=(const VideoWriter&) = delete;
  ~VideoWriter();

  /// Converts and writes one frame. A frame of another size is refused with
  /// frame_size_sentence; an AVI that would outgrow its 32-bit sizes with
  /// avi_too_large_sentence. After any failure the writer is spent and the
  /// part file is gone.
  [[nodiscard]] Result<void> add_frame(const ImageBuf& frame);

  /// add_frame for each frame in order, with the same bytes; GIF colour
  /// tables of a few frames are learnt at once on the shared pool. `ctx`
  /// (optional) is asked to stop once per frame and told the fraction of
  /// `frames` written; a stop ends the writer with Cancelled.
  [[nodiscard]] Result<void> add_frames(std::span<const ImageBuf> frames, const StepContext* ctx = nullptr);

  /// Converts `frame` for an AVI (`is_avi`) or a GIF into `out`, reusing its
  /// buffer. Touches no writer: any number of frames may be prepared at
  /// once on any threads. Element-wise on the shared pool.
  static void prepare_frame(const ImageBuf& frame, bool is_avi, PreparedVideoFrame& out);

  /// Fills the samples of row y of a frame: `width` samples of plane 0 at
  /// out, and for a frame of three or more planes also planes 1 and 2 at
  /// out + width and out + 2*width. Called concurrently for different rows.
  using FrameRows = std::function<void(std::size_t y, float* out)>;

  /// prepare_frame(frame, true, out) of a frame of width x height with
  /// `channels` planes whose rows `rows` gives (for one or two planes only
  /// plane 0 is asked for): the same bytes, without the frame itself.
  /// Element-wise on the shared pool.
  static void prepare_avi_frame(std::size_t width, std::size_t height, std::size_t channels,
                                const FrameRows& rows, PreparedVideoFrame& out);

  /// Writes a prepared frame: the same bytes and the same refusals as
  /// add_frame of the frame it was prepared from (a frame of another size or
  /// kind is refused with frame_size_sentence). The buffer stays with `frame`.
  [[nodiscard]] Result<void> add_prepared(const PreparedVideoFrame& frame);

  /// Completes the file (AVI: index and patched sizes; GIF: trailer) and
  /// renames it over the path. Without any frame: no_frames_sentence and no
  /// file.
  [[nodiscard]] Result<void> finish();

  /// Frames written so far.
  [[nodiscard]] std::uint64_t frames_written() const noexcept;

 private:
  struct State;
  explicit VideoWriter(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

/// Writes `frames` to `path` at `fps` (the request's fps, or 12), as an AVI
/// when `is_avi`, else as a GIF. Refusals before anything is written, in
/// this order: no_frames_sentence, frame_size_sentence (a frame whose width
/// or height differs from the first one's), no_area_sentence, then the
/// writer's own. `ctx` (optional) is asked to stop once per frame and told
/// the fraction of frames written.
[[nodiscard]] Result<void> write_video(std::span<const ImageBuf> frames, const std::filesystem::path& path,
                                       std::uint32_t fps, bool is_avi, const StepContext* ctx = nullptr);

}  // namespace nightloom::encode

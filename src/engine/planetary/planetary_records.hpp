// The records of a planetary, lunar or solar capture that a session keeps
// and that the still and video analysis answer prints.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/raw/bayer.hpp"

namespace nightloom {

/// The kind of capture: a SER video, an AVI video or a sequence of stills.
enum class SourceFormat : std::uint8_t { ser = 0, avi = 1, stills = 2 };

/// "ser", "avi" or "stills".
[[nodiscard]] std::string_view video_format_name(SourceFormat format) noexcept;

/// The capture description.
struct VideoInfo {
  std::string path;
  std::string file_name;
  SourceFormat format = SourceFormat::ser;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t frame_count = 0;
  std::uint64_t channels = 0;
  std::uint64_t bit_depth = 0;
  std::string codec;
  std::optional<std::string> observer;
  std::optional<std::string> instrument;
  std::optional<std::string> telescope;
  std::optional<std::string> bayer_pattern;
  std::optional<double> fps;
  bool lossy = false;
  float bits_per_pixel = 0.0f;
};

/// How the bytes of one stored frame are laid out.
enum class PixelFormat : std::uint8_t {
  Mono8,
  Mono16Le,
  Mono16Be,
  Rgb8,
  Bgr8,
  Bgrx8,
  Rgb16,
  Bgr16,
  Bayer8,   ///< one mosaic byte a pixel, decoded as Mono8
  Bayer16,  ///< one little-endian mosaic sample a pixel, decoded as Mono16Le
  Mjpeg     ///< every frame is one complete JPEG image
};

/// Where one frame lies in its container file.
struct FrameSpan {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const FrameSpan&, const FrameSpan&) = default;
};

/// Where each frame of a container lies. Frames an index lists (AVI) are
/// kept as a list; frames of one size that follow one another (SER) are
/// computed from the first offset and the frame size, so a file of millions
/// of tiny frames costs no memory per frame.
class FrameIndex {
 public:
  FrameIndex() = default;
  explicit FrameIndex(std::vector<FrameSpan> spans) : spans_(std::move(spans)) {}
  /// `count` frames of `frame_bytes` each, the first at `first_offset`.
  [[nodiscard]] static FrameIndex uniform(std::uint64_t first_offset, std::uint64_t frame_bytes,
                                          std::uint64_t count) {
    FrameIndex index;
    index.first_ = first_offset;
    index.stride_ = frame_bytes;
    index.count_ = count;
    return index;
  }
  [[nodiscard]] std::uint64_t size() const noexcept {
    return spans_.empty() ? count_ : spans_.size();
  }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  /// Frame i, for i below size().
  [[nodiscard]] FrameSpan operator[](std::uint64_t i) const noexcept {
    if (!spans_.empty()) return spans_[static_cast<std::size_t>(i)];
    return {first_ + i * stride_, stride_};
  }

 private:
  std::vector<FrameSpan> spans_;
  std::uint64_t first_ = 0;   ///< uniform frames: where frame 0 starts
  std::uint64_t stride_ = 0;  ///< uniform frames: the bytes of each
  std::uint64_t count_ = 0;   ///< uniform frames: how many
};

/// The opened video or image sequence of a planetary session: the capture
/// description the page sees, then what the frame readers need.
struct VideoSource {
  VideoInfo info;
  std::string file_path;                  ///< the container the frame bytes are read from
  FrameIndex frame_index;                 ///< containers: where frame i lies
  std::vector<std::string> stills;        ///< sequences: one image file per frame, in order
  std::optional<std::vector<std::uint8_t>> static_mask;  ///< 1 = fill this pixel
  float static_fill = 0.0f;
  bool grey_mix = false;
  std::array<float, 3> grey_weights{};    ///< red, green, blue
  bool bottom_up = false;                 ///< rows stored bottom row first
  /// Rows padded to whole 4-byte words (uncompressed AVI bitmaps), used
  /// when a frame's bytes hold the padding; otherwise rows have no gaps.
  bool dib_rows = false;
  bool block_fix = false;                 ///< remove a 16 x 16 pixel pattern
  std::optional<CfaPattern> cfa;          ///< demosaic every decoded frame with it
  PixelFormat pixel_format = PixelFormat::Mono8;
};

/// Per-layer gains and noise reductions of the wavelet sharpening.
struct WaveletParams {
  std::array<float, 6> layers{};
  std::array<float, 6> denoise{};
};

namespace planetary {

/// The fine-detail measure of a disc and the gains it allows.
struct FineDetail {
  WaveletParams gains;    ///< the input gains raised as the measure allows
  float fine = 0.0f;      ///< share of the disc's wavelet energy in layers 2 to 4
  float scale_up = 1.0f;  ///< factor applied to the gains above 1
};

}  // namespace planetary

/// The grade of one frame of a capture.
struct PlanetaryFrameGrade {
  std::uint64_t index = 0;  ///< the frame's index in the capture
  float sharpness = 0.0f;
  float score = 0.0f;
  bool selected = false;
  std::array<float, 2> center{};  ///< x, y
  float brightness = 0.0f;
};

/// The body recognised in a capture; none for any other subject.
enum class CaptureBody : std::uint8_t { sun = 0, moon = 1 };

struct PlanetaryAnalysis {
  std::string session_id;
  VideoInfo info;
  std::vector<PlanetaryFrameGrade> grades;
  float recommended_keep = 0.0f;
  std::uint64_t selected_frames = 0;
  float best_score = 0.0f;
  float median_score = 0.0f;
  WaveletParams recommended_wavelets;
  std::vector<std::string> warnings;
  bool star_field = false;
  std::optional<CaptureBody> body;
};

}  // namespace nightloom

// The records of a planetary, lunar or solar capture that a session keeps
// and that the still and video analysis answer prints.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nightloom {

/// The kind of capture: a SER video, an AVI video or a sequence of stills.
enum class VideoFormat : std::uint8_t { ser = 0, avi = 1, stills = 2 };

/// "ser", "avi" or "stills".
[[nodiscard]] std::string_view video_format_name(VideoFormat format) noexcept;

/// The capture description.
struct VideoInfo {
  std::string path;
  std::string file_name;
  VideoFormat format = VideoFormat::ser;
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

/// The opened video or image sequence of a planetary session. The readers'
/// own state joins it where the video subsystem opens captures.
struct VideoSource {
  VideoInfo info;
  std::vector<std::string> frame_files;  ///< the files of an image sequence, in order
};

/// Per-layer gains and noise reductions of the wavelet sharpening.
struct WaveletParams {
  std::array<float, 6> layers{};
  std::array<float, 6> denoise{};
};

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

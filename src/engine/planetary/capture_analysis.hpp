// Capture analysis: grades a sample of the frames of an opened planetary
// capture, recommends how many to keep, tells the Sun and the Moon from
// other subjects, chooses the wavelet preset and the recommended stacking
// options, and writes the notes shown beside the analysis.
//
// Sampling:     every frame up to 99,999 frames; longer captures every
//               (n / 50000)-th frame, so 50,000..99,999 samples.
// Grading:      per sampled frame, the Laplacian energy of the once-smoothed
//               luminance inside the first frame's disc window (moved with the
//               subject) over the noise outside the subject window; a frame
//               that cannot be read grades 0. Frames are graded in parallel;
//               grades come back in sample order and are bit-identical for
//               any thread count.
// Environment:  NIGHTLOOM_UPSCALE (1..3), NIGHTLOOM_DRIZZLE (0..1),
//               NIGHTLOOM_KEEP_FRACTION (0.02..1), NIGHTLOOM_POINT_KEEP
//               (0.05..1), NIGHTLOOM_RESTORATION ("off", "auto" or a number),
//               NIGHTLOOM_DIAG_STATS (presence: one line to stderr). Numbers
//               are parsed from the whole value; anything unreadable is unset.
// Memory:       per frame in flight, the decoded frame, one smoothed plane
//               (shared by the subject box and the sharpness) and, for colour
//               frames, the luminance; mono frames are measured in place.
//               One grade per sample.
// Cancellation: after every graded frame: "cancelled".
// Failures:     "the video contains no frames"; the reader's sentence for the
//               first frame, unchanged; "cancelled".
//
// The result carries what the session of the capture is assembled from by
// its caller (the session record itself belongs to the session model).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/analysis/capture_class.hpp"
#include "engine/analysis/marks.hpp"
#include "engine/planetary/frame_measures.hpp"
#include "engine/planetary/frame_source.hpp"
#include "engine/planetary/planetary_options.hpp"
#include "engine/planetary/planetary_records.hpp"

namespace nightloom::planetary {

/// The wavelet presets of the capture analysis.
[[nodiscard]] constexpr WaveletParams single_frame_wavelets() noexcept {
  return {{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}, {0.6f, 0.25f, 0.08f, 0.0f, 0.0f, 0.0f}};
}
/// The negative gains belong to the preset; the finishing recognises it by
/// these exact values.
[[nodiscard]] constexpr WaveletParams lunar_wavelets() noexcept {
  return {{-0.12f, 2.54f, 10.57f, -0.59f, 1.38f, 0.91f}, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}};
}
[[nodiscard]] constexpr WaveletParams lossless_planet_wavelets() noexcept {
  return {{16.26f, 13.34f, 0.48f, 0.32f, 1.04f, 0.905f}, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}};
}

/// The environment's overrides, read once per analysis.
struct CaptureOverrides {
  std::optional<float> upscale;          ///< clamped 1..3 (NaN passes)
  std::optional<float> drizzle;          ///< clamped 0..1
  std::optional<float> keep_fraction;    ///< clamped 0.02..1
  std::optional<float> point_keep;       ///< clamped 0.05..1
  std::optional<float> restoration;      ///< "off" = 0, a number unchanged
  bool diag_stats = false;
};

/// Reads the overrides through `lookup` (variable name -> raw value, null
/// when unset), so tests need not touch the process environment.
[[nodiscard]] CaptureOverrides parse_capture_overrides(
    const std::function<const char*(const char*)>& lookup);
[[nodiscard]] CaptureOverrides read_capture_overrides();

/// The sampled frame indices of a capture of n frames.
[[nodiscard]] std::vector<std::uint64_t> sample_indices(std::uint64_t n);

/// The first cancellation a grading worker meets; only the first writer fills it.
class ErrorSlot {
 public:
  void record(std::string text) {
    const std::lock_guard lock(mutex_);
    if (!error_) error_ = std::move(text);
  }
  [[nodiscard]] std::optional<std::string> get() const {
    const std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> error_;
};

/// What grading needs of the first sample and of the job.
struct GradingContext {
  const FrameSource* source = nullptr;
  std::array<float, 2> centre{};  ///< c0, the first sample's subject centre
  std::size_t width = 0;          ///< W, H: the first sample's size
  std::size_t height = 0;
  DiscEstimate disc;    ///< window A
  SubjectBox subject;   ///< window B
  const PlanetaryJob* job = nullptr;
  std::uint64_t frame_count = 0;  ///< the capture's, for the files counts
  std::atomic<std::uint64_t>* graded = nullptr;
  std::uint64_t samples = 0;
  ErrorSlot* error = nullptr;
};

struct MeasuredFrame {
  PlanetaryFrameGrade grade;
  bool white_row = false;  ///< some row has >= 99 % of its pixels at 0.98 or more
};

/// One entry per index, in the order of the list; on cancellation the list
/// may be short and "cancelled" is in the context's error slot.
[[nodiscard]] std::vector<MeasuredFrame> measure_frames(std::span<const std::uint64_t> indices,
                                                        const GradingContext& context);

/// Grades 0..100 over the smallest and largest sharpness (in place).
void score_grades(std::span<PlanetaryFrameGrade> grades);

/// The share of frames worth keeping, 0.5..1 (1 with fewer than 8 positive scores).
[[nodiscard]] float recommended_keep(std::span<const PlanetaryFrameGrade> grades);

struct CaptureAnalysis {
  std::optional<VideoSource> source;      ///< the analysed capture, moved in
  std::vector<std::string> input_paths;
  PlanetaryAnalysis analysis;             ///< session_id left to the caller
  PlanetaryOptions options;               ///< the recommended stacking options
  bool lunar_preset = false;
  /// The session's target name: the body named by the file name, else the
  /// file name up to its last '.'.
  std::string target_name;
  CaptureClass capture;                   ///< the capture record of the session
  /// Marks of earlier processing in the best frame; none when it could not
  /// be read.
  std::optional<ProcessingMarks> marks;
};

/// The analysis of frames from any source, described by `info`.
[[nodiscard]] std::expected<CaptureAnalysis, std::string> analyze_frames(
    const FrameSource& frames, const VideoInfo& info, std::vector<std::string> input_paths,
    const PlanetaryJob& job, const CaptureOverrides& overrides = read_capture_overrides());

/// The analysis of an opened capture, which it takes over.
[[nodiscard]] std::expected<CaptureAnalysis, std::string> analyze_capture(
    VideoSource source, std::vector<std::string> input_paths, const PlanetaryJob& job,
    const CaptureOverrides& overrides = read_capture_overrides());

}  // namespace nightloom::planetary

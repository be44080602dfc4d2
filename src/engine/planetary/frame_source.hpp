// Where the planetary stacks and the capture analysis read their frames: an
// opened capture through the video readers, or any other numbered list of
// frames (tests hand in frames held in memory). Reads may come from many
// threads at once, so a source must be safe to read concurrently.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "engine/planetary/planetary_records.hpp"
#include "imagebuf/imagebuf.hpp"
#include "video/video_error.hpp"

namespace nightloom::planetary {

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  /// Frames the source holds (files of a sequence, entries of a frame index).
  [[nodiscard]] virtual std::uint64_t frame_count() const = 0;
  /// Frame i as the video readers give it (samples 0..1, mosaics demosaiced).
  [[nodiscard]] virtual std::expected<ImageBuf, VideoError> read(std::uint64_t index) const = 0;
};

/// An opened capture read with video::read_frame; the source must outlive it.
class VideoFrames final : public FrameSource {
 public:
  explicit VideoFrames(const VideoSource& source) : source_(source) {}
  [[nodiscard]] std::uint64_t frame_count() const override;
  [[nodiscard]] std::expected<ImageBuf, VideoError> read(std::uint64_t index) const override;
  [[nodiscard]] const VideoSource& source() const noexcept { return source_; }

 private:
  const VideoSource& source_;
};

/// What a long planetary operation receives of its job: the cancel flag, a
/// progress sink that the caller runs under the job's lock (percent, files
/// processed, total files, set together), a stage setter, the processor
/// count the system reports (0 = not reported), the memory it may use, and
/// what takes on the stack's memory once the alignment plan has chosen its
/// upscale (before the sums on the finer grid are made; a sentence refuses
/// the stack). The taker is given the upscale and the longer side of the
/// subject's box on the frame (frame pixels), which decide how much of the
/// finer grid the finishing works on.
struct PlanetaryJob {
  const std::atomic<bool>* cancel_flag = nullptr;
  std::function<void(float percent, std::uint64_t done, std::uint64_t total)> progress;
  std::function<void(int stage)> set_stage;
  std::size_t processors = 0;
  std::optional<std::uint64_t> memory_budget_bytes;  ///< none = no limit
  /// none: nothing taken on
  std::function<std::expected<void, std::string>(float upscale, std::size_t subject_side)>
      take_on_grid;

  /// Nothing when there is no taker or it takes the grid on, else its
  /// sentence as the stack's failure.
  [[nodiscard]] std::expected<void, VideoError> take_on(float upscale,
                                                        std::size_t subject_side) const {
    if (!take_on_grid) return {};
    if (auto taken = take_on_grid(upscale, subject_side); !taken) {
      return std::unexpected(VideoError::other(std::move(taken.error())));
    }
    return {};
  }

  [[nodiscard]] bool cancelled() const noexcept {
    return cancel_flag != nullptr && cancel_flag->load(std::memory_order_acquire);
  }
};

}  // namespace nightloom::planetary

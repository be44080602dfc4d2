// The live preview of a growing deep-sky stack: a running, weighted,
// block-averaged copy of the stack at no more than 1280 pixels on its longer
// side, to which every registered frame is added as soon as it is ready, and
// which renders on demand as a stretched PNG data URL.
//
// Geometry:     factor = max(ceil(max(W, H) / 1280), 1) (single precision);
//               the preview is ceil(W / factor) x ceil(H / factor); preview
//               pixel (i, j) averages the finite samples of source rows
//               i*factor .. and columns j*factor .. (clipped to the frame).
// Adding:       frames of another geometry or channel count, and weights that
//               are not finite and positive, are ignored. A block without a
//               finite sample leaves its pixel unchanged by that frame.
// Rendering:    sums / total weight, red and blue pulled toward green by at
//               most a factor of 2, the finishing stretch (background 0.16,
//               highlight protection 0.5), PNG data URL of longest edge 1280.
// Clock:        the 1.5 s re-render interval is measured on a monotonic clock
//               the owner may inject (tests drive it by hand).
// Concurrency:  owned by one thread; adding is parallel over preview rows and
//               gives the same sums for any thread count.
// Memory:       at most about 1280 x 1280 x channels double sums.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/planetary/frame_measures.hpp"
#include "imagebuf/imagebuf.hpp"
#include "lib/jobs.hpp"

namespace nightloom::pipeline {

/// The monotonic clock of a preview: answers "now".
using PreviewClock = std::function<std::chrono::steady_clock::time_point()>;

/// Longest preview side, also the PNG encoder's longest edge.
inline constexpr std::uint64_t preview_longest_edge = 1280;
/// Shortest time between two rendered snapshots.
inline constexpr std::chrono::milliseconds preview_interval{1500};

/// One frame's share of a preview's sums, formed apart from them: per
/// preview sample (planar) the block mean times the weight, NaN where the
/// block holds no finite sample. Empty when the frame adds nothing.
struct PreviewShare {
  std::vector<double> terms;
  float weight = 0.0f;
};

class LivePreview {
 public:
  /// An empty preview of a width x height x channels stack; `clock` defaults
  /// to std::chrono::steady_clock.
  LivePreview(std::uint64_t width, std::uint64_t height, std::uint64_t channels, PreviewClock clock = {});

  /// Adds a registered frame of the source geometry: each finite sample v
  /// counts as v * gain + offset (single precision).
  void add(const ImageBuf& frame, float offset, float gain, float weight);

  /// What add(frame, offset, gain, weight) would add, without adding it:
  /// reads only the preview's geometry, so many frames may be shared out on
  /// other threads while this preview is added to.
  [[nodiscard]] PreviewShare share_of(const ImageBuf& frame, float offset, float gain, float weight) const;
  /// Adds a share from share_of: the same sums as add() of its frame.
  void add(const PreviewShare& share);

  /// The PNG data URL of the current preview, or nothing when no weighted
  /// frame has been added or the encoding fails. Records the snapshot time.
  [[nodiscard]] std::optional<std::string> snapshot();

  /// The picture a snapshot would stretch and encode (sums / total weight,
  /// colour-rebalanced); nothing before the first weighted frame.
  [[nodiscard]] std::optional<ImageBuf> averaged() const;

  /// Whether a snapshot is due: frames were added since the last one, and
  /// there is none yet or the last is at least 1.5 s old.
  [[nodiscard]] bool due() const;

  /// Whether frames were added since the last snapshot (or, before the
  /// first, at all): what due() asks without the interval.
  [[nodiscard]] bool has_new_frames() const noexcept {
    return frames_added_ > 0 && frames_added_ != frames_at_snapshot_;
  }

  [[nodiscard]] std::uint64_t factor() const noexcept { return factor_; }
  [[nodiscard]] std::uint64_t preview_width() const noexcept { return preview_width_; }
  [[nodiscard]] std::uint64_t preview_height() const noexcept { return preview_height_; }
  [[nodiscard]] std::uint64_t channels() const noexcept { return channels_; }
  [[nodiscard]] float total_weight() const noexcept { return total_weight_; }
  [[nodiscard]] std::uint64_t frames_added() const noexcept { return frames_added_; }
  [[nodiscard]] std::uint64_t frames_at_snapshot() const noexcept { return frames_at_snapshot_; }
  /// The running sums, planar, channels x preview height x preview width.
  [[nodiscard]] const std::vector<double>& sums() const noexcept { return sums_; }

 private:
  std::vector<double> sums_;
  std::optional<std::chrono::steady_clock::time_point> snapshot_time_;
  std::uint64_t factor_ = 1;
  std::uint64_t preview_width_ = 0;
  std::uint64_t preview_height_ = 0;
  std::uint64_t channels_ = 0;
  float total_weight_ = 0.0f;
  std::uint64_t frames_added_ = 0;
  std::uint64_t frames_at_snapshot_ = 0;
  std::uint64_t source_width_ = 0;
  std::uint64_t source_height_ = 0;
  PreviewClock clock_;
};

/// A picture block-averaged to the preview geometry of its own size: each
/// preview pixel is the mean of the finite samples of its block, 0 when it
/// has none.
[[nodiscard]] ImageBuf block_average_preview(const ImageBuf& image);

/// What a planetary stacking job hands its preview: whether to sharpen it,
/// the job that shows it (may be null), the count added to the frames shown,
/// and the time of the last preview update, guarded because the stack's
/// batches may report from several threads.
struct PlanetaryPreview {
  bool sharpen = false;
  /// How the stretch finds the disc: a solar stack's frame-filling Sun may
  /// hide the sky, as in the stack itself.
  planetary::DiscMode disc_mode = planetary::DiscMode::ordinary;
  Job* job = nullptr;
  std::uint64_t preview_frame_base = 0;
  PreviewClock clock;  ///< defaults to std::chrono::steady_clock
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> last_update;
};

/// Turns an intermediate planetary stack (planar, any size) into the job's
/// preview: block-averaged, stretched to the disc, optionally sharpened
/// (luminance minus its Gaussian blur of sigma 1.2, times 0.8, added to every
/// channel and clamped to 0..1), and published as a PNG data URL with the
/// preview frame count `frames` + base. The time of the last update is set
/// whether or not a picture was published.
void planetary_preview_snapshot(PlanetaryPreview& context, const ImageBuf& image, std::uint64_t frames);

}  // namespace nightloom::pipeline

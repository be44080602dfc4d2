// How the frames of one planetary stack are registered: the reference plane,
// the plane offsets are measured on (smoothed when the frames carry a fixed
// sensor pattern), the region that matters, the output scale, and the grid
// of alignment points that follows the atmosphere's local warp.
//
// Input:        the selected frames' grades (the sharpest is the reference)
//               and a frame source; an optional averaged reference plane.
// Environment:  NIGHTLOOM_FORCE_SPACING (digits, optional '+': replaces the
//               automatic point spacing, unclamped; anything else ignored)
//               and NIGHTLOOM_ALIGN_DEBUG (presence: one line to stderr),
//               read by read_plan_environment() so callers and tests can
//               pass their own.
// Determinism:  bit-identical for any thread count.
// Memory:       the plan keeps two planes (reference, measure) of the frame.
// Failures:     "No frames are selected."; the reader's error for the
//               reference frame, unchanged. Everything else degrades with a
//               note (see the sentences in the .cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/planetary/frame_measures.hpp"
#include "engine/planetary/frame_source.hpp"
#include "engine/planetary/planetary_options.hpp"

namespace nightloom::planetary {

struct AlignPoint {
  std::size_t half = 0;  ///< half the block side, pixels
  float x = 0.0f;        ///< block centre, reference pixels
  float y = 0.0f;
};

struct TrackingGrid {
  std::vector<std::size_t> node_of_point;  ///< iy * nx + ix, one per point
  std::size_t nx = 0;
  std::size_t ny = 0;
  float origin_x = 0.0f;
  float origin_y = 0.0f;
  float pitch = 0.0f;
  bool spline_ok = true;
};

/// The whole-frame offsets the frame workers append concurrently.
class OffsetList {
 public:
  OffsetList() = default;
  /// Moving is for handing a finished plan over, never while workers append.
  OffsetList(OffsetList&& other) noexcept : offsets_(std::move(other.offsets_)) {}
  OffsetList& operator=(OffsetList&& other) noexcept {
    offsets_ = std::move(other.offsets_);
    return *this;
  }
  void push(std::array<float, 2> offset) {
    const std::lock_guard lock(mutex_);
    offsets_.push_back(offset);
  }
  [[nodiscard]] std::vector<std::array<float, 2>> snapshot() const {
    const std::lock_guard lock(mutex_);
    return offsets_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::array<float, 2>> offsets_;
};

struct AlignmentPlan {
  std::vector<float> reference;  ///< width*height
  std::vector<float> measure;    ///< width*height
  std::vector<AlignPoint> points;
  std::vector<std::string> log;
  std::vector<std::string> warnings;
  std::optional<TrackingGrid> grid;
  std::uint64_t reference_frame = 0;
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t channels = 0;
  CropRect roi;
  std::array<float, 2> disc_centre{};
  std::size_t out_width = 0;
  std::size_t out_height = 0;
  mutable OffsetList frame_offsets;  /// appended by the frame workers, under its own lock
  std::optional<std::array<float, 2>> limb_centre;
  float pattern_sigma = 0.0f;
  std::uint32_t search_radius = 0;  ///< the option, a negative one as 0
  float upscale = 1.0f;
  bool clipped = false;
  bool many_frames = false;
  DiscMode disc_mode = DiscMode::ordinary;  ///< solar stack mode for the disc measures
};

struct PlanEnvironment {
  std::optional<std::uint64_t> force_spacing;
  bool align_debug = false;
};

[[nodiscard]] PlanEnvironment read_plan_environment();

/// The disc-measure mode a stack with these options runs in.
[[nodiscard]] DiscMode stack_disc_mode(const PlanetaryOptions& options) noexcept;

/// The longer side of the plan's region that matters (frame pixels).
[[nodiscard]] std::size_t subject_side(const AlignmentPlan& plan) noexcept;

[[nodiscard]] std::expected<AlignmentPlan, VideoError> plan_alignment(
    const FrameSource& frames, std::span<const PlanetaryFrameGrade* const> selected,
    const PlanetaryOptions& options, std::optional<std::vector<float>> averaged_reference,
    const PlanEnvironment& env = read_plan_environment());

}  // namespace nightloom::planetary

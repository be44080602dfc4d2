// Single-frame analysis: one light file turned into its metadata, its
// detected stars and the measured statistics the session grader works on.
//
// Unreadable files never fail: the reader's sentence travels in `error`, the
// metadata is whatever the header alone gives (or the path and file name),
// and the stars and metrics stay empty and zero.
//
// Determinism:  a pure function of the file and the override; luminance and
//               star detection run on the shared pool and are bit-identical
//               for any thread count.
// Memory:       the loaded picture and its luminance plane for the length of
//               the call; only the star list and the trail candidates
//               are kept.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/stars/stars.hpp"
#include "imagebuf/frame_meta.hpp"
#include "pipeline/session/frame_metrics.hpp"

namespace nightloom {
struct PictureShape;
}  // namespace nightloom

namespace nightloom::pipeline {

/// One light as the session analysis read it.
struct FrameAnalysis {
  FrameMeta meta;
  std::vector<stars::StarRecord> stars;  ///< empty for an unreadable file
  std::vector<stars::ElongatedBlob> blobs;  ///< the trail candidates, empty for an unreadable file
  std::optional<std::string> error;      ///< why the file could not be read ("cancelled" when never opened)
  FrameMetrics metrics;                  ///< all zero for an unreadable file

  [[nodiscard]] bool readable() const noexcept { return !error.has_value(); }
};

/// The star detection the single-frame analysis uses; `pre_smooth` only for
/// colour mosaics from a small smart telescope.
[[nodiscard]] stars::StarDetectOptions frame_detect_options(bool pre_smooth) noexcept;

/// Whether the frame's equipment texts name a smart telescope of at most
/// 80 mm aperture.
[[nodiscard]] bool taken_with_small_smart_telescope(const FrameMeta& meta);

/// The metrics of a frame from its luminance plane and its star detection.
[[nodiscard]] FrameMetrics frame_metrics_of(std::span<const float> luminance,
                                            const stars::StarList& detection);

/// Reads `path` with `load_frame` (Fixed white point when `white_override`
/// is given, Auto otherwise) and measures it as described above.
[[nodiscard]] FrameAnalysis measure_frame(const std::string& path,
                                          std::optional<float> white_override);

/// What `measure_frame` holds at its peak for a picture its reader weighs
/// as `shape`: the decoder's samples beside the float planes while it
/// loads, then the planes, the luminance and the star detection's working
/// planes; saturates.
[[nodiscard]] std::uint64_t measure_frame_cost_bytes(const PictureShape& shape);

/// The record of a frame that could not be read: the header's metadata
/// when `read_frame_info` succeeds, else the path and file name only.
[[nodiscard]] FrameAnalysis unreadable_frame(const std::string& path, std::string error);

}  // namespace nightloom::pipeline

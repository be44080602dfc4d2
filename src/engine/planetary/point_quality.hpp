// How sharp every selected frame is at every alignment point of a plan and
// where each point moved to, and the weights the lucky stack gives each
// frame at each point.
//
// Offsets:      what lies at (x, y) in the reference lies at (x + dx, y + dy)
//               in the frame, in working pixels.
// Quality:      confidence x Laplacian energy / mean^2 of the quality plane
//               (the luminance smoothed at sigma 1.5, or raw with
//               NIGHTLOOM_RAW_POINT_QUALITY) over the point's shifted block;
//               0 where the block is too small, dark, or the match has no
//               finite offset.
// Weighting:    NIGHTLOOM_POINT_CUT "rel:x" | "share:x" | "pow:x" | other
//               text (soft); unset = hard cut to the keep share.
//               NIGHTLOOM_POINT_FLOOR: share always kept by "rel:" (0.03).
//               Float-to-integer conversions of these numbers saturate.
// Determinism:  bit-identical for any thread count (points are measured on
//               their own; sums in double in a fixed order).
// Failures:     none; an unreadable or mis-sized frame gives no row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/planetary/alignment_plan.hpp"
#include "engine/planetary/frame_source.hpp"

namespace nightloom::planetary {

struct PointQualityRow {
  std::uint64_t frame_index = 0;
  std::array<float, 2> frame_offset{};
  std::vector<std::array<float, 2>> point_offsets;
  std::vector<float> quality;
  std::vector<float> confidence;
};

enum class PointCut : std::uint8_t { soft, relative, share, power };

struct PointCutMode {
  PointCut cut = PointCut::soft;
  float x = 0.0f;
  friend bool operator==(const PointCutMode&, const PointCutMode&) = default;
};

/// One weight list per row, one weight per point.
using PointWeights = std::vector<std::vector<float>>;

/// The environment the ranking and weighting read, gathered once per stack
/// so that tests can hand in their own.
struct QualityEnvironment {
  bool raw_point_quality = false;            ///< NIGHTLOOM_RAW_POINT_QUALITY
  bool align_debug = false;                  ///< NIGHTLOOM_ALIGN_DEBUG
  std::optional<std::string> point_cut;      ///< NIGHTLOOM_POINT_CUT, valid text only
  std::optional<float> point_floor;          ///< NIGHTLOOM_POINT_FLOOR, parsed
};

[[nodiscard]] QualityEnvironment read_quality_environment();

/// Per point: dx, dy, quality, confidence.
struct PointMeasure {
  float dx = 0.0f;
  float dy = 0.0f;
  float quality = 0.0f;
  float confidence = 0.0f;
};

[[nodiscard]] std::vector<PointMeasure> measure_points(const AlignmentPlan& plan,
                                                       std::span<const float> align_plane,
                                                       std::span<const float> quality_plane,
                                                       std::array<float, 2> frame_offset);

[[nodiscard]] std::optional<PointQualityRow> rank_point_quality(const AlignmentPlan& plan,
                                                                const FrameSource& frames,
                                                                const PlanetaryFrameGrade& grade,
                                                                const QualityEnvironment& env);

/// The mode a NIGHTLOOM_POINT_CUT value names ("rel:", "share:", "pow:" and
/// a number); none for anything else, unset included.
[[nodiscard]] std::optional<PointCutMode> point_cut_mode(const std::optional<std::string>& value);

struct PointWeighting {
  PointWeights weights;
  std::size_t keep = 0;
  double effective = 0.0;  ///< frames effectively averaged per point
  std::string log;
};

[[nodiscard]] PointWeighting weight_points(std::span<const PointQualityRow> rows,
                                           std::size_t point_count, float point_keep_fraction,
                                           const QualityEnvironment& env);

/// The quality-graph log line; none when no point has 8 positive qualities.
[[nodiscard]] std::optional<std::string> quality_graph_line(std::span<const PointQualityRow> rows,
                                                            std::size_t point_count);

/// Share of the tracked local motion that is coherent from frame to frame, 0.05..1.
[[nodiscard]] float motion_coherence(std::span<const PointQualityRow> rows);

/// The whole-frame offsets of the rows, in row order.
[[nodiscard]] std::vector<std::array<float, 2>> collect_frame_offsets(
    std::span<const PointQualityRow> rows);

}  // namespace nightloom::planetary

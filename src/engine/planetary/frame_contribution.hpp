// One frame's share of the lucky stack: the alignment points that pass a
// confidence and an outlier test, a dense offset field and weight picture
// over the output grid made from them, and the frame resampled onto that
// grid (interpolated warp, drizzle or Bayer drizzle).
//
// Offsets:      what lies at (x, y) in the reference lies at (x + dx, y + dy)
//               in the frame, in working pixels. Output pixel (i, j) looks
//               at ((i + 0.5) q - 0.5, (j + 0.5) q - 0.5), q = 1 / upscale.
// Grid field:   node offsets spread to the pixels by a uniform cubic
//               B-spline (or bilinearly when the grid or
//               NIGHTLOOM_WARP_SPLINE = "0" forbids it); the per-pixel node
//               indices and weights depend only on the output position and
//               are tabulated once per plan (OffsetTables), and the nodes
//               are summed separably (rows first).
// Determinism:  bit-identical for any thread count: every output value is
//               computed by one task in a fixed order.
// Failures:     none; a frame that cannot be used gives no contribution.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "engine/planetary/alignment_plan.hpp"
#include "engine/planetary/point_quality.hpp"
#include "util/numeric.hpp"

namespace nightloom::planetary {

struct FrameContribution {
  ImageBuf picture;  ///< out_width x out_height x plan channels
  ImageBuf weight;   ///< one plane, or one per channel of the picture
};

struct KeptPoint {
  float x = 0.0f;
  float y = 0.0f;
  float dx = 0.0f;
  float dy = 0.0f;
  float weight = 0.0f;
};

struct PointFilter {
  std::vector<KeptPoint> kept;
  std::vector<bool> kept_flags;  ///< one per plan point
  std::array<float, 2> median{};
};

struct GridNodes {
  std::vector<float> dx, dy, weight;
  std::vector<bool> set;
};

/// The separable interpolation taps of the output grid onto the nodes.
struct OffsetTables {
  std::vector<std::array<std::uint32_t, 4>> col_node, row_node;
  std::vector<std::array<float, 4>> col_weight, row_weight;
};

/// Taps for the plan's grid at the given output size and inverse scale;
/// empty without a grid.
[[nodiscard]] OffsetTables make_offset_tables(const AlignmentPlan& plan, std::size_t out_width,
                                              std::size_t out_height, float inv_scale,
                                              bool spline_allowed);

/// The grid field along output row j: the node columns summed over the
/// row's taps (rows first), nx values each into tx, ty, tw.
void grid_field_row(const GridNodes& nodes, std::size_t nx, const OffsetTables& tables,
                    std::size_t j, float* tx, float* ty, float* tw);

struct FieldSample {
  float dx = 0.0f;
  float dy = 0.0f;
  float weight = 0.0f;  ///< 0..1
};

/// The field at output column i of a row summed by grid_field_row.
[[nodiscard]] inline FieldSample grid_field_sample(const OffsetTables& tables, std::size_t i,
                                                   const float* tx, const float* ty,
                                                   const float* tw) {
  const auto& cn = tables.col_node[i];
  const auto& cw = tables.col_weight[i];
  float sx = 0.0f, sy = 0.0f, sw = 0.0f;
  for (int k = 0; k < 4; ++k) {
    sx += cw[k] * tx[cn[k]];
    sy += cw[k] * ty[cn[k]];
    sw += cw[k] * tw[cn[k]];
  }
  return {sx, sy, num::clamp(sw, 0.0f, 1.0f)};
}

struct OffsetField {
  SampleVector dx, dy;  ///< one per output pixel
  SampleVector weight;  ///< 0..1, one per output pixel
};

/// What the lucky stack hands to the frame worker.
struct LuckyStackContext {
  const PlanetaryOptions& options;
  const AlignmentPlan& plan;
  const FrameSource& frames;
  std::span<const PointQualityRow> rows;
  const PointWeights& weights;
  float warp_strength = 1.0f;
  std::size_t batch_begin = 0;
  std::size_t batch_end = 0;
  const OffsetTables& tables;
  bool bayer_drizzle_allowed = true;  ///< NIGHTLOOM_BAYER_DRIZZLE
};

[[nodiscard]] PointFilter filter_point_offsets(const PointQualityRow& row,
                                               std::span<const float> weight_row,
                                               std::span<const AlignPoint> points);

[[nodiscard]] GridNodes grid_offset_field(const TrackingGrid& grid,
                                          std::span<const std::array<float, 2>> point_offsets,
                                          std::span<const float> weight_row,
                                          const std::vector<bool>& kept_flags);

/// With `nodes` (and tables made for the same grid and size) the grid
/// field; otherwise inverse-distance weighting of the kept points.
[[nodiscard]] OffsetField pixel_offsets(std::size_t out_width, std::size_t out_height,
                                        float inv_scale, const AlignmentPlan& plan,
                                        const GridNodes* nodes, const OffsetTables& tables,
                                        std::span<const KeptPoint> kept,
                                        std::array<float, 2> median);

[[nodiscard]] ImageBuf warp_contribution(const ImageBuf& frame, std::size_t out_width,
                                         std::size_t out_height, float inv_scale,
                                         const OffsetField& field);

[[nodiscard]] std::optional<FrameContribution> frame_contribution(const LuckyStackContext& context,
                                                                  std::size_t row);

/// Whether frame_contribution gives every frame of this context the
/// interpolated warp on the grid field (no drizzle, no Bayer drizzle, tables
/// of the output size), so that a caller may warp the frames itself, row by
/// row, from grid_warp_frame's nodes without holding pictures.
[[nodiscard]] bool grid_warp_only(const LuckyStackContext& context);

/// What frame_contribution warps in that case: the decoded frame and its
/// grid nodes; none exactly where it gives no contribution.
struct GridWarpFrame {
  ImageBuf frame;
  GridNodes nodes;
};
[[nodiscard]] std::optional<GridWarpFrame> grid_warp_frame(const LuckyStackContext& context,
                                                           std::size_t row);

}  // namespace nightloom::planetary

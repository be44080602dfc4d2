/*
 * Turns one ranked frame into a picture and a weight plane on the output grid. A frame is read and
 * its point offsets filtered; the surviving offsets are put on the tracking grid's nodes, spread
 * to one offset per output pixel, and the frame is resampled through that field. Without usable
 * grid tables the field comes from inverse-distance weighting instead. Drizzle branches off before
 * the field is built, Bayer drizzle after it. The tables have to be made beforehand for the same
 * plan and output size; they are only read here. A second entry stops at the nodes, for callers
 * that warp row by row.
 */
#include "engine/planetary/frame_contribution.hpp"

#include <algorithm>
#include <cmath>

#include "engine/planetary/bicubic_inline.hpp"
#include "engine/planetary/drizzle.hpp"
#include "engine/planetary/frame_resampling.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {
namespace {

/// Below this confidence a point's offset is not trusted.
constexpr float min_confidence = 0.08f;
/// Softening of the inverse-distance weights (8 px squared).
constexpr float contribution_idw_soft = 64.0f;

/// Taps of one axis: node coordinate g in 0..n-1.
void axis_taps(float g, std::size_t n, bool spline, std::array<std::uint32_t, 4>& node,
               std::array<float, 4>& weight) {
  // Needs n >= 1, or the clamp range below would be 0..-1; make_offset_tables returns early for an
  // empty grid.
  const auto last = static_cast<std::int64_t>(n) - 1;
  const auto i0 = static_cast<std::int64_t>(std::floor(g));
  const float f = g - static_cast<float>(i0);
  // Taps past the border repeat the edge node: g = 0 in spline mode reads nodes 0, 0, 1, 2.
  auto at = [&](std::int64_t i) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(i, 0, last)); };
  if (spline) {
    const float f2 = f * f, f3 = f2 * f;
    node = {at(i0 - 1), at(i0), at(i0 + 1), at(i0 + 2)};
    // The four weights sum to 1 for any f. At f = 0 they are 1/6, 4/6, 1/6, 0, so the spline
    // smooths across nodes and does not pass exactly through a node's own value.
    weight = {(1.0f - f) * (1.0f - f) * (1.0f - f) / 6.0f, (3.0f * f3 - 6.0f * f2 + 4.0f) / 6.0f,
              (-3.0f * f3 + 3.0f * f2 + 3.0f * f + 1.0f) / 6.0f, f3 / 6.0f};
  } else {
    // The two idle taps have weight 0 but still need a valid index, because the summing loops read
    // all four.
    node = {at(i0), at(std::min(i0 + 1, last)), at(i0), at(i0)};
    weight = {1.0f - f, f, 0.0f, 0.0f};
  }
}

// Positions outside the grid are held at its border node, so the field continues flat there. With
// origin 10 and pitch 20, position 50 gives 2.0 and position 0 gives 0. A pitch that is not
// positive puts everything on node 0.
float node_coordinate(float pos, float origin, float pitch, std::size_t n) {
  const float g = pitch > 0.0f ? (pos - origin) / pitch : 0.0f;
  return num::clamp(g, 0.0f, static_cast<float>(n - 1));
}

}  // namespace

OffsetTables make_offset_tables(const AlignmentPlan& plan, std::size_t out_width,
                                std::size_t out_height, float inv_scale, bool spline_allowed) {
  OffsetTables t;
  // The empty tables fail the size tests in pixel_offsets and grid_warp_only, which steers such a
  // plan away from the grid path.
  if (!plan.grid || plan.grid->nx == 0 || plan.grid->ny == 0) return t;
  const TrackingGrid& g = *plan.grid;
  const bool spline = g.spline_ok && spline_allowed;
  t.col_node.resize(out_width);
  t.col_weight.resize(out_width);
  t.row_node.resize(out_height);
  t.row_weight.resize(out_height);
  for (std::size_t i = 0; i < out_width; ++i) {
    // At upscale 2 (inv_scale 0.5) output pixels 0 and 1 look at -0.25 and 0.25, either side of
    // the centre of working pixel 0. warp_contribution uses the same mapping; changing one alone
    // would shift the field against the picture.
    const float x = (static_cast<float>(i) + 0.5f) * inv_scale - 0.5f;
    axis_taps(node_coordinate(x, g.origin_x, g.pitch, g.nx), g.nx, spline, t.col_node[i],
              t.col_weight[i]);
  }
  for (std::size_t j = 0; j < out_height; ++j) {
    const float y = (static_cast<float>(j) + 0.5f) * inv_scale - 0.5f;
    axis_taps(node_coordinate(y, g.origin_y, g.pitch, g.ny), g.ny, spline, t.row_node[j],
              t.row_weight[j]);
  }
  return t;
}

// Drops points with low confidence and points whose offset strays from the frame's median shift.
// The median and spread are taken over all n offsets, doubtful ones included, and each axis is
// tested by itself. Flags of plan points without an offset stay false.
PointFilter filter_point_offsets(const PointQualityRow& row, std::span<const float> weight_row,
                                 std::span<const AlignPoint> points) {
  PointFilter out;
  const std::size_t n = std::min(row.point_offsets.size(), points.size());
  out.kept_flags.assign(points.size(), false);
  if (n == 0) return out;
  std::vector<float> dx(n), dy(n);
  for (std::size_t i = 0; i < n; ++i) {
    dx[i] = row.point_offsets[i][0];
    dy[i] = row.point_offsets[i][1];
  }
  // sel is scratch for the medians; dx and dy must keep point order, since index i ties them to
  // points, confidence and weights.
  std::vector<float> sel = dx;
  const float mx = stats::upper_median(sel);
  sel = dy;
  const float my = stats::upper_median(sel);
  // The tolerance is four sigma but at least 4 * 0.5 = 2 px, so a frame whose points agree almost
  // perfectly does not reject small honest differences.
  const float tx = 4.0f * num::fmax_nan(stats::mad_sigma(dx, mx), 0.5f);
  const float ty = 4.0f * num::fmax_nan(stats::mad_sigma(dy, my), 0.5f);
  out.median = {mx, my};
  for (std::size_t i = 0; i < n; ++i) {
    // A missing confidence counts as 0 and drops the point. NaN in the confidence or the offset
    // fails the comparisons below and drops it too.
    const float c = i < row.confidence.size() ? row.confidence[i] : 0.0f;
    if (c >= min_confidence && std::fabs(dx[i] - mx) <= tx && std::fabs(dy[i] - my) <= ty) {
      out.kept_flags[i] = true;
      // A point without a weight is kept at 0: it still shapes the offsets but adds nothing to the
      // weight plane.
      out.kept.push_back({points[i].x, points[i].y, dx[i], dy[i],
                          i < weight_row.size() ? weight_row[i] : 0.0f});
    }
  }
  return out;
}

// Works in three stages: kept points seed their nodes, empty nodes take the mean of their set
// neighbours round by round, and whatever is still empty gets the median offset at weight 0.
GridNodes grid_offset_field(const TrackingGrid& grid,
                            std::span<const std::array<float, 2>> point_offsets,
                            std::span<const float> weight_row, const std::vector<bool>& kept_flags) {
  const std::size_t nx = grid.nx, ny = grid.ny, nodes = nx * ny;
  GridNodes g;
  g.dx.assign(nodes, 0.0f);
  g.dy.assign(nodes, 0.0f);
  g.weight.assign(nodes, 0.0f);
  g.set.assign(nodes, false);
  const std::size_t n = std::min({point_offsets.size(), kept_flags.size(), grid.node_of_point.size()});
  std::size_t set_count = 0;
  for (std::size_t p = 0; p < n; ++p) {
    if (!kept_flags[p]) continue;
    const auto [dx, dy] = point_offsets[p];
    const std::size_t k = grid.node_of_point[p];
    if (!std::isfinite(dx) || !std::isfinite(dy) || k >= nodes) continue;
    g.dx[k] = dx;
    g.dy[k] = dy;
    g.weight[k] = p < weight_row.size() ? num::clamp(weight_row[p], 0.0f, 1.0f) : 0.0f;
    // When two points share a node the later one wins and the node is counted once. set_count must
    // match the number of true flags, as the loop end and the final fill depend on it.
    if (!g.set[k]) ++set_count;
    g.set[k] = true;
  }
  // A round carries values one step left, right, up or down. The farthest node is nx + ny - 2
  // steps away, 7 on a 5 x 4 grid, so nx + ny rounds suffice unless the cap of 64 cuts them short.
  const std::size_t rounds = std::min<std::size_t>(nx + ny, 64);
  std::vector<bool> snap;
  for (std::size_t round = 0; round < rounds && set_count < nodes && set_count > 0; ++round) {
    // Without the snapshot a value would run along the scan direction through a whole row in one
    // round.
    snap = g.set;
    for (std::size_t y = 0; y < ny; ++y) {
      for (std::size_t x = 0; x < nx; ++x) {
        const std::size_t k = y * nx + x;
        if (snap[k]) continue;
        float sx = 0.0f, sy = 0.0f, sw = 0.0f;
        int c = 0;
        auto take = [&](std::size_t m) {
          if (!snap[m]) return;
          sx += g.dx[m];
          sy += g.dy[m];
          sw += g.weight[m];
          ++c;
        };
        if (x > 0) take(k - 1);
        if (x + 1 < nx) take(k + 1);
        if (y > 0) take(k - nx);
        if (y + 1 < ny) take(k + nx);
        // No neighbour is set yet; a later round may reach this node.
        if (c == 0) continue;
        // Neighbours set in this round are not read: the snapshot gates them
        // and their values are written only for nodes not set in it.
        g.dx[k] = sx / static_cast<float>(c);
        g.dy[k] = sy / static_cast<float>(c);
        g.weight[k] = sw / static_cast<float>(c);
        g.set[k] = true;
        ++set_count;
      }
    }
  }
  // Reached when the cap stopped the spreading or no point seeded a node. Weight 0 lets these
  // nodes steer pixels without adding weight of their own.
  if (set_count < nodes) {
    std::vector<float> xs, ys;
    for (std::size_t k = 0; k < nodes; ++k) {
      if (!g.set[k]) continue;
      xs.push_back(g.dx[k]);
      ys.push_back(g.dy[k]);
    }
    const float mx = stats::upper_median(xs), my = stats::upper_median(ys);
    for (std::size_t k = 0; k < nodes; ++k) {
      if (g.set[k]) continue;
      g.dx[k] = mx;
      g.dy[k] = my;
      g.weight[k] = 0.0f;
    }
  }
  return g;
}

void grid_field_row(const GridNodes& nodes, std::size_t nx, const OffsetTables& tables,
                    std::size_t j, float* tx, float* ty, float* tw) {
  const auto& rn = tables.row_node[j];
  const auto& rw = tables.row_weight[j];
  for (std::size_t c = 0; c < nx; ++c) {
    float sx = 0.0f, sy = 0.0f, sw = 0.0f;
    // Summing the node rows first costs 4 nx products once per output row and leaves 4 taps per
    // pixel instead of 16. The weight is not clamped here; grid_field_sample does that after the
    // column sum.
    for (int k = 0; k < 4; ++k) {
      const std::size_t m = rn[k] * nx + c;
      sx += rw[k] * nodes.dx[m];
      sy += rw[k] * nodes.dy[m];
      sw += rw[k] * nodes.weight[m];
    }
    tx[c] = sx;
    ty[c] = sy;
    tw[c] = sw;
  }
}

OffsetField pixel_offsets(std::size_t out_width, std::size_t out_height, float inv_scale,
                          const AlignmentPlan& plan, const GridNodes* nodes,
                          const OffsetTables& tables, std::span<const KeptPoint> kept,
                          std::array<float, 2> median) {
  OffsetField f;
  const std::size_t n = out_width * out_height;
  f.dx.resize(n);
  f.dy.resize(n);
  f.weight.resize(n);
  // Tables of another output size would be indexed out of range below, so a mismatch falls back to
  // the kept points.
  const bool grid = nodes != nullptr && plan.grid && tables.col_node.size() == out_width &&
                    tables.row_node.size() == out_height;
  if (grid) {
    const std::size_t nx = plan.grid->nx;
    par::for_rows(out_height, out_width, [&](std::size_t j0, std::size_t j1) {
      // Each band owns its row buffers, so bands running at once share no writable state but their
      // separate output rows.
      std::vector<float> tx(nx), ty(nx), tw(nx);
      for (std::size_t j = j0; j < j1; ++j) {
        grid_field_row(*nodes, nx, tables, j, tx.data(), ty.data(), tw.data());
        float* ox = f.dx.data() + j * out_width;
        float* oy = f.dy.data() + j * out_width;
        float* ow = f.weight.data() + j * out_width;
        for (std::size_t i = 0; i < out_width; ++i) {
          const FieldSample v = grid_field_sample(tables, i, tx.data(), ty.data(), tw.data());
          ox[i] = v.dx;
          oy[i] = v.dy;
          ow[i] = v.weight;
        }
      }
    });
    return f;
  }
  // Here the cost of a row grows with the kept points, since every pixel visits them all.
  par::for_rows(out_height, out_width * std::max<std::size_t>(kept.size(), 1),
                [&](std::size_t j0, std::size_t j1) {
    for (std::size_t j = j0; j < j1; ++j) {
      const float y = (static_cast<float>(j) + 0.5f) * inv_scale - 0.5f;
      for (std::size_t i = 0; i < out_width; ++i) {
        const float x = (static_cast<float>(i) + 0.5f) * inv_scale - 0.5f;
        float sh = 0.0f, sx = 0.0f, sy = 0.0f, sw = 0.0f;
        for (const KeptPoint& k : kept) {
          const float ddx = x - k.x, ddy = y - k.y;
          // The softening bounds the weight at 1/64 on the point itself and halves it to 1/128 at
          // 8 px, so there is no division by zero and no spike round a point.
          const float h = 1.0f / (ddx * ddx + ddy * ddy + contribution_idw_soft);
          sh += h;
          sx += h * k.dx;
          sy += h * k.dy;
          sw += h * k.weight;
        }
        const std::size_t p = j * out_width + i;
        if (sh > 0.0f) {
          f.dx[p] = sx / sh;
          f.dy[p] = sy / sh;
          f.weight[p] = num::clamp(sw / sh, 0.0f, 1.0f);
        } else {
          // With no kept points sh stays 0: the pixel takes the frame's median shift at weight 0.
          f.dx[p] = median[0];
          f.dy[p] = median[1];
          f.weight[p] = 0.0f;
        }
      }
    }
  });
  return f;
}

ImageBuf warp_contribution(const ImageBuf& frame, std::size_t out_width, std::size_t out_height,
                           float inv_scale, const OffsetField& field) {
  ImageBuf out = ImageBuf::for_overwrite(out_width, out_height, frame.channels);
  const std::size_t plane = out_width * out_height;
  // The rows of all channels form one range, so planes are shared out together. With out_height
  // 100, r = 250 is channel 2, row 50.
  par::for_rows(out_height * frame.channels, out_width * 16, [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      const std::size_t c = r / out_height, j = r % out_height;
      const float y = (static_cast<float>(j) + 0.5f) * inv_scale - 0.5f;
      float* dst = out.data.data() + c * plane + j * out_width;
      const float* fx = field.dx.data() + j * out_width;
      const float* fy = field.dy.data() + j * out_width;
      for (std::size_t i = 0; i < out_width; ++i) {
        const float x = (static_cast<float>(i) + 0.5f) * inv_scale - 0.5f;
        // Bicubic interpolation can overshoot at sharp edges, hence the limit to 0..1.
        dst[i] = num::clamp_keep_nan(sample_bicubic_inline(frame, c, x + fx[i], y + fy[i]), 0.0f, 1.0f);
      }
    }
  });
  return out;
}

namespace {

/// A ranked frame read and its kept points: none when the frame cannot be
/// read, has another shape than the plan, or keeps fewer than three points
/// or none with weight.
struct UsableFrame {
  ImageBuf frame;
  // Like weight_row, this borrows from the context, which must outlive the struct; the frame and
  // the filter are owned.
  const PointQualityRow* row;
  std::span<const float> weight_row;
  PointFilter filter;
};

std::optional<UsableFrame> usable_frame(const LuckyStackContext& context, std::size_t row_number) {
  const AlignmentPlan& plan = context.plan;
  if (row_number >= context.rows.size()) return std::nullopt;
  const PointQualityRow& row = context.rows[row_number];
  // row_number is a place in context.rows, not a frame number: the frame to decode is
  // row.frame_index, while the weights go by row_number.
  auto read = context.frames.read(row.frame_index);
  if (!read) return std::nullopt;
  if (read->width != plan.width || read->height != plan.height || read->channels != plan.channels ||
      read->data.size() != plan.width * plan.height * plan.channels) {
    return std::nullopt;
  }
  // A row without weights gets an empty span; all its points then weigh 0 and the frame is refused
  // below.
  const std::span<const float> weight_row =
      row_number < context.weights.size() ? std::span<const float>(context.weights[row_number])
                                          : std::span<const float>{};
  PointFilter filter = filter_point_offsets(row, weight_row, plan.points);
  if (filter.kept.size() < 3 ||
      std::none_of(filter.kept.begin(), filter.kept.end(),
                   [](const KeptPoint& k) { return k.weight > 0.0f; })) {
    return std::nullopt;
  }
  return UsableFrame{std::move(*read), &row, weight_row, std::move(filter)};
}

}  // namespace

// Tries the ways of resampling in a fixed order: drizzle from the kept points alone, then Bayer
// drizzle through the dense field, then the interpolated warp. grid_warp_only repeats these
// conditions, so a change to either has to be made in both.
std::optional<FrameContribution> frame_contribution(const LuckyStackContext& context,
                                                    std::size_t row_number) {
  const AlignmentPlan& plan = context.plan;
  auto usable = usable_frame(context, row_number);
  if (!usable) return std::nullopt;
  const ImageBuf& frame = usable->frame;
  const PointQualityRow& row = *usable->row;
  const std::span<const float> weight_row = usable->weight_row;
  const PointFilter& filter = usable->filter;
  if (context.options.drizzle_pixfrac > 0.0f && plan.upscale > 1.0f) {
    return drizzle_frame(frame, filter.kept, plan, context.options.drizzle_pixfrac);
  }
  // An upscale below 1 is treated as 1, so the output is never sampled more coarsely than the
  // working pixels.
  const float s = plan.upscale < 1.0f ? 1.0f : plan.upscale;
  const float q = 1.0f / s;
  std::optional<GridNodes> nodes;
  if (plan.grid) {
    nodes = grid_offset_field(*plan.grid, row.point_offsets, weight_row, filter.kept_flags);
  }
  OffsetField field = pixel_offsets(plan.out_width, plan.out_height, q, plan,
                                    nodes ? &*nodes : nullptr, context.tables, filter.kept,
                                    filter.median);
  if (plan.many_frames && context.bayer_drizzle_allowed && plan.channels == 3) {
    // Only video frames give access to the source that Bayer drizzle reads. For other sources, or
    // when it returns nothing, the warp below uses the same field.
    if (const auto* video = dynamic_cast<const VideoFrames*>(&context.frames)) {
      if (auto b = bayer_drizzle(video->source(), row.frame_index, frame.width, frame.height, field,
                                 plan.out_width, plan.out_height, q)) {
        return b;
      }
    }
  }
  FrameContribution out;
  out.picture = warp_contribution(frame, plan.out_width, plan.out_height, q, field);
  // The weights are moved, not copied, into the picture, so field.weight must not be read after
  // this.
  out.weight = ImageBuf(std::move(field.weight), plan.out_width, plan.out_height, 1);
  return out;
}

bool grid_warp_only(const LuckyStackContext& context) {
  const AlignmentPlan& plan = context.plan;
  if (context.options.drizzle_pixfrac > 0.0f && plan.upscale > 1.0f) return false;
  // Answers no even where Bayer drizzle might decline a frame and fall through to the warp, since
  // that is known only per frame.
  if (plan.many_frames && context.bayer_drizzle_allowed && plan.channels == 3) return false;
  return plan.grid && plan.grid->nx > 0 && plan.grid->ny > 0 &&
         context.tables.col_node.size() == plan.out_width &&
         context.tables.row_node.size() == plan.out_height;
}

std::optional<GridWarpFrame> grid_warp_frame(const LuckyStackContext& context,
                                             std::size_t row_number) {
  const AlignmentPlan& plan = context.plan;
  if (!plan.grid) return std::nullopt;
  // Sharing usable_frame with frame_contribution is what makes both refuse exactly the same
  // frames.
  auto usable = usable_frame(context, row_number);
  if (!usable) return std::nullopt;
  GridNodes nodes = grid_offset_field(*plan.grid, usable->row->point_offsets, usable->weight_row,
                                      usable->filter.kept_flags);
  return GridWarpFrame{std::move(usable->frame), std::move(nodes)};
}

}  // namespace nightloom::planetary

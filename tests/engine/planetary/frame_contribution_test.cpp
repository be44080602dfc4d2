/*
 * Checks how one frame's measured point offsets become its weighted share of the stack.
 * filter_point_offsets drops unreliable points, grid_offset_field spreads the rest over the grid
 * nodes, and pixel_offsets turns nodes or loose points into an offset and a weight for each output
 * pixel. That field then drives warp_contribution or the Bayer gathering, while drizzle_frame
 * works from the kept points directly. Weight 0 marks places without a measurement, even where an
 * offset or a value is filled in.
 */
#include "engine/planetary/frame_contribution.hpp"

#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "engine/planetary/drizzle.hpp"
#include "support/planet_capture.hpp"
#include "support/temp_dir.hpp"
#include "video/ser.hpp"

namespace nightloom::planetary {
namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Offsets and confidence run in parallel, one entry per point, so the caller must pass equal
// lengths. Quality is sized from the stored offsets because the parameter has already been moved
// from.
PointQualityRow row_with(std::vector<std::array<float, 2>> offsets, std::vector<float> confidence) {
  PointQualityRow r;
  r.point_offsets = std::move(offsets);
  r.confidence = std::move(confidence);
  r.quality.assign(r.point_offsets.size(), 1.0f);
  return r;
}

std::vector<AlignPoint> points_of(std::size_t n) {
  std::vector<AlignPoint> p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = {8, 10.0f * static_cast<float>(i), 5.0f};
  return p;
}

TEST(FilterPointOffsets, ConfidenceAndDistanceDecide) {
  const auto pts = points_of(6);
  const std::vector<float> w(6, 1.0f);
  // All offsets equal: the tolerance is 4 x 0.5 = 2 px.
  auto r = row_with({{0, 0}, {0, 0}, {0, 0}, {0, 0}, {2.0f, 0}, {0, 2.01f}}, std::vector<float>(6, 0.9f));
  PointFilter f = filter_point_offsets(r, w, pts);
  EXPECT_EQ(f.kept.size(), 5u);
  EXPECT_EQ(f.kept_flags, (std::vector<bool>{true, true, true, true, true, false}));
  EXPECT_EQ(f.median, (std::array<float, 2>{0, 0}));
  // The confidence limit is inclusive: 0.08 stays and 0.0799 goes. A NaN in either component drops
  // the point, however confident it is.
  r = row_with({{0, 0}, {0, 0}, {0, 0}, {nan, 0}, {0, nan}, {0, 0}}, {0.9f, 0.9f, 0.08f, 0.9f, 0.9f, 0.0799f});
  f = filter_point_offsets(r, w, pts);
  EXPECT_EQ(f.kept_flags, (std::vector<bool>{true, true, true, false, false, false}));
  r = row_with({{0, 0}, {0, 0}, {0, 0}}, {0.07f, 0.07f, 0.07f});
  // When no point reaches the limit the result is empty; the best of the weak ones is not kept
  // instead.
  EXPECT_TRUE(filter_point_offsets(r, w, points_of(3)).kept.empty());
}

TEST(GridOffsetField, FillsFromSeedsAndGivesFarNodesTheMedian) {
  TrackingGrid g;
  g.nx = 70;
  g.ny = 1;
  // Point 0 seeds node 0 and point 1 seeds node 2, so node 1 lies between two seeds and nodes 3 to
  // 69 can be filled from one side alone.
  g.node_of_point = {0, 2};
  const std::vector<std::array<float, 2>> offsets{{1.0f, 2.0f}, {3.0f, 4.0f}};
  const GridNodes n = grid_offset_field(g, offsets, std::vector<float>{0.5f, 2.0f}, {true, true});
  EXPECT_EQ(n.dx[0], 1.0f);
  EXPECT_EQ(n.weight[2], 1.0f);  // clamped
  EXPECT_EQ(n.dx[1], 2.0f);      // mean of both neighbours in the first round
  EXPECT_EQ(n.weight[1], 0.75f);
  EXPECT_TRUE(n.set[3 + 63]);  // 64 rounds reach node 66 from node 2
  EXPECT_FALSE(n.set[67]);
  EXPECT_EQ(n.weight[67], 0.0f);
  // Of the 67 set nodes one holds 1, one holds 2 and 65 hold 3, so the median is 3. Nodes out of
  // reach get this offset but keep weight 0.
  EXPECT_EQ(n.dx[69], 3.0f);  // the upper median of the set nodes
  // A point not kept or with a non-finite offset never seeds.
  const GridNodes none = grid_offset_field(g, std::vector<std::array<float, 2>>{{nan, 0}, {5, 5}},
                                           std::vector<float>{1, 1}, {true, false});
  EXPECT_FALSE(none.set[0]);
  EXPECT_EQ(none.weight[0], 0.0f);
}

TEST(PixelOffsets, SplineAndBilinearAgreeOnNodesAndDifferBetween) {
  AlignmentPlan plan;
  // Four nodes in one row, 10 px apart from 0, lie on pixels 0, 10, 20 and 30, so a 31 px row ends
  // exactly on the last node.
  plan.grid = TrackingGrid{{}, 4, 1, 0.0f, 0.0f, 10.0f, true};
  GridNodes nodes;
  nodes.dx = {0, 0, 4, 0};
  nodes.dy = {0, 0, 0, 0};
  nodes.weight = {1, 1, 1, 1};
  nodes.set.assign(4, true);
  const OffsetTables spline = make_offset_tables(plan, 31, 1, 1.0f, true);
  const OffsetTables bilinear = make_offset_tables(plan, 31, 1, 1.0f, false);
  // Both calls are alike except for the tables, which alone decide between spline and bilinear
  // weights.
  const OffsetField s = pixel_offsets(31, 1, 1.0f, plan, &nodes, spline, {}, {});
  const OffsetField b = pixel_offsets(31, 1, 1.0f, plan, &nodes, bilinear, {}, {});
  EXPECT_FLOAT_EQ(b.dx[20], 4.0f);
  EXPECT_FLOAT_EQ(b.dx[15], 2.0f);
  // At a node the cubic B-spline weighs the node 4/6 and each neighbour 1/6. The neighbours are 0
  // here, so 4 becomes about 2.67: the spline smooths the nodes and does not pass through them.
  EXPECT_FLOAT_EQ(s.dx[20], 4.0f * 4.0f / 6.0f);  // the B-spline's centre tap
  EXPECT_NE(s.dx[15], b.dx[15]);
  // A grid that forbids the spline overrides the request for it, and the column weights come out
  // bilinear.
  plan.grid->spline_ok = false;
  const OffsetTables forbidden = make_offset_tables(plan, 31, 1, 1.0f, true);
  EXPECT_EQ(forbidden.col_weight, bilinear.col_weight);
  // Without a grid: inverse distance of the kept points; one point moves everything by its offset.
  plan.grid.reset();
  const KeptPoint one{5, 0, 2, 1, 0.5f};
  const OffsetField idw = pixel_offsets(31, 1, 1.0f, plan, nullptr, {}, std::span(&one, 1), {});
  EXPECT_EQ(idw.dx[30], 2.0f);
  EXPECT_EQ(idw.dy[0], 1.0f);
  EXPECT_EQ(idw.weight[7], 0.5f);
  // Without grid and points the fallback offset (7, 8) is used, with weight 0 because nothing was
  // measured.
  const OffsetField empty = pixel_offsets(31, 1, 1.0f, plan, nullptr, {}, {}, {7, 8});
  EXPECT_EQ(empty.dx[3], 7.0f);
  EXPECT_EQ(empty.weight[3], 0.0f);
}

TEST(WarpContribution, SamplesAtPixelPlusOffsetAndStaysInRange) {
  ImageBuf f(16, 16, 1);
  for (std::size_t y = 0; y < 16; ++y) {
    // Hard-edged squares of 3 px make bicubic sampling swing below 0 and above 1, so the clamp has
    // something to do; the flag checked at the end proves that it happened.
    for (std::size_t x = 0; x < 16; ++x) f.data[y * 16 + x] = (x / 3 + y / 3) % 2 ? 1.0f : 0.0f;
  }
  OffsetField field;
  field.dx.resize(256);
  field.dy.resize(256);
  field.weight.resize(256);
  for (std::size_t i = 0; i < 256; ++i) {
    field.dx[i] = 0.4f;
    field.dy[i] = -0.3f;
    field.weight[i] = 1.0f;
  }
  const ImageBuf out = warp_contribution(f, 16, 16, 1.0f, field);
  bool overshoot = false;
  for (std::size_t y = 0; y < 16; ++y) {
    for (std::size_t x = 0; x < 16; ++x) {
      const float raw = f.sample_bicubic(0, static_cast<float>(x) + 0.4f, static_cast<float>(y) - 0.3f);
      overshoot = overshoot || raw > 1.0f || raw < 0.0f;
      EXPECT_EQ(out.data[y * 16 + x], std::clamp(raw, 0.0f, 1.0f));
    }
  }
  EXPECT_TRUE(overshoot);
}

TEST(Drizzle, DropsCoverTheirOutputPixels) {
  ImageBuf f(4, 4, 1);
  for (std::size_t i = 0; i < 16; ++i) f.data[i] = static_cast<float>(i) / 16.0f;
  f.data[5] = nan;
  AlignmentPlan plan;
  plan.upscale = 2.0f;
  plan.out_width = plan.out_height = 8;
  const std::vector<KeptPoint> kept{{1, 1, 0, 0, 1.0f}, {3, 3, 0, 0, 1.0f}};
  // At scale 2 a full-size drop covers 2 x 2 output pixels and leaves a quarter of its weight on
  // each, hence 0.25. The picture holds the source value itself, not the value times that weight.
  const FrameContribution c = drizzle_frame(f, kept, plan, 1.0f);
  ASSERT_EQ(c.weight.channels, 1u);
  for (std::size_t Y = 0; Y < 8; ++Y) {
    for (std::size_t X = 0; X < 8; ++X) {
      EXPECT_FLOAT_EQ(c.weight.data[Y * 8 + X], 0.25f);
      // Maps an output pixel back to its source: X = 3, Y = 2 gives 1 * 4 + 1 = 5, the NaN sample.
      const std::size_t src = (Y / 2) * 4 + X / 2;
      if (src == 5) {
        EXPECT_EQ(c.picture.data[Y * 8 + X], 0.0f);  // weight kept, value left out
      } else {
        EXPECT_FLOAT_EQ(c.picture.data[Y * 8 + X], f.data[src]);
      }
    }
  }
  // A point weight of 1e-4 counts as none, so the frame adds exactly 0 everywhere.
  const std::vector<KeptPoint> weightless{{1, 1, 0, 0, 1e-4f}, {3, 3, 0, 0, 0.0f}};
  const FrameContribution none = drizzle_frame(f, weightless, plan, 1.0f);
  for (const float v : none.weight.data) EXPECT_EQ(v, 0.0f);
  // Fractions outside 0.05..1 are clamped to it.
  const auto same = [&](float a, float b) {
    const FrameContribution x = drizzle_frame(f, kept, plan, a);
    const FrameContribution y = drizzle_frame(f, kept, plan, b);
    return x.weight.data == std::vector<float>(y.weight.data) &&
           x.picture.data == std::vector<float>(y.picture.data);
  };
  EXPECT_TRUE(same(0.01f, 0.05f));
  EXPECT_TRUE(same(2.0f, 1.0f));
}

TEST(BayerGather, EachColourTakesOnlyItsRawPixels) {
  RawMosaic m{ImageBuf(4, 4, 1), CfaPattern{CfaPattern::RGGB}};
  // The ramp starts at 0.1, so a gathered 0 can only mean that no sample was near enough.
  for (std::size_t i = 0; i < 16; ++i) m.plane.data[i] = 0.1f + 0.05f * static_cast<float>(i);
  OffsetField field;
  field.dx.resize(16);
  field.dy.resize(16);
  field.weight.resize(16);
  for (std::size_t i = 0; i < 16; ++i) {
    field.dx[i] = field.dy[i] = 0.0f;
    field.weight[i] = 0.5f;
  }
  // Gathering leaves the field's weight of 0.5 out, and red reports a full 1.0 at its own pixel.
  // scale_colour_weights has to follow to bring that weight in.
  BayerPlanes b = bayer_gather(m, field, 4, 4, 1.0f);
  EXPECT_EQ(b.values.data[0], m.plane.data[0]);  // red at a red pixel
  EXPECT_EQ(b.weights.data[0], 1.0f);
  EXPECT_EQ(b.values.data[1], 0.0f);  // red at a green pixel: nothing near enough
  EXPECT_EQ(b.weights.data[1], 0.0f);
  // The planes lie one after another, 16 samples per colour, so index 16 + 1 is green at pixel 1.
  EXPECT_EQ(b.values.data[16 + 1], m.plane.data[1]);  // green there
  scale_colour_weights(b.weights, field.weight);
  EXPECT_EQ(b.weights.data[0], 0.5f);
}

TEST(ReadRawMosaic, OnlyMosaicContainersGiveOne) {
  testsupport::TempDir dir;
  std::vector<ImageBuf> frames(2, ImageBuf(8, 6, 1));
  frames[0].data[9] = 0.5f;
  const auto mono = dir.path() / "mono.ser";
  const auto rggb = dir.path() / "rggb.ser";
  testsupport::write_planet_ser(mono, frames, 8, false);
  testsupport::write_planet_ser(rggb, frames, 8, true);
  auto m = video::open_ser(mono.string());
  auto c = video::open_ser(rggb.string());
  ASSERT_TRUE(m && c);
  const auto none = read_raw_mosaic(*m, 0);
  // Two levels of result: the read succeeded, but a mono container holds no mosaic, so the inner
  // value is empty. A frame number past the end fails at the outer level.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  const auto raw = read_raw_mosaic(*c, 0);
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ((*raw)->plane.channels, 1u);
  EXPECT_EQ((*raw)->plane.width, 8u);
  // The file stores 8 bits per sample, so 0.5 can return up to one step of 1/255 away.
  EXPECT_NEAR((*raw)->plane.data[9], 0.5f, 1.0f / 255);
  const auto past = read_raw_mosaic(*c, 2);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind, VideoError::Kind::FrameOutOfRange);
  // A mosaic of another size than the demosaiced frame: no Bayer drizzle.
  OffsetField field;
  field.dx.resize(4);
  field.dy.resize(4);
  field.weight.resize(4);
  EXPECT_FALSE(bayer_drizzle(*c, 0, 9, 6, field, 2, 2, 1.0f));
}

}  // namespace
}  // namespace nightloom::planetary

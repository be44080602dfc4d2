/*
 * Checks how planetary frames are registered, from single block scores up to a finished aligned
 * frame. Rendered discs with known shifts go in, and the measured offsets are compared with those
 * shifts. plan_alignment comes first: it picks the reference among the selected grades and settles
 * scale, tracking points and grid. align_frame then takes the plan, one frame and its grade, and
 * records the measured offset in the plan. Grades name frames by index, so their order has to
 * match that of MemoryFrames.
 */
#include "engine/planetary/frame_alignment.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "engine/planetary/average_stack.hpp"
#include "engine/planetary/dispersion_coverage.hpp"
#include "support/planet_capture.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {
namespace {

using testsupport::MemoryFrames;

// The disc sits at size / 2 on both axes, so a 200 px texture is centred on (100, 100); the
// centres written into the grades below rely on this.
testsupport::SceneTexture disc_texture(std::size_t size, double radius) {
  testsupport::TexturedScene s;
  s.width = s.height = size;
  s.disc_radius_px = radius;
  s.disc_x = s.disc_y = static_cast<double>(size) / 2;
  return testsupport::make_texture(s);
}

// Sharpness is equal throughout, which makes the last frame the reference; a test that needs
// another one raises that frame's sharpness afterwards.
std::vector<PlanetaryFrameGrade> grades_for(std::size_t n) {
  std::vector<PlanetaryFrameGrade> g(n);
  for (std::size_t i = 0; i < n; ++i) {
    g[i].index = i;
    g[i].sharpness = 1.0f;
    g[i].selected = true;
    g[i].score = 50.0f;
  }
  return g;
}

// The pointers lead into g and own nothing, so g must outlive them and must not grow while they
// are in use.
std::vector<const PlanetaryFrameGrade*> pointers(const std::vector<PlanetaryFrameGrade>& g) {
  std::vector<const PlanetaryFrameGrade*> p;
  for (const auto& x : g) p.push_back(&x);
  return p;
}

// With radius 0 the sub-pixel fit in x needs the scores at dx 8 and 10. The infinite one at 10
// turns the fit into inf / inf, which is NaN; keep_nan passes that on, while zero_if_undefined
// adds 0 to the whole-pixel 9. In y both neighbours overlap, so dy stays finite.
TEST(BlockSearch, NoOverlapNeighbourGivesNanForPointsAndTheIntegerForWholeFrames) {
  const std::size_t w = 10, h = 6;
  std::vector<float> ref(w * h), frame(w * h);
  for (std::size_t i = 0; i < ref.size(); ++i) {
    ref[i] = static_cast<float>(i % 7) * 0.1f;
    frame[i] = static_cast<float>(i % 5) * 0.1f;
  }
  const CropRect box{0, 0, w, h};
  // At dx = w - 1 one column overlaps; dx = w has none and scores +inf.
  const BlockMatch point = block_search(ref, frame, w, h, box, {9.0f, 0.0f}, 0, Refine::keep_nan);
  EXPECT_TRUE(std::isnan(point.dx));
  const BlockMatch whole =
      block_search(ref, frame, w, h, box, {9.0f, 0.0f}, 0, Refine::zero_if_undefined);
  EXPECT_EQ(whole.dx, 9.0f);
  EXPECT_TRUE(std::isfinite(whole.dy));
  // A frame without one finite sample: the seed, confidence 0.
  const std::vector<float> nan_frame(w * h, NAN);
  const BlockMatch none =
      block_search(ref, nan_frame, w, h, box, {1.4f, -2.6f}, 3, Refine::zero_if_undefined);
  // The seed is rounded before the search, 1.4 to 1 and -2.6 to -3, and no score is finite enough
  // to replace it.
  EXPECT_EQ(none.dx, 1.0f);
  EXPECT_EQ(none.dy, -3.0f);
  EXPECT_EQ(none.confidence, 0.0f);
}

/// The search written out score by score with mean_sq_diff (integer seed).
BlockMatch search_by_single_scores(std::span<const float> ref, std::span<const float> frame,
                                   std::size_t w, std::size_t h, const CropRect& box,
                                   std::int64_t k0, std::int64_t l0, std::int64_t radius) {
  const std::size_t bw = box.x1 - box.x0;
  // Wide boxes skip columns: 240 px gives a step of 2, 300 px gives 3, and from 384 px on it stays
  // at 4. The results are compared bit for bit, so the step must be the one block_search uses.
  const std::size_t step = bw < 96 ? 1 : std::min<std::size_t>(bw / 96, 4);
  auto at = [&](std::int64_t dx, std::int64_t dy) { return mean_sq_diff(ref, frame, w, h, box, dx, dy, step); };
  std::int64_t bk = k0, bl = l0;
  float best = at(k0, l0);
  double sum = 0.0;
  std::size_t finite = 0;
  for (std::int64_t dy = l0 - radius; dy <= l0 + radius; ++dy) {
    for (std::int64_t dx = k0 - radius; dx <= k0 + radius; ++dx) {
      const float v = at(dx, dy);
      // Strictly smaller, so on a tie the seed wins, then the earlier shift in row order. A NaN
      // score never compares smaller.
      if (v < best) {
        best = v;
        bk = dx;
        bl = dy;
      }
      // Shifts without overlap score infinity; one of them in the sum would make the mean infinite
      // and the confidence NaN.
      if (std::isfinite(v)) {
        sum += v;
        ++finite;
      }
    }
  }
  // Offset of the lowest point of a parabola through the scores a, best and b at -1, 0 and +1.
  // With 3, 1 and 2 it is 0.5 / 3, about 0.17 towards the lower side b. Three nearly equal scores
  // have no clear minimum and give 0.
  auto parabola = [&](float a, float b) {
    const float den = a - 2.0f * best + b;
    if (std::fabs(den) < 1e-9f) return 0.0f;
    return num::clamp_keep_nan((a - b) * 0.5f / den, -1.0f, 1.0f);
  };
  BlockMatch m{static_cast<float>(bk) + parabola(at(bk - 1, bl), at(bk + 1, bl)),
               static_cast<float>(bl) + parabola(at(bk, bl - 1), at(bk, bl + 1)), 0.0f};
  // Confidence is how far the best score lies below the mean: a mean of 0.04 and a best of 0.01
  // give 0.75. Without finite scores the mean is 0 / 0, the comparison below fails and confidence
  // stays 0.
  const auto mean = static_cast<float>(sum / static_cast<double>(finite));
  if (mean > 1e-9f) m.confidence = num::clamp((mean - best) / mean, 0.0f, 1.0f);
  return m;
}

TEST(BlockSearch, EveryScoreIsTheSingleShiftScoreInsideAndAtTheBorders) {
  const std::size_t w = 300, h = 64;
  std::vector<float> ref(w * h), frame(w * h);
  std::uint32_t state = 12345;
  // A fixed seed and wrapping 32-bit arithmetic repeat the same samples on each run. The top 24
  // bits divided by 2^24 fit a float exactly and stay below 1.
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 16777216.0f;
  };
  for (std::size_t i = 0; i < ref.size(); ++i) {
    ref[i] = next();
    // Sharing 70 % with the reference puts the true match at shift (0, 0), which lies inside the
    // search window of each case, while the noise keeps the best score above zero.
    frame[i] = 0.7f * ref[i] + 0.3f * next();
  }
  struct Case {
    CropRect box;
    std::int64_t k0, l0, radius;
  };
  // Interior, near each side (some shifts leave the frame), boxes wide
  // enough to sample every other or every third column (with shifts scored
  // four at a time and singly), and windows of odd widths.
  const Case cases[] = {{{100, 20, 126, 46}, 0, 0, 6},   {{2, 10, 29, 37}, -1, 2, 6},
                        {{270, 30, 298, 60}, 3, -2, 6},   {{40, 1, 61, 22}, 0, -3, 5},
                        {{10, 5, 250, 60}, 1, 1, 4},      {{150, 20, 173, 41}, 2, 0, 3},
                        {{0, 0, 300, 64}, 0, 0, 2},       {{40, 8, 251, 56}, 0, 0, 6},
                        {{4, 4, 296, 61}, 0, 0, 3}};
  for (const Case& c : cases) {
    const BlockMatch got = block_search(ref, frame, w, h, c.box, {static_cast<float>(c.k0), static_cast<float>(c.l0)},
                                        c.radius, Refine::keep_nan);
    const BlockMatch want = search_by_single_scores(ref, frame, w, h, c.box, c.k0, c.l0, c.radius);
    // Comparing bits also tells -0 from +0 and lets equal NaN patterns match, neither of which a
    // float comparison does.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got.dx), std::bit_cast<std::uint32_t>(want.dx)) << c.box.x0;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got.dy), std::bit_cast<std::uint32_t>(want.dy)) << c.box.x0;
    EXPECT_EQ(got.confidence, want.confidence) << c.box.x0;
    EXPECT_GT(got.confidence, 0.0f) << c.box.x0;
  }
}

// The box starts and ends at column 2. With nothing to score, the seed comes back as given,
// without the rounding that a real search applies.
TEST(BlockSearch, EmptyBoxGivesTheSeed) {
  const std::vector<float> p(16, 0.5f);
  const BlockMatch m = block_search(p, p, 4, 4, {2, 0, 2, 4}, {0.3f, 0.7f}, 2, Refine::keep_nan);
  EXPECT_EQ(m.dx, 0.3f);
  EXPECT_EQ(m.dy, 0.7f);
  EXPECT_EQ(m.confidence, 0.0f);
}

TEST(GlobalOffset, FindsAWholePixelShiftAndGivesZeroOnTinyFrames) {
  const auto tex = disc_texture(200, 70);
  const ImageBuf a = testsupport::render_surface_frame(tex, {});
  const ImageBuf b = testsupport::render_surface_frame(tex, {.shift_x = 7, .shift_y = -5});
  const auto off = global_offset(a.plane(0), b.plane(0), 200, 200);
  // Exact equality holds because the offset is in whole pixels; its sign is the direction in which
  // the surface moved in the second frame.
  EXPECT_EQ(off[0], 7.0f);
  EXPECT_EQ(off[1], -5.0f);
  const std::vector<float> tiny(27 * 27, 0.5f);
  EXPECT_EQ(global_offset(tiny, tiny, 27, 27), (std::array<float, 2>{0.0f, 0.0f}));
}

TEST(AlignmentPlan, EdgeCasesOfPlanning) {
  const auto tex = disc_texture(160, 60);
  MemoryFrames frames({testsupport::render_surface_frame(tex, {}),
                       testsupport::render_surface_frame(tex, {.shift_x = 1})});
  auto g = grades_for(2);
  PlanetaryOptions o;
  // An empty selection is an error with a message, not a plan without points.
  const auto none = plan_alignment(frames, {}, o, std::nullopt, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "No frames are selected.");

  const auto ptr = pointers(g);
  // Equal sharpness: the later frame is the reference. Several frames and a
  // small region: upscale 2 with its note.
  const auto two = plan_alignment(frames, ptr, o, std::nullopt, {});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->reference_frame, 1u);
  EXPECT_EQ(two->upscale, 2.0f);
  EXPECT_EQ(two->out_width, 320u);
  EXPECT_NE(std::find(two->log.begin(), two->log.end(), "Reference frame 1, the sharpest of the 2 selected."),
            two->log.end());
  ASSERT_FALSE(two->points.empty());
  EXPECT_TRUE(two->grid.has_value());

  // One frame: no upscale and no note.
  const auto one = plan_alignment(frames, std::span(ptr).first(1), o, std::nullopt, {});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->upscale, 1.0f);
  // rfind from position 0 tests for a prefix, so the log line may continue after this sentence.
  EXPECT_EQ(one->log.front().rfind("Reference frame 0, the sharpest of the 1 selected.", 0), 0u);

  // Forced spacing 4: points 6 px apart, no grid. 0: "(0 px apart)". A huge
  // valid spacing never overflows: too little detail.
  PlanEnvironment env;
  // env is reused for the next two plans, each of which overwrites the forced spacing.
  env.force_spacing = 4;
  const auto four = plan_alignment(frames, ptr, o, std::nullopt, env);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->points.front().half, 5u);
  EXPECT_FALSE(four->grid);
  EXPECT_EQ(four->warnings.back(),
            "The tracking points do not form a grid, so the warp between them is averaged rather "
            "than interpolated.");
  env.force_spacing = 0;
  const auto zero = plan_alignment(frames, ptr, o, std::nullopt, env);
  ASSERT_TRUE(zero);
  EXPECT_NE(std::find_if(zero->log.begin(), zero->log.end(),
                         [](const std::string& l) { return l.ends_with("(0 px apart) to remove the atmosphere's local warp."); }),
            zero->log.end());
  EXPECT_FALSE(zero->grid);
  env.force_spacing = UINT64_MAX;
  const auto huge = plan_alignment(frames, ptr, o, std::nullopt, env);
  ASSERT_TRUE(huge);
  EXPECT_TRUE(huge->points.empty());
  EXPECT_EQ(huge->warnings.back(),
            "Too little detail to track individual points, so the frames were aligned as a whole.");

  // A requested spacing above the automatic one is refused with a note.
  o.point_spacing = 200;
  const auto coarse = plan_alignment(frames, ptr, o, std::nullopt, {});
  // The automatic spacing is an eighteenth of the region's shorter side, held to 10..48: a side of
  // 138 px gives 7 and is raised to 10, one of 900 px gives 50 and is lowered to 48.
  const std::size_t s = std::clamp<std::size_t>(
      std::min(coarse->roi.x1 - coarse->roi.x0, coarse->roi.y1 - coarse->roi.y0) / 18, 10, 48);
  EXPECT_NE(std::find(coarse->log.begin(), coarse->log.end(),
                      "An alignment spacing of 200 px was requested; the disc calls for " +
                          std::to_string(s) + " px and a coarser grid cannot follow its edges, so " +
                          std::to_string(s) + " px is used."),
            coarse->log.end());
}

// The lunar option is set, yet an all-NaN reference must not be reported as a surface that fills
// the frame. Planning itself still succeeds.
TEST(AlignmentPlan, ReferenceWithoutFiniteSamplesHasNoSurface) {
  MemoryFrames frames({ImageBuf(SampleVector(std::vector<float>(100 * 80, NAN)), 100, 80, 1)});
  auto g = grades_for(1);
  PlanetaryOptions o;
  o.lunar_surface = true;
  const auto plan = plan_alignment(frames, pointers(g), o, std::nullopt, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(std::count(plan->log.begin(), plan->log.end(),
                       "The surface fills the frame, so alignment points are placed across the "
                       "whole frame rather than on a disc."),
            0);
}

TEST(AlignmentPlan, EightPixelSensorPatternIsSmoothedAway) {
  const auto tex = disc_texture(128, 50);
  ImageBuf f = testsupport::render_surface_frame(tex, {.blur_sigma_px = 2.0});
  // Rows 0, 8, up to 120 are raised by 0.05 over their full width, a pattern that stays with the
  // sensor and not with the disc. The expected smoothing of 4.0 px is half its period.
  for (std::size_t y = 0; y < 128; y += 8)
    for (std::size_t x = 0; x < 128; ++x) f.at(0, x, y) += 0.05f;
  MemoryFrames frames({f});
  auto g = grades_for(1);
  const auto plan = plan_alignment(frames, pointers(g), PlanetaryOptions{}, std::nullopt, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->pattern_sigma, 4.0f);
  EXPECT_NE(std::find(plan->log.begin(), plan->log.end(),
                      "The frames carry a fixed 8 px sensor pattern; alignment is measured on a "
                      "4.0 px-smoothed copy so the pattern cannot capture the match."),
            plan->log.end());
}

TEST(AlignFrame, ShiftsUpToTwentyPixelsWithinATenth) {
  const auto tex = disc_texture(200, 60);
  const double shifts[][2] = {{0, 0}, {20, -20}, {-13.3, 7.6}, {4.45, 19.2}, {-20, 0.5}};
  std::vector<ImageBuf> v;
  for (const auto& s : shifts) v.push_back(testsupport::render_surface_frame(tex, {.shift_x = s[0], .shift_y = s[1]}));
  MemoryFrames frames(std::move(v));
  auto g = grades_for(5);
  // Makes the unshifted frame the reference; with equal sharpness it would be frame 4, and the
  // offsets would count from its shift of (-20, 0.5).
  g[0].sharpness = 2.0f;
  for (std::size_t i = 0; i < 5; ++i) g[i].center = {100.0f + static_cast<float>(shifts[i][0]), 100.0f + static_cast<float>(shifts[i][1])};
  PlanetaryOptions o;
  o.multipoint = false;
  o.upscale = 1.0f;
  // Leaves 4 px of room beyond the largest shift of 20 px.
  o.search_radius = 24;
  const auto plan = plan_alignment(frames, pointers(g), o, std::nullopt, {});
  ASSERT_TRUE(plan);
  for (std::size_t i = 0; i < 5; ++i) ASSERT_TRUE(align_frame(*plan, frames, g[i]));
  // Read after the loop, since align_frame adds to the plan's offsets as it runs; five aligned
  // frames give five entries.
  const auto offs = plan->frame_offsets.snapshot();
  ASSERT_EQ(offs.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_NEAR(offs[i][0], shifts[i][0], 0.1) << i;
    EXPECT_NEAR(offs[i][1], shifts[i][1], 0.1) << i;
  }
}

TEST(AlignFrame, LocalWarpsAreFollowedAtThePoints) {
  const auto tex = disc_texture(240, 100);
  const testsupport::SurfaceFrameTruth t{.shift_x = 2.3, .shift_y = -1.4, .warp_amp_px = 1.0,
                                         .warp_wavelength_px = 90, .phase_x = 0.4, .phase_y = 1.9};
  const ImageBuf ref = testsupport::render_surface_frame(tex, {});
  const ImageBuf frame = testsupport::render_surface_frame(tex, t);
  MemoryFrames frames({ref});
  auto g = grades_for(1);
  PlanetaryOptions o;
  o.upscale = 1.0f;
  const auto plan = plan_alignment(frames, pointers(g), o, std::nullopt, {});
  ASSERT_TRUE(plan);
  ASSERT_GE(plan->points.size(), 4u);
  // The seed is the whole-pixel part of the shift (2.3, -1.4), so the search has to find the
  // fraction and the local warp of each point.
  const auto pts = point_search(plan->measure, frame.plane(0), 240, 240, plan->points, {2.0f, -1.0f}, 6);
  // Judged on the detailed disc: blocks reaching the limb and the flat sky
  // carry too little detail across it.
  double se = 0;
  std::size_t n = 0;
  for (const auto& p : pts) {
    if (std::hypot(p.x - 120.0f, p.y - 120.0f) > 70.0f) continue;
    ++n;
    const auto w = testsupport::surface_warp(t, p.x, p.y);
    // The expected displacement is the shift of the whole frame plus the warp at this point.
    const double ex = p.dx - (t.shift_x + w[0]), ey = p.dy - (t.shift_y + w[1]);
    se += ex * ex + ey * ey;
  }
  // Keeps the mean error from resting on a handful of points, and the division below from a zero
  // count.
  ASSERT_GE(n, 20u);
  EXPECT_LT(std::sqrt(se / static_cast<double>(n)), 0.25);
}

TEST(AlignFrame, IdenticalFrameComesBackClampedAndMisSizedFramesGiveNothing) {
  const auto tex = disc_texture(96, 30);
  ImageBuf f = testsupport::render_surface_frame(tex, {});
  f.at(0, 50, 50) = 1.5f;
  MemoryFrames frames({f, ImageBuf(90, 96, 1)}, {});
  auto g = grades_for(2);
  g[0].sharpness = 2.0f;
  g[0].center = g[1].center = {48.0f, 48.0f};
  PlanetaryOptions o;
  o.upscale = 1.0f;
  o.multipoint = false;
  const auto plan = plan_alignment(frames, pointers(g), o, std::nullopt, {});
  ASSERT_TRUE(plan);
  // With the grade's centre equal to the plan's disc centre the two differ by exactly zero. The
  // output can then equal the input sample for sample, apart from the 1.5 that is clamped to 1.
  g[0].center = {plan->disc_centre[0], plan->disc_centre[1]};
  const auto out = align_frame(*plan, frames, g[0]);
  ASSERT_TRUE(out);
  ImageBuf want = f.clone();
  clamp01_par(want.data);
  EXPECT_EQ(out->data, std::vector<float>(want.data));
  // This frame is 90 px wide where the reference is 96, so there is no result.
  EXPECT_FALSE(align_frame(*plan, frames, g[1]));
}

}  // namespace
}  // namespace nightloom::planetary

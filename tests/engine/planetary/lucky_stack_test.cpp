/*
 * Runs the per-point weighted stack on synthetic captures whose truth is known, and checks its
 * sharpness, noise picture, repeatability, cancelling, fallbacks and colours. Frames come from
 * memory, or from a written SER file for the mosaic test, and the grades are filled in from the
 * scene instead of being measured, so a failure points at the stacking. Several tests share one
 * quadrant video, rendered once and copied where frames must change. Progress runs from 0 to 50
 * while ranking and on to 100 while stacking, and two tests use that midpoint to choose the phase
 * they hit.
 */
#include "engine/planetary/lucky_stack.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "imagebuf/stats.hpp"
#include "support/planet_capture.hpp"
#include "support/planet_lucky.hpp"
#include "support/sun_scene.hpp"
#include "support/temp_dir.hpp"
#include "util/parallel.hpp"
#include "video/ser.hpp"

namespace nightloom::planetary {
namespace {

using testsupport::MemoryFrames;

/// Frames that stop reading once `broken` is set (a failing second read).
class BreakingFrames final : public FrameSource {
 public:
  explicit BreakingFrames(std::vector<ImageBuf> frames) : frames_(std::move(frames)) {}
  [[nodiscard]] std::uint64_t frame_count() const override { return frames_.size(); }
  [[nodiscard]] std::expected<ImageBuf, VideoError> read(std::uint64_t i) const override {
    if (broken.load() || i >= frames_.size()) return std::unexpected(VideoError::damaged());
    return frames_[i].clone();
  }
  // Atomic because a progress callback sets it while reads may be running on other threads.
  std::atomic<bool> broken{false};

 private:
  std::vector<ImageBuf> frames_;
};

LuckyEnvironment quiet_env(bool single_reference = true) {
  LuckyEnvironment e;
  e.single_reference = single_reference;
  return e;
}

const testsupport::QuadrantVideo& quadrant_video() {
  // Built on the first call and shared by reference afterwards, so whichever test runs first pays
  // for the rendering and none may modify it.
  static const testsupport::QuadrantVideo v = testsupport::quadrant_seeing_video({});
  return v;
}

std::array<std::size_t, 4> quadrant_box(int q) {
  // Inside the disc (radius 46 px round (64, 64)), clear of the quadrant seams.
  const std::size_t x0 = q % 2 == 0 ? 30 : 72, y0 = q < 2 ? 30 : 72;
  // The order is {x0, y0, x1, y1}, and box_sigma leaves the end row and column out. Even q is the
  // left half and q below 2 the top: q = 1 gives {72, 30, 98, 56}.
  return {x0, y0, x0 + 26, y0 + 26};
}

TEST(LuckyStack, BeatsThePlainAverageInEveryQuadrant) {
  const auto& v = quadrant_video();
  MemoryFrames frames(v.frames);
  const auto grades = testsupport::truth_grades(v, {64, 64});
  PlanetaryOptions o;
  o.upscale = 1.0f;
  const auto lucky = stack_lucky(frames, grades, o, PlanetaryJob{}, grades.size(), {}, 0.25f, quiet_env());
  ASSERT_TRUE(lucky) << lucky.error().message();
  const auto plain = stack_average(frames, grades, o, PlanetaryJob{}, grades.size(), {}, {});
  ASSERT_TRUE(plain);
  // Both stacks are laid out on their reference frame. With different references one truth picture
  // could not serve for both.
  ASSERT_EQ(lucky->result.reference_frame, plain->result.reference_frame);
  testsupport::SurfaceFrameTruth rt = v.truth[lucky->result.reference_frame];
  // The truth keeps the reference frame's other settings but loses its blur.
  rt.blur_sigma_px = 0;
  const ImageBuf truth = testsupport::render_surface_frame(v.tex, rt);
  for (int q = 0; q < 4; ++q) {
    const auto box = quadrant_box(q);
    const double e_lucky = testsupport::rms_after_fit(truth, lucky->picture, box);
    const double e_plain = testsupport::rms_after_fit(truth, plain->picture, box);
    // At least a tenth less error than the average: 0.020 there allows 0.018 here. Checking each
    // quadrant by itself stops three good ones from hiding a bad one.
    EXPECT_LE(e_lucky, 0.9 * e_plain) << "quadrant " << q;
    EXPECT_GT(testsupport::bandpass_correlation(truth, lucky->picture, box),
              testsupport::bandpass_correlation(truth, plain->picture, box))
        << "quadrant " << q;
  }
  const auto& log = lucky->result.log;
  EXPECT_EQ(log.back(), fmt::format("Averaged {} frames with per-point weighting.", lucky->result.frames_stacked));
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    // A keep share of 0.25 of 96 frames is 24.
    return l.starts_with("Ranked 96 frames at each of ") &&
           l.find("keeping the sharpest 24 at each point.") != std::string::npos;
  }));
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.starts_with("Local warp applied in full; ");
  }));
  EXPECT_GT(lucky->result.align_points, 3u);
  EXPECT_EQ(lucky->result.frames_graded, 96u);
  // The frames have one plane, so there is no shift between colours to report.
  EXPECT_EQ(lucky->result.rgb_offsets, (std::array<std::array<float, 2>, 3>{}));
}

/// Robust sigma of plane 0 over a box.
double box_sigma(const ImageBuf& img, std::array<std::size_t, 4> box) {
  std::vector<float> v;
  for (std::size_t y = box[1]; y < box[3]; ++y) {
    for (std::size_t x = box[0]; x < box[2]; ++x) v.push_back(img.data[y * img.width + x]);
  }
  std::vector<float> copy = v;
  const float m = stats::upper_median(copy);
  return stats::mad_sigma(v, m);
}

TEST(LuckyStack, NoisePictureMatchesTheStacksNoiseOnFlatSky) {
  const auto& v = quadrant_video();
  MemoryFrames frames(v.frames);
  const auto grades = testsupport::truth_grades(v, {64, 64});
  PlanetaryOptions o;
  o.upscale = 1.0f;
  const auto s = stack_lucky(frames, grades, o, PlanetaryJob{}, grades.size(), {}, 0.25f, quiet_env());
  ASSERT_TRUE(s && s->noise);
  // Sky corners outside the disc (radius 46 round the centre), clear of the frame edge.
  for (const auto box : {std::array<std::size_t, 4>{6, 6, 22, 22}, std::array<std::size_t, 4>{106, 106, 122, 122}}) {
    const double own = box_sigma(s->picture, box);
    const double noise = box_sigma(*s->noise, box);
    // The noise picture may be off by 15% of the stack's own scatter: 0.010 accepts 0.0085 to
    // 0.0115. On flat sky the scatter is noise alone, which makes the comparison fair.
    EXPECT_NEAR(noise, own, 0.15 * own) << box[0];
  }
  // Three contributions give none.
  std::vector<ImageBuf> three(v.frames.begin(), v.frames.begin() + 3);
  MemoryFrames small(std::move(three));
  const std::vector<PlanetaryFrameGrade> g3(grades.begin(), grades.begin() + 3);
  const auto t = stack_lucky(small, g3, o, PlanetaryJob{}, 3, {}, 0.25f, quiet_env());
  ASSERT_TRUE(t) << t.error().message();
  if (t->result.frames_stacked == 3) {
    EXPECT_FALSE(t->noise);
  }
}

struct StackRun {
  std::vector<float> picture, noise;
  std::vector<std::string> log;
};

TEST(LuckyStack, BitIdenticalForThreadsAndBatchesWithProgressAndCancel) {
  const auto& v = quadrant_video();
  std::vector<ImageBuf> f(v.frames.begin(), v.frames.begin() + 24);
  MemoryFrames frames(std::move(f));
  auto grades = testsupport::truth_grades(v, {64, 64});
  grades.resize(24);
  PlanetaryOptions o;  // automatic upscale: 2x on a small disc
  auto run = [&](int threads, const PlanetaryJob& job) {
    par::ThreadLimit limit(threads);
    auto s = stack_lucky(frames, grades, o, job, 24, {}, 0.25f, quiet_env(false));
    EXPECT_TRUE(s && s->noise);
    return StackRun{std::vector<float>(s->picture.data), std::vector<float>(s->noise->data), s->result.log};
  };
  PlanetaryJob job;
  job.processors = 8;
  std::vector<float> percents;
  job.progress = [&](float p, std::uint64_t, std::uint64_t) { percents.push_back(p); };
  const StackRun one = run(1, job);
  ASSERT_FALSE(percents.empty());
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_GT(percents.front(), 0.0f);
  EXPECT_EQ(percents.back(), 100.0f);
  EXPECT_TRUE(std::find(percents.begin(), percents.end(), 50.0f) != percents.end());
  // The second half reports once for each of the 24 frames, and 50 itself marks the end of
  // ranking.
  EXPECT_EQ(std::count_if(percents.begin(), percents.end(), [](float p) { return p > 50.0f; }), 24);
  job.progress = {};
  for (const int threads : {2, 8}) {
    const StackRun r = run(threads, job);
    EXPECT_EQ(r.picture, one.picture) << threads;
    EXPECT_EQ(r.noise, one.noise) << threads;
    EXPECT_EQ(r.log, one.log) << threads;
  }
  // A budget that leaves room for the accumulators and two frames.
  std::vector<const PlanetaryFrameGrade*> sel;
  for (const auto& g : grades) sel.push_back(&g);
  const auto plan = plan_alignment(frames, sel, o, std::nullopt, {});
  ASSERT_TRUE(plan);
  // Four doubles a sample are 32 bytes: a sum and a weight over all frames, and the same pair over
  // every second contributing frame.
  const std::uint64_t acc = plan->out_width * plan->out_height * plan->channels * 32;
  job.memory_budget_bytes = acc + 2 * lucky_frame_bytes(*plan) + 100;
  const StackRun tight = run(8, job);
  EXPECT_EQ(tight.picture, one.picture);
  EXPECT_EQ(tight.noise, one.noise);
  job.memory_budget_bytes = 1000;
  {
    // 1000 bytes cannot hold even the accumulators, so the call refuses with a message naming the
    // scale, here the automatic 2.0x.
    const auto refused = stack_lucky(frames, grades, o, job, 24, {}, 0.25f, quiet_env());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("Stacking at 2.0x would need "));
  }
  job.memory_budget_bytes.reset();

  // Cancel while ranking and while stacking.
  for (const float at : {10.0f, 60.0f}) {
    std::atomic<bool> cancel{false};
    PlanetaryJob c;
    c.cancel_flag = &cancel;
    float last = 0.0f;
    c.progress = [&](float p, std::uint64_t, std::uint64_t) {
      last = p;
      if (p >= at) cancel = true;
    };
    const auto r = stack_lucky(frames, grades, o, c, 24, {}, 0.25f, quiet_env());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cancelled");
    // The last report tells which phase was cut short: a cancel raised at 10 must stop before 50
    // is passed, one raised at 60 comes after it.
    EXPECT_EQ(last <= 50.0f, at < 50.0f) << last;
  }
}

TEST(LuckyStack, GridWarpedSumsEqualTheContributionsAdded) {
  const auto& v = quadrant_video();
  for (const std::size_t channels : {1u, 3u}) {
    std::vector<ImageBuf> f;
    for (std::size_t i = 0; i < 12; ++i) {
      const ImageBuf& m = v.frames[i];
      ImageBuf c = ImageBuf::for_overwrite(m.width, m.height, channels);
      for (std::size_t ch = 0; ch < channels; ++ch) {
        for (std::size_t k = 0; k < m.data.size(); ++k) {
          // Planes scaled by 1.0, 0.8 and 0.6 differ, so a sum that mixed up channels would not
          // match.
          c.data[ch * m.data.size() + k] = m.data[k] * (1.0f - 0.2f * static_cast<float>(ch));
        }
      }
      f.push_back(std::move(c));
    }
    MemoryFrames frames(std::move(f));
    auto grades = testsupport::truth_grades(v, {64, 64});
    grades.resize(12);
    std::vector<const PlanetaryFrameGrade*> sel;
    for (const auto& g : grades) sel.push_back(&g);
    const PlanetaryOptions o;
    const auto plan = plan_alignment(frames, sel, o, std::nullopt, {});
    ASSERT_TRUE(plan && plan->grid && plan->upscale > 1.0f) << channels;
    std::vector<PointQualityRow> rows;
    // rows keeps the order of sel, so row r, contribution r and batch entry r are one frame.
    for (const auto* g : sel) rows.push_back(*rank_point_quality(*plan, frames, *g, {}));
    const PointWeighting weighting = weight_points(rows, plan->points.size(), 0.5f, {});
    // The step between output pixels measured in frame pixels: 0.5 at an upscale of 2.
    const float q = 1.0f / plan->upscale;
    const OffsetTables tables = make_offset_tables(*plan, plan->out_width, plan->out_height, q, true);
    const LuckyStackContext context{o, *plan, frames, rows, weighting.weights, 1.0f, 0, rows.size(), tables, true};
    ASSERT_TRUE(grid_warp_only(context));
    const std::size_t len = plan->out_width * plan->out_height * channels;
    auto empty = [&] { return WeightedSums{std::vector<double>(len, 0.0), std::vector<double>(len, 0.0)}; };
    WeightedSums a1 = empty(), b1 = empty(), a2 = empty(), b2 = empty();
    std::vector<std::optional<GridWarpFrame>> batch;
    std::vector<bool> into_b;
    std::size_t used = 0;
    std::size_t zero_weight = 0;  // samples the direct warp skips
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const auto c = frame_contribution(context, r);
      // Both routes handle the same row: the direct one builds a full contribution to add at once,
      // the other leaves its frame in the batch for add_grid_warped. They must agree on which
      // frames drop out.
      batch.push_back(grid_warp_frame(context, r));
      ASSERT_EQ(c.has_value(), batch.back().has_value()) << r;
      // Pushed before the skip so that flags and batch stay the same length. Alternation counts
      // used frames, not rows: if only row 3 drops out of the first five, rows 1 and 4 go into b.
      into_b.push_back(c && used % 2 == 1);
      if (!c) continue;
      ++used;
      zero_weight += static_cast<std::size_t>(std::count(c->weight.data.begin(), c->weight.data.end(), 0.0f));
      accumulate_weighted(a1, *c, 0, len);
      if (into_b.back()) accumulate_weighted(b1, *c, 0, len);
    }
    EXPECT_GE(used, 8u);
    // Without enough zero weights, equal sums would say little about the samples that the direct
    // warp skips.
    EXPECT_GT(zero_weight, len / 4) << "the points' keep share leaves regions of weight 0";
    // In two batches, as the stack adds them.
    add_grid_warped(*plan, tables, std::span(batch).first(5), std::vector<bool>(into_b.begin(), into_b.begin() + 5), a2, b2);
    // The split at 5 falls between frames and continues into the same sums. Double addition
    // depends on order, so the bits match only if frames are added in row order across both
    // batches.
    add_grid_warped(*plan, tables, std::span(batch).subspan(5), std::vector<bool>(into_b.begin() + 5, into_b.end()), a2, b2);
    // memcmp is stricter than ==, which takes 0.0 and -0.0 as equal.
    auto same_bits = [](const std::vector<double>& x, const std::vector<double>& y) {
      return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0;
    };
    EXPECT_TRUE(same_bits(a1.sum, a2.sum)) << channels;
    EXPECT_TRUE(same_bits(a1.weight, a2.weight)) << channels;
    EXPECT_TRUE(same_bits(b1.sum, b2.sum)) << channels;
    EXPECT_TRUE(same_bits(b1.weight, b2.weight)) << channels;
  }
}

// A Sun wider than the frame is tall, right of the frame's centre: most of
// every frame is disc, so the ordinary disc finder takes the disc for sky
// and answers the whole frame, centred 40 px left of the Sun; the solar
// stack's finder answers the Sun's own box. Each candidate is searched for
// (12 px) round its measured centre less the box's: only the Sun's box puts
// the search where the frames really moved.
TEST(LuckyStack, SolarStackAveragesItsReferenceRoundTheSunsOwnBox) {
  constexpr std::size_t w = 400, h = 200, n = 16;
  const auto scene = [](std::size_t i) {
    testsupport::SunScene s;
    // The Sun sways by at most 1.5 px across and 1.2 px down, well inside the 12 px search.
    s.cx = 240.0 + 1.5 * std::sin(1.3 * static_cast<double>(i));
    s.cy = 100.0 + 1.2 * std::cos(0.7 * static_cast<double>(i));
    // With its centre near (240, 100) the Sun spans about 90 to 390 in x and runs off the frame at
    // top and bottom.
    s.radius_px = 150;
    s.glow = 0;
    for (const auto& [x, y] : {std::pair{-60.0, -40.0}, {30.0, 20.0}, {-10.0, 55.0}, {70.0, -50.0}, {0.0, 0.0}}) {
      s.spots.push_back({s.cx + x, s.cy + y, 5, 0.6});
    }
    // A new seed for each frame gives it noise of its own, which averaging can reduce.
    s.seed = 100 + i;
    return s;
  };
  std::vector<ImageBuf> f;
  std::vector<PlanetaryFrameGrade> grades(n);
  for (std::size_t i = 0; i < n; ++i) {
    f.push_back(testsupport::render_sun(w, h, 1, scene(i)));
    grades[i].index = i;
    grades[i].selected = true;
    grades[i].sharpness = static_cast<float>(n - i);  // frame 0 is the sharpest
    grades[i].center = {static_cast<float>(scene(i).cx), static_cast<float>(scene(i).cy)};
  }
  // Pins the premise: the ordinary finder answers the full width of 400. Its centre is then 200,
  // and the 40 px error is more than the 12 px search can bridge. These boxes are read before f is
  // moved into frames.
  ASSERT_EQ(find_disc_box(f[0].data, w, h).x1 - find_disc_box(f[0].data, w, h).x0, w);
  const SubjectBox sun = find_disc_box(f[0].data, w, h, DiscMode::solar_stack);
  ASSERT_NEAR(sun.cx, 240.0f, 2.0f);
  MemoryFrames frames(std::move(f));
  std::vector<const PlanetaryFrameGrade*> selected;
  for (const auto& g : grades) selected.push_back(&g);
  // The reference against frame 0's Sun without noise, over the disc.
  const auto rms_to_truth = [&](const std::vector<float>& ref) {
    const testsupport::SunScene truth = scene(0);
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t y = 10; y < h - 10; ++y) {
      for (std::size_t x = 110; x < 370; ++x) {
        const double d = ref[y * w + x] - testsupport::sun_intensity(truth, static_cast<double>(x), static_cast<double>(y));
        sum += d * d;
        ++count;
      }
    }
    return std::sqrt(sum / static_cast<double>(count));
  };
  PlanetaryOptions solar;
  solar.solar_palette = SolarPalette::whiteLight;
  const auto ref = stacked_reference(frames, selected, solar, 4);
  ASSERT_TRUE(ref.has_value());
  EXPECT_LT(rms_to_truth(*ref), 0.01);
  // The same frames as a planet's: the whole-frame box sends every search
  // astray, and the reference is a smeared Sun.
  const auto planet = stacked_reference(frames, selected, PlanetaryOptions{}, 4);
  ASSERT_TRUE(planet.has_value());
  EXPECT_GT(rms_to_truth(*planet), 0.05);
}

TEST(LuckyStack, FallbacksWarningsAndFailures) {
  const auto& v = quadrant_video();
  auto grades = testsupport::truth_grades(v, {64, 64});
  grades.resize(12);
  PlanetaryOptions o;
  o.upscale = 1.0f;
  // Blank frames (no structure) rank but cannot be resampled.
  auto with_blank = [&](std::size_t blanks, std::size_t count) {
    std::vector<ImageBuf> f(v.frames.begin(), v.frames.begin() + static_cast<long>(count));
    for (std::size_t i = 0; i < blanks; ++i) {
      // Blanks replace the last frames: with_blank(3, 12) flattens frames 11, 10 and 9. The shared
      // video stays as it was, since f is a copy.
      std::fill(f[count - 1 - i].data.begin(), f[count - 1 - i].data.end(), 0.3f);
    }
    return MemoryFrames(std::move(f));
  };
  auto g = grades;
  for (std::size_t i = 0; i < g.size(); ++i) g[i].sharpness = -static_cast<float>(i);  // blanks last
  struct Case {
    std::size_t blanks, count;
    const char* warning;
  };
  const Case cases[] = {{1, 12, "A frame could not be resampled and was skipped."},
                        {3, 12, "3 frames could not be resampled and were skipped."}};
  for (const Case& c : cases) {
    const MemoryFrames frames = with_blank(c.blanks, c.count);
    const auto s = stack_lucky(frames, g, o, PlanetaryJob{}, 12, {}, 0.25f, quiet_env());
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_FALSE(s->result.warnings.empty());
    EXPECT_EQ(s->result.warnings.back(), c.warning);
    // The singular text must appear once for one blank and not at all for three, which have a
    // plural line.
    EXPECT_EQ(std::count(s->result.warnings.begin(), s->result.warnings.end(),
                         "A frame could not be resampled and was skipped."),
              c.blanks == 1 ? 1 : 0);
    EXPECT_EQ(s->result.frames_stacked, 12 - c.blanks);
  }
  {
    // Ten rows, six blank: 40% held, so the plain average is used.
    auto g10 = g;
    // Four of ten rows hold, 4 / 10 = 40%. The one-blank and three-blank cases above held 92% and
    // 75% and stayed with point weighting.
    g10.resize(10);
    const MemoryFrames frames = with_blank(6, 10);
    const auto s = stack_lucky(frames, g10, o, PlanetaryJob{}, 10, {}, 0.25f, quiet_env());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->result.log.front(),
              "Point tracking held only 40% of the frames (too little structure for it to follow), "
              "so the whole frame was aligned instead and every frame used.");
    EXPECT_FALSE(s->noise);
  }
  {
    // Three rows whose frames cannot be read a second time: nothing stacks.
    BreakingFrames frames(std::vector<ImageBuf>(v.frames.begin(), v.frames.begin() + 3));
    auto g3 = g;
    g3.resize(3);
    PlanetaryJob job;
    job.progress = [&](float p, std::uint64_t, std::uint64_t) {
      // The switch is thrown when ranking ends at 50, so the first read of each frame has worked
      // and the second, for stacking, fails.
      if (p >= 50.0f) frames.broken = true;
    };
    const auto s = stack_lucky(frames, g3, o, job, 3, {}, 0.25f, quiet_env());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "None of the frames could be stacked.");
  }
  {
    // Whole-frame alignment only: no points, the plain average with a note.
    PlanetaryOptions whole = o;
    // Turning points off leads to the same plain average as too few points, with its own note
    // first in the log and the average last.
    whole.multipoint = false;
    const MemoryFrames frames = with_blank(0, 12);
    const auto s = stack_lucky(frames, g, whole, PlanetaryJob{}, 12, {}, 0.25f, quiet_env());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->result.log.front(),
              "Too few alignment points to rank quality locally; stacked as whole frames.");
    EXPECT_EQ(s->result.log.back(), "Averaged 12 frames.");
  }
}

TEST(LuckyStack, BayerDrizzleKeepsTheMosaicsColours) {
  const std::size_t size = 96, n = 1000;
  const auto cap = testsupport::colour_mosaic_capture(size, n, 5);
  testsupport::TempDir dir;
  const auto path = dir.path() / "rggb.ser";
  testsupport::write_planet_ser(path, cap.mosaics, 8, true);
  std::vector<PlanetaryFrameGrade> grades(n);
  for (std::size_t i = 0; i < n; ++i) {
    grades[i].index = i;
    grades[i].selected = true;
    grades[i].sharpness = static_cast<float>(-cap.blur[i]);
    grades[i].center = {static_cast<float>(48 + cap.shifts[i][0]), static_cast<float>(48 + cap.shifts[i][1])};
  }
  PlanetaryOptions o;
  o.upscale = 1.0f;
  // With colour alignment off, the planes stay where the mosaic put them, and the test judges the
  // colour reconstruction by itself.
  o.align_rgb = false;
  const std::vector<double> truth = testsupport::chroma(cap.truth);
  std::vector<std::size_t> disc;
  for (std::size_t y = 0; y < size; ++y) {
    for (std::size_t x = 0; x < size; ++x) {
      const double dx = static_cast<double>(x) - 48, dy = static_cast<double>(y) - 48;
      // Chroma is compared within 26 px of the centre at (48, 48), which keeps a border of about
      // 22 px out of it.
      if (dx * dx + dy * dy < 26.0 * 26.0) disc.push_back(y * size + x);
    }
  }
  for (const auto pattern : {CfaPattern::RGGB, CfaPattern::BGGR}) {
    auto source = video::open_ser(path.string());
    ASSERT_TRUE(source);
    ASSERT_TRUE(source->cfa);
    // The file never changes; only the pattern it is read with does. It has to be set before
    // VideoFrames takes the source.
    source->cfa = CfaPattern{pattern};
    VideoFrames frames(*source);
    const auto s = stack_lucky(frames, grades, o, PlanetaryJob{}, n, {}, 0.25f, quiet_env(false));
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_EQ(s->picture.channels, 3u);
    const double c = testsupport::correlation(testsupport::chroma(s->picture), truth, disc);
    if (pattern == CfaPattern::RGGB) {
      EXPECT_GE(c, 0.9);
    } else {
      // Read as BGGR, red and blue sites change places, so the colours run against the truth. This
      // shows that the picture's colour comes from the pattern and not from some neutral fallback.
      EXPECT_LT(c, 0.0);
    }
  }
}

}  // namespace
}  // namespace nightloom::planetary

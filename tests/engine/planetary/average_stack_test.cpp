/*
 * Tests the averaging of planetary frames, along with the dispersion and coverage steps around it.
 * Synthetic frames are rendered from one texture with known shifts and blur, so a stack can be
 * compared with the picture it should give. Frames reach the stacker through in-memory sources,
 * which can be told to fail at chosen indices or to count reads. The remaining tests cover skipped
 * frames, cancelling, the memory limit, thread independence and the batch size.
 */
#include "engine/planetary/average_stack.hpp"

#include <atomic>
#include <cmath>

#include <gtest/gtest.h>

#include "engine/planetary/dispersion_coverage.hpp"
#include "engine/planetary/frame_alignment.hpp"
#include "support/planet_capture.hpp"
#include "support/rng.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {
namespace {

using testsupport::MemoryFrames;

// Sharpness cycles through 1, 2, 3, and the score is 10 * i - 20. Scores thus run from -20 to
// beyond 100, so a test can tell whether the stacker passes them on without clamping them.
std::vector<PlanetaryFrameGrade> grades_for(std::size_t n) {
  std::vector<PlanetaryFrameGrade> g(n);
  for (std::size_t i = 0; i < n; ++i) {
    g[i].index = i;
    g[i].sharpness = 1.0f + static_cast<float>(i % 3);
    g[i].selected = true;
    g[i].score = static_cast<float>(i) * 10.0f - 20.0f;
  }
  return g;
}

TEST(Dispersion, GreyPictureIsUnchangedAndShiftedPlanesAreMeasured) {
  testsupport::TexturedScene s;
  s.width = s.height = 96;
  s.disc_radius_px = 35;
  s.disc_x = s.disc_y = 48;
  const auto tex = testsupport::make_texture(s);
  const ImageBuf g = testsupport::render_surface_frame(tex, {.blur_sigma_px = 0.8});
  const ImageBuf grey = g.mono_to_rgb();
  // Three equal planes hold no shift between colours, so the picture must come back with identical
  // samples and not merely similar ones.
  const auto [same, zero] = measure_dispersion(grey);
  EXPECT_EQ(same.data, std::vector<float>(grey.data));
  EXPECT_EQ(zero, DispersionOffsets{});
  const ImageBuf r = testsupport::render_surface_frame(tex, {.shift_x = 1.5, .blur_sigma_px = 0.8});
  const ImageBuf b = testsupport::render_surface_frame(tex, {.shift_x = -1.5, .blur_sigma_px = 0.8});
  // Red is moved by +1.5 pixels and blue by -1.5 along x, with green left in place as the
  // reference.
  ImageBuf rgb(96, 96, 3);
  std::copy(r.data.begin(), r.data.end(), rgb.plane_mut(0).begin());
  std::copy(g.data.begin(), g.data.end(), rgb.plane_mut(1).begin());
  std::copy(b.data.begin(), b.data.end(), rgb.plane_mut(2).begin());
  const auto [fixed, d] = measure_dispersion(rgb);
  // The offsets are x and y pairs in the order red, green, blue. Green is compared exactly with 0
  // because the others are measured against it.
  EXPECT_NEAR(d[0], 1.5, 0.2);
  EXPECT_NEAR(d[1], 0.0, 0.2);
  EXPECT_EQ(d[2], 0.0f);
  EXPECT_EQ(d[3], 0.0f);
  EXPECT_NEAR(d[4], -1.5, 0.2);
  EXPECT_NEAR(d[5], 0.0, 0.2);
}

TEST(Coverage, SpansAndCropsFollowTheRules) {
  std::vector<float> d(10, 0.0f);
  // One frame of ten is far off. The other nine still make up the wanted share of 0.9, so the span
  // stays the full 0 to 200.
  d[3] = -30.0f;
  EXPECT_EQ(coverage_span(d, 0.9f, 200), (std::pair<float, float>{0.0f, 200.0f}));
  auto offsets = [](std::size_t n, float dx, float dy) {
    return std::vector<std::array<float, 2>>(n, {dx, dy});
  };
  EXPECT_FALSE(coverage_crop(offsets(10, 0, 0), 200, 200, 1.0f));
  EXPECT_FALSE(coverage_crop(offsets(10, -10, -10), 200, 200, 1.0f));  // 6% each way
  const auto c = coverage_crop(offsets(10, -20, 0), 200, 200, 1.0f);    // 11%
  ASSERT_TRUE(c);
  // The crop starts at 22, a little inside the 20 pixel shift. Its last two values are the far
  // edges, since a width of 200 from there would leave the picture.
  EXPECT_EQ(*c, (CropRect{22, 0, 200, 200}));
  const auto up = coverage_crop(offsets(10, -20, 0), 200, 200, 2.0f);
  ASSERT_TRUE(up);
  // At an upscale of 2 the same offsets give the same crop in output pixels, so 22 becomes 44 and
  // 200 becomes 400.
  EXPECT_EQ(*up, (CropRect{44, 0, 400, 400}));
  // The crop fits only a picture of exactly the upscaled size, 200 * 2 = 400. One column less and
  // it is dropped.
  EXPECT_EQ(fit_coverage_crop(up, 400, 400, 200, 200, 2.0f), up);
  EXPECT_FALSE(fit_coverage_crop(up, 399, 400, 200, 200, 2.0f));
  EXPECT_FALSE(coverage_crop(offsets(3, -50, 0), 200, 200, 1.0f));
}

// Frames and truth run in parallel: truth[i] holds the shift and blur that frames[i] was rendered
// with. The texture is kept so that a test can render a noise-free view at any shift.
struct SeeingVideo {
  std::vector<ImageBuf> frames;
  std::vector<testsupport::SurfaceFrameTruth> truth;
  testsupport::SceneTexture tex;
};

// Renders n square frames with random jitter and blur, plus a steady drift along x. The last frame
// gets drift_px * (n - 1) / n, slightly less than the full drift.
SeeingVideo seeing_video(std::size_t n, std::size_t size, double drift_px) {
  testsupport::TexturedScene s;
  s.width = s.height = size;
  s.disc_radius_px = static_cast<double>(size) * 0.3;
  s.disc_x = s.disc_y = static_cast<double>(size) / 2;
  SeeingVideo v{{}, {}, testsupport::make_texture(s)};
  // The fixed seed makes every run produce the same video. The draws are taken in the order x, y,
  // blur, so changing that order changes all the frames.
  testsupport::Rng rng(11);
  for (std::size_t i = 0; i < n; ++i) {
    testsupport::SurfaceFrameTruth t;
    t.shift_x = rng.normal(0, 1.5) + drift_px * static_cast<double>(i) / static_cast<double>(n);
    t.shift_y = rng.normal(0, 1.5);
    t.blur_sigma_px = rng.uniform(0.6, 1.6);
    // The truth is stored before the sensor model alters the picture, and it describes only shift
    // and blur.
    v.truth.push_back(t);
    ImageBuf f = testsupport::render_surface_frame(v.tex, t);
    testsupport::apply_sensor(f, {.photons_at_white = 2000, .read_noise = 0.004, .bits = 8}, 5, i);
    v.frames.push_back(std::move(f));
  }
  return v;
}

TEST(AverageStack, BeatsTheUnalignedMeanAndMatchesTheTrueShifts) {
  const SeeingVideo v = seeing_video(200, 128, 0.0);
  MemoryFrames frames(v.frames);
  auto g = grades_for(200);
  for (std::size_t i = 0; i < 200; ++i) {
    // Blur is drawn between 0.6 and 1.6, so sharpness falls between 0.4 and 1.4 and ranks the
    // least blurred frames highest.
    g[i].sharpness = static_cast<float>(2.0 - v.truth[i].blur_sigma_px);
    // The grading's subject centre: the disc centre moved by the frame's jitter.
    g[i].center = {static_cast<float>(64.0 + v.truth[i].shift_x), static_cast<float>(64.0 + v.truth[i].shift_y)};
  }
  PlanetaryOptions o;
  // At a scale of 1 the stack has the size of the source frames, so it can be compared sample by
  // sample with the 128 x 128 pictures below.
  o.upscale = 1.0f;
  o.multipoint = false;
  const auto stack = stack_average(frames, g, o, PlanetaryJob{}, 200, {}, {});
  ASSERT_TRUE(stack) << stack.error().message();
  // The stack is aligned to a frame that the stacker picks itself, so the true picture has to be
  // rendered at that frame's shift.
  const std::size_t ref = stack->result.reference_frame;
  testsupport::SurfaceFrameTruth rt;
  rt.shift_x = v.truth[ref].shift_x;
  rt.shift_y = v.truth[ref].shift_y;
  const ImageBuf truth = testsupport::render_surface_frame(v.tex, rt);
  ImageBuf unaligned(128, 128, 1), shifted(128, 128, 1);
  for (std::size_t i = 0; i < 200; ++i) {
    // Moves each frame back by its known shift relative to the reference. The mean of these is
    // what alignment with perfect knowledge of the shifts would give.
    const ImageBuf back = warp_frame(v.frames[i], static_cast<float>(v.truth[i].shift_x - rt.shift_x),
                                     static_cast<float>(v.truth[i].shift_y - rt.shift_y));
    for (std::size_t k = 0; k < 128 * 128; ++k) {
      unaligned.data[k] += v.frames[i].data[k] / 200.0f;
      shifted.data[k] += back.data[k] / 200.0f;
    }
  }
  // The box is a 68 pixel square centred on the disc at 64, which keeps the picture borders out of
  // the comparison.
  const std::array<std::size_t, 4> box{30, 30, 98, 98};
  const double e_stack = testsupport::rms_after_fit(truth, stack->picture, box);
  const double e_unaligned = testsupport::rms_after_fit(truth, unaligned, box);
  const double e_shifted = testsupport::rms_after_fit(truth, shifted, box);
  EXPECT_LT(e_stack, e_unaligned);
  // Measured shifts are never perfect, so the stack may have up to 5% more error than the mean
  // made with the true shifts.
  EXPECT_LE(e_stack, 1.05 * e_shifted) << e_stack << " vs " << e_shifted;
  EXPECT_GT(testsupport::bandpass_correlation(truth, stack->picture, box), 0.9);
  EXPECT_EQ(stack->result.frames_stacked, 200u);
  // Frame 199 scores 199 * 10 - 20 = 1970 and frame 0 scores -20, so both ends must be reported
  // unclamped.
  EXPECT_EQ(stack->result.best_score, 1970.0f);
  EXPECT_GE(stack->result.best_score, 0.0f);
  EXPECT_LE(stack->result.worst_kept_score, 100.0f);
  EXPECT_EQ(stack->result.worst_kept_score, -20.0f);
  EXPECT_EQ(stack->result.log.back(), "Averaged 200 frames.");
  EXPECT_EQ(stack->result.rgb_offsets, (std::array<std::array<float, 2>, 3>{}));
}

TEST(AverageStack, DriftGivesACoverageCropAndSmallDriftNone) {
  for (const auto& [drift, cropped] : {std::pair{20.0, true}, std::pair{10.0, false}}) {
    const std::size_t n = 24;
    std::vector<ImageBuf> f;
    testsupport::TexturedScene s;
    s.width = s.height = 200;
    s.disc_radius_px = 50;
    s.disc_x = s.disc_y = 100;
    const auto tex = testsupport::make_texture(s);
    auto g = grades_for(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Dividing by n - 1 lets the last frame reach the full drift: 20 pixels are 10% of the 200
      // pixel width, 10 pixels are 5%.
      const double dx = -drift * static_cast<double>(i) / static_cast<double>(n - 1);
      f.push_back(testsupport::render_surface_frame(tex, {.shift_x = dx}));
      g[i].center = {100.0f + static_cast<float>(dx), 100.0f};
      // Frame 0 is made the sharpest so that it serves as the reference. All offsets then run one
      // way; a reference in the middle would split the 20 pixels into about 10 on each side and
      // blur the two cases.
      g[i].sharpness = i == 0 ? 5.0f : 1.0f;
    }
    MemoryFrames frames(std::move(f));
    PlanetaryOptions o;
    o.upscale = 1.0f;
    o.multipoint = false;
    const auto stack = stack_average(frames, g, o, PlanetaryJob{}, n, {}, {});
    ASSERT_TRUE(stack);
    EXPECT_EQ(stack->result.coverage_crop.has_value(), cropped) << drift;
  }
}

TEST(AverageStack, FailuresWarningsCancelAndThreadIdentity) {
  const SeeingVideo v = seeing_video(12, 96, 0.0);
  auto g = grades_for(12);
  PlanetaryOptions o;
  o.upscale = 1.5f;
  {
    // The second argument lists the frame indices whose reads fail.
    MemoryFrames frames(v.frames, {1});
    const auto one = stack_average(frames, g, o, PlanetaryJob{}, 12, {}, {});
    ASSERT_TRUE(one);
    // The singular message must appear exactly once, wherever it stands among the warnings.
    EXPECT_EQ(std::count(one->result.warnings.begin(), one->result.warnings.end(),
                         "A frame could not be decoded and was skipped."), 1);
  }
  {
    MemoryFrames frames(v.frames, {1, 3, 7});
    const auto three = stack_average(frames, g, o, PlanetaryJob{}, 12, {}, {});
    ASSERT_TRUE(three);
    EXPECT_EQ(three->result.warnings.back(), "3 frames could not be decoded and were skipped.");
    // Twelve frames were offered and three failed, so nine are left in the average.
    EXPECT_EQ(three->result.frames_stacked, 9u);
  }
  {
    std::set<std::uint64_t> all;
    for (std::uint64_t i = 1; i < 12; ++i) all.insert(i);
    MemoryFrames frames(v.frames, all);
    for (auto& x : g) x.sharpness = x.index == 0 ? 9.0f : 1.0f;
    // Frame 0 reads (it is the reference) but every other frame fails.
    const auto res = stack_average(frames, g, o, PlanetaryJob{}, 12, {}, {});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result.frames_stacked, 1u);
    // The blocks share these grades, so the sharpness changed above is reset for the ones that
    // follow.
    g = grades_for(12);
  }
  {
    MemoryFrames frames(v.frames);
    std::atomic<bool> cancel{false};
    PlanetaryJob job;
    // The job holds only a pointer, so the flag has to outlive the call.
    job.cancel_flag = &cancel;
    std::uint64_t calls = 0;
    job.progress = [&](float, std::uint64_t, std::uint64_t) {
      if (++calls == 3) cancel = true;
    };
    const auto c = stack_average(frames, g, o, job, 12, {}, {});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), "cancelled");
    // The third progress call raises the flag, and a count that stays at 3 shows that no progress
    // was told after it.
    EXPECT_EQ(calls, 3u);
  }
  {
    MemoryFrames frames(v.frames);
    PlanetaryJob job;
    // The budget is far below what even these small frames need. The message states the need,
    // which is so small in gigabytes that it prints as 0.0.
    job.memory_budget_bytes = 1000;
    const auto m = stack_average(frames, g, o, job, 12, {}, {});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(),
              "Stacking at 1.5x would need 0.0 GB of memory, more than is free; choose a lower "
              "upscale factor.");
  }
  {
    MemoryFrames frames(v.frames);
    std::expected<PlanetaryStack, VideoError> a, b;
    PlanetaryJob job;
    // The processor count is the same for both runs, which fixes the batch at 8 frames. Only the
    // thread limit differs, so any difference in the picture or log would come from threading.
    job.processors = 16;
    {
      par::ThreadLimit one(1);
      a = stack_average(frames, g, o, job, 12, {}, {});
    }
    {
      par::ThreadLimit eight(8);
      b = stack_average(frames, g, o, job, 12, {}, {});
    }
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->picture.data, std::vector<float>(b->picture.data));
    EXPECT_EQ(a->result.log, b->result.log);
  }
}

// A source that counts the frames read so far.
class CountingFrames final : public FrameSource {
 public:
  explicit CountingFrames(const std::vector<ImageBuf>& frames) : inner_(frames) {}
  [[nodiscard]] std::uint64_t frame_count() const override { return inner_.frame_count(); }
  // Counts the attempt before passing it on, so a read that fails is counted too.
  [[nodiscard]] std::expected<ImageBuf, VideoError> read(std::uint64_t index) const override {
    reads_.fetch_add(1);
    return inner_.read(index);
  }
  [[nodiscard]] std::uint64_t reads() const { return reads_.load(); }

 private:
  MemoryFrames inner_;
  // Mutable because read is const, and atomic so that reads made at the same time are not lost
  // from the count.
  mutable std::atomic<std::uint64_t> reads_{0};
};

// Frames are read a batch at a time, and the progress of a batch is told once
// all of its frames are in: between the first progress call of one batch and
// that of the next, exactly one batch of frames is read. The batch is the
// processors the job may use, held between 2 and 8.
TEST(AverageStack, FramesAreReadInBatchesOfTheProcessorsBetweenTwoAndEight) {
  const SeeingVideo v = seeing_video(24, 96, 0.0);
  PlanetaryOptions o;
  o.upscale = 1.0f;
  const struct {
    std::size_t processors;
    std::uint64_t batch;
  } cases[] = {{0, 2}, {1, 2}, {3, 3}, {5, 5}, {8, 8}, {16, 8}};
  for (const auto& c : cases) {
    auto g = grades_for(24);
    CountingFrames frames(v.frames);
    PlanetaryJob job;
    job.processors = c.processors;
    std::vector<std::uint64_t> reads_at_call;
    // Entry k is the number of frames read by the time of progress call k.
    job.progress = [&](float, std::uint64_t, std::uint64_t) { reads_at_call.push_back(frames.reads()); };
    const auto stack = stack_average(frames, g, o, job, 24, {}, {});
    ASSERT_TRUE(stack) << c.processors;
    ASSERT_EQ(reads_at_call.size(), 24u);
    // Call c.batch is the first one of the second batch. With 3 processors, calls 0 to 2 see the
    // same count and call 3 sees 3 more; reads made before the first batch cancel out in the
    // subtraction.
    EXPECT_EQ(reads_at_call[c.batch] - reads_at_call[0], c.batch) << c.processors;
    // Within a batch nothing more is read while its progress is told.
    EXPECT_EQ(reads_at_call[c.batch - 1], reads_at_call[0]) << c.processors;
    // The sizing function must agree with the batch that was observed through the reads.
    EXPECT_EQ(batch_size_for(c.processors), c.batch);
  }
}

}  // namespace
}  // namespace nightloom::planetary

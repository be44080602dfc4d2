/*
 * Runs integrate_streaming on small frames held in memory and checks its image, rejection and
 * coverage figures, and errors, along with how often it reads the frames. The tests build seeded
 * noisy frames, alter chosen pixels, weights or sizes, and pass in a callback that replays the
 * frames in index order on each call. The number of replays reveals the number of passes, since
 * the callback counts them in the shared Frames object. The last test wraps that callback to raise
 * a cancel flag partway through the second pass.
 */
#include "engine/stacking/integrate_streaming.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

#include "support/synth.hpp"

namespace nightloom::stack {
namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

/// Frames held in memory and streamed by a FramePass that counts its passes.
struct Frames {
  // images and weights are parallel: pass() reads weights[i] for each image, so a frame appended
  // to one needs an entry in the other.
  std::vector<ImageBuf> images;
  std::vector<float> weights;
  int passes = 0;

  // The returned callable holds a pointer to this object, so the Frames must stay alive and in
  // place while it is used. Weights and images are looked up on each call, so edits made between
  // passes are seen.
  FramePass pass() {
    return [this](const StreamConsumer& consumer) {
      ++passes;
      for (std::size_t i = 0; i < images.size(); ++i) {
        // An empty image is streamed as a null pointer, but still with its index and weight.
        const StreamedFrame f{images[i].empty() ? nullptr : &images[i], weights[i]};
        // A consumer that returns false ends the pass at that frame, and the false is handed on to
        // the caller. The pass has already been counted by then.
        if (!consumer(i, f)) return false;
      }
      return true;
    };
  }
};

Frames noisy_frames(std::size_t n, std::size_t w, std::size_t h, double sigma) {
  Frames frames;
  for (std::size_t i = 0; i < n; ++i) {
    ImageBuf img(w, h, 1);
    testsupport::add_sky(img, {0.2, 0, 0, 0});
    // The seed depends on the frame index: noise differs between frames but repeats from run to
    // run.
    testsupport::add_gaussian_noise(img, sigma, 40 + i);
    frames.images.push_back(std::move(img));
    frames.weights.push_back(1.0f);
  }
  return frames;
}

CombineParams params_of(std::uint8_t method, std::uint64_t iterations) {
  CombineParams p;
  p.method = method;
  p.iterations = iterations;
  return p;
}

TEST(IntegrateStreaming, PassesPerMethodAndIterations) {
  struct Case {
    std::uint8_t method;
    std::uint64_t iterations;
    int passes;
    std::uint8_t method_out;
  };
  // Zero iterations still cost one clip pass after the first, the same as one iteration. The
  // median with 4 iterations takes 3 passes, no more than linear fit clipping with 2.
  for (const Case c : {Case{method_average, 4, 1, method_average}, Case{method_sigma_clip, 0, 2, method_sigma_clip},
                       Case{method_sigma_clip, 1, 2, method_sigma_clip}, Case{method_median, 4, 3, method_median},
                       Case{method_linear_fit_clip, 2, 3, method_linear_fit_clip}}) {
    Frames frames = noisy_frames(6, 16, 8, 0.01);
    const auto r = integrate_streaming(6, 16, 8, 1, params_of(c.method, c.iterations), frames.pass(),
                                       StepContext::none());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(frames.passes, c.passes) << int(c.method) << " " << c.iterations;
    EXPECT_EQ(r->method, c.method_out);
    EXPECT_EQ(r->frames, 6u);
    if (c.method == method_average) {
      EXPECT_EQ(r->rejected_fraction, 0.0f);
    }
  }
}

TEST(IntegrateStreaming, FewerThanFourUsableFramesGiveThePlainWeightedMean) {
  Frames frames = noisy_frames(5, 4, 4, 0.01);
  frames.weights[3] = 0.0f;  // skipped
  frames.images[4] = ImageBuf(3, 4, 1);  // another geometry: skipped
  // Frames 0, 1 and 2 remain with weights 1, 3 and 1, which gives the divisor 5 below. Three
  // frames are too few for clipping, so the result reports the average and a single pass.
  frames.weights[1] = 3.0f;
  const auto r = integrate_streaming(5, 4, 4, 1, params_of(method_sigma_clip, 4), frames.pass(), StepContext::none());
  ASSERT_TRUE(r);
  EXPECT_EQ(frames.passes, 1);
  EXPECT_EQ(r->method, method_average);
  EXPECT_EQ(r->rejected_fraction, 0.0f);
  EXPECT_EQ(r->frames, 3u);
  for (std::size_t i = 0; i < 16; ++i) {
    // Summed in double and rounded to float once, because the comparison below is exact.
    const double want = (double(frames.images[0].data[i]) + 3.0 * double(frames.images[1].data[i]) +
                         double(frames.images[2].data[i])) / 5.0;
    EXPECT_EQ(r->image[i], static_cast<float>(want)) << i;
  }
}

TEST(IntegrateStreaming, SigmaClippingRemovesATrailAndWeightZeroFramesAreSkipped) {
  constexpr std::size_t w = 96, h = 64, n = 11;
  Frames frames = noisy_frames(n, w, h, 0.01);
  testsupport::add_trail(frames.images[5], {.x0 = 0, .y0 = 10, .x1 = 95, .y1 = 50, .width_px = 3, .brightness = 2.0});
  // A frame of wild values with weight 0 changes nothing.
  ImageBuf wild(w, h, 1);
  for (float& v : wild.data) v = 50.0f;
  frames.images.push_back(std::move(wild));
  frames.weights.push_back(0.0f);
  const auto r = integrate_streaming(n + 1, w, h, 1, params_of(method_sigma_clip, 4), frames.pass(),
                                     StepContext::none());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->frames, n);
  EXPECT_EQ(r->method, method_sigma_clip);
  EXPECT_GT(r->rejected_fraction, 0.0f);
  // The limit of 0.02 is over six times the averaged noise of 0.003 but only a ninth of the 0.18 a
  // surviving trail would add.
  double worst = 0;
  for (float v : r->image) worst = std::max(worst, std::abs(double(v) - 0.2));
  // Ten frames of sigma 0.01 average to a sigma of about 0.003; the trail
  // adds 2.0 / 11 = 0.18 wherever it survives.
  EXPECT_LT(worst, 0.02);
  EXPECT_EQ(r->low_coverage_share, 0.0f);
}

TEST(IntegrateStreaming, CoverageAndFallbackToTheFirstPass) {
  // Five usable frames; pixel 0 has 2 finite samples, pixel 1 has 3.
  Frames frames = noisy_frames(5, 4, 1, 0.01);
  for (std::size_t i = 0; i < 3; ++i) frames.images[i].data[0] = nan;
  for (std::size_t i = 0; i < 2; ++i) frames.images[i].data[1] = nan;
  const auto r = integrate_streaming(5, 4, 1, 1, params_of(method_sigma_clip, 2), frames.pass(), StepContext::none());
  ASSERT_TRUE(r);
  // Pixel 0 has 2 of 5 samples and is marked; pixel 1 has 3 of 5 and is not. One marked pixel in
  // four gives the share of 0.25.
  EXPECT_EQ(r->low_coverage_mask, (std::vector<std::uint8_t>{1, 0, 0, 0}));
  EXPECT_FLOAT_EQ(r->low_coverage_share, 0.25f);
  // Pixel 0 keeps both of its samples (fewer than 3 give no bounds).
  const double want = (double(frames.images[3].data[0]) + double(frames.images[4].data[0])) / 2.0;
  EXPECT_EQ(r->image[0], static_cast<float>(want));
}

TEST(IntegrateStreaming, RefusalsAndCancellation) {
  Frames frames = noisy_frames(3, 4, 4, 0.01);
  const auto none = integrate_streaming(0, 4, 4, 1, params_of(method_average, 4), frames.pass(), StepContext::none());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no frames to integrate");
  EXPECT_EQ(none.error().kind, FailureKind::BadInput);
  // Here the frame count is valid but no frame has any weight, which gives a different message
  // from a count of zero.
  for (float& w : frames.weights) w = 0.0f;
  const auto unread = integrate_streaming(3, 4, 4, 1, params_of(method_average, 4), frames.pass(), StepContext::none());
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message, "no frames could be read");

  // Cancelled after the second frame of the clip pass.
  Frames more = noisy_frames(6, 4, 4, 0.01);
  std::atomic<bool> cancel{false};
  StepContext ctx;
  ctx.cancel_flag = &cancel;
  std::vector<float> progress;
  ctx.progress = [&](float f) {
    progress.push_back(f);
    return true;
  };
  int seen = 0;
  const FramePass inner = more.pass();
  const FramePass pass = [&](const StreamConsumer& consumer) {
    return inner([&](std::size_t i, const StreamedFrame& f) {
      // Six calls belong to the first pass, so the eighth is the second frame of the clip pass.
      // The flag is set before the consumer gets that frame, and seen staying at 8 shows that no
      // further frame was offered.
      if (++seen == 8) cancel = true;
      return consumer(i, f);
    });
  };
  const auto cancelled = integrate_streaming(6, 4, 4, 1, params_of(method_sigma_clip, 1), pass, ctx);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
  EXPECT_EQ(cancelled.error().message, "cancelled");
  EXPECT_EQ(seen, 8);
  // Two passes: the first pass reports (i + 1) / 6 / 2.
  ASSERT_GE(progress.size(), 7u);
  EXPECT_FLOAT_EQ(progress[0], 1.0f / 12.0f);
  EXPECT_FLOAT_EQ(progress[5], 0.5f);
  // First frame of the second pass: one whole pass plus 1/6, over two passes, is about 0.583.
  EXPECT_FLOAT_EQ(progress[6], static_cast<float>((1.0 + 1.0 / 6.0) / 2.0));
}

}  // namespace
}  // namespace nightloom::stack

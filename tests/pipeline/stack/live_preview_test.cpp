/*
 * Drives the two live previews with small frames and a clock moved by hand. LivePreview takes
 * frames with an offset, a gain and a weight, shrinks them in blocks and keeps weighted sums, from
 * which averaged() forms a picture and snapshot() a PNG data URL; due() and has_new_frames() tell
 * whether another snapshot is worth making. The planetary part shrinks a single picture the same
 * way and publishes it into a Job's status, which is read here under status_mutex. Time moves only
 * when a test changes ManualClock::now, so the interval checks are exact.
 */
#include "pipeline/stack/live_preview.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "engine/export/png_data_url.hpp"
#include "engine/planetary/disc_levels.hpp"

namespace nightloom::pipeline {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;
constexpr float preview_nan = std::numeric_limits<float>::quiet_NaN();

/// A hand-driven monotonic clock.
struct ManualClock {
  Time now{};
  // The closure holds a pointer to this clock and reads now at each call, so later changes are
  // seen. The clock must therefore outlive the preview and stay in place; the tests declare it
  // first.
  PreviewClock function() {
    return [this] { return now; };
  }
};

TEST(LivePreview, GeometryFollowsTheLongerSide) {
  struct Case {
    std::uint64_t w, h, factor, pw, ph;
  };
  // The factor is the smallest whole number that brings the longer side to 1280 or less, and the
  // sides round up: 1281 needs factor 2, giving 641 x 350, while 1280 stays at 1.
  for (const Case c : {Case{6000, 4000, 5, 1200, 800}, Case{1280, 1280, 1, 1280, 1280},
                       Case{1281, 700, 2, 641, 350}, Case{10, 1, 1, 10, 1}}) {
    const LivePreview preview(c.w, c.h, 3);
    EXPECT_EQ(preview.factor(), c.factor) << c.w;
    EXPECT_EQ(preview.preview_width(), c.pw) << c.w;
    EXPECT_EQ(preview.preview_height(), c.ph) << c.w;
    // One sum for each channel of each preview pixel.
    EXPECT_EQ(preview.sums().size(), 3 * c.pw * c.ph);
  }
}

TEST(LivePreview, LargeStackGivesASmallPictureOnlyOnceAWeightedFrameIsIn) {
  ManualClock clock;
  LivePreview preview(6000, 4000, 1, clock.function());
  EXPECT_FALSE(preview.snapshot().has_value());
  EXPECT_FALSE(preview.due());
  ImageBuf frame = ImageBuf::for_overwrite(6000, 4000, 1);
  for (std::size_t i = 0; i < frame.data.size(); ++i) frame.data[i] = 0.05f + 0.1f * static_cast<float>((i / 97) % 5);
  preview.add(frame, 0.0f, 1.0f, 0.0f);
  EXPECT_FALSE(preview.snapshot().has_value());
  preview.add(frame, 0.0f, 1.0f, 1.0f);
  const auto averaged = preview.averaged();
  ASSERT_TRUE(averaged.has_value());
  EXPECT_EQ(averaged->width, 1200u);
  EXPECT_EQ(averaged->height, 800u);
  const auto url = preview.snapshot();
  ASSERT_TRUE(url.has_value());
  // Searching backwards from position 0 can match only at the start, which makes rfind a prefix
  // test.
  EXPECT_EQ(url->rfind("data:image/png;base64,", 0), 0u);
}

TEST(LivePreview, RepublishesAtMostEveryOneAndAHalfSeconds) {
  ManualClock clock;
  clock.now = Time{} + 100s;
  LivePreview preview(64, 48, 1, clock.function());
  ImageBuf frame(64, 48, 1);
  for (std::size_t i = 0; i < frame.data.size(); ++i) frame.data[i] = 0.01f * static_cast<float>(i % 13);
  preview.add(frame, 0.0f, 1.0f, 1.0f);
  EXPECT_TRUE(preview.due());  // never rendered
  ASSERT_TRUE(preview.snapshot().has_value());
  EXPECT_EQ(preview.frames_at_snapshot(), 1u);
  EXPECT_FALSE(preview.due());  // nothing new
  clock.now += 5s;
  EXPECT_FALSE(preview.due());  // still nothing new, however long ago
  preview.add(frame, 0.0f, 1.0f, 1.0f);
  EXPECT_TRUE(preview.due());
  ASSERT_TRUE(preview.snapshot().has_value());
  preview.add(frame, 0.0f, 1.0f, 1.0f);
  // The last snapshot was taken at 105 s. One millisecond short of the interval is too early, and
  // exactly 1500 ms is enough, so the bound is inclusive.
  clock.now += 1499ms;
  EXPECT_FALSE(preview.due());
  clock.now += 1ms;
  EXPECT_TRUE(preview.due());
}

TEST(LivePreview, NewFramesAreToldWhateverTheInterval) {
  ManualClock clock;
  LivePreview preview(64, 48, 1, clock.function());
  EXPECT_FALSE(preview.has_new_frames());  // nothing added
  ImageBuf frame(64, 48, 1);
  for (std::size_t i = 0; i < frame.data.size(); ++i) frame.data[i] = 0.01f * static_cast<float>(i % 11);
  preview.add(frame, 0.0f, 1.0f, 1.0f);
  EXPECT_TRUE(preview.has_new_frames());
  ASSERT_TRUE(preview.snapshot().has_value());
  EXPECT_FALSE(preview.has_new_frames());
  // Added within the interval: not due, yet new.
  preview.add(frame, 0.0f, 1.0f, 1.0f);
  EXPECT_FALSE(preview.due());
  EXPECT_TRUE(preview.has_new_frames());
  // The clock has not moved and due() is false, yet snapshot() renders: the interval is advice to
  // the caller, not a lock on rendering.
  ASSERT_TRUE(preview.snapshot().has_value());
  EXPECT_EQ(preview.frames_at_snapshot(), 2u);
  EXPECT_FALSE(preview.has_new_frames());
  // A frame the preview ignores is nothing new.
  preview.add(frame, 0.0f, 1.0f, 0.0f);
  EXPECT_FALSE(preview.has_new_frames());
}

TEST(LivePreview, OnlyPositiveFiniteWeightsAndFiniteSamplesCount) {
  LivePreview preview(4, 2, 1);
  ImageBuf frame(4, 2, 1);
  for (float& v : frame.data) v = 0.5f;
  // Infinity is greater than zero and NaN fails any ordering test, so a plain sign check would not
  // cover both.
  for (const float w : {0.0f, -1.0f, preview_nan, std::numeric_limits<float>::infinity()})
    preview.add(frame, 0.0f, 1.0f, w);
  EXPECT_EQ(preview.frames_added(), 0u);
  preview.add(ImageBuf(4, 2, 3), 0.0f, 1.0f, 1.0f);  // another channel count
  preview.add(ImageBuf(5, 2, 1), 0.0f, 1.0f, 1.0f);  // another geometry
  EXPECT_EQ(preview.frames_added(), 0u);
  // The smallest positive float is still positive and finite, so it must count as a weight.
  const float tiny = std::numeric_limits<float>::denorm_min();
  // The arguments are offset, gain and weight, in that order: the sample becomes 0.5 x 2 + 0.1 =
  // 1.1 before weighting.
  preview.add(frame, 0.1f, 2.0f, 1.0f);  // 0.5 * 2 + 0.1
  ImageBuf holes = frame.clone();
  holes.at(0, 1, 0) = preview_nan;
  preview.add(holes, 0.0f, 1.0f, 3.0f);
  preview.add(frame, 0.0f, 1.0f, tiny);
  // The tiny weight adds about 7e-46, lost beside sums of 2.6 and 1.1, so this count is what shows
  // that the third frame was taken.
  EXPECT_EQ(preview.frames_added(), 3u);
  // Factor 1: pixel (1, 0) had no finite sample in the second frame.
  EXPECT_DOUBLE_EQ(preview.sums()[0], static_cast<double>(0.5f * 2.0f + 0.1f) + 1.5 + 0.5 * tiny);
  EXPECT_DOUBLE_EQ(preview.sums()[1], static_cast<double>(0.5f * 2.0f + 0.1f) + 0.5 * tiny);
}

TEST(LivePreview, BlocksAverageTheirFiniteSamples) {
  // 2600 wide: factor 3, preview 867 x 1; the last block has 2 columns.
  LivePreview preview(2600, 1, 1);
  ImageBuf frame(2600, 1, 1);
  for (std::size_t x = 0; x < 2600; ++x) frame.data[x] = static_cast<float>(x % 3);
  frame.data[2599] = preview_nan;  // last block: columns 2598 (value 0) and 2599 (NaN)
  preview.add(frame, 0.0f, 1.0f, 2.0f);
  EXPECT_DOUBLE_EQ(preview.sums()[0], 2.0);  // (0 + 1 + 2) / 3 x 2
  // Column 2598 holds 2598 % 3 = 0. Had the NaN beside it entered the mean, the sum would be NaN.
  EXPECT_DOUBLE_EQ(preview.sums()[866], 0.0);
  EXPECT_EQ(preview.preview_width(), 867u);
}

TEST(LivePreview, SharesFormedApartAddTheSameSums) {
  // Frames shared out beside each other and added in order give the sums of
  // adding the frames themselves, bit for bit; a share that adds nothing
  // (bad weight, wrong shape) counts no frame.
  LivePreview direct(2600, 1300, 2);
  LivePreview shared(2600, 1300, 2);
  ASSERT_EQ(direct.factor(), 3u);
  for (std::uint64_t k = 0; k < 3; ++k) {
    ImageBuf frame(2600, 1300, 2);
    for (std::size_t i = 0; i < frame.data.size(); ++i) {
      // A fixed pattern that differs from frame to frame, giving samples from 0 to 999 / 997.
      frame.data[i] = static_cast<float>((i * 7919 + k * 104729) % 1000) / 997.0f;
    }
    for (std::size_t y = 0; y < 3; ++y) {
      for (std::size_t x = 0; x < 3; ++x)
        frame.data[y * 2600 + x] = preview_nan;  // one block with no finite sample
    }
    direct.add(frame, 0.01f * static_cast<float>(k), 1.1f, 0.5f + static_cast<float>(k));
    shared.add(shared.share_of(frame, 0.01f * static_cast<float>(k), 1.1f, 0.5f + static_cast<float>(k)));
  }
  // Exact comparison of doubles, so both routes must add in the same order. NaN is unequal to
  // itself, so this also shows that the empty block put none into the sums.
  EXPECT_EQ(shared.sums(), direct.sums());
  EXPECT_EQ(shared.total_weight(), direct.total_weight());
  EXPECT_EQ(shared.frames_added(), 3u);
  shared.add(shared.share_of(ImageBuf(2600, 1300, 2), 0.0f, 1.0f, 0.0f));
  shared.add(shared.share_of(ImageBuf(2600, 1299, 2), 0.0f, 1.0f, 1.0f));
  EXPECT_EQ(shared.frames_added(), 3u);
  EXPECT_EQ(shared.sums(), direct.sums());
}

TEST(LivePreview, RedAndBlueArePulledTowardGreenAtMostTwofold) {
  struct Case {
    float r, g, b, want_r, want_b;
  };
  // In the first case red is doubled and blue halved to reach 0.2. In the second, red would need a
  // gain of 8 and stops at 2, giving 0.1, and blue would need 0.44 and stops at 0.5, giving 0.45.
  // In the third, red is too faint to measure, and then blue is left alone as well.
  for (const Case c : {Case{0.1f, 0.2f, 0.4f, 0.2f, 0.2f}, Case{0.05f, 0.4f, 0.9f, 0.1f, 0.45f},
                       Case{1e-7f, 0.2f, 0.4f, 1e-7f, 0.4f}}) {
    LivePreview preview(8, 8, 3);
    ImageBuf frame(8, 8, 3);
    for (float& v : frame.plane_mut(0)) v = c.r;
    for (float& v : frame.plane_mut(1)) v = c.g;
    for (float& v : frame.plane_mut(2)) v = c.b;
    preview.add(frame, 0.0f, 1.0f, 1.0f);
    const auto image = preview.averaged();
    ASSERT_TRUE(image.has_value());
    EXPECT_FLOAT_EQ(image->at(0, 3, 3), c.want_r) << c.r;
    EXPECT_FLOAT_EQ(image->at(1, 3, 3), c.g) << c.r;
    EXPECT_FLOAT_EQ(image->at(2, 3, 3), c.want_b) << c.r;
  }
}

// The planetary preview averages blocks of its own picture: finite samples
// only, 0 where a block has none, the last block clipped to the picture.
TEST(PlanetaryPreview, BlocksAverageFiniteSamplesAndEmptyBlocksAreZero) {
  ImageBuf image(2600, 4, 1);  // factor 3: 867 x 2, the last column block one sample wide
  for (std::size_t y = 0; y < 4; ++y) {
    for (std::size_t x = 0; x < 2600; ++x) image.at(0, x, y) = static_cast<float>(x % 3) + 10.0f * y;
  }
  image.at(0, 0, 0) = preview_nan;
  for (std::size_t y = 0; y < 3; ++y) {
    for (std::size_t x = 3; x < 6; ++x) image.at(0, x, y) = preview_nan;
  }
  const ImageBuf small = block_average_preview(image);
  ASSERT_EQ(small.width, 867u);
  ASSERT_EQ(small.height, 2u);
  // Eight samples remain beside the NaN at (0, 0): 99 / 8 = 12.375.
  EXPECT_FLOAT_EQ(small.at(0, 0, 0), (1 + 2 + 10 + 11 + 12 + 20 + 21 + 22) / 8.0f);
  EXPECT_FLOAT_EQ(small.at(0, 1, 0), 0.0f);                   // every sample NaN
  EXPECT_FLOAT_EQ(small.at(0, 866, 0), (0 + 1 + 10 + 11 + 20 + 21) / 6.0f);  // columns 2598 and 2599
  // The second block row has just picture row 3 in it, so the mean is (30 + 31 + 32) / 3 = 31.
  EXPECT_FLOAT_EQ(small.at(0, 2, 1), (3 * 30 + 3 * 31 + 3 * 32) / 9.0f);
}

TEST(PlanetaryPreview, PublishesTheStretchedPictureAndAlwaysRecordsTheTime) {
  ManualClock clock;
  clock.now = Time{} + 42s;
  ImageBuf disc(300, 200, 3);
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < 200; ++y) {
      for (std::size_t x = 0; x < 300; ++x) {
        const double r = std::hypot(static_cast<double>(x) - 150.0, static_cast<double>(y) - 100.0);
        // Fine ripples on the disc give the sharpening something to change further down.
        const double texture = 0.05 * std::sin(0.4 * static_cast<double>(x)) * std::cos(0.3 * static_cast<double>(y));
        disc.at(c, x, y) = static_cast<float>(r < 60 ? 0.5 + texture + 0.05 * c : 0.02);
      }
    }
  }
  Job job("planet");
  PlanetaryPreview context;
  context.job = &job;
  context.preview_frame_base = 100;
  context.clock = clock.function();
  planetary_preview_snapshot(context, disc, 7);
  std::string plain;
  {
    std::lock_guard lock(job.status_mutex);
    ASSERT_TRUE(job.status.preview.has_value());
    plain = *job.status.preview;
    // The base of 100 plus the 7 frames passed in.
    EXPECT_EQ(job.status.preview_frames, 107u);
  }
  // Unsharpened, the preview is exactly the disc stretch of the picture
  // (300 px needs no block averaging) as a data URL.
  const auto want = exporting::encode_png_data_url(planetary::stretch_to_disc(disc), 1280);
  ASSERT_TRUE(want);
  EXPECT_EQ(plain, *want);
  ASSERT_TRUE(context.last_update.has_value());
  EXPECT_EQ(*context.last_update, Time{} + 42s);

  context.sharpen = true;
  clock.now += 3s;
  planetary_preview_snapshot(context, disc, 8);
  {
    std::lock_guard lock(job.status_mutex);
    EXPECT_NE(*job.status.preview, plain);
    EXPECT_EQ(job.status.preview_frames, 108u);
  }

  // A picture that cannot be encoded publishes nothing, but the time moves on.
  clock.now += 3s;
  planetary_preview_snapshot(context, ImageBuf(), 9);
  {
    std::lock_guard lock(job.status_mutex);
    // Still 108 rather than 109: the failed picture leaves the earlier preview's count in place,
    // while last_update goes on to 42 + 3 + 3 = 48 s.
    EXPECT_EQ(job.status.preview_frames, 108u);
  }
  EXPECT_EQ(*context.last_update, Time{} + 48s);
}

}  // namespace
}  // namespace nightloom::pipeline

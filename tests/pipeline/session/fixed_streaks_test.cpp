#include "pipeline/session/fixed_streaks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace nightloom::pipeline {
namespace {

using stars::ElongatedBlob;

constexpr float deg(double d) { return static_cast<float>(d * std::numbers::pi / 180.0); }

/// A candidate of the given length and elongation centred at (x, y).
ElongatedBlob blob(float x, float y, float length, float elongation, float angle) {
  return {
      static_cast<std::uint64_t>(length * length / elongation), x, y, length, elongation, angle};
}

TEST(SameStreak, TheSameLineSeenShorterOrLongerIsTheSameStreak) {
  // The sky band over a horizon, once joined with a further stretch of it.
  const ElongatedBlob a = blob(240.0f, 255.0f, 337.0f, 7.0f, deg(-1.1));
  const ElongatedBlob b = blob(185.3f, 257.8f, 467.5f, 9.2f, deg(-2.0));
  EXPECT_TRUE(same_streak(a, b));
  EXPECT_TRUE(same_streak(b, a));
  // Directions are lines: -89 and +89 degrees differ by 2.
  EXPECT_TRUE(same_streak(blob(300, 200, 200, 20, deg(89)), blob(300, 202, 210, 20, deg(-89))));
}

TEST(SameStreak, ATrailElsewhereIsAnotherStreak) {
  const ElongatedBlob road = blob(320.0f, 361.0f, 650.0f, 100.0f, deg(-8.8));
  // Turned by more than 10 degrees about the same centre.
  EXPECT_FALSE(same_streak(road, blob(320.0f, 361.0f, 650.0f, 100.0f, deg(5.0))));
  // Parallel, 40 px away across a 6.5 px wide line.
  EXPECT_FALSE(
      same_streak(road, blob(320.0f + 40.0f * std::sin(deg(8.8)),
                             361.0f + 40.0f * std::cos(deg(8.8)), 650.0f, 100.0f, deg(-8.8))));
  // On the same line but beyond half the longer one's length.
  EXPECT_FALSE(same_streak(blob(100, 100, 100, 30, 0), blob(260, 100, 100, 30, 0)));
  // On the same line and place, but a third of the length.
  EXPECT_FALSE(same_streak(blob(300, 100, 300, 30, 0), blob(300, 100, 100, 30, 0)));
  // A candidate without a length matches nothing.
  EXPECT_FALSE(same_streak(blob(300, 100, 0, 1, 0), blob(300, 100, 0, 1, 0)));
}

TEST(FixedStreaks, FramesToShare) {
  EXPECT_EQ(frames_to_share(0), 0u);
  EXPECT_EQ(frames_to_share(2), 0u);
  EXPECT_EQ(frames_to_share(3), 2u);  // both others
  EXPECT_EQ(frames_to_share(4), 3u);  // ceil(3 x 3 / 4)
  EXPECT_EQ(frames_to_share(6), 4u);  // ceil(3 x 5 / 4)
  EXPECT_EQ(frames_to_share(9), 6u);
}

FrameAnalysis frame_with(std::vector<ElongatedBlob> blobs) {
  FrameAnalysis a;
  a.metrics.streak_count = blobs.size();
  for (const auto& b : blobs)
    a.metrics.longest_streak = std::max(a.metrics.longest_streak, b.length);
  a.blobs = std::move(blobs);
  return a;
}

// Six frames share a road; frame 2 also holds a satellite trail, frame 4
// misses the road (shared by four of the other five: still the scene) and
// frame 5 is not usable.
TEST(FixedStreaks, OnlyTheCandidateThatOneFrameHoldsStaysATrail) {
  const ElongatedBlob road = blob(320.0f, 361.0f, 650.0f, 100.0f, deg(-8.8));
  const ElongatedBlob trail = blob(320.0f, 115.0f, 690.0f, 200.0f, deg(14.5));
  std::vector<FrameAnalysis> frames;
  for (std::size_t i = 0; i < 7; ++i) {
    std::vector<ElongatedBlob> b;
    if (i != 4) b.push_back(road);
    if (i == 2) b.push_back(trail);
    frames.push_back(frame_with(std::move(b)));
  }
  const std::vector<std::size_t> usable = {0, 1, 2, 3, 4, 6};
  EXPECT_EQ(discount_fixed_streaks(frames, usable), 5u);
  for (const std::size_t i : usable) {
    EXPECT_EQ(frames[i].metrics.streak_count, i == 2 ? 1u : 0u) << i;
    EXPECT_EQ(frames[i].metrics.longest_streak, i == 2 ? 690.0f : 0.0f) << i;
    EXPECT_EQ(frames[i].blobs.size(), i == 4 ? 0u : (i == 2 ? 2u : 1u))
        << "the candidates are kept";
  }
  // The frame outside the usable set is left as it was.
  EXPECT_EQ(frames[5].metrics.streak_count, 1u);
}

// The same satellite trail in three frames of six is not the scene.
TEST(FixedStreaks, ATrailInAFewFramesStaysATrail) {
  const ElongatedBlob trail = blob(320.0f, 115.0f, 690.0f, 200.0f, deg(14.5));
  std::vector<FrameAnalysis> frames;
  for (std::size_t i = 0; i < 6; ++i)
    frames.push_back(frame_with(i < 3 ? std::vector{trail} : std::vector<ElongatedBlob>{}));
  const std::vector<std::size_t> usable = {0, 1, 2, 3, 4, 5};
  EXPECT_EQ(discount_fixed_streaks(frames, usable), 0u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(frames[i].metrics.streak_count, 1u);
}

// Two frames alone cannot tell a trail from the scene: nothing changes.
TEST(FixedStreaks, TwoFramesAreLeftAsMeasured) {
  const ElongatedBlob road = blob(320.0f, 361.0f, 650.0f, 100.0f, deg(-8.8));
  std::vector<FrameAnalysis> frames = {frame_with({road}), frame_with({road})};
  const std::vector<std::size_t> usable = {0, 1};
  EXPECT_EQ(discount_fixed_streaks(frames, usable), 0u);
  EXPECT_EQ(frames[0].metrics.streak_count, 1u);
  EXPECT_EQ(frames[1].metrics.streak_count, 1u);
}

// Frames trailed all over (more than 32 candidates) keep their counts and
// hold no line for the others: the road they share with the two clean
// frames is three frames of five, not the scene.
TEST(FixedStreaks, FramesTrailedAllOverAreNeitherRecountedNorComparedWith) {
  const ElongatedBlob road = blob(320.0f, 361.0f, 650.0f, 100.0f, deg(-8.8));
  std::vector<ElongatedBlob> trailed{road};
  for (int k = 0; k < 40; ++k) trailed.push_back(blob(20.0f + 15.0f * k, 60.0f, 40.0f, 8.0f, deg(80)));
  std::vector<FrameAnalysis> frames;
  for (std::size_t i = 0; i < 5; ++i) frames.push_back(frame_with(i < 3 ? trailed : std::vector{road}));
  const std::vector<std::size_t> usable = {0, 1, 2, 3, 4};
  EXPECT_EQ(discount_fixed_streaks(frames, usable), 0u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(frames[i].metrics.streak_count, i < 3 ? 41u : 1u) << i;
}

}  // namespace
}  // namespace nightloom::pipeline

#include <cmath>
#include <cstring>
#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "support/rng.hpp"
#include "engine/stacking/transient.hpp"
#include "util/parallel.hpp"

#include <fmt/format.h>

namespace nightloom::transient {
namespace {

using testsupport::Rng;

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr std::size_t size_px = 600;  // side 25, grid 24 x 24
constexpr float sky = 0.1f;
constexpr float noise = 0.005f;

using Field = std::function<float(std::size_t x, std::size_t y)>;

float glow(std::size_t x, std::size_t y, float peak) {
  const float dx = static_cast<float>(x) - 420.0f;
  const float dy = static_cast<float>(y) - 180.0f;
  return peak * std::exp(-(dx * dx + dy * dy) / (2.0f * 70.0f * 70.0f));
}

// A session: `frames` noisy frames of sky + `shared` (in every frame) +
// `passing` (only in the frames listed). Returns the frames' grids and the
// mean stack, and the mean stack of the same frames without `passing`.
struct Session {
  std::vector<BlockLevels> grids;
  ImageBuf stack;
  ImageBuf clean_stack;
};

Session make_session(std::size_t frames, const Field& shared, const Field& passing,
                     const std::vector<std::size_t>& passing_frames) {
  Session s;
  s.stack = ImageBuf(size_px, size_px, 1);
  s.clean_stack = ImageBuf(size_px, size_px, 1);
  const std::uint64_t side = block_side_for(size_px, size_px);
  for (std::size_t f = 0; f < frames; ++f) {
    Rng rng(500 + f);
    const bool passes = std::find(passing_frames.begin(), passing_frames.end(), f) != passing_frames.end();
    ImageBuf frame(size_px, size_px, 1);
    for (std::size_t y = 0; y < size_px; ++y) {
      for (std::size_t x = 0; x < size_px; ++x) {
        const float clean = sky + shared(x, y) + noise * static_cast<float>(rng.normal());
        const float v = clean + (passes ? passing(x, y) : 0.0f);
        frame.at(0, x, y) = v;
        s.stack.at(0, x, y) += v / static_cast<float>(frames);
        s.clean_stack.at(0, x, y) += clean / static_cast<float>(frames);
      }
    }
    s.grids.push_back(block_levels(frame, side));
  }
  return s;
}

const Field nothing = [](std::size_t, std::size_t) { return 0.0f; };

// Mean of (a - b) within 70 px of the glow's centre minus its mean in a ring
// 160..220 px out: the glow's local contrast, blind to smooth sky offsets.
float glow_contrast(const ImageBuf& a, const ImageBuf& b) {
  double inner = 0.0;
  double ring = 0.0;
  std::size_t n_inner = 0;
  std::size_t n_ring = 0;
  for (std::size_t y = 0; y < size_px; ++y) {
    for (std::size_t x = 0; x < size_px; ++x) {
      const float dx = static_cast<float>(x) - 420.0f;
      const float dy = static_cast<float>(y) - 180.0f;
      const float r2 = dx * dx + dy * dy;
      const double d = a.at(0, x, y) - b.at(0, x, y);
      if (!std::isfinite(d)) continue;
      if (r2 < 70.0f * 70.0f) {
        inner += d;
        ++n_inner;
      } else if (r2 > 160.0f * 160.0f && r2 < 220.0f * 220.0f) {
        ring += d;
        ++n_ring;
      }
    }
  }
  return static_cast<float>(inner / static_cast<double>(n_inner) - ring / static_cast<double>(n_ring));
}

bool same_bits(const ImageBuf& a, const ImageBuf& b) {
  return a.data.size() == b.data.size() &&
         std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(float)) == 0;
}

TEST(BlockLevels, UpperMedianOfEverySecondSampleWithEnoughData) {
  ImageBuf image(8, 5, 2);  // side 4: 2 x 1 blocks; row 4 belongs to no block
  for (std::size_t y = 0; y < 5; ++y) {
    for (std::size_t x = 0; x < 8; ++x) {
      // Odd rows and columns are never visited: give them absurd values.
      image.at(0, x, y) = (x % 2 == 1 || y % 2 == 1 || y == 4) ? 1000.0f : static_cast<float>(x + 10 * y);
      image.at(1, x, y) = 0.0f;
    }
  }
  image.at(1, 4, 0) = 3.0f;  // block 1 of plane 1: 1 usable of 4 visited
  image.at(1, 0, 0) = 1.0f;
  image.at(1, 2, 0) = 2.0f;  // block 0 of plane 1: 2 usable of 4 visited
  const BlockLevels g = block_levels(image, 4);
  EXPECT_EQ(g.bx, 2u);
  EXPECT_EQ(g.by, 1u);
  EXPECT_EQ(g.side, 4u);
  EXPECT_EQ(g.planes, 2u);
  // Block 0 visits {0, 2, 20, 22}: upper median 20. Block 1 visits {4, 6, 24, 26}: 24.
  EXPECT_EQ(g.levels[0], (std::vector<float>{20.0f, 24.0f}));
  EXPECT_EQ(g.levels[1][0], 2.0f);
  EXPECT_TRUE(std::isnan(g.levels[1][1]));

  // A side larger than the picture still gives one block.
  const BlockLevels one = block_levels(image, 100);
  EXPECT_EQ(one.bx, 1u);
  EXPECT_EQ(one.by, 1u);
  EXPECT_EQ(block_side_for(600, 600), 25u);
  EXPECT_EQ(block_side_for(300, 4000), 24u);
  EXPECT_EQ(block_side_for(6000, 4000), 128u);
}

// Sky structure that every frame shares (a 5 % gradient): it spreads the
// stack's block levels so that a faint glow is not taken for a bright object.
const Field shared_gradient = [](std::size_t x, std::size_t y) {
  return 0.05f * sky * static_cast<float>(x + y) / static_cast<float>(2 * size_px);
};
const Field passing_glow = [](std::size_t x, std::size_t y) { return glow(x, y, 0.1f * sky); };

TEST(TransientLight, ALocalGlowOfThreePercentIsRemoved) {
  // Passing light of 10 % of the sky in 3 of 10 frames: 3 % at the peak of the stack.
  Session s = make_session(10, shared_gradient, passing_glow, {2, 5, 7});
  const float before = glow_contrast(s.stack, s.clean_stack);
  ASSERT_GT(before, 0.015f * sky);

  // Zero and undefined pixels must come through unchanged.
  s.stack.at(0, 420, 180) = 0.0f;
  s.stack.at(0, 421, 180) = nan_f;
  const auto check = detect_transient_light(s.stack, s.grids);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->corrected);
  EXPECT_EQ(check->frames, 10u);
  EXPECT_GT(check->amplitude, 0.01f);
  EXPECT_LT(check->amplitude, 0.03f);
  EXPECT_GE(check->significance, 10.0f);
  EXPECT_EQ(s.stack.at(0, 420, 180), 0.0f);
  EXPECT_TRUE(std::isnan(s.stack.at(0, 421, 180)));

  // What is left of the glow's contrast against its surroundings is a
  // fraction of the stack's pixel noise (the block map resolves the glow to
  // within its smoothing, about a block).
  const float after = glow_contrast(s.stack, s.clean_stack);
  const float stack_noise = noise / std::sqrt(10.0f);
  EXPECT_LT(std::fabs(after), 0.35f * before) << before << " -> " << after;
  EXPECT_LT(std::fabs(after), 0.5f * stack_noise) << before << " -> " << after;

  const std::string note = correction_note(*check);
  EXPECT_EQ(note, fmt::format("Light that came and went during the session (passing cloud or a moving light dome, "
                              "up to {:.2f}% of the sky level) was taken off the stack: the sky was matched to "
                              "its median over the 10 frames.",
                              check->amplitude * 100.0f));
}

TEST(TransientLight, NoteShowsTwoDecimals) {
  EXPECT_EQ(correction_note(TransientCheck{12, 0.02f, 15.0f, true}),
            "Light that came and went during the session (passing cloud or a moving light dome, up to 2.00% of "
            "the sky level) was taken off the stack: the sky was matched to its median over the 12 frames.");
}

TEST(TransientLight, CorrectionIsBitIdenticalAtOneAndEightThreads) {
  const Session s = make_session(10, shared_gradient, passing_glow, {1, 4, 8});
  auto run = [&](int threads) {
    par::ThreadLimit limit(threads);
    ImageBuf stack = s.stack.clone();
    const auto check = detect_transient_light(stack, s.grids);
    EXPECT_TRUE(check && check->corrected);
    return stack;
  };
  EXPECT_TRUE(same_bits(run(1), run(8)));
}

struct UntouchedCase {
  const char* name;
  std::size_t frames;
  Field shared;
  Field passing;
  bool measured;
};

TEST(TransientLight, CasesThatLeaveTheStackUntouched) {
  // 0.6 % at the peak of the stack.
  const Field faint = [](std::size_t x, std::size_t y) { return glow(x, y, 0.02f * sky); };
  const Field steep = [](std::size_t x, std::size_t y) {
    return 0.3f * sky * static_cast<float>(x * x + y) / static_cast<float>(size_px * size_px);
  };
  const UntouchedCase cases[] = {
      {"faint glow", 10, shared_gradient, faint, true},
      {"gradient in every frame", 10, steep, nothing, true},
      {"seven frames", 7, shared_gradient, passing_glow, false},
  };
  for (const UntouchedCase& c : cases) {
    Session s = make_session(c.frames, c.shared, c.passing, {1, 4, 5});
    const ImageBuf before = s.stack.clone();
    const auto check = detect_transient_light(s.stack, s.grids);
    EXPECT_EQ(check.has_value(), c.measured) << c.name;
    if (check) {
      EXPECT_FALSE(check->corrected) << c.name;
      EXPECT_LT(check->amplitude, 0.01f) << c.name;
    }
    EXPECT_TRUE(same_bits(s.stack, before)) << c.name;
  }
}

// A departure of several percent that its block noise does not make
// significant is measured and reported, but the stack is left as it was.
TEST(TransientLight, ALargeButInsignificantDepartureIsOnlyMeasured) {
  Session s = make_session(10, shared_gradient, passing_glow, {2, 5, 7});
  Rng rng(4242);
  for (float& v : s.stack.data) v += 0.03f * static_cast<float>(rng.normal());
  const ImageBuf before = s.stack.clone();
  const auto check = detect_transient_light(s.stack, s.grids);
  ASSERT_TRUE(check);
  EXPECT_FALSE(check->corrected);
  EXPECT_EQ(check->frames, 10u);
  EXPECT_GE(check->amplitude, 0.01f);
  EXPECT_LT(check->significance, 10.0f);
  EXPECT_GT(check->significance, 0.0f);
  EXPECT_TRUE(same_bits(s.stack, before));
}

TEST(TransientLight, MismatchedGridsAreNotCompared) {
  Session s = make_session(9, nothing, nothing, {});
  const ImageBuf before = s.stack.clone();

  auto grids = s.grids;
  ImageBuf narrow(575, size_px, 1);
  std::fill(narrow.data.begin(), narrow.data.end(), sky);
  grids[3] = block_levels(narrow, 25);  // 23 x 24 blocks
  EXPECT_FALSE(detect_transient_light(s.stack, grids));

  grids = s.grids;
  grids[5].levels.pop_back();
  grids[5].planes = 0;
  EXPECT_FALSE(detect_transient_light(s.stack, grids));

  ImageBuf small(550, 550, 1);
  EXPECT_FALSE(detect_transient_light(small, s.grids));
  EXPECT_TRUE(same_bits(s.stack, before));

  // Eight frames of 600 x 600 are enough to measure.
  EXPECT_TRUE(detect_transient_light(s.stack, std::span<const BlockLevels>(s.grids).first(8)));
}

TEST(TransientLight, MostlyUndefinedStackIsNotMeasured) {
  Session s = make_session(8, nothing, nothing, {});
  // More than half of the stack without data: too few finite block levels.
  for (std::size_t y = 0; y < 350; ++y) {
    for (std::size_t x = 0; x < size_px; ++x) s.stack.at(0, x, y) = 0.0f;
  }
  const ImageBuf before = s.stack.clone();
  EXPECT_FALSE(detect_transient_light(s.stack, s.grids));
  EXPECT_TRUE(same_bits(s.stack, before));
}

TEST(TransientLight, ATiltOrABowlOnlyInTheStackIsTakenByTheSurfaceFit) {
  // Departures that are a plane or a quadratic bowl across the grid: the
  // quadratic fit absorbs them.
  const float half = static_cast<float>(size_px) / 2.0f;
  const std::pair<const char*, Field> shapes[] = {
      {"tilt",
       [](std::size_t x, std::size_t) { return 0.05f * sky * static_cast<float>(x) / static_cast<float>(size_px); }},
      {"bowl",
       [half](std::size_t x, std::size_t y) {
         const float u = (static_cast<float>(x) - half) / half;
         const float v = (static_cast<float>(y) - half) / half;
         return 0.03f * sky * (u * u + v * v);
       }},
  };
  for (const auto& [name, shape] : shapes) {
    Session s = make_session(10, nothing, nothing, {});
    for (std::size_t y = 0; y < size_px; ++y) {
      for (std::size_t x = 0; x < size_px; ++x) s.stack.at(0, x, y) += shape(x, y);
    }
    const ImageBuf before = s.stack.clone();
    const auto check = detect_transient_light(s.stack, s.grids);
    ASSERT_TRUE(check) << name;
    EXPECT_FALSE(check->corrected) << name << " " << check->amplitude << " " << check->significance;
    EXPECT_TRUE(same_bits(s.stack, before)) << name;
  }
}

// The frames' static structure needs a level from at least 90 % of the
// frames: with 10 frames one missing level is tolerated, two are not. When
// more than half of the blocks lose their structure that way, nothing is
// measured and the stack stays as it was.
TEST(TransientLight, StructureNeedsNineTenthsOfTheFrames) {
  const Session s = make_session(10, nothing, passing_glow, {2, 5, 7});
  struct Case {
    std::size_t frames_without_levels;
    std::uint64_t block_rows_without_levels;
    bool measured;
  };
  // 13 of 24 block rows is more than half of the blocks; 11 is fewer.
  for (const Case c : {Case{1, 13, true}, Case{2, 13, false}, Case{2, 11, true}}) {
    auto grids = s.grids;
    for (std::size_t f = 0; f < c.frames_without_levels; ++f) {
      auto& levels = grids[3 + f].levels[0];
      std::fill(levels.begin(), levels.begin() + static_cast<std::ptrdiff_t>(c.block_rows_without_levels * 24),
                nan_f);
    }
    ImageBuf stack = s.stack.clone();
    const auto check = detect_transient_light(stack, grids);
    EXPECT_EQ(check.has_value(), c.measured) << c.frames_without_levels << " " << c.block_rows_without_levels;
    if (!check) EXPECT_TRUE(same_bits(stack, s.stack));
  }
}

}  // namespace
}  // namespace nightloom::transient

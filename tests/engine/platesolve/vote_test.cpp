// The pointing vote against a plain count: every (scale, rotation) voted on
// a full grid in vote order, the best cell the first to reach the highest
// count, seeds recorded in search order.
#include "engine/platesolve/vote.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "support/rng.hpp"
#include "util/parallel.hpp"

namespace nightloom::photometric {
namespace {

/// The vote counted the plain way, one (scale, rotation) after another.
std::vector<VoteSeed> plain_vote(std::span<const Point2f> synthetic, std::span<const Point2f> detected, float cell,
                                 float radius, float scale_min, float scale_max) {
  const float step = cell / radius;
  float syn_reach = 0.0f, det_reach = 0.0f;
  for (const Point2f& c : synthetic) syn_reach = std::max(syn_reach, std::hypot(c.x, c.y));
  for (const Point2f& d : detected) det_reach = std::max(det_reach, std::hypot(d.x, d.y));
  const float reach = syn_reach + scale_max * 1.001f * det_reach;
  const long a_full = static_cast<long>(std::ceil((scale_max + 1.0f) * 2.0f * radius / cell)) + 2;
  const long a = std::min(a_full, static_cast<long>(std::ceil(reach / cell)) + 2);
  const std::size_t side = static_cast<std::size_t>(2 * a + 1);
  const float inv_cell = 1.0f / cell, af = static_cast<float>(a), limit = static_cast<float>(side);
  std::vector<std::uint16_t> grid(side * side);
  std::vector<VoteSeed> seeds;
  std::uint64_t best_all = 0;
  for (float s = scale_min; s <= scale_max * 1.001f; s *= 1.0f + step) {
    for (float theta = 0.0f; theta < 6.2831855f; theta += step) {
      std::fill(grid.begin(), grid.end(), 0);
      const float ct = std::cos(theta) * s * inv_cell, st = std::sin(theta) * s * inv_cell;
      std::uint32_t best = 0, best_cell = 0;
      for (const Point2f& d : detected) {
        const float tx = d.x * ct - d.y * st, ty = d.x * st + d.y * ct;
        for (const Point2f& c : synthetic) {
          const float ox = (c.x * inv_cell + af) - tx, oy = (c.y * inv_cell + af) - ty;
          if (!(ox >= 0.0f && oy >= 0.0f && ox < limit && oy < limit)) continue;
          const std::size_t index = static_cast<std::size_t>(oy) * side + static_cast<std::size_t>(ox);
          if (++grid[index] > best) {
            best = grid[index];
            best_cell = static_cast<std::uint32_t>(index);
          }
        }
      }
      if (best >= 5 && 2 * static_cast<std::uint64_t>(best) >= best_all) {
        const long ix = static_cast<long>(best_cell % side), iy = static_cast<long>(best_cell / side);
        seeds.push_back({best, s, theta,
                         {(static_cast<float>(ix - a) + 0.5f) * cell, (static_cast<float>(iy - a) + 0.5f) * cell}});
        best_all = std::max<std::uint64_t>(best_all, best);
      }
    }
  }
  std::stable_sort(seeds.begin(), seeds.end(), [](const VoteSeed& l, const VoteSeed& r) { return l.votes > r.votes; });
  if (seeds.size() > 12) seeds.resize(12);
  return seeds;
}

struct Stars {
  std::vector<Point2f> synthetic, detected;
};

constexpr float radius = 500.0f, cell = 8.0f;

/// Synthetic stars spread over a 800 x 600 picture; the detected stars are
/// most of them turned by 0.7 rad and scaled by 1.3, plus strangers.
Stars pattern(std::uint64_t seed) {
  testsupport::Rng rng(seed);
  Stars s;
  for (int i = 0; i < 20; ++i)
    s.synthetic.push_back({static_cast<float>(rng.uniform() * 800 - 400), static_cast<float>(rng.uniform() * 600 - 300)});
  const float c = std::cos(-0.7f) / 1.3f, sn = std::sin(-0.7f) / 1.3f;
  for (int i = 0; i < 16; ++i) {
    const Point2f p{s.synthetic[i].x - 30.0f, s.synthetic[i].y + 12.0f};
    s.detected.push_back({p.x * c - p.y * sn, p.x * sn + p.y * c});
  }
  for (int i = 0; i < 24; ++i)
    s.detected.push_back({static_cast<float>(rng.uniform() * 800 - 400), static_cast<float>(rng.uniform() * 600 - 300)});
  return s;
}

void expect_same(const std::vector<VoteSeed>& got, const std::vector<VoteSeed>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].votes, want[i].votes) << i;
    EXPECT_EQ(got[i].scale, want[i].scale) << i;
    EXPECT_EQ(got[i].theta, want[i].theta) << i;
    EXPECT_EQ(got[i].shift.x, want[i].shift.x) << i;
    EXPECT_EQ(got[i].shift.y, want[i].shift.y) << i;
  }
}

TEST(PointingVote, SeedsEqualThePlainCount) {
  struct Case {
    const char* name;
    Stars stars;
  };
  std::vector<Case> cases;
  cases.push_back({"pattern", pattern(11)});
  {
    // Unrelated stars: only chance maxima.
    Stars s = pattern(12);
    testsupport::Rng rng(13);
    for (Point2f& d : s.detected)
      d = {static_cast<float>(rng.uniform() * 800 - 400), static_cast<float>(rng.uniform() * 600 - 300)};
    cases.push_back({"strangers", s});
  }
  {
    // Twelve synthetic stars inside one cell: a cell can pass 255 votes.
    Stars s = pattern(14);
    for (int i = 0; i < 12; ++i) s.synthetic.push_back({100.0f + 0.5f * static_cast<float>(i), -40.0f});
    for (int i = 0; i < 20; ++i) s.detected.push_back({60.0f + 0.3f * static_cast<float>(i), 10.0f});
    cases.push_back({"crowded cell", s});
  }
  {
    // A detected star far outside the picture and one without a position:
    // their votes fall off the grid.
    Stars s = pattern(15);
    s.detected.push_back({9000.0f, -7000.0f});
    s.detected.push_back({std::numeric_limits<float>::quiet_NaN(), 3.0f});
    cases.push_back({"off the grid", s});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = plain_vote(c.stars.synthetic, c.stars.detected, cell, radius, 0.5f, 2.0f);
    ASSERT_FALSE(want.empty());
    expect_same(vote_seeds(c.stars.synthetic, c.stars.detected, cell, radius, 0.5f, 2.0f), want);
  }
}

TEST(PointingVote, PatternWinsAndThreadCountDoesNotMatter) {
  const Stars s = pattern(21);
  const auto many = vote_seeds(s.synthetic, s.detected, cell, radius, 0.5f, 2.0f);
  std::vector<VoteSeed> one;
  {
    par::ThreadLimit limit(1);
    one = vote_seeds(s.synthetic, s.detected, cell, radius, 0.5f, 2.0f);
  }
  expect_same(one, many);
  ASSERT_FALSE(many.empty());
  EXPECT_GE(many[0].votes, 10u);
  EXPECT_NEAR(many[0].scale, 1.3f, 1.3f * cell / radius);
  EXPECT_NEAR(many[0].theta, 0.7f, cell / radius);
}

}  // namespace
}  // namespace nightloom::photometric

// The pointing vote against a plain count: every (scale, rotation) voted on
// one grid in vote order, the best cell the first to reach the highest
// count, seeds recorded in search order; on hand-made cases and on fields
// of few and many stars, turned, scaled and mirrored, with one worker and
// with several.
#include "engine/platesolve/vote.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "support/rng.hpp"
#include "util/parallel.hpp"

namespace nightloom::photometric {
namespace {

/// The vote counted the plain way, one (scale, rotation) after another:
/// every vote on one grid of 16-bit counts in vote order, the best cell the
/// first to reach the highest count, the cells touched by one pair cleared
/// before the next, seeds recorded in search order. Positions are in cell
/// units offset by `a` cells, as the search computes them; the grid reaches
/// every offset a finite pair can give (or, when that is wider, the
/// search's full reach of (scale_max + 1) x 2 radius).
std::vector<VoteSeed> plain_vote(std::span<const Point2f> synthetic, std::span<const Point2f> detected, float cell,
                                 float radius, float scale_min, float scale_max) {
  const float step = cell / radius;
  float syn_reach = 0.0f, det_reach = 0.0f;
  for (const Point2f& c : synthetic) syn_reach = std::max(syn_reach, std::hypot(c.x, c.y));
  for (const Point2f& d : detected)
    if (std::isfinite(d.x) && std::isfinite(d.y)) det_reach = std::max(det_reach, std::hypot(d.x, d.y));
  const float reach = syn_reach + scale_max * 1.001f * det_reach;
  const long a_full = static_cast<long>(std::ceil((scale_max + 1.0f) * 2.0f * radius / cell)) + 2;
  const long a = std::min(a_full, static_cast<long>(std::ceil(reach / cell)) + 2);
  const long side = 2 * a + 1;
  const float inv_cell = 1.0f / cell, af = static_cast<float>(a), limit = static_cast<float>(side);
  std::vector<std::uint16_t> grid(static_cast<std::size_t>(side * side));
  std::vector<std::size_t> touched;
  std::vector<VoteSeed> seeds;
  std::uint64_t best_all = 0;
  for (float s = scale_min; s <= scale_max * 1.001f; s *= 1.0f + step) {
    for (float theta = 0.0f; theta < 6.2831855f; theta += step) {
      for (const std::size_t t : touched) grid[t] = 0;
      touched.clear();
      const float ct = std::cos(theta) * s * inv_cell, st = std::sin(theta) * s * inv_cell;
      std::uint32_t best = 0;
      std::size_t best_cell = 0;
      for (const Point2f& d : detected) {
        const float tx = d.x * ct - d.y * st, ty = d.x * st + d.y * ct;
        for (const Point2f& c : synthetic) {
          const float ox = (c.x * inv_cell + af) - tx, oy = (c.y * inv_cell + af) - ty;
          if (!(ox >= 0.0f && oy >= 0.0f && ox < limit && oy < limit)) continue;
          const std::size_t index = static_cast<std::size_t>(oy) * static_cast<std::size_t>(side) +
                                    static_cast<std::size_t>(ox);
          if (++grid[index] == 1) touched.push_back(index);
          if (grid[index] > best) {
            best = grid[index];
            best_cell = index;
          }
        }
      }
      if (best >= 5 && 2 * static_cast<std::uint64_t>(best) >= best_all) {
        const long ix = static_cast<long>(best_cell % static_cast<std::size_t>(side)),
                   iy = static_cast<long>(best_cell / static_cast<std::size_t>(side));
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
  {
    // Detected stars at infinity never vote.
    Stars s = pattern(16);
    s.detected.insert(s.detected.begin() + 3, {std::numeric_limits<float>::infinity(), 5.0f});
    s.detected.push_back({-20.0f, -std::numeric_limits<float>::infinity()});
    cases.push_back({"infinite positions", s});
  }
  {
    // Synthetic stars a whole number of 128 cells apart share cells when
    // the grid is folded, so its counts run well above the plain ones; with
    // three in a row and 90 detected stars they need 16 bits.
    Stars s = pattern(17);
    for (const float x : {-1000.0f, 24.0f, 1048.0f}) s.synthetic.push_back({x, 52.0f});
    testsupport::Rng rng(18);
    while (s.detected.size() < 90)
      s.detected.push_back({static_cast<float>(rng.uniform() * 800 - 400), static_cast<float>(rng.uniform() * 600 - 300)});
    cases.push_back({"folded cells shared", s});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = plain_vote(c.stars.synthetic, c.stars.detected, cell, radius, 0.5f, 2.0f);
    ASSERT_FALSE(want.empty());
    expect_same(vote_seeds(c.stars.synthetic, c.stars.detected, cell, radius, 0.5f, 2.0f), want);
  }
}

/// A field of `n_syn` synthetic stars over a w x h picture (positions
/// relative to its centre) and up to `n_det` detected stars: a share of
/// the synthetic stars seen through a rotation, a scale, a shift, an
/// optional mirror and some position noise, then unrelated stars, in a
/// shuffled order.
struct FieldSpec {
  float w, h;
  std::size_t n_syn, n_det;
  float theta, scale;
  bool mirrored;
  float kept, noise;
};

Stars random_field(const FieldSpec& f, testsupport::Rng& rng) {
  Stars s;
  const auto inside = [&] {
    return Point2f{static_cast<float>((rng.uniform() - 0.5) * (f.w + 100.0)),
                   static_cast<float>((rng.uniform() - 0.5) * (f.h + 100.0))};
  };
  for (std::size_t i = 0; i < f.n_syn; ++i) s.synthetic.push_back(inside());
  // Detected position d with c = shift + scale Rot(theta) M d (M the mirror).
  const float c = std::cos(f.theta) / f.scale, sn = std::sin(f.theta) / f.scale;
  for (const Point2f& p : s.synthetic) {
    if (s.detected.size() >= f.n_det || rng.uniform() >= f.kept) continue;
    const float qx = p.x - 37.0f, qy = p.y + 21.0f;
    Point2f d{qx * c + qy * sn, -qx * sn + qy * c};
    if (f.mirrored) d.x = -d.x;
    d.x += static_cast<float>((rng.uniform() - 0.5) * f.noise);
    d.y += static_cast<float>((rng.uniform() - 0.5) * f.noise);
    if (std::fabs(d.x) <= f.w / 2 && std::fabs(d.y) <= f.h / 2) s.detected.push_back(d);
  }
  while (s.detected.size() < f.n_det) s.detected.push_back(inside());
  for (std::size_t i = s.detected.size(); i > 1; --i)
    std::swap(s.detected[i - 1], s.detected[rng.next_u64() % i]);
  return s;
}

TEST(PointingVote, SeedsEqualThePlainCountOnManyFields) {
  testsupport::Rng rng(31);
  std::vector<FieldSpec> specs;
  for (int i = 0; i < 8; ++i) {
    FieldSpec f;
    f.w = static_cast<float>(300 + rng.uniform() * 800);
    f.h = static_cast<float>(200 + rng.uniform() * 600);
    // Few and many stars alike.
    f.n_syn = 8 + static_cast<std::size_t>(rng.uniform() * 53);
    f.n_det = std::min<std::size_t>(120, 12 + static_cast<std::size_t>(rng.uniform() * 109));
    f.theta = static_cast<float>(rng.uniform() * 6.283185307179586);
    f.scale = static_cast<float>(0.55 + rng.uniform() * 1.4);
    f.mirrored = i % 3 == 1;
    f.kept = static_cast<float>(0.2 + rng.uniform() * 0.8);
    f.noise = static_cast<float>(rng.uniform() * 4.0);
    specs.push_back(f);
  }
  // The most stars a search takes: 60 synthetic and 120 detected.
  specs.push_back({560.0f, 400.0f, 60, 120, 0.646f, 1.0f, false, 0.9f, 1.0f});
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const FieldSpec& f = specs[i];
    SCOPED_TRACE(testing::Message() << "field " << i << ": " << f.w << " x " << f.h << ", " << f.n_syn
                                    << " synthetic, " << f.n_det << " detected, mirrored " << f.mirrored);
    const Stars s = random_field(f, rng);
    const float half_diagonal = std::sqrt(f.w * f.w / 4.0f + f.h * f.h / 4.0f);
    const float side = std::max(half_diagonal / 70.0f, 8.0f);
    const auto want = plain_vote(s.synthetic, s.detected, side, half_diagonal, 0.5f, 2.0f);
    // Alternately one worker and up to eight.
    par::ThreadLimit limit(i % 2 == 0 ? 1 : 8);
    expect_same(vote_seeds(s.synthetic, s.detected, side, half_diagonal, 0.5f, 2.0f), want);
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

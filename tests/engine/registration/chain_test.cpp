#include "engine/registration/chain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <vector>

#include "engine/registration/register.hpp"
#include "engine/registration_fixtures.hpp"
#include "support/synth.hpp"

namespace nightloom::chainreg {
namespace {

namespace ts = testsupport;
constexpr std::size_t kWidth = 1200, kHeight = 800;

AffineTransform to_affine(const ts::Affine& m) {
  return {static_cast<float>(m.a), static_cast<float>(m.b), static_cast<float>(m.d),
          static_cast<float>(m.e), static_cast<float>(m.c), static_cast<float>(m.f)};
}

// A star list of the sky stars that `to_frame` (sky -> frame) places inside the frame.
stars::StarList frame_list(const std::vector<ts::Star>& sky, const ts::Affine& to_frame) {
  stars::StarList list;
  for (const auto& s : ts::transform_stars(sky, to_frame)) {
    if (s.x < 0 || s.y < 0 || s.x >= kWidth || s.y >= kHeight) continue;
    list.stars.push_back(test::star_record(s.x, s.y, s.flux));
  }
  return list;
}

std::vector<ts::Star> session_sky(std::uint64_t seed) {
  ts::RandomStarOptions o;
  o.count = 700;
  o.width = 2 * kWidth;
  o.height = 2 * kHeight;
  o.min_separation_px = 10;
  auto sky = ts::random_stars(o, seed);
  for (auto& s : sky) {
    s.x -= kWidth / 2.0;
    s.y -= kHeight / 2.0;
  }
  return sky;
}

// A drifting session of `frames` frames: frame i is the sky (= the reference
// frame 0's pixels) shifted by i * (6, -4) px and turned by i * 0.05 degrees.
struct Session {
  std::vector<stars::StarList> lists;
  std::vector<ts::Affine> to_frame;  // reference pixels -> frame pixels
  std::vector<std::size_t> order;
};

Session drifting_session(std::size_t frames, std::uint64_t seed) {
  const auto sky = session_sky(seed);
  Session s;
  for (std::size_t i = 0; i < frames; ++i) {
    const double k = static_cast<double>(i);
    s.to_frame.push_back(
        ts::Affine::similarity(6 * k, -4 * k, 0.05 * k, 1.0, kWidth / 2.0, kHeight / 2.0));
    s.lists.push_back(frame_list(sky, s.to_frame.back()));
    s.order.push_back(i);
  }
  return s;
}

double corner_error(const AffineTransform& got, const ts::Affine& truth) {
  return test::corner_error(got, truth, kWidth, kHeight);
}

TEST(ChainRegister, RefusedRunIsChainedThroughItsRegisteredNeighbour) {
  const Session s = drifting_session(20, 1);
  std::map<std::size_t, AffineTransform> registered;
  for (std::size_t i = 1; i <= 9; ++i) registered[i] = to_affine(s.to_frame[i].inverse());
  const auto result = chain_register(s.order, 0, s.lists, registered, kWidth, kHeight);
  ASSERT_EQ(result.size(), 10u);
  for (std::size_t f = 10; f < 20; ++f) {
    ASSERT_TRUE(result.contains(f)) << f;
    const auto& r = result.at(f);
    EXPECT_EQ(r.via, f - 1) << f;  // the already visited side, distance 1
    EXPECT_TRUE(r.refined) << f;
    EXPECT_GE(r.matched, 8u) << f;
    EXPECT_LT(r.rms, 0.01f) << f;
    EXPECT_LT(corner_error(r.transform, s.to_frame[f].inverse()), 0.02) << f;
  }
}

TEST(ChainRegister, UnconfirmedLinksCountHopsUpToEight) {
  // The reference's own list is too short to confirm anything, so every
  // link stays unconfirmed. Frames 1..9 are registered (hops 0); 10 gets
  // hops 1 ... 17 hops 8; 18 and 19 reach back to 16 (hops 7) for hops 8;
  // 20 and 21 see only frames with 8 hops and stay out.
  Session s = drifting_session(22, 2);
  s.lists[0].stars.resize(5);
  std::map<std::size_t, AffineTransform> registered;
  for (std::size_t i = 1; i <= 9; ++i) registered[i] = to_affine(s.to_frame[i].inverse());
  const auto result = chain_register(s.order, 0, s.lists, registered, kWidth, kHeight);
  ASSERT_EQ(result.size(), 10u);
  const std::map<std::size_t, std::size_t> expected_via{{10, 9},  {11, 10}, {12, 11}, {13, 12},
                                                        {14, 13}, {15, 14}, {16, 15}, {17, 16},
                                                        {18, 16}, {19, 16}};
  for (const auto& [frame, via] : expected_via) {
    ASSERT_TRUE(result.contains(frame)) << frame;
    EXPECT_EQ(result.at(frame).via, via) << frame;
    EXPECT_FALSE(result.at(frame).refined) << frame;
    // Without confirmation, matched and rms come from the neighbour match.
    EXPECT_GE(result.at(frame).matched, 8u) << frame;
    EXPECT_LT(corner_error(result.at(frame).transform, s.to_frame[frame].inverse()), 0.05) << frame;
  }
  EXPECT_FALSE(result.contains(20));
  EXPECT_FALSE(result.contains(21));
}

TEST(ChainRegister, TooLittleOverlapWithTheReferenceIsRefused) {
  // Bright stars only in the strip the two frames share, so that the
  // neighbour match succeeds; the composed transform keeps 3 of 16 sample
  // columns (0.1875 of the grid) inside the reference at 0.8 width, 5 of 16
  // at 0.7 width.
  for (const double fraction : {0.8, 0.7}) {
    const double shift = fraction * kWidth;
    ts::RandomStarOptions o;
    o.count = 120;
    o.width = static_cast<std::size_t>(kWidth - shift);
    o.height = kHeight;
    o.min_separation_px = 10;
    o.flux_min = 1000;
    auto sky = ts::random_stars(o, 5);
    for (auto& star : sky) star.x += shift;
    const std::vector<stars::StarList> lists{frame_list(sky, ts::Affine{}),
                                             frame_list(sky, ts::Affine::translation(-shift, 0))};
    const std::vector<std::size_t> order{0, 1};
    // Frame 1's only neighbour is the reference itself.
    const auto result = chain_register(order, 0, lists, {}, kWidth, kHeight);
    if (fraction > 0.75) {
      EXPECT_TRUE(result.empty()) << fraction;
    } else {
      ASSERT_EQ(result.size(), 1u) << fraction;
      EXPECT_EQ(result.at(1).via, 0u);
      EXPECT_NEAR(result.at(1).transform.tx, shift, 0.01) << fraction;
    }
  }
}

TEST(ChainRegister, EmptyOrderAndKnownFramesAddNothing) {
  const Session s = drifting_session(3, 3);
  EXPECT_TRUE(chain_register({}, 0, s.lists, {}, kWidth, kHeight).empty());
  std::map<std::size_t, AffineTransform> registered{{1, to_affine(s.to_frame[1].inverse())},
                                                    {2, to_affine(s.to_frame[2].inverse())}};
  EXPECT_TRUE(chain_register(s.order, 0, s.lists, registered, kWidth, kHeight).empty());
}

TEST(ChainRegister, PassesVisitNeighboursInTheirOrder) {
  // Reference 5 of 8, nothing else registered. Forward: 0 and 1 find no
  // known frame within 3; 2 reaches the reference at distance 3; 3 and 4
  // take their previous frame, 6 the reference, 7 frame 6. Backward: 1
  // takes 2 (the visited side, now p + 1), then 0 takes 1.
  const Session s = drifting_session(8, 4);
  const auto result = chain_register(s.order, 5, s.lists, {}, kWidth, kHeight);
  ASSERT_EQ(result.size(), 7u);
  const std::map<std::size_t, std::size_t> expected_via{{0, 1}, {1, 2}, {2, 5}, {3, 2},
                                                        {4, 3}, {6, 5}, {7, 6}};
  for (const auto& [frame, r] : result) {
    EXPECT_EQ(r.via, expected_via.at(frame)) << frame;
    EXPECT_TRUE(r.refined) << frame;
    const ts::Affine truth = s.to_frame[5].after(s.to_frame[frame].inverse());
    EXPECT_LT(corner_error(r.transform, truth), 0.02) << frame;
  }
}

TEST(InterpolateAngle, ShortWayRoundAndDistanceWeights) {
  using A = std::vector<std::optional<float>>;
  struct Case {
    A angles;
    std::size_t index;
    std::optional<float> expected;
  };
  const Case cases[] = {
      {{170.0f, std::nullopt, -170.0f}, 1, -180.0f},  // through +-180, not 0
      {{10.0f, std::nullopt, std::nullopt, std::nullopt, 40.0f}, 1, 17.5f},
      {{std::nullopt, std::nullopt}, 0, std::nullopt},
      {{std::nullopt, 25.0f}, 0, 25.0f},    // only after
      {{-30.0f, std::nullopt}, 1, -30.0f},  // only before
      {{5.0f, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       4,
       std::nullopt},  // 4 away: too far
      {{-170.0f, std::nullopt, 170.0f}, 1, -180.0f},
      {{90.0f, std::nullopt, std::nullopt, -90.0f}, 1, 30.0f},  // exactly opposite: delta -180
      {{0.0f, 1.5f, 2.0f}, 1, 1.0f},  // the own angle is ignored; neighbours interpolate
  };
  for (const Case& c : cases) {
    const auto got = interpolate_angle(c.angles, c.index);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.index;
    if (got) {
      EXPECT_FLOAT_EQ(*got, *c.expected) << c.index;
    }
  }
}

}  // namespace
}  // namespace nightloom::chainreg

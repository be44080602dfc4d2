/*
 * Checks that a rank picked from one set or from several overlapping sets is the very element that
 * a total-order selection on a plain copy would give. The tests build those copies by hand, ask
 * select_each or select_one for the same rank, and compare bit patterns, so NaN payloads and the
 * sign of zero count. The bright level is held against a plain version of its rule built on the
 * same reference selection. Results at one and at eight threads are held to the same expected
 * value, and the planet measures must not change when a ready grey plane is passed in.
 */
#include "engine/finishing/sample_select.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/with_threads.hpp"
#include "engine/finishing/bright_level.hpp"
#include "enhance/weakness_measures.hpp"
#include "imagebuf/stats.hpp"
#include "support/planet_scene.hpp"
#include "support/synth.hpp"
#include "util/numeric.hpp"

namespace nightloom::enhance {
namespace {

// Comparing with == would treat -0.0 and 0.0 as equal and NaN as unlike itself, so results are
// compared by their bits.
std::uint32_t bits_of(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Samples with every awkward value: NaN, both infinities, both zeros,
// negatives, long runs of one value, and spread values.
std::vector<float> awkward_samples(std::size_t n, std::uint64_t seed) {
  std::vector<float> v(n);
  std::uint64_t s = seed;
  for (float& x : v) {
    // Unsigned arithmetic wraps, so this is a plain 64-bit congruential step. The shift by 33
    // keeps the top 31 bits, because the low bits of such a generator repeat after short periods.
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    const auto r = static_cast<std::uint32_t>(s >> 33);
    switch (r % 19) {
      case 0: x = std::numeric_limits<float>::quiet_NaN(); break;
      case 1: x = std::numeric_limits<float>::infinity(); break;
      case 2: x = -std::numeric_limits<float>::infinity(); break;
      case 3: x = -0.0f; break;
      case 4: x = 0.0f; break;
      // A value r = 24 has 24 % 19 = 5 and gives -0.024; when r % 1000 is 0 the negation gives
      // -0.0.
      case 5: x = -static_cast<float>(r % 1000) / 1000.0f; break;
      case 6: x = 0.5f; break;
      // Twelve of the nineteen remainders land here, with values in [0, 1) on a grid of 100000
      // steps, so long inputs hold ties among the spread values too.
      default: x = static_cast<float>(r % 100000) / 100000.0f;
    }
  }
  return v;
}

// The element a total-order selection places at rank k of `taken`.
float total_order_select(std::vector<float> taken, std::size_t k) {
  const auto nth = taken.begin() + static_cast<std::ptrdiff_t>(k);
  // The set was taken by value, so this reordering leaves the caller's copy as it was. The rank k
  // must be below the size, since *nth is read without a check.
  std::nth_element(taken.begin(), nth, taken.end(), num::TotalOrderLess{});
  return *nth;
}

// Three overlapping sets over one range: the finite samples, the samples
// above 0.25 (NaN never), and the absolute values of the even indices.
TEST(SampleSelect, EachSetMatchesATotalOrderSelection) {
  const std::vector<float> v = awkward_samples(300001, 7);
  std::array<std::vector<float>, 3> sets;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (std::isfinite(v[i])) sets[0].push_back(v[i]);
    if (v[i] > 0.25f) sets[1].push_back(v[i]);
    if (i % 2 == 0) sets[2].push_back(std::fabs(v[i]));
  }
  // Bit s of the result says whether out[s] belongs to set s; the three values are written whether
  // taken or not. For example 0.5 at index 3 returns 1 | 2 = 3, at index 4 it returns 7, and NaN
  // at index 4 returns 4 alone.
  const auto source = [&](std::size_t i, std::array<float, 3>& out) -> unsigned {
    unsigned taken = 0;
    out[0] = v[i];
    out[1] = v[i];
    out[2] = std::fabs(v[i]);
    if (std::isfinite(v[i])) taken |= 1u;
    if (v[i] > 0.25f) taken |= 2u;
    if (i % 2 == 0) taken |= 4u;
    return taken;
  };
  for (const double q : {0.0, 0.2, 0.5, 0.999, 1.0}) {
    SCOPED_TRACE(q);
    // The rank depends on the size m of the set, which is known after the samples are counted.
    // With q = 0.999 and m = 1001 it is 999. An empty set would make m - 1 wrap.
    const auto rank = [q](std::size_t, std::size_t m) {
      return static_cast<std::size_t>(std::llround(q * static_cast<double>(m - 1)));
    };
    const auto one = with_threads(1, [&] { return select_each<3>(v.size(), source, rank); });
    const auto many = with_threads(8, [&] { return select_each<3>(v.size(), source, rank); });
    for (std::size_t s = 0; s < 3; ++s) {
      ASSERT_TRUE(one[s].has_value() && many[s].has_value());
      EXPECT_EQ(one[s]->count, sets[s].size());
      EXPECT_EQ(many[s]->count, sets[s].size());
      const float want = total_order_select(sets[s], rank(s, sets[s].size()));
      EXPECT_EQ(bits_of(one[s]->value), bits_of(want)) << s;
      EXPECT_EQ(bits_of(many[s]->value), bits_of(want)) << s;
    }
  }
}

TEST(SampleSelect, SetsWithoutSamplesGiveNothing) {
  const std::vector<float> v(70000, 0.5f);
  const auto r = select_each<2>(
      v.size(),
      [&](std::size_t i, std::array<float, 2>& out) -> unsigned {
        // Both slots are written, but 0.5 > 0.4 sets bit 0 alone, so the second set stays empty
        // although it has values on offer.
        out[0] = out[1] = v[i];
        return v[i] > 0.4f ? 1u : 0u;
      },
      [](std::size_t, std::size_t m) { return m / 2; });
  ASSERT_TRUE(r[0].has_value());
  EXPECT_EQ(r[0]->value, 0.5f);
  EXPECT_EQ(r[0]->count, v.size());
  EXPECT_FALSE(r[1].has_value());
  // The source would accept any index, but a range of zero indices has none to offer, so there is
  // still no result.
  EXPECT_FALSE(select_each<1>(
                   0, [](std::size_t, std::array<float, 1>&) { return 1u; },
                   [](std::size_t, std::size_t) { return std::size_t{0}; })[0]
                   .has_value());
}

// Index ranges on both sides of the copy threshold give the selection's value.
TEST(SampleSelect, SmallAndLargeRangesAgree) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{1000}, kSmallSelectionIndices - 1, kSmallSelectionIndices,
                              std::size_t{200000}}) {
    SCOPED_TRACE(n);
    const std::vector<float> v = awkward_samples(n, n);
    std::vector<float> finite;
    for (float x : v)
      if (std::isfinite(x)) finite.push_back(x);
    const auto picked = select_one(
        n,
        [&](std::size_t i, float& out) {
          out = v[i];
          return std::isfinite(out);
        },
        [](std::size_t m) { return m - 1 - m / 3; });
    // With n = 1 the single sample may be non-finite, and then the right answer is no value at
    // all.
    if (finite.empty()) {
      EXPECT_FALSE(picked.has_value());
      continue;
    }
    ASSERT_TRUE(picked.has_value());
    EXPECT_EQ(picked->count, finite.size());
    EXPECT_EQ(bits_of(picked->value), bits_of(total_order_select(finite, finite.size() - 1 - finite.size() / 3)));
  }
}

// The bright level's rule, step by step on a copy.
float bright_level_by_rule(std::span<const float> samples) {
  std::vector<float> finite;
  for (float v : samples)
    if (std::isfinite(v)) finite.push_back(v);
  if (finite.empty()) return 1.0f;
  const std::size_t n = finite.size();
  // The rank is rounded and then held at the last element; 1001 finite samples give rank 999.
  const float top = total_order_select(finite, std::min(num::round_sat<std::size_t>(0.999 * static_cast<double>(n - 1)), n - 1));
  std::vector<float> above;
  for (float v : finite)
    if (v > 0.3f * top) above.push_back(v);
  float level = top;
  // With fewer than 16 samples above 30% of the top, the top itself stands as the level.
  if (above.size() >= 16) {
    const std::size_t k = above.size();
    level = total_order_select(above, std::min(num::round_sat<std::size_t>(0.98 * static_cast<double>(k - 1)), k - 1));
  }
  return std::max(level, 1e-6f);
}

TEST(BrightLevel, LargeSamplesFollowTheRuleOnAnyThreadCount) {
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    std::vector<float> v = awkward_samples(250000, seed);
    // A few bright specks above a dim field on one of them.
    if (seed == 3) {
      for (float& x : v) x = std::isfinite(x) ? 0.1f * x : x;
      // These 12 specks are far fewer than the roughly 200 finite samples ranked above the 99.9%
      // point, so the top still comes from the dim field.
      for (std::size_t i = 0; i < 12; ++i) v[i * 1001] = 0.95f;
    }
    const float want = bright_level_by_rule(v);
    EXPECT_EQ(bits_of(with_threads(1, [&] { return bright_level(v); })), bits_of(want)) << seed;
    EXPECT_EQ(bits_of(with_threads(8, [&] { return bright_level(v); })), bits_of(want)) << seed;
  }
  const std::vector<float> nothing(100000, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(bright_level(nothing), 1.0f);
  const std::vector<float> zeros(100000, 0.0f);
  // The top is 0 here and no sample lies strictly above 0.3 * 0, so the level comes from the floor
  // of 1e-6.
  EXPECT_EQ(bright_level(zeros), 1e-6f);
}

TEST(PlanetMeasures, GivenGreyPlaneAndThreadCountChangeNothing) {
  testsupport::PlanetScene scene;
  scene.planet.centre_x = 330;
  scene.planet.centre_y = 250;
  scene.planet.radius_px = 90;
  scene.planet.band_count = 5;
  scene.planet.band_contrast = 0.3;
  scene.sky = 0.02;
  scene.noise_sigma = 0.003;
  ImageBuf picture = testsupport::render_scene(640, 480, 3, scene);
  picture.data[5] = std::numeric_limits<float>::quiet_NaN();
  // Plane 0, row 250, column 330: the centre of the disc.
  picture.data[640 * 250 + 330] = 1.0f;  // one burnt pixel on the body
  const std::vector<float> grey = imagebuf::luminance(picture);
  const BodyMetrics own = with_threads(1, [&] { return planet_measures(picture); });
  // The figures must be present first, or the equalities below could pass by comparing empty
  // results.
  ASSERT_TRUE(own.bodyP99 && own.limbPx && own.edgeChroma && own.burntShare);
  EXPECT_GT(*own.burntShare, 0.0f);
  EXPECT_EQ(with_threads(8, [&] { return planet_measures(picture); }), own);
  EXPECT_EQ(with_threads(8, [&] { return planet_measures(picture, grey); }), own);
  // A grey plane of another size measures nothing.
  EXPECT_EQ(planet_measures(picture, std::span<const float>(grey).first(grey.size() - 1)), BodyMetrics{});
}

}  // namespace
}  // namespace nightloom::enhance

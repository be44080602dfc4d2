/*
 * Checks how frames are matched to a reference by their star patterns, and how much of the picture
 * a frame and the reference share. Star lists are built from one synthetic sky, with the reference
 * at index 0, and go through match_frames_to_reference; the outcome is compared with the map that
 * made each list. Those maps run from reference to frame while the result runs from frame to
 * reference, so expected values come from the inverse.
 */
#include "engine/fields/fields.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "engine/registration_fixtures.hpp"

namespace nightloom::fields {
namespace {

using test::sky_around;
using test::star_records;

/// Star lists: frame 0 the sky as the reference sees it, frame k the same
/// stars moved by maps[k] (reference -> frame), all stars kept.
std::vector<std::vector<stars::StarRecord>> lists_for(const std::vector<testsupport::Affine>& maps,
                                                      std::size_t w, std::size_t h) {
  const auto sky = sky_around(w, h, 0, 120, 3.0, 5);
  std::vector<std::vector<stars::StarRecord>> out;
  out.push_back(star_records(sky));
  for (const auto& m : maps) out.push_back(star_records(testsupport::transform_stars(sky, m)));
  return out;
}

TEST(FieldMatch, CoverageDecidesBetweenMatchAndAnotherField) {
  struct Case {
    const char* what;
    std::size_t w, h;
    testsupport::Affine to_frame;
    bool accepted;
    double share;
  };
  // The shares follow from the overlap. A shift of 12 by 7 leaves 588 x 393 pixels, a shift of 360
  // leaves 240 of 600 columns, and a 600 x 400 frame turned about its centre covers only the
  // middle 400 x 400.
  const Case cases[] = {
      {"small dither", 600, 400, testsupport::Affine::translation(12, -7), true, (588.0 * 393.0) / (600.0 * 400.0)},
      {"shifted by 0.6 of the width", 600, 400, testsupport::Affine::translation(360, 0), false, 0.4},
      {"square turned 90 degrees", 500, 500, testsupport::Affine::similarity(0, 0, 90, 1, 250, 250), true, 1.0},
      {"3:2 frame turned 90 degrees", 600, 400, testsupport::Affine::similarity(0, 0, 90, 1, 300, 200), true,
       2.0 / 3.0},
  };
  for (const Case& c : cases) {
    const auto lists = lists_for({c.to_frame}, c.w, c.h);
    const std::uint64_t frames[] = {1};
    const auto got = match_frames_to_reference(lists, 0, frames, c.w, c.h, {});
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].first, 1u);
    EXPECT_EQ(got[0].second.has_value(), c.accepted) << c.what;
    if (!c.accepted) {
      ASSERT_FALSE(got[0].second.has_value());
      EXPECT_EQ(got[0].second.error().message(), "no matching star pattern found") << c.what;
    }
    // The share itself, from the true frame -> reference map.
    const auto t = c.to_frame.inverse();
    // The test map's c and f go last here, after a, b, d and e.
    const AffineTransform truth{static_cast<float>(t.a), static_cast<float>(t.b), static_cast<float>(t.d),
                                static_cast<float>(t.e), static_cast<float>(t.c), static_cast<float>(t.f)};
    EXPECT_NEAR(covered_share(truth, c.w, c.h), c.share, 1e-4) << c.what;
  }
}

TEST(FieldMatch, ResultsKeepInputOrderAndProgressCountsEveryFrame) {
  std::vector<testsupport::Affine> maps;
  for (int k = 0; k < 6; ++k) maps.push_back(testsupport::Affine::translation(3.0 * k, -2.0 * k));
  const auto lists = lists_for(maps, 400, 300);
  const std::uint64_t frames[] = {5, 2, 6, 1};
  std::mutex m;
  std::vector<std::uint64_t> seen;
  // The lock and the later sort allow calls from several threads in any order; only the set of
  // counts 1 to 4 matters.
  const auto got = match_frames_to_reference(lists, 0, frames, 400, 300, [&](std::uint64_t done, std::uint64_t total) {
    EXPECT_EQ(total, 4u);
    std::lock_guard lock(m);
    seen.push_back(done);
  });
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(got[k].first, frames[k]);
    ASSERT_TRUE(got[k].second.has_value());
    // Frame k was made with maps[k - 1], so frame 5 moved by +12 in x and its way back must be
    // -12.
    EXPECT_NEAR(got[k].second->transform.tx, -3.0 * static_cast<double>(frames[k] - 1), 0.05);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST(FieldMatch, EmptyListNeverCallsTheCallback) {
  // Without maps the list still holds the reference, so only the request is empty.
  const auto lists = lists_for({}, 400, 300);
  bool called = false;
  const auto got = match_frames_to_reference(lists, 0, {}, 400, 300, [&](auto, auto) { called = true; });
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace nightloom::fields

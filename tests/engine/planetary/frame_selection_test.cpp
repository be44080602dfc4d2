/*
 * Checks how many frames are kept for a given share, and which ones. The helpers turn plain
 * sharpness lists into grade records and read the chosen indices back, so a table row needs only a
 * list, a share and the expected indices. Selection marks records in place without reordering
 * them.
 */
#include "engine/planetary/frame_selection.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace nightloom::planetary {
namespace {

std::vector<PlanetaryFrameGrade> grades(const std::vector<float>& sharpness) {
  std::vector<PlanetaryFrameGrade> out(sharpness.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].index = i;
    out[i].sharpness = sharpness[i];
    out[i].selected = true;  // must be rewritten
  }
  return out;
}

// Indices come back in frame order, not by sharpness, so the expected lists are ascending.
std::vector<std::size_t> selected(const std::vector<PlanetaryFrameGrade>& g) {
  std::vector<std::size_t> out;
  for (const auto& r : g)
    if (r.selected) out.push_back(r.index);
  return out;
}

TEST(PlanetarySelectBestFrames, KeepsTheRoundedShareOfTheSharpest) {
  struct Case {
    std::vector<float> sharpness;
    float keep;
    std::vector<std::size_t> expect;
  };
  std::vector<float> thousand(1000);
  // Values run from 1 to 997 and then restart at 1, 2, 3 for the last three frames, which leaves
  // index 996 as the single sharpest.
  for (std::size_t i = 0; i < thousand.size(); ++i) thousand[i] = static_cast<float>(i % 997) + 1.0f;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The share is rounded with halves going up, and at least one frame is asked for; frames without
  // positive sharpness are then dropped. For {4, -1, 0, 2} at 1.0 four are asked for, but only
  // frames 0 and 3 qualify.
  const Case cases[] = {
      {thousand, 0.0f, {996}},                                       // 0.0005 * 1000 = 0.5 -> 1
      {{5, 1, 9, 3, 7, 2, 8, 4, 6, 10}, 0.25f, {2, 6, 9}},           // 2.5 -> 3
      {{0, 0, 0}, 1.0f, {}},                                         // zero sharpness never kept
      {{3, 0.5f, 2}, 1.0f, {0, 1, 2}},                               // least sharp still positive
      {{4, 9, 9, 1}, 0.25f, {1}},                                    // tie: the earlier frame
      {{4, 9, 1}, 7.0f, {0, 1, 2}},                                  // above 1 keeps all positives
      {{4, -1, 0, 2}, 1.0f, {0, 3}},
      {{1}, 0.5f, {0}},
      {{0}, 0.5f, {}},
      {{4, 9, 1}, nan, {1}},                                         // NaN keep keeps one
  };
  for (const Case& c : cases) {
    auto g = grades(c.sharpness);
    const std::size_t n = select_best_frames(g, c.keep);
    EXPECT_EQ(selected(g), c.expect) << "keep " << c.keep << " of " << c.sharpness.size();
    // The return value counts the frames actually marked, which can be below the rounded share.
    EXPECT_EQ(n, c.expect.size());
    for (std::size_t i = 0; i < g.size(); ++i) EXPECT_EQ(g[i].index, i);  // order kept
  }
  std::vector<PlanetaryFrameGrade> empty;
  // The minimum of one does not apply to an empty list.
  EXPECT_EQ(select_best_frames(empty, 1.0f), 0u);
}

}  // namespace
}  // namespace nightloom::planetary

#include "engine/stacking/fixed_pattern.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace nightloom::fixedpattern {
namespace {

using stars::StarRecord;
using Lists = std::vector<std::vector<StarRecord>>;

StarRecord star(float x, float y, float fwhm = 2.0f) {
  StarRecord s;
  s.x = x;
  s.y = y;
  s.fwhm = fwhm;
  s.pixels = 9;
  return s;
}

/// `count` compact stars at random places of a 2000 x 2000 field; different
/// lists never share a position (real stars move between dithered frames).
std::vector<StarRecord> field_stars(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> pos(200.0f, 1800.0f);
  std::vector<StarRecord> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(star(pos(rng), pos(rng)));
  return out;
}

struct RepeatCase {
  std::size_t lists;     // non-empty lists
  std::size_t carrying;  // lists holding the repeating compact star
  bool is_defect;
};

// Printed in the test's listing and failures; without it the parameter
// shows as raw bytes, padding included.
void PrintTo(const RepeatCase& c, std::ostream* os) {
  *os << c.carrying << " of " << c.lists << " lists, " << (c.is_defect ? "a defect" : "no defect");
}

std::string repeat_case_name(const ::testing::TestParamInfo<RepeatCase>& info) {
  return std::to_string(info.param.carrying) + "Of" + std::to_string(info.param.lists) +
         (info.param.is_defect ? "Defect" : "NoDefect");
}

class RepeatingStar : public ::testing::TestWithParam<RepeatCase> {};

// The hot pixel at (100.2, 50.7) appears in the first `carrying` lists with
// offsets up to 0.2 px; the last of them has one star more than the others
// and so is the reference.
TEST_P(RepeatingStar, BecomesADefectOnlyWithEnoughMatches) {
  const RepeatCase c = GetParam();
  Lists lists;
  for (std::size_t i = 0; i < c.lists; ++i) {
    auto list = field_stars(30, static_cast<unsigned>(100 + i));
    if (i < c.carrying) {
      const float off = 0.2f * static_cast<float>(i % 3) / 2.0f;  // 0, 0.1, 0.2
      list.insert(list.begin() + 7, star(100.2f + off * 0.6f, 50.7f - off * 0.8f, 1.1f));
    }
    lists.push_back(std::move(list));
  }
  const Lists before = lists;
  const FixedPatternScan scan = detect_fixed_pattern(lists);
  if (!c.is_defect) {
    EXPECT_EQ(scan, FixedPatternScan{});
    EXPECT_EQ(lists.size(), before.size());
    for (std::size_t i = 0; i < lists.size(); ++i) EXPECT_EQ(lists[i].size(), before[i].size());
    return;
  }
  const StarRecord& ref = before[c.carrying - 1][7];
  ASSERT_EQ(scan.defects.size(), 1u);
  EXPECT_EQ(scan.defects[0], (Defect{ref.x, ref.y}));
  EXPECT_EQ(scan.removed, c.carrying);
  EXPECT_TRUE(scan.sparse_frames.empty());
  for (std::size_t i = 0; i < lists.size(); ++i) {
    ASSERT_EQ(lists[i].size(), 30u) << "list " << i;
    // The rest keeps its order: the random stars, without the hot pixel.
    const auto expected = field_stars(30, static_cast<unsigned>(100 + i));
    for (std::size_t k = 0; k < 30; ++k) EXPECT_EQ(lists[i][k].x, expected[k].x);
  }
}

INSTANTIATE_TEST_SUITE_P(FixedPattern, RepeatingStar,
                         ::testing::Values(RepeatCase{10, 6, true}, RepeatCase{10, 5, false},
                                           RepeatCase{25, 16, true}, RepeatCase{25, 15, false},
                                           RepeatCase{5, 5, true}, RepeatCase{5, 4, false}),
                         repeat_case_name);

TEST(FixedPattern, RequiredMatchesUseSinglePrecision) {
  struct Case {
    std::size_t k;
    std::size_t needed;
  };
  for (const Case c : {Case{5, 5}, Case{6, 5}, Case{7, 5}, Case{8, 5}, Case{9, 6}, Case{10, 6},
                       Case{25, 16}, Case{50, 31}, Case{100, 61}}) {
    EXPECT_EQ(required_matches(c.k), c.needed) << "k = " << c.k;
  }
}

TEST(FixedPattern, FourIdenticalListsAreNeverTouched) {
  Lists lists(4, {star(10.0f, 10.0f), star(20.0f, 30.0f)});
  lists.push_back({});  // an empty list does not count
  const Lists before = lists;
  EXPECT_EQ(detect_fixed_pattern(lists), FixedPatternScan{});
  for (std::size_t i = 0; i < lists.size(); ++i) EXPECT_EQ(lists[i].size(), before[i].size());
}

TEST(FixedPattern, WideStarsAreNeitherDefectsNorRemoved) {
  Lists lists;
  for (std::size_t i = 0; i < 8; ++i) {
    lists.push_back({star(300.0f, 300.0f, 4.5f), star(40.0f, 40.0f, 4.0f), star(40.1f, 40.0f, 4.5f),
                     star(40.2f, 40.3f, std::nanf(""))});
  }
  const FixedPatternScan scan = detect_fixed_pattern(lists);
  ASSERT_EQ(scan.defects, (std::vector<Defect>{{40.0f, 40.0f}}));
  EXPECT_EQ(scan.removed, 8u);
  for (const auto& list : lists) {
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].fwhm, 4.5f);  // the repeating wide star stays
    EXPECT_EQ(list[1].fwhm, 4.5f);  // a wide star 0.1 px from the defect stays
    EXPECT_TRUE(std::isnan(list[2].fwhm));
  }
}

TEST(FixedPattern, TheLaterOfTwoFullestListsIsTheReference) {
  Lists lists;
  for (std::size_t i = 0; i < 6; ++i) {
    const float off = 0.05f * static_cast<float>(i);
    std::vector<StarRecord> list{star(10.0f + off, 20.0f - off)};
    if (i == 2 || i == 4) list.push_back(star(900.0f + 50.0f * static_cast<float>(i), 500.0f));
    lists.push_back(list);
  }
  const FixedPatternScan scan = detect_fixed_pattern(lists);
  ASSERT_EQ(scan.defects.size(), 1u);
  EXPECT_EQ(scan.defects[0], (Defect{10.0f + 0.05f * 4.0f, 20.0f - 0.05f * 4.0f}));
}

TEST(FixedPattern, ListsLeftWithTwentyFourStarsOrFewerAreSparse) {
  // Lists 0..5 carry the hot pixel; 1 keeps exactly 24 real stars, 2 keeps
  // 25, 6 is empty and 7 holds 10 stars without the hot pixel.
  const std::vector<std::size_t> real{40, 24, 25, 30, 30, 30, 0, 10};
  Lists lists;
  for (std::size_t i = 0; i < real.size(); ++i) {
    auto list = field_stars(real[i], static_cast<unsigned>(7 + i));
    if (i < 6) list.push_back(star(512.5f, 256.5f, 1.0f));
    lists.push_back(std::move(list));
  }
  const FixedPatternScan scan = detect_fixed_pattern(lists);
  ASSERT_EQ(scan.defects, (std::vector<Defect>{{512.5f, 256.5f}}));
  EXPECT_EQ(scan.removed, 6u);
  EXPECT_EQ(scan.sparse_frames, (std::vector<std::uint64_t>{1, 6, 7}));
}

// ---- Removal ----------------------------------------------------------------

/// Independent repair of one plane: distances in double precision, the
/// ring sorted with std::sort, the upper median written into the disc.
void reference_repair(std::vector<float>& plane, std::size_t w, std::size_t h, Defect d) {
  std::vector<std::size_t> disc;
  std::vector<float> ring;
  for (std::size_t r = 0; r < h; ++r) {
    for (std::size_t c = 0; c < w; ++c) {
      const double dist = std::hypot(double(c) - d[0], double(r) - d[1]);
      if (dist <= 3.0) {
        disc.push_back(r * w + c);
      } else if (dist <= 6.0) {
        ring.push_back(plane[r * w + c]);
      }
    }
  }
  if (ring.empty()) return;
  std::sort(ring.begin(), ring.end());
  for (std::size_t at : disc) plane[at] = ring[ring.size() / 2];
}

ImageBuf ramp(std::size_t w, std::size_t h, std::size_t channels) {
  ImageBuf img(w, h, channels);
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        img.at(c, x, y) = 0.01f * float(x) + 0.003f * float(y * y % 17) + 0.5f * float(c);
      }
    }
  }
  return img;
}

TEST(FixedPatternRemoval, FillsTheDiscWithTheRingMedian) {
  ImageBuf img(40, 30, 1);
  for (float& v : img.data) v = 0.2f;
  // A hot pixel and its glow, and a ring that is not flat.
  img.at(0, 20, 15) = 5.0f;
  img.at(0, 21, 15) = 1.0f;
  img.at(0, 20, 10) = 0.25f;  // distance 5: in the ring
  const Defect d{20.2f, 15.1f};
  std::vector<float> expected = img.data;
  reference_repair(expected, 40, 30, d);
  remove_fixed_pattern(img, std::span<const Defect>(&d, 1));
  EXPECT_EQ(img.data, expected);
  EXPECT_EQ(img.at(0, 20, 15), 0.2f);
  EXPECT_EQ(img.at(0, 21, 15), 0.2f);
  EXPECT_EQ(img.at(0, 20, 10), 0.25f);
}

TEST(FixedPatternRemoval, ADefectAtTheCornerUsesTheRingThatExists) {
  ImageBuf img = ramp(20, 20, 1);
  const Defect d{0.4f, 0.4f};
  std::vector<float> expected = img.data;
  reference_repair(expected, 20, 20, d);
  remove_fixed_pattern(img, std::span<const Defect>(&d, 1));
  EXPECT_EQ(img.data, expected);
  EXPECT_NE(img.at(0, 0, 0), ramp(20, 20, 1).at(0, 0, 0));
  EXPECT_EQ(img.at(0, 3, 3), ramp(20, 20, 1).at(0, 3, 3));  // 3.68 px away: ring, unchanged
}

TEST(FixedPatternRemoval, ALaterRingSeesAnEarlierFill) {
  // A glowing hot pixel at (15, 20) and a second one 4 px to the right,
  // whose ring reaches into the first one's glow.
  ImageBuf img = ramp(40, 40, 3);
  const std::vector<Defect> defects{{15.0f, 20.0f}, {19.0f, 20.0f}};
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 17; y <= 23; ++y) {
      for (std::size_t x = 12; x <= 18; ++x) {
        if (std::hypot(double(x) - 15.0, double(y) - 20.0) <= 3.0) img.at(c, x, y) = 9.0f;
      }
    }
  }
  ImageBuf expected = img.clone();
  for (std::size_t c = 0; c < 3; ++c) {
    std::vector<float> plane(expected.plane(c).begin(), expected.plane(c).end());
    for (const Defect& d : defects) reference_repair(plane, 40, 40, d);
    std::copy(plane.begin(), plane.end(), expected.plane_mut(c).begin());
  }
  // Repairing both from the untouched picture would give other values.
  ImageBuf simultaneous = img.clone();
  {
    ImageBuf first = img.clone();
    remove_fixed_pattern(first, std::span<const Defect>(&defects[0], 1));
    ImageBuf second = img.clone();
    remove_fixed_pattern(second, std::span<const Defect>(&defects[1], 1));
    simultaneous = first;
    for (std::size_t i = 0; i < img.data.size(); ++i) {
      if (second.data[i] != img.data[i]) simultaneous.data[i] = second.data[i];
    }
  }
  remove_fixed_pattern(img, defects);
  EXPECT_EQ(img.data, expected.data);
  EXPECT_NE(img.data, simultaneous.data);
}

TEST(FixedPatternRemoval, DefectsOutsideThePictureChangeNothing) {
  ImageBuf img = ramp(16, 12, 2);
  const ImageBuf before = img.clone();
  const std::vector<Defect> far{{-40.0f, 5.0f}, {100.0f, 5.0f}, {5.0f, 1e9f}, {std::nanf(""), 3.0f}};
  remove_fixed_pattern(img, far);
  EXPECT_EQ(img.data, before.data);
}

}  // namespace
}  // namespace nightloom::fixedpattern

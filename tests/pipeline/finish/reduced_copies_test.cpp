/*
 * Checks how a master is shrunk for faster renders and how the numbers steering those renders are
 * found. The longer side picks a factor, a box mean of that factor makes the copy, and the copy is
 * kept on the session with its sky mask and, once known, its share. The level, black point and
 * share search are tested on made-up data whose answers can be worked out by hand, so a failure
 * points at one step.
 */
#include "pipeline/finish/reduced_copies.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "engine/finishing/master_black_point.hpp"
#include "engine/finishing/stretch.hpp"
#include "imagebuf/stats.hpp"
#include "pipeline/finish/render_slots.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {
namespace {

TEST(ReducedCopies, FactorsByLongerSide) {
  struct Case {
    std::size_t side;
    std::optional<std::uint64_t> proxy;
    std::optional<std::uint64_t> quick;
  };
  // Sides sit on both sides of each step. The quick values agree with side / 1280 rounded up: 2560
  // gives 2, 2561 gives 3, and 6000 / 1280 = 4.69 gives 5. A proxy first appears at 2880.
  const Case cases[] = {
      {1280, std::nullopt, std::nullopt}, {1281, std::nullopt, 2}, {2560, std::nullopt, 2},
      {2561, std::nullopt, 3},            {2879, std::nullopt, 3}, {2880, 2, 3},
      {4799, 2, 4},                       {4800, 3, 4},            {6000, 3, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proxy_factor(c.side), c.proxy) << c.side;
    EXPECT_EQ(quick_factor(c.side), c.quick) << c.side;
  }
}

TEST(ReducedCopies, QuickPreviewOfA1281PxMasterIs641Px) {
  Session s;
  s.master = ImageBuf(1281, 40, 3);
  s.sky_weight.assign(1281 * 40, 1.0f);
  // The odd width rounds up: 1281 columns make 640 full pairs and one column left over, so 641,
  // while 40 rows make exactly 20.
  ASSERT_TRUE(ensure_quick_preview(s));
  EXPECT_EQ(s.quick_preview->factor, 2u);
  EXPECT_EQ(s.quick_preview->image.width, 641u);
  EXPECT_EQ(s.quick_preview->image.height, 20u);
  EXPECT_EQ(s.quick_preview->sky_mask.size(), 641u * 20u);
  EXPECT_FALSE(s.quick_preview->share.has_value());

  // A copy found larger than 1280 px is dropped with the render stars.
  s.quick_preview->image = ImageBuf(1300, 4, 3);
  // An empty record is enough here, because only its presence is checked after the rebuild.
  s.render_stars = RenderStars{};
  ASSERT_TRUE(ensure_quick_preview(s));
  EXPECT_EQ(s.quick_preview->image.width, 641u);
  EXPECT_FALSE(s.render_stars.has_value());

  Session small;
  small.master = ImageBuf(1280, 40, 3);
  // At 1280 px neither factor has a value, so no copy is made and both calls return false.
  EXPECT_FALSE(ensure_quick_preview(small));
  EXPECT_FALSE(ensure_render_proxy(small));
}

TEST(ReducedCopies, RenderProxyOf2880PxMasterIsHalved) {
  Session s;
  s.master = ImageBuf(2880, 10, 1);
  ASSERT_TRUE(ensure_render_proxy(s));
  EXPECT_EQ(s.render_proxy->factor, 2u);
  EXPECT_EQ(s.render_proxy->image.width, 1440u);
  EXPECT_EQ(s.render_proxy->image.height, 5u);
  // This session has no sky weight, so the copy gets no mask, unlike the quick preview tested
  // above.
  EXPECT_TRUE(s.render_proxy->sky_mask.empty());
}

TEST(DownscaleBox, EdgeBlocksAverageOnlyWhatExists) {
  // 5 x 3, two planes, values x + 10 y (+100 on plane 1).
  ImageBuf in(5, 3, 2);
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t y = 0; y < 3; ++y)
      for (std::size_t x = 0; x < 5; ++x) in.at(c, x, y) = static_cast<float>(x + 10 * y + 100 * c);
  const ImageBuf out = downscale_box(in, 2);
  ASSERT_EQ(out.width, 3u);
  ASSERT_EQ(out.height, 2u);
  ASSERT_EQ(out.channels, 2u);
  // (0..1, 0..1): mean of 0, 1, 10, 11 = 5.5; last column one input column
  // (x = 4): mean of 4, 14 = 9; last row one input row (y = 2): 20.5; corner 24.
  const std::vector<float> plane0 = {5.5f, 7.5f, 9.0f, 20.5f, 22.5f, 24.0f};
  // Planes are stored one after the other with 3 x 2 = 6 values each, so index 6 + i is the same
  // pixel on plane 1, whose mean is 100 higher.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_FLOAT_EQ(out.data[i], plane0[i]) << i;
    EXPECT_FLOAT_EQ(out.data[6 + i], plane0[i] + 100.0f) << i;
  }
  EXPECT_EQ(downscale_box(in, 1).data, in.data);
}

TEST(DownscaleBox, SameBitsAtOneAndEightThreads) {
  // Neither side divides by 3 (both leave 2), so partial blocks at the right and bottom edges are
  // compared as well.
  ImageBuf in(1037, 611, 3);
  testsupport::add_gaussian_noise(in, 0.3, 17);
  ImageBuf one, eight;
  {
    par::ThreadLimit limit(1);
    one = downscale_box(in, 3);
  }
  {
    par::ThreadLimit limit(8);
    eight = downscale_box(in, 3);
  }
  // Exact equality, with no tolerance: the split of the work among threads must not change a
  // result.
  EXPECT_EQ(one.data, std::vector<float>(eight.data));
}

TEST(LuminanceP20, FifthOfTheSortedSamples) {
  ImageBuf grey(10, 10, 1);
  // The ramp runs downwards, so the samples are not in order already. Once sorted, each value
  // equals its position, and position 100 / 5 = 20 holds 20.
  for (std::size_t i = 0; i < 100; ++i) grey.data[i] = static_cast<float>(99 - i);
  EXPECT_EQ(luminance_p20(grey), 20.0f);
  grey.data[0] = std::nanf("");  // 99 finite values left: position 19
  EXPECT_EQ(luminance_p20(grey), 19.0f);
  ImageBuf none(2, 1, 1);
  // With no finite sample left there is nothing to sort, and the level is 0 instead of NaN.
  none.data[0] = none.data[1] = std::nanf("");
  EXPECT_EQ(luminance_p20(none), 0.0f);
}

TEST(MasterBlackPoint, MedianLessKTimesTheSpread) {
  ImageBuf grey(100, 50, 1);
  testsupport::add_gaussian_noise(grey, 0.01, 5);
  for (float& v : grey.data) v += 0.1f;
  std::vector<float> values(grey.data.begin(), grey.data.end());
  std::vector<float> sorted = values;
  const float m = stats::upper_median(sorted);
  const float sigma = stats::mad_sigma(values, m);
  EXPECT_FLOAT_EQ(stretch::master_black_point(grey, std::nullopt), m - 2.8f * sigma);
  {
    // The scope replaces the default factor of 2.8 only inside this block; the colour check below
    // relies on 2.8 being back.
    stretch::ShadowClipFactorScope clip(1.5f);
    EXPECT_FLOAT_EQ(stretch::master_black_point(grey, std::nullopt), m - 1.5f * sigma);
  }
  // Gains weigh the colour planes: R only, with gain 3.
  ImageBuf colour(100, 50, 3);
  std::copy(grey.data.begin(), grey.data.end(), colour.data.begin());
  const float weighted = stretch::master_black_point(colour, std::array<float, 3>{3.0f, 0.2f, 1.0f});
  std::vector<float> r(values.size());
  // The expected red weight is the luminance share times the gain, 0.2126 x 3 = 0.6378. The gains
  // of the other planes do not enter.
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = values[i] * (0.2126f * 3.0f);
  std::vector<float> rs = r;
  const float rm = stats::upper_median(rs);
  EXPECT_FLOAT_EQ(weighted, rm - 2.8f * stats::mad_sigma(r, rm));
  EXPECT_EQ(stretch::master_black_point(ImageBuf(), std::nullopt), 0.0f);
}

TEST(ShareSearch, FirstErrorOfZeroStopsAfterOneRender) {
  // The first trial is 1/k = 1/4. Only that share returns the target, so a search starting
  // elsewhere would see 99 and need more renders.
  const ShareSearch found = search_share(4, 2.0f, [](float s) { return s == 0.25f ? 2.0f : 99.0f; });
  EXPECT_EQ(found.renders, 1u);
  EXPECT_EQ(found.share, 0.25f);
}

TEST(ShareSearch, ConvergesOnACraftedResponse) {
  struct Case {
    std::uint64_t k;
    float root;  ///< the share at which the render matches the target
  };
  // The roots lie on both sides of the first trial 1/k. For k = 2 the trial at 0.5 gives 0.3 x (1
  // + 0.25 - 0.64) = 0.183, below 0.3, so the share has to rise; for k = 3 it has to fall from
  // 0.33 to 0.1.
  for (const Case c : {Case{2, 0.8f}, Case{3, 0.1f}, Case{5, 0.6f}}) {
    // A curved response, rising with the share: p20 = target (1 + (s^2 - root^2)).
    const float target = 0.3f;
    const ShareSearch found =
        search_share(c.k, target, [&](float s) { return target * (1.0f + (s * s - c.root * c.root)); });
    EXPECT_NEAR(found.share, c.root, 0.01f) << c.k;
    EXPECT_LE(found.renders, 8u);
  }
  // Nothing to bracket: a response above the target everywhere keeps the
  // better of 1/k and 0 after two renders.
  const ShareSearch above = search_share(2, 1.0f, [](float s) { return 1.5f + s; });
  // The share 0.5 gives 2.0 (error 1.0) and 0 gives 1.5 (error 0.5), so 0 is kept.
  EXPECT_EQ(above.renders, 2u);
  EXPECT_EQ(above.share, 0.0f);
}

TEST(QuickShare, WithoutChannelCompositionNoCalibration) {
  Session s;
  s.learned = true;
  s.master = ImageBuf(2000, 20, 3);
  ASSERT_TRUE(ensure_quick_preview(s));
  s.render_table[Style::natural] = ImageBuf(2000, 20, 3);
  // A full-size look is present, but no colour source is set, so the share stays 1 and is not
  // stored on the preview.
  EXPECT_EQ(quick_share(s, Style::natural), 1.0f);
  EXPECT_FALSE(s.quick_preview->share.has_value());
  // Composed but with a stored share: used as it is.
  s.colour_source = {1, 3};
  s.quick_preview->share = 0.4f;
  EXPECT_EQ(quick_share(s, Style::natural), 0.4f);
  // Composed, learned, no full-size look to calibrate against: 1, nothing stored.
  s.quick_preview->share.reset();
  s.render_table.clear();
  EXPECT_EQ(quick_share(s, Style::natural), 1.0f);
  EXPECT_FALSE(s.quick_preview->share.has_value());
  EXPECT_FALSE(learned_cache_enabled());
}

}  // namespace
}  // namespace nightloom::pipeline

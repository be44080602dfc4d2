/*
 * Checks the star-related finishing stages on synthetic pictures, first one by one and then inside
 * the whole chain. A single-stage test builds a Ctx, puts masks, star lists or parameters into it,
 * calls the stage, and compares the picture in the context with a copy taken earlier or with
 * values worked out by hand. Star data is either written straight into the context or produced by
 * render_stars_stage, which then has to run before the stages that use it. Several tests pin an
 * environment variable with ScopedEnv so the surrounding shell can't change the outcome. The last
 * tests call finish_style and look at its diagnostic lines and at bit equality between thread
 * counts.
 */
#include "pipeline/finish/star_stages.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/finishing/star_repair.hpp"
#include "engine/starmgmt/star_disc_mask.hpp"
#include "pipeline/finish_test_env.hpp"
#include "pipeline/finish/planet_ending.hpp"
#include "pipeline/finish/render_slots.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"
#include "pipeline/finish/stage_checkpoint.hpp"
#include <sstream>

namespace nightloom {
namespace {

namespace ts = testsupport;
using finish_test::ScopedEnv;
using pipeline::FinishContext;
using pipeline::FinishRequest;
using stars::StarRecord;

const ColorAdjustments kStarStagesNeutral{};
const Adjustments kNoAdjustments{};

// Records from here differ only in position and width; pixel count, flux and the round axis ratio
// are fixed so they can't explain a different result.
StarRecord record(float x, float y, float fwhm) {
  StarRecord s;
  s.x = x;
  s.y = y;
  s.fwhm = fwhm;
  s.pixels = 20;
  s.flux = 10;
  s.axis_ratio = 1;
  return s;
}

/// A finished colour field: sky 0.1, noise 0.005, Gaussian stars of FWHM 2.5..6.
ImageBuf finished_field(std::size_t w, std::size_t h, std::uint64_t seed, std::vector<ts::Star>* drawn = nullptr,
                        std::vector<double> colour = {1.0, 1.0, 1.0}) {
  ImageBuf p(w, h, 3);
  std::fill(p.data.begin(), p.data.end(), 0.1f);
  ts::RandomStarOptions o;
  // One star per 900 pixels: 160 x 120 asks for 21 stars, 64 x 48 for 3.
  o.count = w * h / 900;
  o.width = w;
  o.height = h;
  o.margin_px = 12;
  o.flux_min = 1.0;
  o.flux_max = 12.0;
  o.fwhm_px = 4.0;
  o.min_separation_px = 14;
  std::vector<ts::Star> stars = ts::random_stars(o, seed);
  // Replaces the common width of 4 with a cycle of eight, in steps of 0.5: index 0 gets 2.5, index
  // 1 gets 3.0, index 7 gets 6.0, index 8 starts again at 2.5.
  for (std::size_t i = 0; i < stars.size(); ++i) stars[i].fwhm_px = 2.5 + 3.5 * double(i % 8) / 7.0;
  ts::add_stars(p, stars, {}, colour);
  // The noise has its own seed, so it does not repeat the random sequence that placed the stars.
  ts::add_gaussian_noise(p, 0.005, seed + 1);
  // Handed out after the widths were changed, so a mask built from this list fits the stars as
  // painted.
  if (drawn) *drawn = stars;
  return p;
}

// Owns everything a stage call needs. Member order matters: members are initialised in the order
// they are declared, so adjustments, measurement and source must stand before request, and request
// before ctx. Tests set adjustments after construction and expect the stage to follow, so request
// has to see this very member.
struct Ctx {
  Adjustments adjustments;
  std::optional<SceneMeasurement> measurement;
  ImageBuf source;
  FinishRequest request{source,
                        TargetKind::nebula,
                        Style::enhanced,
                        adjustments,
                        kStarStagesNeutral,
                        {},
                        measurement,
                        {},
                        0,
                        false};
  FinishContext ctx{request, {}, {}, std::nullopt, {}, false, {}};
  // source takes its copy in the initialiser list, before the body moves the same picture into the
  // context. Moving first would leave source empty.
  explicit Ctx(ImageBuf picture) : source(picture) { ctx.picture = std::move(picture); }
};

TEST(StarStages, CacheAspectTable) {
  // Both sizes have a ratio of 2. In the next case 1000 / 600 is about 1.67 and is refused, while
  // 4000 x 3000 and 1000 x 750 share 4/3. A zero width never fits.
  EXPECT_TRUE(pipeline::cache_fits(2000, 1000, 1000, 500));
  EXPECT_FALSE(pipeline::cache_fits(2000, 1000, 1000, 600));
  EXPECT_TRUE(pipeline::cache_fits(4000, 3000, 1000, 750));
  EXPECT_FALSE(pipeline::cache_fits(0, 1000, 1000, 500));
}

TEST(StarStages, HaloStarsOnTheSky) {
  // The positions cover a pixel with a chosen weight, a half-way column, a coordinate that is not
  // a number, and one left of the picture. Only the second and fourth survive: a weight of exactly
  // 0.5 is not enough, and NaN points to no pixel.
  const std::vector<StarRecord> large = {record(2, 2, 8), record(5.5f, 2, 8),
                                         record(std::numeric_limits<float>::quiet_NaN(), 1, 8), record(-3, 1, 8)};
  std::vector<float> weight(8 * 4, 1.0f);
  weight[2 * 8 + 2] = 0.5f;  // exactly 0.5 at the first star's centre
  const auto on_sky = pipeline::halo_star_list(large, weight, 8, 4);
  ASSERT_EQ(on_sky.size(), 2u);
  EXPECT_EQ(on_sky[0].x, 5.5f);  // rounded to column 6
  EXPECT_EQ(on_sky[1].x, -3.0f);  // negative taken as column 0
  // Without a usable weight nothing is filtered, so even the NaN star stays. The same holds for 5
  // weights on a 32-pixel picture: their zeros would reject every star if they were read.
  EXPECT_EQ(pipeline::halo_star_list(large, {}, 8, 4).size(), 4u);
  EXPECT_EQ(pipeline::halo_star_list(large, std::vector<float>(5, 0.0f), 8, 4).size(), 4u);
}

TEST(StarStages, CombinedMapOverTheShorterLength) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each pixel takes the larger of the two values, and a NaN loses to a number: max(0.2, 0.5) =
  // 0.5, then NaN against 0.3 gives 0.3. The third value has no partner and is dropped.
  EXPECT_EQ(pipeline::combined_star_map(std::vector<float>{0.2f, nan, 0.0f}, std::vector<float>{0.5f, 0.3f}),
            (std::vector<float>{0.5f, 0.3f}));
  EXPECT_TRUE(pipeline::combined_star_map(std::vector<float>{1.0f}, {}).empty());
}

TEST(StarStages, DetailNeverBrightensStarsAndCalmsTheSky) {
  std::vector<ts::Star> drawn;
  Ctx c(finished_field(160, 120, 21, &drawn));
  std::vector<StarRecord> list;
  for (const ts::Star& s : drawn) list.push_back(record(float(s.x), float(s.y), float(s.fwhm_px)));
  c.ctx.stars.narrow_mask = starmgmt::star_disc_mask(160, 120, list, 1.5f);
  c.ctx.params.local_contrast = 0.6f;
  c.ctx.params.sharpening = 0.4f;
  const ImageBuf before = c.ctx.picture.clone();
  // Keeps a factor in the surrounding environment from scaling the local contrast of 0.6.
  const ScopedEnv lc("NIGHTLOOM_DSO_LC", nullptr);
  pipeline::detail_stage(c.ctx);
  const std::size_t n = before.plane_size();
  double sky_before = 0, sky_after = 0;
  std::size_t sky_n = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t ch = 0; ch < 3; ++ch) {
      // Only pixels fully inside a star disc are held to this, in each of the three channels;
      // partly masked edge pixels are not checked.
      if (c.ctx.stars.narrow_mask[i] >= 1.0f) ASSERT_LE(c.ctx.picture.data[ch * n + i], before.data[ch * n + i]);
    }
    // Sky noise is measured as squared differences between neighbours in the green plane, which
    // starts at offset n. The bound on i + 1 keeps the last pixel from reading into the blue
    // plane. Pairs that span a row end do no harm, because the same pairs are summed before and
    // after.
    if (c.ctx.stars.narrow_mask[i] == 0.0f && i + 1 < n) {
      const double d0 = before.data[n + i + 1] - before.data[n + i], d1 = c.ctx.picture.data[n + i + 1] - c.ctx.picture.data[n + i];
      sky_before += d0 * d0, sky_after += d1 * d1, ++sky_n;
    }
  }
  EXPECT_LT(sky_after, sky_before);
}

TEST(StarStages, DetailFactorTable) {
  struct Case {
    const char* factor;
    float expect;
    bool changes;
  };
  // The variable multiplies the parameter: 0.6 * 0 = 0 switches the stage off and 0.6 * 2 = 1.2.
  // "nan" parses as a number, so it reaches the parameter, but the picture must stay untouched.
  // "abc" does not parse, so 0.6 stays in force.
  for (const Case& k : {Case{"0", 0.0f, false}, Case{"2", 1.2f, true}, Case{"nan", std::nanf(""), false},
                        Case{"abc", 0.6f, true}}) {
    Ctx c(finished_field(64, 48, 3));
    c.ctx.params.local_contrast = 0.6f;
    const ImageBuf before = c.ctx.picture.clone();
    const ScopedEnv lc("NIGHTLOOM_DSO_LC", k.factor);
    pipeline::detail_stage(c.ctx);
    // NaN compares unequal to itself, so this case needs its own check.
    if (std::isnan(k.expect)) {
      EXPECT_TRUE(std::isnan(c.ctx.params.local_contrast));
    } else {
      EXPECT_FLOAT_EQ(c.ctx.params.local_contrast, k.expect) << k.factor;
    }
    EXPECT_EQ(c.ctx.picture.data != before.data, k.changes) << k.factor;
  }
}

TEST(StarStages, StarColourTable) {
  struct Case {
    std::optional<float> v;
    float grey_share;  // how much of a full-mask pixel's colour is left (negative: unchanged)
  };
  // No value, a value very close to 1, and NaN all leave the picture alone; 5 is capped at 3. The
  // near-1 case has teeth: scaling by 1.00005 would move red by about 4e-6, more than the
  // tolerance of 1e-6.
  for (const Case& k : {Case{std::nullopt, -1}, Case{1.00005f, -1}, Case{0.0f, 0.0f}, Case{5.0f, 3.0f},
                        Case{std::nanf(""), -1}}) {
    ImageBuf p(4, 1, 3);
    const float px[3] = {0.3f, 0.2f, 0.1f};
    for (std::size_t ch = 0; ch < 3; ++ch)
      for (std::size_t x = 0; x < 4; ++x) p.at(ch, x, 0) = px[ch];
    Ctx c(p);
    c.adjustments.star_saturation = k.v;
    c.ctx.stars.narrow_mask = {1.0f, 0.5f, 0.0f, 1.0f};
    pipeline::star_colour_stage(c.ctx);
    const float y = 0.2126f * 0.3f + 0.7152f * 0.2f + 0.0722f * 0.1f;
    for (std::size_t ch = 0; ch < 3; ++ch) {
      // Colour is scaled around the luminance y = 0.21404. With a share of 3, red becomes 0.214 +
      // 3 * 0.086 = 0.472, while blue would be 0.214 - 3 * 0.114 = -0.128 and is clamped to 0.
      const float expect = k.grey_share < 0 ? px[ch] : std::clamp(y + k.grey_share * (px[ch] - y), 0.0f, 1.0f);
      EXPECT_NEAR(c.ctx.picture.at(ch, 0, 0), expect, 1e-6f);
      // Column 2 has mask 0, so it must keep its exact bits, not just come close.
      EXPECT_EQ(c.ctx.picture.at(ch, 2, 0), px[ch]);
    }
  }
  // A single-channel picture has no colour to scale; the stage must accept it even with a full
  // mask and saturation 0.
  Ctx mono(ImageBuf(3, 1, 1));
  mono.adjustments.star_saturation = 0.0f;
  mono.ctx.stars.narrow_mask = {1, 1, 1};
  pipeline::star_colour_stage(mono.ctx);
  EXPECT_EQ(mono.ctx.picture.data, std::vector<float>(3, 0.0f));
}

TEST(StarStages, GreenCoresEndAtTheLimit) {
  ImageBuf p(128, 96, 3);
  std::fill(p.data.begin(), p.data.end(), 0.1f);
  ts::add_gaussian_noise(p, 0.005, 4);
  std::vector<float> mask(128 * 96, 0.0f);
  const std::size_t n = p.plane_size();
  std::vector<std::size_t> core;
  // Two 7 x 7 blocks give 98 core pixels, all far enough from the border for the index arithmetic
  // to stay inside the picture.
  for (const auto [cx, cy] : {std::pair{30, 30}, std::pair{90, 60}}) {
    for (int dy = -3; dy <= 3; ++dy)
      for (int dx = -3; dx <= 3; ++dx) {
        const std::size_t i = (cy + dy) * 128 + cx + dx;
        mask[i] = 1.0f;
        p.data[i] += 0.2f;
        p.data[2 * n + i] += 0.2f;
        // Red and blue each rise by 0.2, so u = 0.4 and the limit is 0.525 * 0.4 = 0.21. The
        // allowance is 2.5 times the noise of 0.005, which is 0.0125. With the extra 0.05, green
        // rises by 0.2725.
        p.data[n + i] += 0.525f * 0.4f + 0.05f + 0.0125f;  // 0.05 above the limit with the noise allowance
        core.push_back(i);
      }
  }
  Ctx c(p);
  c.ctx.stars.narrow_mask = mask;
  c.ctx.stars.wide_mask = mask;
  const ImageBuf before = c.ctx.picture.clone();
  const ScopedEnv old("NIGHTLOOM_DIAG_OLD_GREEN", nullptr);
  pipeline::star_green_stage(c.ctx);
  double over = 0;
  for (std::size_t i : core) {
    const float u = (c.ctx.picture.data[i] - 0.1f) + (c.ctx.picture.data[2 * n + i] - 0.1f);
    over += (c.ctx.picture.data[n + i] - 0.1f) - 0.525f * u;
  }
  // The mean over the cores starts near 0.0625 and should end near 0.0125. Averaging 98 pixels
  // cancels most of their noise, which makes the narrow tolerance of 0.004 workable.
  over /= core.size();
  EXPECT_NEAR(over, 2.5 * 0.005, 0.004);  // the limit: 0.525 u plus the noise allowance
  for (std::size_t i = 0; i < n; ++i)
    if (mask[i] == 0.0f) ASSERT_EQ(c.ctx.picture.data[n + i], before.data[n + i]);
  // A narrowband measurement leaves the stage to the chain's gate; a map of
  // the wrong length changes nothing.
  Ctx short_map(p);
  // Only the narrow mask is set, so the wide one stays empty and does not match the picture's
  // length.
  short_map.ctx.stars.narrow_mask = mask;
  pipeline::star_green_stage(short_map.ctx);
  EXPECT_EQ(short_map.ctx.picture.data, p.data);
}

TEST(StarStages, NarrowbandStarsTurnGrey) {
  std::vector<ts::Star> drawn;
  Ctx c(finished_field(160, 120, 8, &drawn, {1.0, 0.3, 0.6}));
  // Runs on the context as built, with no star list or mask prepared by the test.
  pipeline::narrowband_stars_stage(c.ctx);
  std::size_t checked = 0;
  for (const ts::Star& s : drawn) {
    // In faint stars the noise of 0.005 would disturb the ratios below too much to compare them.
    if (s.flux < 2.0) continue;
    const auto x = std::size_t(std::lround(s.x)), y = std::size_t(std::lround(s.y));
    // The sky of 0.1 is taken off first, because only the star's own light should be grey. Before
    // the stage, r / g is about 1 / 0.3.
    const float r = c.ctx.picture.at(0, x, y) - 0.1f, g = c.ctx.picture.at(1, x, y) - 0.1f,
                b = c.ctx.picture.at(2, x, y) - 0.1f;
    EXPECT_NEAR(r / g, 1.0f, 0.1f);
    EXPECT_NEAR(b / g, 1.0f, 0.1f);
    ++checked;
  }
  // Makes sure the loop did not pass simply because it skipped nearly every star.
  EXPECT_GE(checked, 3u);
}

TEST(StarStages, ReductionWithoutSkyWeightActsEverywhere) {
  // Without a sky weight the star work carries no weight plane; the
  // reduction then changes the picture as with a weight of 1 everywhere.
  Ctx c(finished_field(160, 120, 41));
  pipeline::render_stars_stage(c.ctx);
  EXPECT_TRUE(c.ctx.stars.weight.empty());
  ASSERT_FALSE(c.ctx.stars.stars.empty());
  c.ctx.params.star_reduction = 0.8f;
  // The reference is cloned before the stage runs, so both paths start from the same pixels and
  // use the same star list and strength.
  ImageBuf ones = c.ctx.picture.clone();
  const std::vector<stars::StarRecord> list =
      starmgmt::reduce_star_list(c.ctx.stars.stars, c.ctx.stars.halo_stars);
  starmgmt::reduce_stars(ones, list, 0.8f, std::vector<float>(ones.plane_size(), 1.0f));
  const ImageBuf before = c.ctx.picture.clone();
  pipeline::star_reduce_stage(c.ctx);
  // Without this check the equality below would also hold if neither path changed anything.
  EXPECT_NE(c.ctx.picture.data, before.data);
  EXPECT_EQ(c.ctx.picture.data, ones.data);
}

TEST(StarStages, TinyPicturesPassEveryStage) {
  const ScopedEnv tighten("NIGHTLOOM_TIGHTEN", "1e30");
  for (const auto [w, h, ch] : {std::tuple{1, 1, 3}, std::tuple{1, 1, 1}, std::tuple{5, 3, 2}, std::tuple{7, 7, 3}}) {
    ImageBuf p(w, h, ch);
    std::fill(p.data.begin(), p.data.end(), 0.5f);
    Ctx c(p);
    c.ctx.params.local_contrast = 1.0f;
    c.ctx.params.star_reduction = 1.0f;
    c.adjustments.star_saturation = 2.0f;
    pipeline::render_stars_stage(c.ctx);
    // Extreme records go in after render_stars_stage has filled the star data. A NaN or 1e30
    // coordinate has no valid pixel index, so stages must bound it before converting it.
    c.ctx.stars.halo_stars.push_back(record(std::nanf(""), 1e30f, 1e30f));
    c.ctx.stars.stars.push_back(record(0, 0, 1e30f));
    c.ctx.stars.wide_mask.assign(1, 1.0f);  // wrong length
    pipeline::star_halo_stage(c.ctx);
    pipeline::star_tighten_stage(c.ctx);
    pipeline::detail_stage(c.ctx);
    pipeline::star_reduce_stage(c.ctx);
    pipeline::star_colour_stage(c.ctx);
    pipeline::star_green_stage(c.ctx);
    pipeline::narrowband_stars_stage(c.ctx);
    // Only the size is compared; the point is that each stage returns on such shapes and values
    // without failing.
    EXPECT_EQ(c.ctx.picture.data.size(), std::size_t(w * h * ch));
  }
}

/// A linear colour master with tinted stars.
ImageBuf linear_master(std::size_t w, std::size_t h, std::uint64_t seed, std::vector<double> colour) {
  ImageBuf p(w, h, 3);
  std::fill(p.data.begin(), p.data.end(), 0.02f);
  ts::RandomStarOptions o;
  o.count = 40;
  o.width = w;
  o.height = h;
  o.margin_px = 14;
  o.flux_min = 2;
  o.flux_max = 40;
  o.min_separation_px = 16;
  ts::add_stars(p, ts::random_stars(o, seed), {}, colour);
  ts::add_gaussian_noise(p, 0.0005, seed + 1);
  return p;
}

/// The checkpoint labels a production render posts, in order (from the
/// statistics lines NIGHTLOOM_DIAG_STATS asks for).
std::vector<std::string> checkpoints(const ImageBuf& master, std::uint8_t source) {
  const ScopedEnv stats("NIGHTLOOM_DIAG_STATS", "1");
  // Capture has to begin before the render and end after it, or the lines would go to the real
  // error stream.
  testing::internal::CaptureStderr();
  const Adjustments adj;
  (void)pipeline::finish_style(master, TargetKind::nebula, Style::enhanced, adj, kStarStagesNeutral,
                               {0, 0}, std::nullopt, {}, source, false);
  std::istringstream lines(testing::internal::GetCapturedStderr());
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word, label;
    // Only lines whose first word is "stats" count, and the second word is the label. Other
    // diagnostic output, and lines with fewer than two words, are passed over.
    if (words >> word >> label && word == "stats") out.push_back(label);
  }
  return out;
}

TEST(StarStages, ProductionCheckpointsInChainOrderNoneOnThePlanetPath) {
  const ScopedEnv skip("NIGHTLOOM_DIAG_SKIP", nullptr);
  const ImageBuf master = linear_master(120, 90, 5, {1.0, 0.9, 0.7});
  const std::vector<std::string> seen = checkpoints(master, 0);
  const std::vector<std::string> order = {"start", "halo", "tighten", "enhance", "reduce", "starsat", "green"};
  // Matches a subsequence: at moves on only when the next expected label turns up, so other labels
  // may stand in between. If "tighten" were absent, at would stop at 2 instead of reaching 7.
  std::size_t at = 0;
  for (const std::string& label : seen)
    if (at < order.size() && label == order[at]) ++at;
  EXPECT_EQ(at, order.size()) << ::testing::PrintToString(seen);
  // With source 4 the same master must post no labels at all.
  EXPECT_TRUE(checkpoints(master, 4).empty());
}

TEST(StarStages, ProductionRenderSameBitsOnOneAndEightThreads) {
  const ImageBuf master = linear_master(200, 150, 13, {1.0, 0.9, 0.7});
  const Adjustments adj = [] {
    Adjustments a;
    a.star_saturation = 1.4f;
    a.levels_black = 0.999f;
    return a;
  }();
  ImageBuf one, eight;
  for (const int threads : {1, 8}) {
    // The limit lives for one pass of the loop, so the second render does not inherit the first
    // one's setting.
    const par::ThreadLimit l(threads);
    (threads == 1 ? one : eight) =
        pipeline::finish_style(master, TargetKind::nebula, Style::dramatic, adj, kStarStagesNeutral,
                               {0, 0}, std::nullopt, {}, 0, false)
            .picture;
  }
  // Exact equality is intended: a sum whose order depended on the number of threads would show up
  // in the last bits.
  EXPECT_EQ(one.data, eight.data);
}

}  // namespace
}  // namespace nightloom

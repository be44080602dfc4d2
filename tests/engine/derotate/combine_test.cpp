/*
 * Tests the merging of several planet captures into one picture at their middle moment, using
 * rendered Jupiters whose turn, centre and time are known. The combining tests go through the full
 * path: measure each disc, pick a reference, choose the turning direction, warp and blend. The
 * tests after them take its parts singly: the detail score that settles the direction, the limb
 * weights that fade the blend out towards the edge, and the weighted blend. Refused input is
 * compared by its exact sentence, and the last test demands the same bits for any of two thread
 * counts.
 */
#include "engine/derotate/combine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "engine/planes.hpp"
#include "engine/with_threads.hpp"
#include "support/globe_scene.hpp"

namespace nightloom::derotate {
namespace {

constexpr double pi = std::numbers::pi;
constexpr double axis = -pi - 10.0 * pi / 180.0;
constexpr std::int64_t start_ms = 1'760'000'000'000;

// Dereferences the lookup directly, so the name has to be one the planet table knows.
PlanetRotation jupiter() { return *planet_rotation("jupiter"); }

// Parallel lists: stacks[k] was rendered from scenes[k], which lets a test render one capture
// again with other settings.
struct Series {
  std::vector<CaptureStack> stacks;
  std::vector<testsupport::GlobeScene> scenes;
};

/// Renders of one Jupiter `gap_s` apart; stack `shifted` has its centre
/// moved by (dx, dy).
Series jupiter_series(std::size_t count, double gap_s, double sense, std::size_t shifted, double dx, double dy,
                      std::size_t size = 240, double radius = 80, std::size_t planes = 3) {
  Series s;
  for (std::size_t k = 0; k < count; ++k) {
    // The fractions keep the disc centre off whole and half pixels, where a rounding error could
    // go unnoticed.
    testsupport::GlobeScene scene = testsupport::banded_jupiter(size / 2.0 + 0.3, size / 2.0 - 0.2, radius, axis);
    scene.sense = sense;
    scene.time_s = gap_s * static_cast<double>(k);
    // An index at or past `count` moves no stack; callers pass 9 for that.
    if (k == shifted) {
      scene.cx += dx;
      scene.cy += dy;
    }
    // The middle stack gets sharpness 2 against 1 for the rest, which makes it the reference. For
    // two stacks that is index 1.
    s.stacks.push_back({testsupport::render_globe(size, size, planes, scene),
                        start_ms + static_cast<std::int64_t>(std::llround(scene.time_s * 1000)),
                        k == count / 2 ? 2.0f : 1.0f});
    s.scenes.push_back(scene);
  }
  return s;
}

TEST(CombineStacks, RefusalSentences) {
  Series two = jupiter_series(2, 600, 1, 9, 0, 0, 160, 50);
  EXPECT_EQ(combine_stacks(std::span(two.stacks).first(1), jupiter()).error(), "derotation needs at least two captures");
  EXPECT_EQ(combine_stacks({}, jupiter()).error(), "derotation needs at least two captures");
  // A picture with no planet drawn in it. The two good stacks before it don't rescue the call: one
  // unmeasurable disc refuses the whole set.
  two.stacks.push_back({ImageBuf(160, 160, 3), start_ms, 5.0f});
  EXPECT_EQ(combine_stacks(two.stacks, jupiter()).error(),
            "a planet's disc could not be measured in one of the stacks");
}

TEST(CombineStacks, ThreeCapturesTwentyMinutesApart) {
  // The renderer turns the other way from the default, and the last stack's
  // centre is 1.25 px off.
  const Series s = jupiter_series(3, 600, -1, 2, 1.25, -0.5);
  const std::expected<CombinedStack, std::string> out = combine_stacks(s.stacks, jupiter());
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->sense, -1.0);
  // Captures at 0, 600 and 1200 s have their middle at 600 s.
  EXPECT_EQ(out->moment_ms, start_ms + 600'000);
  // 1200 s of a 35740.632 s rotation is 1200 / 35740.632 * 360 = 12.09 degrees, printed as 12.1.
  const std::string head =
      "Derotated 3 captures over 20.0 min to their middle moment (the planet turned 12.1 degrees across them; "
      "turning direction chosen by detail match, ";
  EXPECT_TRUE(out->note.starts_with(head)) << out->note;
  EXPECT_TRUE(out->note.ends_with(").")) << out->note;
  // The two scores, the greater first, three decimals each.
  const std::string scores = out->note.substr(head.size());
  // stod stops at the first character that isn't part of a number, so trailing text does no harm.
  // The 9 is the length of " against " with both spaces.
  const double hi = std::stod(scores), lo = std::stod(scores.substr(scores.find(" against ") + 9));
  EXPECT_GE(hi, lo);
  EXPECT_GT(hi, 0.5);
  // The refined centre of the shifted stack, relative to the reference (the
  // middle stack, which keeps its measured disc), is the true offset.
  ASSERT_EQ(out->discs.size(), 3u);
  EXPECT_NEAR(out->discs[2].cx - out->discs[1].cx, 1.25, 0.25);
  EXPECT_NEAR(out->discs[2].cy - out->discs[1].cy, -0.5, 0.25);
  // Limb zone and sky: the reference's own pixels.
  const std::vector<float> limb = limb_weights(out->discs[1], 240, 240, jupiter().flattening);
  const ImageBuf& ref = s.stacks[1].picture;
  // Counted so the checks can't pass on an empty zone. Of 57600 pixels the slightly flattened disc
  // of radius 80 fills about 18800, leaving room for both lower bounds.
  std::size_t kept = 0, blended = 0;
  for (std::size_t i = 0; i < limb.size(); ++i) {
    if (limb[i] > 0.0f) {
      ++blended;
      continue;
    }
    ++kept;
    // Planes lie one after another, so plane c begins at c * limb.size(). Equality is exact: where
    // the limb weight is zero the reference has to come through untouched.
    for (std::size_t c = 0; c < 3; ++c) ASSERT_EQ(out->picture.data[c * limb.size() + i], ref.data[c * limb.size() + i]);
  }
  EXPECT_GT(kept, 20000u);
  EXPECT_GT(blended, 10000u);
  // Inside the disc the result is the surface at the middle moment: closer to
  // the reference (rendered then) than the other two stacks are.
  double err = 0, err_first = 0;
  for (std::size_t i = 0; i < limb.size(); ++i) {
    // Only fully blended pixels count; in the fading zone the reference is mixed in and would make
    // the error look smaller.
    if (limb[i] < 1.0f) continue;
    err += std::pow(out->picture.data[i] - ref.data[i], 2);
    err_first += std::pow(s.stacks[0].picture.data[i] - ref.data[i], 2);
  }
  // Both sums cover the same pixels, so the roots compare without dividing by the count. The
  // result has to be at least five times closer to the reference than the first stack is.
  EXPECT_LT(5.0 * std::sqrt(err), std::sqrt(err_first));
}

TEST(CombineStacks, AMonoStackBesideColourOnesIsRefused) {
  Series s = jupiter_series(3, 600, 1, 9, 0, 0, 160, 50);
  testsupport::GlobeScene mono = s.scenes[2];
  s.stacks[2].picture = testsupport::render_globe(160, 160, 1, mono);
  EXPECT_EQ(combine_stacks(s.stacks, jupiter()).error(), "nothing to combine");
  // And a mono reference with colour stacks.
  Series m = jupiter_series(2, 600, 1, 9, 0, 0, 160, 50);
  m.stacks[1].picture = testsupport::render_globe(160, 160, 1, m.scenes[1]);
  // Sharpness 9 beats the other stack's 1, so the mono picture becomes the reference and the
  // colour stack is the odd one.
  m.stacks[1].sharpness = 9.0f;
  EXPECT_EQ(combine_stacks(m.stacks, jupiter()).error(), "nothing to combine");
}

TEST(CombineStacks, ReferenceTrialAndMomentEdgeCases) {
  // The reference shows in the output size: stack 1 is rendered larger.
  struct Case {
    float sharp0, sharp1;
    std::int64_t t0, t1;
    std::size_t reference;
    std::int64_t moment;
  };
  const Case cases[] = {
      {3.0f, 1.0f, 1000, 601'000, 0, 301'000},  // the sharper one
      {2.0f, 2.0f, 1000, 2001, 1, 1500},         // a tie: the later one; the moment rounds down
      {1.0f, 1.5f, 5000, 5000, 1, 5000},         // equal times
  };
  for (const Case& c : cases) {
    // Different picture sizes give away the choice: an output 160 wide means stack 0 was the
    // reference, 180 means stack 1.
    testsupport::GlobeScene a = testsupport::banded_jupiter(80.3, 79.8, 50, axis);
    testsupport::GlobeScene b = testsupport::banded_jupiter(90.3, 85.8, 50, axis);
    std::vector<CaptureStack> stacks = {{testsupport::render_globe(160, 160, 3, a), c.t0, c.sharp0},
                                        {testsupport::render_globe(180, 170, 3, b), c.t1, c.sharp1}};
    const auto out = combine_stacks(stacks, jupiter());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->picture.width, c.reference == 0 ? 160u : 180u);
    EXPECT_EQ(out->moment_ms, c.moment);
    // Captures at the same moment have no turn between them, so neither direction can win and the
    // default sense of 1 stands.
    if (c.t0 == c.t1) {
      EXPECT_EQ(out->sense, 1.0);
      EXPECT_TRUE(out->note.starts_with("Derotated 2 captures over 0.0 min to their middle moment (the planet turned "
                                        "0.0 degrees across them;"))
          << out->note;
    }
  }
}

TEST(DetailMatch, ScoresAndTooFewPixels) {
  const testsupport::GlobeScene scene = testsupport::banded_jupiter(60.5, 60.5, 45, axis);
  const ImageBuf a = testsupport::render_globe(120, 120, 1, scene);
  ImageBuf negated = a;
  for (float& v : negated.data) v = 1.0f - v;
  const std::vector<float> all(120 * 120, 1.0f);
  std::vector<float> few(120 * 120, 0.0f);
  // Gives weight to 99 pixels only, from row 58, column 40 onwards. That is too few for a score,
  // so the answer is 0 even for a picture against itself.
  for (std::size_t i = 0; i < 99; ++i) few[7000 + i] = 1.0f;
  EXPECT_NEAR(detail_match(a, all, a, all), 1.0, 1e-12);
  EXPECT_NEAR(detail_match(a, all, negated, all), -1.0, 1e-6);
  EXPECT_EQ(detail_match(a, few, a, all), 0.0);
  EXPECT_EQ(detail_match(a, all, ImageBuf(60, 60, 1), all), 0.0);
  EXPECT_EQ(detail_match(a, std::vector<float>(10, 1.0f), a, all), 0.0);
  // A uniform picture has no variation to correlate; the score is 0 rather than a division by
  // zero.
  const ImageBuf flat(120, 120, 1);
  EXPECT_EQ(detail_match(a, all, flat, all), 0.0);
}

TEST(LimbWeights, SmoothStepOfTheFacingCosine) {
  const PlanetDisc disc{50, 40, 30, 0.3, 0.0};
  const std::vector<float> w = limb_weights(disc, 100, 80, 0.06487);
  ASSERT_EQ(w.size(), 8000u);
  // The centre faces the viewer fully and gets weight 1; the corner lies off the globe and gets 0.
  EXPECT_EQ(w[40 * 100 + 50], 1.0f);
  EXPECT_EQ(w[0], 0.0f);
  for (std::size_t y = 0; y < 80; ++y)
    for (std::size_t x = 0; x < 100; ++x) {
      const auto ll = project_to_globe(disc, 0.06487, x + 0.5, y + 0.5);
      double want = 0;
      if (ll) {
        const Facing f = facing(ll->first, ll->second, disc, 0.06487);
        // The weight rises from 0 at cosine 0.2 to 1 at cosine 0.6. At 0.4, t is 0.5 and the
        // weight 0.25 * (3 - 1) = 0.5.
        const double t = std::clamp((f.cosine - 0.2) / 0.4, 0.0, 1.0);
        want = f.visible() ? t * t * (3 - 2 * t) : 0.0;
      }
      ASSERT_NEAR(w[y * 100 + x], want, 1e-6) << x << "," << y;
    }
}

// Uniform value and coverage, so a blend can be worked out by hand.
WarpedStack flat_warp(std::size_t w, std::size_t h, std::size_t planes, float value, float coverage) {
  WarpedStack s{ImageBuf(w, h, planes), std::vector<float>(w * h, coverage)};
  for (float& v : s.picture.data) v = value;
  return s;
}

TEST(BlendStacks, WeightsCoverageAndLimb) {
  ImageBuf ref(2, 1, 5);
  for (float& v : ref.data) v = 1.0f;
  std::vector<WarpedStack> warped = {flat_warp(2, 1, 5, 3.0f, 0.5f), flat_warp(2, 1, 5, 6.0f, 1.0f)};
  warped[1].coverage[1] = 0.0f;  // left out at pixel 1
  const std::vector<float> weights = {2.0f, 0.0f};  // the second counts with 1e-6
  const std::vector<float> limb = {0.5f, 1.0f};
  const auto out = blend_stacks(warped, weights, ref, limb);
  ASSERT_TRUE(out);
  // Each stack counts with weight times coverage: 2 * 0.5 = 1 for the first and 0.000001 for the
  // second. The mix is thus about 3.000003, and half of it plus half the reference's 1 gives about
  // 2.
  const double e0 = 2.0 * 0.5, e1 = 1e-6 * 1.0;
  const double mix = (e0 * 3.0 + e1 * 6.0) / (e0 + e1);
  EXPECT_FLOAT_EQ(out->at(0, 0, 0), static_cast<float>(0.5 * mix + 0.5));
  // At pixel 1 the second stack has no coverage and the limb weight is 1, so the first stack's 3
  // is left alone.
  EXPECT_FLOAT_EQ(out->at(3, 1, 0), 3.0f);
  EXPECT_EQ(out->at(4, 0, 0), 1.0f);  // planes beyond the fourth keep the reference
}

TEST(BlendStacks, RefusesWhatItCannotRead) {
  const ImageBuf ref(4, 4, 3);
  const std::vector<float> limb(16, 1.0f), weights3 = {1, 1, 1};
  // Each row breaks one agreement the blend needs: at least one stack, equal sizes and planes
  // throughout, one weight per stack and one limb value per pixel.
  struct Case {
    const char* what;
    std::vector<WarpedStack> warped;
    std::vector<float> weights;
    std::vector<float> limb;
  };
  const Case cases[] = {
      {"no stacks", {}, {}, limb},
      {"first differs in planes", {flat_warp(4, 4, 1, 1, 1), flat_warp(4, 4, 3, 1, 1)}, {1, 1}, limb},
      {"third is mono", {flat_warp(4, 4, 3, 1, 1), flat_warp(4, 4, 3, 1, 1), flat_warp(4, 4, 1, 1, 1)}, weights3, limb},
      {"second is smaller", {flat_warp(4, 4, 3, 1, 1), flat_warp(4, 3, 3, 1, 1)}, {1, 1}, limb},
      {"limb map too short", {flat_warp(4, 4, 3, 1, 1)}, {1}, std::vector<float>(15, 1.0f)},
      {"weights missing", {flat_warp(4, 4, 3, 1, 1), flat_warp(4, 4, 3, 1, 1)}, {1}, limb},
  };
  for (const Case& c : cases) {
    const auto out = blend_stacks(c.warped, c.weights, ref, c.limb);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error(), "nothing to combine") << c.what;
  }
}

TEST(CombineStacks, SameBitsForOneAndManyThreads) {
  const Series s = jupiter_series(3, 600, 1, 0, 0.75, 0.25, 140, 45);
  // The same call runs under both limits. The note is compared as well because it carries the
  // match scores.
  auto run = [&] { return combine_stacks(s.stacks, jupiter()); };
  const auto one = with_threads(1, run);
  const auto many = with_threads(8, run);
  ASSERT_TRUE(one && many);
  EXPECT_TRUE(test::same_bits(one->picture.data, many->picture.data));
  EXPECT_EQ(one->note, many->note);
}

}  // namespace
}  // namespace nightloom::derotate

#include "engine/registration/register.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "engine/registration_fixtures.hpp"
#include "engine/stars/stars.hpp"
#include "support/rng.hpp"
#include "support/synth.hpp"
#include "support/scoped_env.hpp"

namespace nightloom::reg {
namespace {

using stars::StarRecord;
namespace ts = testsupport;

using test::corner_error;
using test::star_record;
using test::star_records;

// A sky of well separated stars (no two within 8 px).
std::vector<ts::Star> sky(std::size_t count, std::uint64_t seed, double w = 2000, double h = 1500) {
  ts::RandomStarOptions o;
  o.count = count;
  o.width = static_cast<std::size_t>(w);
  o.height = static_cast<std::size_t>(h);
  o.margin_px = 10;
  o.min_separation_px = 8;
  return ts::random_stars(o, seed);
}

using testsupport::ScopedEnv;

// ------------------------------------------------------------ building blocks

TEST(SelectBrightest, UnsaturatedFirstByFluxWithStableTies) {
  const std::vector<StarRecord> list{star_record(0, 0, 5), star_record(1, 0, 9, true),
                                     star_record(2, 0, 7), star_record(3, 0, 5),
                                     star_record(4, 0, 8), star_record(5, 0, 1)};
  const auto p = select_brightest(list, 4);
  ASSERT_EQ(p.size(), 4u);
  // The saturated star (flux 9) is left out; 0 and 3 share flux 5 and keep list order.
  EXPECT_EQ(p[0].x, 4);
  EXPECT_EQ(p[1].x, 2);
  EXPECT_EQ(p[2].x, 0);
  EXPECT_EQ(p[3].x, 3);
}

TEST(SelectBrightest, TooFewUnsaturatedFallsBackToAllStars) {
  const std::vector<StarRecord> list{star_record(0, 0, 1, true), star_record(1, 0, 3, true),
                                     star_record(2, 0, 2), star_record(3, 0, 4, true)};
  const auto p = select_brightest(list, 3);  // only one unsaturated of min(4, 3)
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].x, 3);
  EXPECT_EQ(p[1].x, 1);
  EXPECT_EQ(p[2].x, 2);
  // All saturated: all stars, by flux.
  const std::vector<StarRecord> all{star_record(0, 0, 1, true), star_record(1, 0, 3, true)};
  const auto q = select_brightest(all, 10);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].x, 1);
  EXPECT_EQ(q[1].x, 0);
}

TEST(SelectBrightest, FluxesRankInTheTotalOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<StarRecord> list{star_record(0, 0, 1), star_record(1, 0, nan),
                                     star_record(2, 0, inf), star_record(3, 0, -0.0),
                                     star_record(4, 0, 0.0)};
  const auto p = select_brightest(list, 5);
  ASSERT_EQ(p.size(), 5u);
  const std::vector<float> order{p[0].x, p[1].x, p[2].x, p[3].x, p[4].x};
  EXPECT_EQ(order, (std::vector<float>{1, 2, 0, 4, 3}));  // +NaN > inf > 1 > +0 > -0
}

TEST(BuildTriangles, VerticesAreNamedByTheSideTheyFace) {
  // Sides 50 (facing 0), 40 (facing 1), 30 (facing 2): a 3-4-5 triangle.
  const std::vector<Point2f> p{{0, 0}, {30, 0}, {0, 40}};
  const auto t = build_triangles(p, 12.0f);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_FLOAT_EQ(t[0].mid_ratio, 0.8f);
  EXPECT_FLOAT_EQ(t[0].short_ratio, 0.6f);
  EXPECT_EQ(t[0].v_short, 2u);
  EXPECT_EQ(t[0].v_mid, 1u);
  EXPECT_EQ(t[0].v_long, 0u);
}

TEST(BuildTriangles, EqualSidesKeepTheirOrderAndSmallOrThinTrianglesAreDropped) {
  // Isosceles: |jk| = |ik| = 50 tie; the stable order puts |jk| (facing 0) first.
  const std::vector<Point2f> iso{{0, 0}, {60, 0}, {30, 40}};
  const auto t = build_triangles(iso, 12.0f);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].v_short, 0u);
  EXPECT_EQ(t[0].v_mid, 1u);
  EXPECT_EQ(t[0].v_long, 2u);
  EXPECT_FLOAT_EQ(t[0].mid_ratio, 50.0f / 60.0f);
  // Longest side 11 px < 12: dropped; at 40 px minimum the 3-4-5 (50) stays, at 51 it goes.
  EXPECT_TRUE(build_triangles(std::vector<Point2f>{{0, 0}, {6, 0}, {0, 9}}, 12.0f).empty());
  EXPECT_EQ(build_triangles(std::vector<Point2f>{{0, 0}, {30, 0}, {0, 40}}, 50.0f).size(), 1u);
  EXPECT_TRUE(build_triangles(std::vector<Point2f>{{0, 0}, {30, 0}, {0, 40}}, 51.0f).empty());
  // Shortest / longest = 10/100.5 < 0.12: too thin; 13/100.8 is enough.
  EXPECT_TRUE(build_triangles(std::vector<Point2f>{{0, 0}, {100, 0}, {100, 10}}, 12.0f).empty());
  EXPECT_EQ(build_triangles(std::vector<Point2f>{{0, 0}, {100, 0}, {100, 13}}, 12.0f).size(), 1u);
  // Every triple of points in general position far apart is a triangle.
  const std::vector<Point2f> five{{0, 0}, {100, 10}, {30, 90}, {160, 120}, {70, 200}};
  EXPECT_EQ(build_triangles(five, 12.0f).size(), 10u);
}

TEST(PairGeometry, AngleAndLogScaleBetweenSegments) {
  const std::vector<Point2f> ref{{0, 0}, {10, 0}};
  const std::vector<Point2f> frame{{5, 5}, {5, 10}};
  const auto [angle, ln_scale] = pair_geometry(ref, 0, 1, frame, 0, 1);
  EXPECT_NEAR(angle, 270.0f, 1e-4);  // 0 - 90 degrees, raised by 360
  EXPECT_NEAR(ln_scale, std::log(2.0f), 1e-6);
  const auto [back, back_scale] = pair_geometry(frame, 0, 1, ref, 0, 1);
  EXPECT_NEAR(back, 90.0f, 1e-4);
  EXPECT_NEAR(back_scale, -std::log(2.0f), 1e-6);
}

// ------------------------------------------------------------ refusals

TEST(TriangleMatch, TooFewStarsNamesTheReferenceFirst) {
  const auto s = star_records(sky(20, 1));
  const std::vector<StarRecord> seven(s.begin(), s.begin() + 7), five(s.begin(), s.begin() + 5);
  const auto r = match_stars(seven, five, 0.85f, 1.18f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (AlignError{AlignError::Kind::TooFewStars, 7, 8}));
  EXPECT_EQ(r.error().message(),
            "only 7 stars detected; at least 8 are needed to align this frame");
  const auto f = match_stars(s, five, 0.85f, 1.18f);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(),
            "only 5 stars detected; at least 8 are needed to align this frame");
}

TEST(TriangleMatch, UnrelatedFieldsGiveNoMatch) {
  const auto a = star_records(sky(60, 2)), b = star_records(sky(60, 3));
  const auto r = match_stars(a, b, 0.85f, 1.18f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AlignError::Kind::NoMatch);
  EXPECT_EQ(r.error().message(), "no matching star pattern found");
}

// ------------------------------------------------------------ known transforms

TEST(MatchStars, RecoversALargeShiftWithEveryStarMatched) {
  const auto ref_sky = sky(80, 4);
  const auto moved = ts::transform_stars(ref_sky, ts::Affine::translation(-100.4, 37.2));
  const auto r = match_stars(star_records(ref_sky), star_records(moved), 0.85f, 1.18f);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NEAR(r->transform.tx, 100.4, 0.01);
  EXPECT_NEAR(r->transform.ty, -37.2, 0.01);
  EXPECT_NEAR(r->transform.a, 1.0, 1e-5);
  EXPECT_NEAR(r->transform.d, 1.0, 1e-5);
  EXPECT_NEAR(r->transform.b, 0.0, 1e-5);
  EXPECT_NEAR(r->transform.c, 0.0, 1e-5);
  EXPECT_EQ(r->matched, ref_sky.size());
  EXPECT_LT(r->rms, 0.01f);
}

TEST(MatchStars, HalfTurnAboutTheCentreIsMatchedByShape) {
  const auto ref_sky = sky(80, 5);
  const ts::Affine turn = ts::Affine::similarity(0, 0, 180, 1, 1000, 750);
  const auto frame = ts::transform_stars(ref_sky, turn);
  const auto r = match_stars(star_records(ref_sky), star_records(frame), 0.85f, 1.18f);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(corner_error(r->transform, turn.inverse(), 2000, 1500), 0.01);
  EXPECT_EQ(r->matched, ref_sky.size());
}

TEST(MatchStars, ScaleOutsideTheWindowIsRefusedAndAcceptedInAWideOne) {
  const auto ref_sky = sky(80, 6);
  // The frame is the reference shrunk: frame -> reference has scale 1.3.
  const ts::Affine to_frame = ts::Affine::similarity(15, -8, 3, 1.0 / 1.3, 1000, 750);
  const auto frame = ts::transform_stars(ref_sky, to_frame);
  const auto narrow = match_stars(star_records(ref_sky), star_records(frame), 0.85f, 1.18f);
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().kind, AlignError::Kind::NoMatch);
  const auto wide = match_stars(star_records(ref_sky), star_records(frame), 0.25f, 4.0f);
  ASSERT_TRUE(wide) << wide.error().message();
  EXPECT_NEAR(wide->transform.scale(), 1.3f, 1e-4);
  EXPECT_LT(corner_error(wide->transform, to_frame.inverse(), 2000, 1500), 0.01);
}

TEST(TriangleMatch, OrientedVoteRecoversTurnAndShift) {
  const auto ref_sky = sky(120, 7);
  const ts::Affine to_frame = ts::Affine::similarity(-60, 45, 37, 1.0, 1000, 750);
  const auto frame = ts::transform_stars(ref_sky, to_frame);
  const std::vector<std::uint64_t> counts{36, 100};
  const auto r =
      triangle_match(star_records(ref_sky), star_records(frame), counts, true, 0.9f, 1.11f);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(corner_error(r->transform, to_frame.inverse(), 2000, 1500), 0.01);
}

TEST(TriangleMatch, FindsTheFrameAmongClutterAndMissingStars) {
  // The frame sees 70 % of the reference's stars plus 40 of its own.
  const auto ref_sky = sky(120, 8);
  const ts::Affine to_frame = ts::Affine::similarity(33.3, -21.7, -0.4, 1.0, 1000, 750);
  std::vector<ts::Star> frame_sky;
  ts::Rng rng(99);
  for (const auto& s : ref_sky) {
    if (rng.uniform() < 0.7) frame_sky.push_back(s);
  }
  auto frame = ts::transform_stars(frame_sky, to_frame);
  for (const auto& extra : sky(40, 9)) frame.push_back(extra);
  const auto r = match_stars(star_records(ref_sky), star_records(frame), 0.85f, 1.18f);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_LT(corner_error(r->transform, to_frame.inverse(), 2000, 1500), 0.01);
  EXPECT_GE(r->matched, frame_sky.size() - 2);
}

// The matcher runs on the calling thread only (callers match frames in
// parallel), so there is no thread count to vary: equal inputs give equal bits.
TEST(MatchStars, EqualInputsGiveTheSameBits) {
  const auto ref_sky = sky(150, 10);
  const auto frame =
      ts::transform_stars(ref_sky, ts::Affine::similarity(7.7, 3.1, 1.2, 1.0, 1000, 750));
  const auto run = [&] {
    return match_stars(star_records(ref_sky), star_records(frame), 0.85f, 1.18f);
  };
  const auto first = run();
  const auto again = run();
  ASSERT_TRUE(first);
  ASSERT_TRUE(again);
  EXPECT_EQ(std::memcmp(&first->transform, &again->transform, sizeof(AffineTransform)), 0);
  EXPECT_EQ(first->matched, again->matched);
  EXPECT_EQ(std::memcmp(&first->rms, &again->rms, sizeof(float)), 0);
}

// ------------------------------------------------------------ translation fallback

// Nine stars on a jittered 11 px grid: every triangle's longest side is
// below the 40 px the oriented vote asks for, so with these lists only the
// shift histogram can match.
std::vector<StarRecord> tight_cluster(float x0, float y0) {
  static constexpr float jitter[9][2] = {{0.3f, -0.2f},  {-0.4f, 0.1f},  {0.2f, 0.5f},
                                         {-0.1f, -0.6f}, {0.6f, 0.2f},   {-0.5f, -0.3f},
                                         {0.1f, 0.4f},   {-0.2f, -0.1f}, {0.4f, -0.5f}};
  std::vector<StarRecord> out;
  for (int i = 0; i < 9; ++i) {
    out.push_back(star_record(x0 + 11.0f * static_cast<float>(i % 3) + jitter[i][0],
                              y0 + 11.0f * static_cast<float>(i / 3) + jitter[i][1], 100.0 - i));
  }
  return out;
}

std::vector<StarRecord> shifted(std::vector<StarRecord> list, float tx, float ty) {
  for (StarRecord& s : list) {
    s.x -= tx;  // frame = reference - shift, so frame -> reference adds it
    s.y -= ty;
  }
  return list;
}

TEST(TriangleMatch, TranslationFallbackAloneNeedsSixVotes) {
  const auto ref = tight_cluster(500, 400);
  const auto frame = shifted(ref, 37.3f, -20.8f);
  const std::uint64_t all[] = {9};
  const auto m = triangle_match(ref, frame, all, true, 0.9f, 1.1f);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->matched, 9u);
  EXPECT_NEAR(m->transform.tx, 37.3f, 1e-3);
  EXPECT_NEAR(m->transform.ty, -20.8f, 1e-3);
  EXPECT_LT(m->rms, 1e-3f);

  // The histogram sees the n brightest of each list: 5 give 5 votes at most,
  // 6 give the 6 that are needed (the refinement then uses every star).
  const std::uint64_t five[] = {5}, six[] = {6};
  EXPECT_EQ(triangle_match(ref, frame, five, true, 0.9f, 1.1f).error().kind,
            AlignError::Kind::NoMatch);
  const auto m6 = triangle_match(ref, frame, six, true, 0.9f, 1.1f);
  ASSERT_TRUE(m6);
  EXPECT_EQ(m6->matched, 9u);
  // Entries of 0, 1 or 2 stars make no triangles and too few votes.
  for (const std::uint64_t n : {0u, 1u, 2u}) {
    const std::uint64_t counts[] = {n};
    EXPECT_EQ(triangle_match(ref, frame, counts, true, 0.9f, 1.1f).error().kind,
              AlignError::Kind::NoMatch)
        << n;
  }
  // An entry of 2 does not end the attempts: the next entry still runs.
  const std::uint64_t two_then_all[] = {2, 9};
  EXPECT_TRUE(triangle_match(ref, frame, two_then_all, true, 0.9f, 1.1f));
  // Only windows that contain 1 have the fallback.
  EXPECT_EQ(triangle_match(ref, frame, all, true, 1.02f, 1.3f).error().kind,
            AlignError::Kind::NoMatch);
}

TEST(TriangleMatch, TranslationFallbackTiesGoToTheSmallerBin) {
  // The frame holds the reference pattern twice, so two offsets get 9 votes
  // each; whichever copy comes first, the smaller x bin wins, then the
  // smaller y bin.
  const auto ref = tight_cluster(500, 400);
  const std::uint64_t counts[] = {18};
  struct Case {
    const char* what;
    float ax, ay, bx, by;  // the two shifts, the winner first
  };
  const Case cases[] = {
      {"x decides", -60.0f, 12.0f, 30.0f, -90.0f},
      {"same x, y decides", 24.0f, -42.0f, 24.0f, 30.0f},
  };
  for (const Case& c : cases) {
    for (const bool winner_first : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (winner_first ? ", winner first" : ", winner second"));
      auto a = shifted(ref, c.ax, c.ay), b = shifted(ref, c.bx, c.by);
      std::vector<StarRecord> frame = winner_first ? a : b;
      const auto& rest = winner_first ? b : a;
      frame.insert(frame.end(), rest.begin(), rest.end());
      const auto m = triangle_match(ref, frame, counts, true, 0.9f, 1.1f);
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->matched, 9u);
      EXPECT_NEAR(m->transform.tx, c.ax, 1e-3);
      EXPECT_NEAR(m->transform.ty, c.ay, 1e-3);
    }
  }
}

TEST(TriangleMatch, WiderAttemptRunsWhenTheFirstFails) {
  // 40 stars per list; only 8 are shared, and 4 of those are the faintest
  // of each list. The 36 brightest share 4 stars: too few for the
  // consensus (5 inliers) and the shift fallback (6 votes). All 40 share 8.
  const auto all = sky(80, 12);
  const ts::Affine to_frame = ts::Affine::translation(30.5, -20.25);
  std::vector<StarRecord> ref, frame;
  for (std::size_t i = 0; i < 32; ++i) {
    ref.push_back(star_record(all[i].x, all[i].y, 1000 + static_cast<double>(i)));
    const auto f = to_frame.apply(all[40 + i].x, all[40 + i].y);
    frame.push_back(star_record(f[0], f[1], 1000 + static_cast<double>(i)));
  }
  for (std::size_t i = 32; i < 40; ++i) {
    const double flux = i < 36 ? 2000.0 + static_cast<double>(i) : 10.0 + static_cast<double>(i);
    ref.push_back(star_record(all[i].x, all[i].y, flux));
    const auto f = to_frame.apply(all[i].x, all[i].y);
    frame.push_back(star_record(f[0], f[1], flux));
  }
  const std::vector<std::uint64_t> first{36}, both{36, 40};
  const auto narrow = triangle_match(ref, frame, first, false, 0.85f, 1.18f);
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().kind, AlignError::Kind::NoMatch);
  for (const auto& r : {triangle_match(ref, frame, both, false, 0.85f, 1.18f),
                        match_stars(ref, frame, 0.85f, 1.18f)}) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->matched, 8u);
    EXPECT_NEAR(r->transform.tx, -30.5, 0.01);
    EXPECT_NEAR(r->transform.ty, 20.25, 0.01);
  }
}

// ------------------------------------------------------------ environment

TEST(TriStarCounts, EnvironmentOverridesParseStrictly) {
  struct Case {
    const char* tri;
    const char* wide;
    std::array<std::uint64_t, 2> counts;
  };
  const Case cases[] = {
      {nullptr, nullptr, {36, 100}},
      {"50", nullptr, {50, 100}},
      {"abc", "20", {36, 36}},  // the wide count is raised to the first
      {"+40", "+120", {40, 120}},
      {"", "", {36, 100}},
      {"-5", "7x", {36, 100}},
      {" 12", "12 ", {36, 100}},
      {"18446744073709551615", nullptr, {200, 200}},  // 64-bit maximum: lowered to the cap
      {"18446744073709551616", "99999999999999999999", {36, 100}},  // beyond 64 bits: default
      {"1000000", "5000", {200, 200}},
      {"199", "201", {199, 200}},
      {"0", "2", {0, 2}},
  };
  for (const Case& c : cases) {
    ScopedEnv a("NIGHTLOOM_TRI_STARS", c.tri);
    ScopedEnv b("NIGHTLOOM_TRI_STARS_WIDE", c.wide);
    EXPECT_EQ(tri_star_counts_from_environment(), c.counts)
        << (c.tri ? c.tri : "(unset)") << " / " << (c.wide ? c.wide : "(unset)");
  }
}

TEST(TriStarCounts, AHugeCountOnShortListsWorksOnTheStarsThereAre) {
  // Taken at its word, this count would reserve room for ~1.7e26 triangles.
  ScopedEnv a("NIGHTLOOM_TRI_STARS", "1000000000");
  ScopedEnv b("NIGHTLOOM_TRI_STARS_WIDE", nullptr);
  const auto ref_sky = sky(60, 11);
  const auto frame = ts::transform_stars(ref_sky, ts::Affine::translation(12.5, -4.25));
  const auto r = match_stars(star_records(ref_sky), star_records(frame), 0.85f, 1.18f);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NEAR(r->transform.tx, -12.5, 0.01);
  EXPECT_NEAR(r->transform.ty, 4.25, 0.01);
}

// ------------------------------------------------------------ realistic frames

TEST(MatchStars, DitheredTurnedFramesRegisterWithinFiveHundredthsOfAPixel) {
  // 30 rendered, noisy frames (1500 x 1000, to keep the test to seconds on
  // two cores) with random dither of +-20 px and turns up to 0.5 degrees.
  constexpr std::size_t w = 1500, h = 1000;
  const auto sky_stars = test::sky_around(w, h, 100, 260, 3.2, 2024);
  const auto render = [&](const ts::Affine& to_frame, std::uint64_t seed) {
    const ImageBuf image = test::noisy_frame(w, h, sky_stars, to_frame, 0.004, seed);
    return stars::detect_stars(image.plane(0), w, h, stars::standard_options()).stars;
  };
  const auto ref = render(ts::Affine{}, 1);
  ASSERT_GT(ref.size(), 150u);
  ts::Rng rng(77);
  double worst = 0;
  for (int f = 0; f < 30; ++f) {
    const ts::Affine to_frame = ts::Affine::similarity(
        rng.uniform(-20, 20), rng.uniform(-20, 20), rng.uniform(-0.5, 0.5), 1.0, w / 2.0, h / 2.0);
    const auto frame = render(to_frame, 100 + static_cast<std::uint64_t>(f));
    const auto r = match_stars(ref, frame, 0.85f, 1.18f);
    ASSERT_TRUE(r) << "frame " << f << ": " << r.error().message();
    const double e = corner_error(r->transform, to_frame.inverse(), w, h);
    EXPECT_LT(e, 0.05) << "frame " << f;
    worst = std::max(worst, e);
  }
  RecordProperty("worst_corner_error_px", std::to_string(worst));
}

}  // namespace
}  // namespace nightloom::reg

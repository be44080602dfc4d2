#include "engine/registration/match.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "support/synth.hpp"

namespace nightloom::reg {
namespace {

// Points on a jittered lattice: `columns` x `rows` cells of `spacing` px,
// each point within +-jitter of its cell centre, so no two points are
// closer than spacing - 2 * jitter.
std::vector<Point2f> lattice(std::size_t columns, std::size_t rows, float spacing, float jitter,
                             unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> j(-jitter, jitter);
  std::vector<Point2f> p;
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < columns; ++c)
      p.push_back({(static_cast<float>(c) + 0.5f) * spacing + j(rng),
                   (static_cast<float>(r) + 0.5f) * spacing + j(rng)});
  return p;
}

// Frame positions whose true frame -> reference map is `truth`.
std::vector<Point2f> frame_of(const std::vector<Point2f>& reference, const AffineTransform& truth) {
  const AffineTransform inv = *truth.inverse();
  std::vector<Point2f> f;
  for (Point2f p : reference) f.push_back(inv.apply(p));
  return f;
}

double rms_error(const AffineTransform& got, const AffineTransform& truth,
                 const std::vector<Point2f>& frame) {
  double sum = 0;
  for (Point2f p : frame) {
    const Point2f a = got.apply(p), b = truth.apply(p);
    sum += (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y);
  }
  return std::sqrt(sum / static_cast<double>(frame.size()));
}

stars::StarRecord star_at(Point2f p, float fwhm) {
  stars::StarRecord s;
  s.pixels = 20;
  s.x = p.x;
  s.y = p.y;
  s.flux = 1;
  s.peak = 1;
  s.fwhm = fwhm;
  s.axis_ratio = 1;
  return s;
}

std::vector<stars::StarRecord> records(const std::vector<Point2f>& p, float fwhm) {
  std::vector<stars::StarRecord> out;
  for (Point2f q : p) out.push_back(star_at(q, fwhm));
  return out;
}

AffineTransform turn_and_shift(float angle_deg, float tx, float ty) {
  const double a = angle_deg * std::numbers::pi / 180.0;
  const auto c = static_cast<float>(std::cos(a)), s = static_cast<float>(std::sin(a));
  return {c, -s, s, c, tx, ty};
}

TEST(ReferenceGrid, CellsHoldIndicesInOrderAndNaNIsIgnored) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Point2f> ref{{10, 10}, {60, 10}, {11, 12}, {nan, 5}, {10, 58}};
  const ReferenceGrid g = build_reference_grid(ref, 24.0f);
  EXPECT_FLOAT_EQ(g.min_x, 10);
  EXPECT_FLOAT_EQ(g.min_y, 5);
  EXPECT_EQ(g.columns, 4u);  // ceil(50 / 24) + 1
  EXPECT_EQ(g.rows, 4u);     // ceil(53 / 24) + 1
  // Cell (0, 0) holds stars 0, 2 and the NaN star 3 (its quotient counts as
  // 0), in index order; star 1 is in column 2, star 4 in row 2.
  std::vector<std::array<std::uint32_t, 3>> cells;
  for (const auto& e : g.entries) cells.push_back({e.row, e.column, e.index});
  EXPECT_EQ(cells, (std::vector<std::array<std::uint32_t, 3>>{
                       {0, 0, 0}, {0, 0, 2}, {0, 0, 3}, {0, 2, 1}, {2, 0, 4}}));

  const ReferenceGrid empty = build_reference_grid({}, 24.0f);
  EXPECT_EQ(empty.columns, 1u);
  EXPECT_EQ(empty.rows, 1u);
  const std::vector<Point2f> frame{{10, 10}};
  EXPECT_TRUE(nearest_pairs(empty, {}, frame, AffineTransform::identity(), 6).frame.empty());
}

// A far outlier spans a huge grid; only occupied cells are stored and the
// other stars still pair.
TEST(ReferenceGrid, FarOutlierStillPairs) {
  auto ref = lattice(10, 10, 30.0f, 3.0f, 12);
  ref.push_back({3e9f, -2e9f});
  const ReferenceGrid g = build_reference_grid(ref, 24.0f);
  EXPECT_GT(g.columns, 100'000'000u);
  EXPECT_TRUE(g.cell_start.empty());
  EXPECT_EQ(g.entries.size(), ref.size());
  std::vector<Point2f> frame(ref.begin(), ref.end() - 1);
  for (auto& p : frame) p.x += 0.5f;
  const PointPairs pairs = nearest_pairs(g, ref, frame, AffineTransform::identity(), 1.5f);
  EXPECT_EQ(pairs.frame.size(), 100u);
  const StarMatch m = refine_matches(AffineTransform::identity(), ref, frame, 0.85f, 1.18f, 1.0f);
  EXPECT_EQ(m.matched, 100u);
  EXPECT_NEAR(m.transform.tx, -0.5f, 1e-4);
}

// The dense and the sparse form of the grid find the same partners, in a
// crowded field where the first of equally near stars and the radius matter.
TEST(ReferenceGrid, DenseAndSparseFormsAgree) {
  std::mt19937 rng(13);
  std::uniform_real_distribution<float> pos(0.0f, 300.0f);
  std::vector<Point2f> ref(2000), frame(3000);
  for (auto& p : ref) p = {std::round(pos(rng)), std::round(pos(rng))};  // whole pixels: many ties
  for (auto& p : frame) p = {std::round(pos(rng)) + 0.5f, std::round(pos(rng))};
  const ReferenceGrid dense = build_reference_grid(ref, 24.0f);
  ASSERT_FALSE(dense.cell_start.empty());
  ReferenceGrid sparse = dense;
  sparse.cell_start.clear();
  const AffineTransform t{0.999f, -0.02f, 0.02f, 0.999f, 1.0f, -2.0f};
  for (float r : {1.5f, 3.0f, 6.0f, 30.0f}) {
    const PointPairs a = nearest_pairs(dense, ref, frame, t, r);
    const PointPairs b = nearest_pairs(sparse, ref, frame, t, r);
    ASSERT_EQ(a.frame.size(), b.frame.size()) << r;
    ASSERT_GT(a.frame.size(), 100u);
    for (std::size_t i = 0; i < a.frame.size(); ++i) {
      ASSERT_EQ(a.frame[i].x, b.frame[i].x);
      ASSERT_EQ(a.reference[i].x, b.reference[i].x);
      ASSERT_EQ(a.reference[i].y, b.reference[i].y);
    }
  }
}

TEST(NearestPairs, NearestWinsFirstOfEqualsAndSharingIsAllowed) {
  const std::vector<Point2f> ref{{100, 100}, {103, 100}, {97, 100}, {200, 200}};
  const std::vector<Point2f> frame{{101, 100}, {100, 100}, {150, 150}, {99, 100}};
  const ReferenceGrid g = build_reference_grid(ref, 24.0f);
  const PointPairs p = nearest_pairs(g, ref, frame, AffineTransform::identity(), 6.0f);
  ASSERT_EQ(p.frame.size(), 3u);           // (150, 150) has nobody within 6 px
  EXPECT_FLOAT_EQ(p.reference[0].x, 100);  // 1 px beats 2 px
  EXPECT_FLOAT_EQ(p.reference[1].x, 100);  // 0 px; star 0 is taken twice
  EXPECT_FLOAT_EQ(p.reference[2].x, 100);  // 1 px to star 0 and 2 px to star 2
  EXPECT_FLOAT_EQ(p.frame[2].x, 99);
  // At equal distance the first star in scan order wins: (98.5, 100) is 1.5 from both 97 and 100.
  const std::vector<Point2f> mid{{98.5f, 100}};
  const PointPairs q = nearest_pairs(g, ref, mid, AffineTransform::identity(), 1.5f);
  ASSERT_EQ(q.frame.size(), 1u);
  EXPECT_FLOAT_EQ(q.reference[0].x, 100);
  // The radius is inclusive.
  EXPECT_EQ(nearest_pairs(g, ref, mid, AffineTransform::identity(), 1.4999f).frame.size(), 0u);
}

TEST(RefineMatches, SameListUnderIdentityStaysIdentity) {
  const auto ref = lattice(20, 15, 20.0f, 3.0f, 1);
  const StarMatch m = refine_matches(AffineTransform::identity(), ref, ref, 0.85f, 1.18f, 1.0f);
  EXPECT_EQ(m.transform, AffineTransform::identity());
  EXPECT_EQ(m.matched, ref.size());
  EXPECT_EQ(m.rms, 0.0f);
}

TEST(RefineMatches, NothingPairsKeepsTheStart) {
  const auto ref = lattice(10, 10, 30.0f, 2.0f, 2);
  const AffineTransform start{1, 0, 0, 1, 15, 0};  // half way between lattice columns
  const StarMatch m = refine_matches(start, ref, ref, 0.85f, 1.18f, 1.0f);
  EXPECT_EQ(m.transform, start);
  EXPECT_EQ(m.matched, 0u);
  EXPECT_EQ(m.rms, std::numeric_limits<float>::infinity());

  const StarMatch none = refine_matches(start, ref, {}, 0.85f, 1.18f, 1.0f);
  EXPECT_EQ(none.transform, start);
  EXPECT_EQ(none.matched, 0u);
  EXPECT_EQ(none.rms, std::numeric_limits<float>::infinity());
}

TEST(RefineMatches, RecoversATurnedAndShiftedFieldFromAnOffStart) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> pos(0.0f, 3000.0f);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<Point2f> ref(500);
  for (auto& p : ref) p = {pos(rng), pos(rng)};
  const AffineTransform truth = turn_and_shift(0.3f, 12.4f, -3.1f);
  auto frame = frame_of(ref, truth);
  for (auto& p : frame) p = {p.x + noise(rng), p.y + noise(rng)};
  AffineTransform start = truth;
  start.tx += 1.6f;
  start.ty -= 1.2f;  // 2 px off

  const StarMatch m = refine_matches(start, ref, frame, 0.85f, 1.18f, 1.0f);
  EXPECT_GE(m.matched, 490u);
  EXPECT_LT(m.rms, 0.15f);
  EXPECT_LT(rms_error(m.transform, truth, frame), 0.02);

  const auto match =
      match_to_transform(start, records(ref, 3.0f), records(frame, 3.0f), 3000, 3000);
  ASSERT_TRUE(match);
  EXPECT_LT(rms_error(match->transform, truth, frame), 0.02);
  EXPECT_NEAR(match->transform.scale(), 1.0f, 1e-4);
}

// End to end: two renderings of one 500-star sky, the second turned 0.3 deg
// and shifted (12.4, -3.1), both with noise; the stars detected in each are
// matched from a start 2 px off.
TEST(MatchToTransform, RecoversTheTransformBetweenDetectedFields) {
  namespace ts = testsupport;
  const std::size_t w = 2000, h = 1500;
  const ts::RandomStarOptions o{.count = 500,
                                .width = w,
                                .height = h,
                                .margin_px = 40,
                                .flux_min = 30,
                                .flux_max = 3000,
                                .fwhm_px = 3.2,
                                .min_separation_px = 12};
  const auto sky = ts::random_stars(o, 21);
  const ts::Affine truth_map = ts::Affine::similarity(12.4, -3.1, 0.3, 1.0, 0, 0);
  const AffineTransform truth{static_cast<float>(truth_map.a), static_cast<float>(truth_map.b),
                              static_cast<float>(truth_map.d), static_cast<float>(truth_map.e),
                              static_cast<float>(truth_map.c), static_cast<float>(truth_map.f)};
  auto render = [&](std::span<const ts::Star> stars, std::uint64_t seed) {
    ImageBuf img = ts::render_star_field(w, h, stars).image;
    ts::add_sky(img, ts::Sky{0.1});
    ts::add_gaussian_noise(img, 0.003, seed);
    return stars::detect_stars(img.plane(0), w, h, stars::standard_options()).stars;
  };
  // The frame holds the sky as drawn; the reference sees it through the map.
  const auto frame_stars = render(sky, 22);
  const auto ref_stars = render(ts::transform_stars(sky, truth_map), 23);
  ASSERT_GT(frame_stars.size(), 400u);
  ASSERT_GT(ref_stars.size(), 400u);

  AffineTransform start = truth;
  start.tx += 1.2f;
  start.ty += 1.6f;  // 2 px off
  const auto m = match_to_transform(start, ref_stars, frame_stars, w, h);
  ASSERT_TRUE(m);
  EXPECT_GT(m->matched, 400u);
  EXPECT_LT(m->rms, 0.05f);
  std::vector<Point2f> drawn;
  for (const auto& s : sky) drawn.push_back({static_cast<float>(s.x), static_cast<float>(s.y)});
  EXPECT_LT(rms_error(m->transform, truth, drawn), 0.02);
}

// The general affine transform is adopted only when it is nearly a
// similarity: singular values 1.02 : 1 pass, 1.05 : 1 do not.
TEST(RefineMatches, AffineAdoptedOnlyWhenNearlyASimilarity) {
  const auto ref = lattice(12, 12, 14.0f, 2.0f, 3);  // 168 px field, spacing >= 10 px
  struct Case {
    float stretch;
    bool adopted;
  };
  for (const Case c : {Case{1.02f, true}, Case{1.05f, false}}) {
    SCOPED_TRACE(c.stretch);
    const AffineTransform truth{c.stretch, 0, 0, 1, 0, 0};
    const auto frame = frame_of(ref, truth);
    const StarMatch m = refine_matches(AffineTransform::identity(), ref, frame, 0.85f, 1.18f, 1.0f);
    if (c.adopted) {
      EXPECT_NEAR(m.transform.a, c.stretch, 1e-4);
      EXPECT_NEAR(m.transform.d, 1.0f, 1e-4);
      EXPECT_EQ(m.matched, ref.size());
      EXPECT_LT(m.rms, 1e-3f);
    } else {
      EXPECT_FLOAT_EQ(m.transform.a, m.transform.d);  // the similarity is kept
      EXPECT_FLOAT_EQ(m.transform.b, -m.transform.c);
      EXPECT_GT(m.rms, 0.1f);
    }
  }
}

// Stretches under 0.33 px of position noise: at 1.0012 the affine fit lowers
// the residual by only about 2 %, short of the 5 % it must gain, and the
// similarity stays; at 1.0023 it gains about 7 % and is adopted.
TEST(RefineMatches, AffineNeedsAClearGain) {
  const auto ref = lattice(20, 20, 14.0f, 2.0f, 9);
  for (const auto& [stretch, adopted] : {std::pair{1.0012f, false}, std::pair{1.0023f, true}}) {
    SCOPED_TRACE(stretch);
    auto frame = frame_of(ref, AffineTransform{stretch, 0, 0, 1, 0, 0});
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> jitter(-0.4f, 0.4f);
    for (Point2f& p : frame) p = {p.x + jitter(rng), p.y + jitter(rng)};
    const StarMatch m = refine_matches(AffineTransform::identity(), ref, frame, 0.85f, 1.18f, 1.0f);
    EXPECT_EQ(m.matched, ref.size());
    if (adopted) {
      EXPECT_NEAR(m.transform.a, stretch, 2e-4);
      EXPECT_NEAR(m.transform.d, 1.0f, 2e-4);
      EXPECT_NEAR(m.rms, 0.327f, 0.02f);
    } else {
      EXPECT_EQ(m.transform.a, m.transform.d);
      EXPECT_EQ(m.transform.b, -m.transform.c);
      EXPECT_NEAR(m.rms, 0.334f, 0.02f);
    }
  }
}

// 35 stars pair within 3 px, so the affine passes run and find the exact
// stretch, but only 11 lie within 1.5 px: too few to adopt the affine fit.
// The other 24 come in groups of four whose reference offsets of 2.5 px
// cancel in every least-squares sum, so they do not bias either fit.
TEST(RefineMatches, ElevenFinalPairsNeverAdoptTheAffine) {
  const AffineTransform truth{1.01f, 0, 0, 1, 0, 0};
  const AffineTransform inv = *truth.inverse();
  std::vector<Point2f> ref, frame;
  for (int k = 0; k < 11; ++k) {
    const Point2f p{75.0f + (k % 2 ? 6.0f : -6.0f), 8.0f + 13.0f * static_cast<float>(k)};
    ref.push_back(p);
    frame.push_back(inv.apply(p));
  }
  for (Point2f c : {Point2f{30, 30}, Point2f{120, 30}, Point2f{30, 120}, Point2f{120, 120},
                    Point2f{30, 75}, Point2f{120, 75}}) {
    struct Member {
      float dx, dy, offset_x;
    };
    for (const Member m :
         {Member{12, 0, 2.5f}, Member{-12, 0, 2.5f}, Member{0, 12, -2.5f}, Member{0, -12, -2.5f}}) {
      const Point2f p{c.x + m.dx, c.y + m.dy};
      frame.push_back(inv.apply(p));
      ref.push_back({p.x + m.offset_x, p.y});
    }
  }
  const StarMatch m = refine_matches(AffineTransform::identity(), ref, frame, 0.85f, 1.18f, 1.0f);
  EXPECT_EQ(m.matched, 11u);
  EXPECT_FLOAT_EQ(m.transform.a, m.transform.d);
  EXPECT_FLOAT_EQ(m.transform.b, -m.transform.c);
  EXPECT_GT(m.rms, 0.02f);  // the stretch the similarity cannot follow
}

// A pass needs more than 4 pairs to refit.
TEST(RefineMatches, FourPairsAreTooFew) {
  const auto ref = lattice(5, 1, 20.0f, 2.0f, 9);
  const AffineTransform truth{1, 0, 0, 1, 0.5f, -0.25f};
  const AffineTransform start = AffineTransform::identity();
  const std::vector<Point2f> four(ref.begin(), ref.begin() + 4);
  const StarMatch m4 = refine_matches(start, four, frame_of(four, truth), 0.85f, 1.18f, 1.0f);
  EXPECT_EQ(m4.matched, 0u);
  EXPECT_EQ(m4.transform, start);
  const StarMatch m5 = refine_matches(start, ref, frame_of(ref, truth), 0.85f, 1.18f, 1.0f);
  EXPECT_EQ(m5.matched, 5u);
  EXPECT_NEAR(m5.transform.tx, 0.5f, 1e-4);
  EXPECT_NEAR(m5.transform.ty, -0.25f, 1e-4);
}

TEST(RefineMatches, ScaleWindowRefusesRefits) {
  const auto ref = lattice(10, 10, 20.0f, 2.0f, 5);
  const AffineTransform truth{1.01f, 0, 0, 1.01f, 0, 0};
  // With the window 0.995..1.005 the 1.01 refit is refused and the identity stays.
  const StarMatch m =
      refine_matches(AffineTransform::identity(), ref, frame_of(ref, truth), 0.995f, 1.005f, 1.0f);
  EXPECT_EQ(m.transform, AffineTransform::identity());
  const StarMatch free =
      refine_matches(AffineTransform::identity(), ref, frame_of(ref, truth), 0.85f, 1.18f, 1.0f);
  EXPECT_NEAR(free.transform.scale(), 1.01f, 1e-5);
}

// The pairing radii grow with the star size: FWHM 24 gives factor 2.5 (radius
// 15 px at the first pass), no usable FWHM gives factor 1 (6 px).
TEST(MatchToTransform, RadiusFollowsStarSize) {
  const auto ref = lattice(8, 8, 100.0f, 5.0f, 6);
  const AffineTransform start{1, 0, 0, 1, 10, 0};  // truth is the identity
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float fwhm;
    bool found;
  };
  for (const Case c : {Case{24.0f, true}, Case{3.0f, false}, Case{nan, false}, Case{0.0f, false},
                       Case{60.0f, true}}) {
    SCOPED_TRACE(c.fwhm);
    const auto m = match_to_transform(start, records(ref, c.fwhm), records(ref, c.fwhm), 800, 800);
    ASSERT_EQ(m.has_value(), c.found);
    if (m) {
      EXPECT_EQ(m->matched, ref.size());
      EXPECT_NEAR(m->transform.tx, 0.0f, 1e-3);
    }
  }
  // FWHM 12: factor 2, so the first pass reaches 12 px: an 11 px error is
  // recovered, a 13 px one is not.
  for (const auto& [offset, found] : {std::pair{11.0f, true}, std::pair{13.0f, false}}) {
    SCOPED_TRACE(offset);
    const AffineTransform off{1, 0, 0, 1, offset, 0};
    EXPECT_EQ(match_to_transform(off, records(ref, 12.0f), records(ref, 12.0f), 800, 800).has_value(),
              found);
  }
  const AffineTransform near_start{1, 0, 0, 1, 5, 0};
  EXPECT_TRUE(match_to_transform(near_start, records(ref, nan), records(ref, nan), 800, 800));
}

// Chance pairs: E = |F| * pi * (1.5 f)^2 * |R| / (w h); a match needs
// 6 pairs and at least 4E. Frame stars beyond the reference never pair.
TEST(MatchToTransform, ChancePairsDecideAcceptance) {
  struct Case {
    std::size_t stars;
    std::size_t true_pairs;
    bool accepted;
  };
  for (const Case c :
       {Case{20, 6, true}, Case{20, 5, false}, Case{3000, 255, true}, Case{3000, 254, false}}) {
    SCOPED_TRACE(testing::Message() << c.stars << " stars, " << c.true_pairs << " pairs");
    std::mt19937 rng(static_cast<unsigned>(c.stars + c.true_pairs));
    std::uniform_real_distribution<float> pos(0.0f, 1000.0f);
    std::vector<Point2f> ref(c.stars), frame(c.stars);
    for (auto& p : ref) p = {pos(rng), pos(rng)};
    for (std::size_t i = 0; i < c.stars; ++i)
      frame[i] =
          i < c.true_pairs ? ref[i] : Point2f{5000.0f + 40.0f * static_cast<float>(i), 5000.0f};
    const auto m = match_to_transform(AffineTransform::identity(), records(ref, 3.0f),
                                      records(frame, 3.0f), 1000, 1000);
    ASSERT_EQ(m.has_value(), c.accepted);
    if (m) {
      EXPECT_EQ(m->matched, c.true_pairs);
    }
  }
}

TEST(MatchToTransform, TooFewStarsOrEmptyFrameGiveNothing) {
  const auto ref = lattice(3, 2, 50.0f, 1.0f, 8);
  const auto many = lattice(5, 5, 50.0f, 1.0f, 8);
  ASSERT_EQ(ref.size(), 6u);
  EXPECT_FALSE(match_to_transform(AffineTransform::identity(),
                                  records({ref.begin(), ref.end() - 1}, 3), records(many, 3), 300,
                                  300));
  EXPECT_FALSE(match_to_transform(AffineTransform::identity(), records(many, 3),
                                  records({ref.begin(), ref.end() - 1}, 3), 300, 300));
  EXPECT_TRUE(
      match_to_transform(AffineTransform::identity(), records(ref, 3), records(ref, 3), 300, 300));
  // A zero-area frame gives infinite chance pairs, never a match.
  EXPECT_FALSE(
      match_to_transform(AffineTransform::identity(), records(many, 3), records(many, 3), 0, 300));
}

}  // namespace
}  // namespace nightloom::reg

/*
 * Draws star fields, banded planets and crescents, moves them by a known shift, scale and turn,
 * and checks that the aligner finds the move, refuses what exceeds its limits and otherwise places
 * the answer. Scenes pass through an 8-bit PNG, moved_by can turn one into an answer, and align
 * hands both to align_answer, which gives a check record and, on a pass, a picture. Transforms run
 * from sent points to answer points, so a scale above 1 means the answer shows the subject larger.
 */
#include "enhance_align/align_answer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "enhance/answer_picture.hpp"
#include "enhance_align/place_answer.hpp"
#include "enhance_geometry/check_geometry.hpp"
#include "support/enhance_service.hpp"
#include "support/planet_scene.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom::enhance_align {
namespace {

namespace ts = testsupport;
using enhance::SubjectClass;

// A picture sent as it is: no margins, the whole render.
enhance_request::PreparedPicture prepared_of(const ImageBuf& render) {
  // Region, scaled size and canvas all equal the render's own size, so sent and render coordinates
  // coincide and a move found in one holds unchanged in the other.
  enhance_request::PreparedPicture p;
  p.frame.picture = render.clone();
  p.frame.region_w = p.frame.scaled_w = p.frame.canvas_w = render.width;
  p.frame.region_h = p.frame.scaled_h = p.frame.canvas_h = render.height;
  p.render = render.clone();
  p.crop_w = p.render_w = render.width;
  p.crop_h = p.render_h = render.height;
  return p;
}

std::vector<std::uint8_t> png_of(const ImageBuf& picture) {
  const std::string bytes = ts::png_bytes(picture);
  return {bytes.begin(), bytes.end()};
}

// The picture as the service would see it: through an 8-bit PNG.
ImageBuf through_png(const ImageBuf& picture) { return *enhance::decode_answer(png_of(picture)); }

ts::PlanetScene disc_scene(double r) { return ts::disc_scene(256, 256, r); }

ImageBuf planet(double r, double band_angle = 10) {
  ts::PlanetScene s = disc_scene(r);
  // The disc itself looks the same at every angle, so only the bands carry a direction;
  // RoundBodiesAreNeverTurned depends on that.
  s.planet.band_count = 7;
  s.planet.band_contrast = 0.4;
  s.planet.band_angle_deg = band_angle;
  return through_png(ts::render_scene(512, 512, 3, s));
}

ImageBuf crescent(double turn_deg) {
  ts::PlanetScene s = disc_scene(150);
  s.planet.limb_darkening = 0.0;
  // Turning the shadow's direction about the disc's centre equals turning the whole picture. At
  // turn 0 the offset is 90 px at 30 degrees, about (77.9, 45).
  const double t = (30.0 + turn_deg) * std::numbers::pi / 180.0;
  s.shadow_offset_px = std::array<double, 2>{0.6 * 150 * std::cos(t), 0.6 * 150 * std::sin(t)};
  return through_png(ts::render_scene(512, 512, 3, s));
}

// Stars on a soft nebula with light noise, 600 x 400.
ImageBuf field(std::size_t count, std::uint64_t seed, std::vector<ts::Star>* truth = nullptr) {
  ImageBuf img(600, 400, 3);
  ts::RandomStarOptions o;
  o.count = count;
  o.width = 600;
  o.height = 400;
  o.margin_px = 20;
  o.flux_min = 0.6;  // peaks of about 0.06 to 0.7 above the sky
  o.flux_max = 7;
  o.min_separation_px = 12;
  const auto stars = ts::random_stars(o, seed);
  for (std::size_t y = 0; y < 400; ++y) {
    for (std::size_t x = 0; x < 600; ++x) {
      const double dx = (static_cast<double>(x) - 300) / 120, dy = (static_cast<double>(y) - 200) / 80;
      const float v = 0.05f + 0.25f * static_cast<float>(std::exp(-0.5 * (dx * dx + dy * dy)));
      for (std::size_t c = 0; c < 3; ++c) img.at(c, x, y) = v;
    }
  }
  // Stars go in after the loop because the loop overwrites each pixel; the noise takes another
  // seed than the star positions.
  ts::add_stars(img, stars);
  ts::add_gaussian_noise(img, 0.002, seed + 1);
  if (truth) *truth = stars;
  return through_png(img);
}

// The answer a service gives when it moves the sent picture by T (a sent
// point p shows at T(p) in the answer).
ImageBuf moved_by(const ImageBuf& sent, const AnswerTransform& t) {
  // Output pixel q takes the sent picture at T^-1(q).
  SimilarityWarp inverse;
  // T(p) = answer + shift + scale x R(turn)(p - sent). Solving for p swaps the two centres, leaves
  // the shift on the output side and inverts scale and turn: 1.25 becomes 0.8, 7 degrees become
  // -7.
  inverse.out_centre_x = t.answer_x + t.shift_x;
  inverse.out_centre_y = t.answer_y + t.shift_y;
  inverse.src_centre_x = t.sent_x;
  inverse.src_centre_y = t.sent_y;
  inverse.scale = 1.0f / t.scale;
  inverse.angle_deg = -t.turn;
  return imagebuf::warp_similarity(sent, inverse, sent);
}

AnswerTransform turned(std::size_t w, std::size_t h, float dx, float dy, float scale, float turn) {
  AnswerTransform t = AnswerTransform::identity(w, h);
  t.shift_x = dx;
  t.shift_y = dy;
  t.scale = scale;
  t.turn = turn;
  return t;
}

AlignedAnswer align(const ImageBuf& sent, const ImageBuf& answer, AlignFlags flags,
                    const enhance_request::LimitsStore& limits) {
  // A refused alignment still arrives as a value with check.pass false. An error is reported as a
  // test failure and replaced by an empty record, and error() is read only when there is no value.
  auto r = align_answer(png_of(answer), prepared_of(sent), flags, limits);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? std::move(*r) : AlignedAnswer{};
}

AlignFlags flags_for(SubjectClass cls, bool correct = true) {
  AlignFlags f;
  f.cls = cls;
  f.correct = correct;
  return f;
}

TEST(AlignParts, FitSimilarityRecoversAKnownMove) {
  const AnswerTransform truth = turned(100, 100, 3, -2, 1.1f, 7);
  std::vector<PointPair> pairs;
  for (auto [x, y] : std::vector<std::pair<float, float>>{{10, 20}, {80, 15}, {50, 90}, {30, 60}}) {
    float ax = 0, ay = 0;
    truth.apply(x, y, ax, ay);
    pairs.push_back({x, y, ax, ay});
  }
  const auto fit = fit_similarity(pairs);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->scale, 1.1f, 1e-5f);
  EXPECT_NEAR(fit->turn, 7.0f, 1e-4f);
  for (const auto& p : pairs) {
    float x = 0, y = 0;
    fit->apply(p.sx, p.sy, x, y);
    EXPECT_NEAR(x, p.ax, 1e-3f);
    EXPECT_NEAR(y, p.ay, 1e-3f);
  }
  // Two pairs are turned down, and so are three copies of one pair: coinciding points have no
  // extent from which a scale or turn could follow.
  EXPECT_FALSE(fit_similarity(std::span(pairs).first(2)));
  const std::vector<PointPair> same(3, PointPair{5, 5, 6, 6});
  EXPECT_FALSE(fit_similarity(same));
}

TEST(AlignParts, FindStarKeepsAwayFromEdges) {
  // Two equal pixels at x 21 and 22 on row 20 put the light-weighted centre halfway, at (21.5,
  // 20), not on the searched position (20, 20).
  std::vector<float> plane(40 * 40, 0.0f);
  plane[20 * 40 + 21] = 1.0f;
  plane[20 * 40 + 22] = 1.0f;
  const auto s = find_star(plane, 40, 40, 4, 20, 20);
  ASSERT_TRUE(s.found);
  EXPECT_FLOAT_EQ(s.x, 21.5f);
  EXPECT_FLOAT_EQ(s.y, 20.0f);
  // A window reaching within 3 px of an edge is never searched.
  EXPECT_FALSE(find_star(plane, 40, 40, 4, 6, 20).found);
  EXPECT_FALSE(find_star(plane, 40, 40, 8, 10, 20).found);
  EXPECT_FALSE(find_star(plane, 40, 40, 4, 33, 20).found);
}

TEST(AlignParts, WorkGreyAndMatchCost) {
  const ImageBuf p = planet(60);
  const WorkGrey g = work_grey(p);
  EXPECT_EQ(g.width, 256u);
  EXPECT_EQ(g.height, 256u);
  EXPECT_FLOAT_EQ(g.factor, 0.5f);
  // The longer side is brought to 256. For 1000 x 20 the same factor would make the height 20 x
  // 0.256 = 5.1, so the 8 expected shows a lower bound on the short side.
  const WorkGrey tiny = work_grey(ImageBuf(1000, 20, 3));
  EXPECT_EQ(tiny.width, 256u);
  EXPECT_EQ(tiny.height, 8u);
  const AnswerTransform id = AnswerTransform::identity(g.width, g.height);
  EXPECT_EQ(match_cost(g.plane, g.plane, g.width, g.height, id), 0.0f);
  const std::vector<float> dark(g.plane.size(), 0.0f);
  // Planes with no light give the largest float instead of a perfect 0, so an empty match cannot
  // win a search for the lowest cost.
  EXPECT_EQ(match_cost(dark, dark, g.width, g.height, id), std::numeric_limits<float>::max());
  EXPECT_GT(match_cost(g.plane, g.plane, g.width, g.height, turned(256, 256, 5, 0, 1, 0)), 0.0f);
}

// Shifted (2, -1) and turned 1 degree: T maps every sent star to where
// the answer shows it, within 0.1 px.
TEST(AlignKnownTruth, StarEstimateMapsEveryStar) {
  std::vector<ts::Star> truth;
  const ImageBuf sent = field(150, 11, &truth);
  const AnswerTransform move = turned(600, 400, 2, -1, 1, 1);
  const ImageBuf answer = through_png(moved_by(sent, move));
  const AnswerTransform t = estimate_stars(sent, answer);
  EXPECT_NEAR(t.scale, 1.0f, 1e-3f);
  EXPECT_NEAR(t.turn, 1.0f, 0.05f);
  // The parameter checks alone would be lax: 0.05 degrees off, 330 px from the centre, already
  // moves a star by 330 x 0.00087 = 0.29 px. So both transforms are compared at the true
  // positions.
  for (const auto& s : truth) {
    float ex = 0, ey = 0, gx = 0, gy = 0;
    move.apply(static_cast<float>(s.x), static_cast<float>(s.y), ex, ey);
    t.apply(static_cast<float>(s.x), static_cast<float>(s.y), gx, gy);
    EXPECT_LE(std::hypot(ex - gx, ey - gy), 0.1f) << s.x << "," << s.y;
  }
}

TEST(AlignAnswer, EdgeCases) {
  enhance_request::LimitsStore limits;
  const ImageBuf sky = field(150, 11);

  // 2.4% off in aspect: refused before anything is aligned.
  const auto aspect = align(sky, sky.resize_clamped(600, 391), flags_for(SubjectClass::deepsky), limits);
  // 600 / 391 = 1.535, about 2.3 percent wider than 1.5. The refusal comes first, so correction,
  // star check and both pictures stay unset, yet the render is still handed back.
  EXPECT_FALSE(aspect.check.pass);
  EXPECT_EQ(aspect.check.why, "the frame came back 1.535:1 against 1.500:1");
  EXPECT_FALSE(aspect.check.correctionScale);
  EXPECT_FALSE(aspect.check.starsChecked);
  EXPECT_FALSE(aspect.enhanced);
  EXPECT_FALSE(aspect.before);
  EXPECT_EQ(aspect.render.width, 600u);

  // A free answer: placed as returned, the record holds the aspects only.
  AlignFlags free = flags_for(SubjectClass::deepsky);
  free.free = true;
  const ImageBuf skewed = moved_by(sky, turned(600, 400, 30, 0, 1, 10));
  const auto placed = align(sky, skewed, free, limits);
  EXPECT_TRUE(placed.check.pass);
  EXPECT_FALSE(placed.check.why);
  EXPECT_FALSE(placed.check.correctionScale);
  EXPECT_FALSE(placed.check.nebulaIou);
  ASSERT_TRUE(placed.enhanced);
  // align encodes the answer as PNG, so the expected data must be rounded to 8 bits too; skewed
  // itself could differ by that rounding.
  EXPECT_EQ(placed.enhanced->data, through_png(skewed).data);
  ASSERT_TRUE(placed.before && placed.after);
  EXPECT_TRUE(placed.after->starts_with("data:image/png;base64,"));

  // Two stars: no fit, the identity, and the correlation decides.
  const ImageBuf two = field(2, 4);
  const auto pairless = align(two, two, flags_for(SubjectClass::deepsky), limits);
  // fit_similarity turns down two pairs, so the exact identity is expected here, not values near
  // it; the pictures being equal, the check still passes.
  EXPECT_EQ(pairless.check.correctionScale, 1.0f);
  EXPECT_EQ(pairless.check.correctionTurnDeg, 0.0f);
  EXPECT_EQ(pairless.check.correctionShiftPx, 0.0f);
  EXPECT_TRUE(pairless.check.pass) << pairless.check.why.value_or("");
}

TEST(AlignAnswer, CorrectionLimits) {
  enhance_request::LimitsStore limits;
  // Scale 1.3 with maxScale 0.25.
  const auto big = align(planet(60), planet(78), flags_for(SubjectClass::planet), limits);
  EXPECT_FALSE(big.check.pass);
  // The correction runs from sent to answer, 78 / 60 = 1.3, while the sentence carries the
  // inverse, 60 / 78 = 0.77, written as -23%. This limit is applied before the outlines are
  // compared, hence no bodyIou.
  EXPECT_EQ(big.check.why, "the answer was -23% in size");
  ASSERT_TRUE(big.check.correctionScale);
  EXPECT_NEAR(*big.check.correctionScale, 1.3f, 0.01f);
  EXPECT_FALSE(big.check.bodyIou);
  EXPECT_FALSE(big.enhanced);

  // A turn of 25 degrees, refused even under the loosest limits.
  limits.remember(R"({"angleDegMax": 20, "maxScale": 0.5, "maxShiftShare": 0.5})");
  // The store now holds a turn limit of 20 degrees. remember has to come after the first case,
  // which would fit within a maxScale of 0.5. Only the sentence's start is compared because the
  // measured angle may vary.
  const auto turn = align(crescent(0), crescent(25), flags_for(SubjectClass::moon), limits);
  EXPECT_FALSE(turn.check.pass);
  ASSERT_TRUE(turn.check.why);
  EXPECT_TRUE(turn.check.why->starts_with("the answer was turned ")) << *turn.check.why;
  ASSERT_TRUE(turn.check.correctionTurnDeg);
  EXPECT_NEAR(*turn.check.correctionTurnDeg, 25.0f, 1.0f);
}

TEST(AlignAnswer, RoundBodiesAreNeverTurned) {
  enhance_request::LimitsStore limits;
  // The bands differ by 30 degrees, yet the turn stays exactly 0; the crescent has a direction of
  // its own, so its 3 degree turn is found.
  const AnswerTransform t = estimate_body(planet(100, 10), planet(100, 40), enhance_request::current_limits(limits));
  EXPECT_EQ(t.turn, 0.0f);
  const AnswerTransform c = estimate_body(crescent(0), crescent(3), enhance_request::current_limits(limits));
  EXPECT_NEAR(c.turn, 3.0f, 0.6f);
}

TEST(AlignAnswer, CorrectFalsePlacesTheAnswerAsItCame) {
  enhance_request::LimitsStore limits;
  const ImageBuf sent = planet(100);
  const ImageBuf answer = through_png(moved_by(sent, turned(512, 512, 1, 0, 1, 0)));
  const auto kept = align(sent, answer, flags_for(SubjectClass::planet, false), limits);
  ASSERT_TRUE(kept.check.pass) << kept.check.why.value_or("");
  ASSERT_TRUE(kept.enhanced);
  // The answer has already been through one PNG, so the second encoding inside align changes
  // nothing and the data can be compared exactly. With correction on, the 1 px shift is taken out
  // and the data differ.
  const auto placed = place_answer(answer, prepared_of(sent));
  ASSERT_TRUE(placed.picture);
  EXPECT_EQ(kept.enhanced->data, placed.picture->data);
  const auto boosted = align(sent, answer, flags_for(SubjectClass::planet, true), limits);
  ASSERT_TRUE(boosted.enhanced);
  EXPECT_NE(boosted.enhanced->data, placed.picture->data);
}

TEST(AlignAnswer, UndecodableAnswerFailsWithTheDecoderSentence) {
  enhance_request::LimitsStore limits;
  const std::vector<std::uint8_t> junk{1, 2, 3};
  // Calls align_answer itself, since the align helper would report the expected error as a
  // failure.
  const auto r = align_answer(junk, prepared_of(planet(60)), flags_for(SubjectClass::planet), limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The answer is not a PNG picture.");
}

TEST(AlignAnswer, SameResultAtOneAndEightThreads) {
  enhance_request::LimitsStore limits;
  struct Case {
    ImageBuf sent, answer;
    SubjectClass cls;
  };
  const ImageBuf sky = field(150, 11);
  const std::vector<Case> cases{
      {sky, through_png(moved_by(sky, turned(600, 400, 2, -1, 1, 1))), SubjectClass::deepsky},
      {crescent(0), crescent(2), SubjectClass::moon},
  };
  for (const auto& c : cases) {
    AlignedAnswer one, eight;
    {
      // The limit lasts as long as this object, so the braces end it before the other thread count
      // is set.
      par::ThreadLimit limit(1);
      one = align(c.sent, c.answer, flags_for(c.cls), limits);
    }
    {
      par::ThreadLimit limit(8);
      eight = align(c.sent, c.answer, flags_for(c.cls), limits);
    }
    EXPECT_EQ(enhance::check_json(one.check).dump(), enhance::check_json(eight.check).dump());
    ASSERT_EQ(one.enhanced.has_value(), eight.enhanced.has_value());
    if (one.enhanced) EXPECT_EQ(one.enhanced->data, eight.enhanced->data);
    EXPECT_EQ(one.after, eight.after);
  }
}

// A seeing-blurred planet sent, the sharp planet returned unmoved with a
// bright moon beside it: the moon pulls the light estimate off, so the first
// geometry check refuses, while the unmoved answer blurred by 4 px matches.
TEST(AlignAnswer, SecondChanceAtBlurFour) {
  enhance_request::LimitsStore limits;
  ts::PlanetScene s = ts::disc_scene(512, 512, 25);
  s.planet.band_count = 7;
  s.planet.band_contrast = 0.4;
  s.planet.band_angle_deg = 10;
  s.planet.blur_sigma_px = 4;
  const ImageBuf sent = through_png(ts::render_scene(1024, 1024, 3, s));
  s.planet.blur_sigma_px = 0;
  // The moon sits (150, 100) from the planet, 180 px away. At equal brightness, areas of 8 x 8
  // against 25 x 25 give it 9 percent of the light, enough to pull the centre by about 17 px.
  s.moons.push_back(ts::PlanetMoon{662, 612, 8, 1.0});
  const ImageBuf answer = through_png(ts::render_scene(1024, 1024, 3, s));

  // The first check, on the estimated correction, refuses.
  const AnswerTransform t = estimate_body(sent, answer, enhance_request::current_limits(limits));
  const auto first = enhance_geometry::check_geometry(sent, answer, t, SubjectClass::planet, false, 50, limits);
  // This refusal must hold, otherwise the pass below would say nothing of the second attempt.
  ASSERT_FALSE(first.check.pass);
  ASSERT_TRUE(first.check.why);
  EXPECT_TRUE(first.check.why->starts_with("the body's outline overlaps ")) << *first.check.why;

  const auto r = align(sent, answer, flags_for(SubjectClass::planet), limits);
  EXPECT_TRUE(r.check.pass) << r.check.why.value_or("");
  EXPECT_TRUE(r.enhanced);
  ASSERT_TRUE(r.check.matchedBlurPx);
  EXPECT_EQ(*r.check.matchedBlurPx, 4.0f);
  // The identity as the refinement left it: never turned, barely moved.
  ASSERT_TRUE(r.check.correctionTurnDeg && r.check.correctionScale && r.check.correctionShiftPx);
  EXPECT_EQ(*r.check.correctionTurnDeg, 0.0f);
  EXPECT_NEAR(*r.check.correctionScale, 1.0f, 1e-3f);
  EXPECT_LE(*r.check.correctionShiftPx, 0.1f);
}

}  // namespace
}  // namespace nightloom::enhance_align

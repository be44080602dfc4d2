// The plane gradient rule, the sky colour offsets and the annotation solve
// of a session's master.
#include "pipeline/stack/sky_rules.hpp"

#include <gtest/gtest.h>

#include "pipeline/stack/annotate_solve.hpp"
#include "pipeline/finish/tuning_notes.hpp"
#include "support/sky_field.hpp"

namespace nightloom::pipeline {
namespace {

// The notes are compared word for word, so a change of wording in the rule must be repeated here.
constexpr const char* nightscape_note =
    "Nightscape: the sky gradient was modelled as a plane rather than a curved surface, because a curved one would "
    "follow the Milky Way and subtract it.";
constexpr const char* mosaic_note =
    "The joined mosaic holds a large catalogued object, so the sky gradient was modelled as a plane rather than a "
    "curved surface, which would follow the object's faint outer parts and subtract them.";

// The catalogue, the frame's pointing and the rendered master share this centre; if they drifted
// apart, the plate solve would start from a wrong hint.
constexpr double field_ra = 10.7, field_dec = 41.3;

// Built once and kept for the whole run, so the pointers to it held by SkyServices stay valid.
const std::vector<photometric::CatalogueStar>& catalogue() {
  static const auto stars = testsupport::synthetic_catalogue(field_ra, field_dec, 3.0, 4000, 8);
  return stars;
}

/// A two-frame session whose better-graded frame points at the field.
Session mosaic_session() {
  Session s;
  for (int i = 0; i < 2; ++i) {
    SessionFrame f;
    f.index = static_cast<std::uint64_t>(i);
    f.selected = true;
    f.quality.score = i == 0 ? 0.9f : 0.5f;
    // Only the frame scoring 0.9 carries a pointing and pixel scale. Taking hints from the other
    // one, at 0.5, would leave the solve with nothing to start from.
    if (i == 0) {
      f.meta.ra_deg = field_ra;
      f.meta.dec_deg = field_dec;
      f.meta.pixel_scale_arcsec = 2.0;
    }
    s.analysis.frames.push_back(f);
  }
  return s;
}

// Rendered once and shared, as a 4000 x 3000 star field is costly to make. Its shorter side, 3000,
// sets the object size limit tested below.
const ImageBuf& mosaic_master() {
  static const ImageBuf img = [] {
    testsupport::SkyFieldOptions o;
    o.width = 4000;
    o.height = 3000;
    o.ra_deg = field_ra;
    o.dec_deg = field_dec;
    o.rotation_deg = -20.0;
    return testsupport::render_sky_field(catalogue(), o, 2).image;
  }();
  return img;
}

/// Field annotation that answers one deep-sky object of the given radius.
SkyServices galaxy_of_radius(float radius, int* calls) {
  SkyServices s;
  s.catalogue = &catalogue();
  // The radius is captured by value because the callback outlives this function. The counter is a
  // pointer to the caller's variable, which must live as long as the services are used.
  s.annotate_field = [radius, calls](std::uint64_t, std::uint64_t, const PlateSolution&, const AffineTransform&,
                                     const SkyProjection&, const AnnotationOptions& o)
      -> std::expected<AnnotationResult, std::string> {
    ++*calls;
    // Checks the request as well as answering it: the caller must ask for every deep-sky
    // catalogue, no stars, no grid and at most 60 labels.
    EXPECT_TRUE(o.deep_sky && o.messier && o.ngc && o.ic && o.other_catalogues);
    EXPECT_FALSE(o.stars);
    EXPECT_FALSE(o.grid);
    EXPECT_EQ(o.max_labels, 60u);
    AnnotationResult r;
    Annotation star;
    star.kind = AnnotationKind::star;
    // At 900 this is far above the 180 pixel limit, so a rule that ignored the kind of annotation
    // would fail the 179 pixel case.
    star.radius = 900;  // stars never force the plane
    Annotation galaxy;
    galaxy.kind = AnnotationKind::deep_sky;
    galaxy.label = "Andromeda Galaxy";
    galaxy.radius = radius;
    r.annotations = {star, galaxy};
    return r;
  };
  return s;
}

TEST(PlaneGradientRule, Nightscape) {
  std::vector<std::string> notes;
  const Session s;
  const ImageBuf none;
  // The result is the gradient model to use, 0 being the plane. The nightscape flag settles it
  // alone, so an empty session and image are enough, and the chosen 3 is replaced with a note to
  // say so.
  EXPECT_EQ(force_plane_gradient(true, 3, notes, 1, s, none), 0);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], nightscape_note);
  notes.clear();
  EXPECT_EQ(force_plane_gradient(true, 0, notes, 1, s, none), 0);
  EXPECT_TRUE(notes.empty()) << "a plane already chosen needs no note";
}

TEST(PlaneGradientRule, SingleFieldIsLeftAlone) {
  std::vector<std::string> notes;
  int calls = 0;
  // The fourth argument is 1 for a single field and 2 in the mosaic tests. A radius of 900 would
  // force the plane in a mosaic, but here the annotation is not even asked for.
  EXPECT_EQ(force_plane_gradient(false, 2, notes, 1, mosaic_session(), mosaic_master(), galaxy_of_radius(900, &calls)),
            2);
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(calls, 0);
}

TEST(PlaneGradientRule, UnsolvableMosaicKeepsTheCurvedModel) {
  std::vector<std::string> notes;
  int calls = 0;
  // A blank image has no stars to solve, so the rule stops before annotation and keeps model 2
  // without a note or an error.
  const ImageBuf blank(800, 600, 1);
  EXPECT_EQ(force_plane_gradient(false, 2, notes, 2, mosaic_session(), blank, galaxy_of_radius(900, &calls)), 2);
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(calls, 0);
}

// The limit is 0.06 of the shorter side and is inclusive: a radius of 180 forces the plane, 179
// leaves the curved model.
TEST(PlaneGradientRule, LargeObjectInAMosaicForcesThePlane) {
  // 0.06 x 3000 = 180 pixels.
  for (const auto& [radius, forced] : {std::pair{180.0f, true}, std::pair{179.0f, false}}) {
    std::vector<std::string> notes;
    int calls = 0;
    const auto code =
        force_plane_gradient(false, 2, notes, 2, mosaic_session(), mosaic_master(), galaxy_of_radius(radius, &calls));
    EXPECT_EQ(calls, 1) << radius;
    EXPECT_EQ(code, forced ? 0 : 2) << radius;
    ASSERT_EQ(notes.size(), forced ? 1u : 0u) << radius;
    if (forced) {
      EXPECT_EQ(notes[0], mosaic_note);
    }
  }
}

TEST(PlaneGradientRule, ProgramsAnnotationFindsAndromedaFillingTheMosaic) {
  // The synthetic field is centred on M31: the program's own annotation of
  // the solved mosaic finds the galaxy filling the frame.
  std::vector<std::string> notes;
  SkyServices services;
  // With annotate_field left unset, the program's own annotation is used instead of a test
  // callback.
  services.catalogue = &catalogue();
  EXPECT_EQ(force_plane_gradient(false, 2, notes, 2, mosaic_session(), mosaic_master(), services), 0);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], mosaic_note);
}

TEST(SkyColourOffsets, GreySkyHasNoOffsets) {
  ImageBuf grey(300, 200, 3);
  for (float& v : grey.data) v = 0.25f;
  // Offsets are each channel's sky level minus the luminance of that sky, so equal channels cancel
  // to zero.
  const auto o = sky_colour_offsets(grey);
  for (const float v : o) EXPECT_NEAR(v, 0.0f, 1e-6f);
}

TEST(SkyColourOffsets, ColouredSkyAndMask) {
  ImageBuf sky(300, 200, 3);
  const std::size_t n = 300 * 200;
  std::vector<float> mask(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const bool left = i % 300 < 150;
    // The bright right half has mask 0 and must not count. Were it included, half of all samples
    // would be 0.9 and the sky levels would shift.
    sky.data[i] = left ? 0.3f : 0.9f;
    sky.data[n + i] = left ? 0.2f : 0.9f;
    sky.data[2 * n + i] = left ? 0.1f : 0.9f;
    mask[i] = left ? 1.0f : 0.0f;
  }
  const auto o = sky_colour_offsets(sky, mask);
  // Luminance of the left half with the Rec. 709 weights: 0.06378 + 0.14304 + 0.00722 = 0.21404.
  // The offsets are then about 0.086, -0.014 and -0.114.
  const float c = 0.2126f * 0.3f + 0.7152f * 0.2f + 0.0722f * 0.1f;
  EXPECT_FLOAT_EQ(o[0], 0.3f - c);
  EXPECT_FLOAT_EQ(o[1], 0.2f - c);
  EXPECT_FLOAT_EQ(o[2], 0.1f - c);
}

TEST(SkyColourOffsets, TenMegapixelsAreSampledEveryThirtyThirdPixel) {
  // Only the multiples of 33 are 1 in red: the median is 1 exactly when the
  // stride is 33 (10,000,000 / 300,000 = 33).
  ImageBuf big(4000, 2500, 3);
  const std::size_t n = big.plane_size();
  // A stride of 32 or 34 shares no factor with 33, so only one sample in 33 would hit a 1 and the
  // red median would be 0.
  for (std::size_t i = 0; i < n; i += 33) big.data[i] = 1.0f;
  const auto o = sky_colour_offsets(big);
  // Green and blue stay at 0, so the luminance is the red weight alone, and the expected offsets
  // are 0.7874 for red and -0.2126 for green.
  const float c = 0.2126f;
  EXPECT_FLOAT_EQ(o[0], 1.0f - c);
  EXPECT_FLOAT_EQ(o[1], -c);
}

TEST(AnnotateSolve, Refusals) {
  Session s;
  const auto none = annotate_solve(s, AnnotationOptions{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "This session has no image yet.");
  // A master gets past the first check, which shows that the image is looked for before the
  // frames.
  s.master = ImageBuf(64, 64, 1);
  const auto no_frames = annotate_solve(s, AnnotationOptions{});
  ASSERT_FALSE(no_frames.has_value());
  EXPECT_EQ(no_frames.error(), "This session has no frames to read a pointing from.");
}

TEST(AnnotateSolve, ReusesTheStoredSolutionOfTheSameSize) {
  Session s;
  s.master = ImageBuf(64, 48, 1);
  PlateSolution stored;
  stored.ra_deg = 12.5;
  stored.matched_stars = 42;
  // The stored size equals the master's. The session has no frames, so a fresh solve would fail,
  // and success below can only come from reusing this solution.
  s.plate_solution = StoredPlateSolution{stored, 64, 48};
  SkyServices services;
  std::uint64_t seen_matched = 0;
  services.annotate_field = [&](std::uint64_t w, std::uint64_t h, const PlateSolution& p, const AffineTransform&,
                                const SkyProjection&, const AnnotationOptions&)
      -> std::expected<AnnotationResult, std::string> {
    // The count of 42 serves as a marker that the stored solution itself reached the annotation.
    seen_matched = p.matched_stars;
    EXPECT_EQ(w, 64u);
    EXPECT_EQ(h, 48u);
    return AnnotationResult{};
  };
  ASSERT_TRUE(annotate_solve(s, AnnotationOptions{}, services).has_value());
  EXPECT_EQ(seen_matched, 42u);

  // The program's own field annotation runs on the stored solution (one of
  // no extent here, so nothing is labelled).
  const auto own = annotate_solve(s, AnnotationOptions{});
  ASSERT_TRUE(own.has_value()) << own.error();
  EXPECT_EQ(own->note, "Field is 0.00\u00b0 across at 0.00\u2033 per pixel. Labelled 0 catalogued objects and 0 stars.");
  EXPECT_EQ(own->solution.matched_stars, 42u);

  // Barred or made for another size: solved afresh (here: no frames).
  for (const bool stale : {true, false}) {
    // Each pass works on a copy and breaks one condition: first the stale flag with a fitting
    // size, then a width of 65 against 64 with the flag clear. Either is enough to reject the
    // stored solution.
    Session t = s;
    t.plate_solution_stale = stale;
    if (!stale) t.plate_solution->width = 65;
    // Cleared because the earlier call left 42 here; it must stay 0 to prove that annotation was
    // not reached.
    seen_matched = 0;
    const auto r = annotate_solve(t, AnnotationOptions{}, services);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "This session has no frames to read a pointing from.");
    EXPECT_EQ(seen_matched, 0u);
  }
}

TEST(AnnotateSolve, SolvesTheMasterWithTheBestFramesHints) {
  Session s = mosaic_session();
  s.master = mosaic_master();
  int calls = 0;
  // No solution is stored, so the master is really solved, from the pointing of the better-graded
  // frame. The options passed must also satisfy the checks inside the callback.
  const auto r = annotate_solve(s, object_region_options(), galaxy_of_radius(50, &calls));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(calls, 1);
}

TEST(ObjectRegionsFromTheSolve, UnsolvableSessionGivesNone) {
  Session s;
  // Where annotate_solve reports an error for a session without an image, this one answers with an
  // empty list.
  EXPECT_TRUE(session_object_regions(s).empty());
}

}  // namespace
}  // namespace nightloom::pipeline

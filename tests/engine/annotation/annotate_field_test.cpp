// Field annotation on small hand-made catalogues: placement, marker sizes,
// ellipses, texts, ranking and thinning, the note, and bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include "engine/annotation/annotation.hpp"
#include "engine/annotation/dso_shapes.hpp"

namespace nightloom::annotate {
namespace {

// The plate solution and the projection share this centre, so with the default transform an object
// made by sky_at(x, y) comes back at picture pixel (x, y).
constexpr double kRa = 150.0, kDec = 20.0;
// At 2 arcsec per pixel the longer side spans 1800 * 2 / 3600 = 1.00 degree, the width the note
// test expects.
constexpr std::uint64_t kW = 1800, kH = 1200;  // u = 2, k = 2, T = 26, q = 20
constexpr double kScale = 2.0;                 // arcsec per pixel: 1' is 30 px

// All the inputs of one annotate_field call. The constructor copies w and h into the projection
// once, so a test that changes the size must set projection.width and projection.height as well.
// sky_at reads w, h and projection.scale when it is called, so such changes belong before add_dso
// or add_star.
struct Field {
  std::uint64_t w = kW, h = kH;
  PlateSolution solution;
  AffineTransform transform;
  SkyProjection projection;
  AnnotationOptions options;
  std::vector<target::DsoEntry> dsos;
  std::vector<photometric::CatalogueStar> stars;

  // The solution holds its scale in arcseconds per pixel and the projection in degrees per pixel,
  // hence the division by 3600. Tests can alter the two separately, to tell marker size from
  // position.
  Field() {
    solution.ra_deg = kRa;
    solution.dec_deg = kDec;
    solution.pixel_scale = kScale;
    projection.kind = SkyProjection::Kind::pointing;
    projection.ra_deg = kRa;
    projection.dec_deg = kDec;
    projection.scale = kScale / 3600.0;
    projection.width = w;
    projection.height = h;
  }

  /// The sky position drawn at picture pixel (x, y) (inverse gnomonic of the
  /// north-up, east-left pointing).
  [[nodiscard]] std::pair<double, double> sky_at(double x, double y) const {
    const double d2r = M_PI / 180.0;
    // Negated because east is to the left: a larger x means a smaller right ascension. Pixel (930,
    // 600) is 30 px or 60 arcsec west of the centre, which at declination 20 is about 63.9 arcsec
    // less right ascension.
    const double xi = -(x - static_cast<double>(w) / 2.0) * projection.scale * d2r;
    // Negated because y grows downwards while declination grows upwards.
    const double eta = -(y - static_cast<double>(h) / 2.0) * projection.scale * d2r;
    const double d0 = kDec * d2r;
    const double rho = std::hypot(xi, eta);
    const double c = std::atan(rho);
    // At the centre the declination formula would divide zero by zero. Returning the constants
    // also makes a centre object exact, with no rounding, which the edge test for stars relies on.
    if (rho == 0.0) return {kRa, kDec};
    const double dec = std::asin(std::cos(c) * std::sin(d0) + eta * std::sin(c) * std::cos(d0) / rho);
    const double ra = kRa * d2r + std::atan2(xi * std::sin(c), rho * std::cos(d0) * std::cos(c) -
                                                                  eta * std::sin(d0) * std::sin(c));
    return {ra / d2r, dec / d2r};
  }

  // Size is in arcminutes, and 0 stands for an object without a known size. The position is worked
  // out at once from the current picture size and scale.
  void add_dso(std::string id, std::string name, double x, double y, double size,
               TargetKind kind = TargetKind::galaxy, std::vector<std::string> commons = {}) {
    const auto [ra, dec] = sky_at(x, y);
    dsos.push_back({std::move(id), std::move(name), std::move(commons), ra, dec, size, kind});
  }

  // The star row holds floats, so away from the centre a star can land a few hundredths of a pixel
  // off the requested place.
  void add_star(double x, double y, float mag, float colour = 0.65f) {
    const auto [ra, dec] = sky_at(x, y);
    stars.push_back({static_cast<float>(ra), static_cast<float>(dec), mag, colour});
    // Sorting after each insertion keeps the list in ascending declination whatever order a test
    // adds its stars in.
    std::sort(stars.begin(), stars.end(), [](const auto& a, const auto& b) { return a.dec < b.dec; });
  }

  // The catalogues are built from the members on each call, so a test may change options or the
  // projection and run the same field again.
  [[nodiscard]] std::expected<AnnotationResult, std::string> run() const {
    return annotate_field(w, h, solution, transform, projection, options, FieldCatalogues{dsos, stars});
  }
};

// Gives the first annotation whose label matches exactly, leading spaces and case included, or
// nullptr. The pointer refers into r, so it must not be used after r is destroyed or assigned a
// new result.
const Annotation* find_label(const AnnotationResult& r, std::string_view label) {
  for (const Annotation& a : r.annotations) {
    if (a.label == label) return &a;
  }
  return nullptr;
}

// Both passes leave a matrix without a usable inverse: with 0 the determinant is 0 * 1 - 0 * 0 =
// 0, with NaN it is NaN. The NaN pass matters because a plain comparison with zero is false for
// NaN.
TEST(AnnotateField, SingularOrNonFiniteTransformIsRefused) {
  for (const float bad : {0.0f, std::numeric_limits<float>::quiet_NaN()}) {
    Field f;
    f.transform.a = bad;
    f.transform.b = 0.0f;
    f.transform.c = 0.0f;
    f.transform.d = bad == 0.0f ? 1.0f : bad;
    const auto r = f.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "The plate solution could not be inverted.");
  }
}

TEST(AnnotateField, PlacesObjectsThroughTheInverseTransform) {
  Field f;
  f.add_dso("X1", "Object", 500.0, 300.0, 0.0);
  // Picture pixels are twice the projection's: the transform halves them back.
  f.transform = AffineTransform{0.5f, 0.0f, 0.0f, 0.5f, 450.0f, 300.0f};
  const auto r = f.run();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->annotations.size(), 1u);
  EXPECT_NEAR(r->annotations[0].x, 100.0f, 1e-2f);
  EXPECT_NEAR(r->annotations[0].y, 0.0f, 1e-2f);
}

// The singular ending belongs to a count of exactly one; zero takes the plural. With max_labels 0
// the call still succeeds and the note counts what was labelled, not what the catalogues held.
TEST(AnnotateField, NoteCountsAndPluralEndings) {
  struct Case {
    std::uint64_t max_labels;
    int dsos, stars;
    const char* note;
  };
  const Case cases[] = {
      {0, 1, 1, "Field is 1.00° across at 2.00″ per pixel. Labelled 0 catalogued objects and 0 stars."},
      {60, 1, 1, "Field is 1.00° across at 2.00″ per pixel. Labelled 1 catalogued object and 1 star."},
      {60, 2, 0, "Field is 1.00° across at 2.00″ per pixel. Labelled 2 catalogued objects and 0 stars."},
  };
  for (const Case& c : cases) {
    Field f;
    f.options.max_labels = c.max_labels;
    for (int i = 0; i < c.dsos; ++i) f.add_dso("X" + std::to_string(i), "Obj" + std::to_string(i), 300.0 + 800 * i, 600.0, 0.0);
    // The star lies 400 px below the row of objects, clear of their labels, so that it is not
    // thinned out and the count holds.
    for (int i = 0; i < c.stars; ++i) f.add_star(900.0, 1000.0, 5.0f);
    const auto r = f.run();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->note, c.note);
    EXPECT_DOUBLE_EQ(r->field_deg, 1.0);
    EXPECT_EQ(r->annotations.size(), std::min<std::size_t>(c.max_labels, c.dsos + c.stars));
  }
}

// The radius is 12u + 1.2r, held between a lower bound and a quarter of the shorter side. A size
// of 2' gives r = 30 and 24 + 36 = 60. A size of 60' gives r = 900 and 1104, cut to 1200 / 4 =
// 300. In the 900 x 40 picture u is 1 and the sum 20.4, and the upper bound of 10 wins over the
// lower one of 14.
TEST(AnnotateField, MarkerSizesAndBounds) {
  struct Case {
    std::uint64_t w, h;
    double size;
    float radius;
  };
  // u = L/900; r = 15 size px at 2"/px.
  const Case cases[] = {
      {1800, 1200, 0.0, 12 * 2.0f + 16.8f},     // no size: 40.8
      {1800, 1200, 2.0, 12 * 2.0f + 1.2f * 30},  // 60
      {1800, 1200, 60.0, 1200 / 4.0f},           // capped at S/4
      {900, 40, 0.0, 10.0f},                     // crossed bounds (S/4 = 10 < 14): the upper bound
  };
  for (const Case& c : cases) {
    Field f;
    // Size and projection change together and before add_dso, since sky_at measures from w / 2 and
    // h / 2.
    f.w = c.w;
    f.h = c.h;
    f.projection.width = c.w;
    f.projection.height = c.h;
    f.options.stars = false;
    f.add_dso("X1", "Obj", c.w / 2.0, c.h / 2.0, c.size);
    const auto r = f.run();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->annotations.size(), 1u);
    const Annotation& a = r->annotations[0];
    EXPECT_FLOAT_EQ(a.radius, c.radius) << c.w << "x" << c.h << " size " << c.size;
    EXPECT_FALSE(a.minor_radius.has_value());
    EXPECT_FALSE(a.angle_deg.has_value());
    // A deep-sky object's priority is its size in arcminutes plus 100, so larger objects rank
    // first and one without a size still has 100.
    EXPECT_FLOAT_EQ(a.priority, static_cast<float>(c.size) + 100.0f);
    EXPECT_EQ(a.kind, AnnotationKind::deep_sky);
  }
}

// The shape is looked up by id and by the common names. In the second pass the id has a leading
// zero, as has the name, and "Foo" is no designation, so the ellipse can only come from "NGC
// 5195", whose space must not hinder the lookup.
TEST(AnnotateField, EllipseFromTheShapeTable) {
  const auto shape = shape_for("NGC5195");
  if (!shape) GTEST_SKIP() << "built without the OpenNGC shape table";
  for (const bool through_common_name : {false, true}) {
    Field f;
    f.options.stars = false;
    if (through_common_name) {
      f.add_dso("NGC05195", "NGC05195", 900.0, 600.0, 5.5, TargetKind::galaxy, {"Foo", "NGC 5195"});
    } else {
      f.add_dso("NGC5195", "NGC5195", 900.0, 600.0, 5.5);
    }
    const auto r = f.run();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->annotations.size(), 1u);
    const Annotation& a = r->annotations[0];
    ASSERT_TRUE(a.angle_deg && a.minor_radius);
    // North up, east left: the position angle's direction is (-sin PA, -cos PA).
    const double pa = shape->position_angle_deg * M_PI / 180.0;
    // The angle is measured with y downwards, so it runs from the picture's x axis towards the
    // bottom. Position angle 0 points up, at (0, -1), and gives -90 degrees; 45 gives -135.
    EXPECT_NEAR(*a.angle_deg, std::atan2(-std::cos(pa), -std::sin(pa)) * 180.0 / M_PI, 0.05);
    // An ellipse follows the object's outline without the 12u margin of a circle: 1.2 * 5.5 * 15 =
    // 99 px, where the circle would have 123.
    const float major = 1.2f * 5.5f * 15.0f;
    EXPECT_FLOAT_EQ(a.radius, major);
    // The minor radius keeps the catalogue's axis ratio, 99 / 5.5 = 18 px per arcminute, but never
    // goes below 10 px, so a thin edge-on object stays visible.
    EXPECT_NEAR(*a.minor_radius, std::max(major * shape->minor_arcmin / 5.5f, 10.0f), 1e-3);
  }
}

// The ellipse's direction comes from projecting a second point near the object. When both fall on
// practically the same pixel no direction can be derived, and the marker falls back to the circle
// with its margin, 24 + 99 = 123.
TEST(AnnotateField, CollapsedSecondPointKeepsTheCircle) {
  if (!shape_for("NGC5195")) GTEST_SKIP() << "built without the OpenNGC shape table";
  Field f;
  f.options.stars = false;
  f.add_dso("NGC5195", "NGC5195", 900.0, 600.0, 5.5);
  // At a million degrees per pixel the step is 0.02 / 1e6 = 2e-8 px. The marker keeps its size
  // because that follows solution.pixel_scale, not the projection's scale.
  f.projection.scale = 1e6;  // 0.02 degrees move by far less than 0.001 px
  f.solution.pixel_scale = 2.0;
  const auto r = f.run();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->annotations.size(), 1u);
  EXPECT_FALSE(r->annotations[0].angle_deg.has_value());
  EXPECT_FLOAT_EQ(r->annotations[0].radius, 12 * 2.0f + 1.2f * 5.5f * 15.0f);
}

// The picture's border counts as inside. A shift of -900 puts the star at x = 900 + 900 = 1800,
// equal to the width, and it is kept; -901 gives 1801 and it goes. The same holds for y at 1200
// and 1201.
TEST(AnnotateField, StarsOnTheEdgeStayAndBeyondGo) {
  struct Case {
    float shift_x, shift_y;
    bool kept;
  };
  // A star at the projection centre lands on (w/2, h/2) - t exactly.
  const Case cases[] = {{-900.0f, 0.0f, true}, {0.0f, -600.0f, true}, {-901.0f, 0.0f, false}, {0.0f, -601.0f, false}};
  for (const Case& c : cases) {
    Field f;
    f.transform.tx = c.shift_x;
    f.transform.ty = c.shift_y;
    // The centre is the one place where sky_at is exact, and 150 and 20 are exact as floats too.
    // Elsewhere rounding could push a star on the border to either side.
    f.add_star(900.0, 600.0, 6.0f, 1.0f);
    const auto r = f.run();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->annotations.size(), c.kept ? 1u : 0u) << c.shift_x << "," << c.shift_y;
    if (c.kept) {
      const Annotation& a = r->annotations[0];
      EXPECT_EQ(a.kind, AnnotationKind::star);
      EXPECT_EQ(a.label, "mag 6.0");
      EXPECT_EQ(a.sublabel, "orange");
      EXPECT_FLOAT_EQ(a.radius, 9.0f);
      EXPECT_FLOAT_EQ(a.priority, 14.0f);
    }
  }
}

// Each colour index yields one word, with -0.1 still blue and 0.0 already blue-white. The extra
// star of magnitude 6.5 is beyond the limit of 6.0, so the count of six also checks the limit.
TEST(AnnotateField, StarColourWordsAndMagnitudeLimit) {
  const std::pair<float, const char*> words[] = {{-0.1f, "blue"},  {0.0f, "blue-white"},   {0.3f, "white"},
                                                 {0.6f, "yellow-white"}, {0.9f, "orange"}, {1.4f, "red"}};
  Field f;
  f.options.star_limit_mag = 6.0f;
  for (std::size_t i = 0; i < std::size(words); ++i) f.add_star(150.0 + 250.0 * i, 700.0, 5.0f, words[i].first);
  f.add_star(900.0, 300.0, 6.5f);  // fainter than the limit
  const auto r = f.run();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->annotations.size(), std::size(words));
  for (const Annotation& a : r->annotations) {
    // Finds the star's row from its position, so the test does not depend on the order of equally
    // bright stars: x = 650 gives (650 - 150) / 250 = 2, "white".
    const auto i = static_cast<std::size_t>(std::lround((a.x - 150.0f) / 250.0f));
    EXPECT_EQ(a.sublabel, words[i].second);
  }
}

// Two entries are duplicates only if they share a label and lie within the larger of the two
// radii. X3 is 55 px from X1, inside X1's 60 but outside its own 42, so a test against the smaller
// radius would miss it. X2 has the same label but is 600 px away and stays.
TEST(AnnotateField, DuplicateLabelsWithinTheLargerRadius) {
  for (const bool same_label : {true, false}) {
    Field f;
    f.options.stars = false;
    f.add_dso("X1", "Twin", 400.0, 600.0, 2.0);            // radius 60
    f.add_dso("X2", same_label ? "Twin" : "Other", 1000.0, 600.0, 0.0);  // far apart: not a duplicate
    f.add_dso("X3", same_label ? "Twin" : "Third", 455.0, 600.0, 1.0);   // 55 px away, radius 42
    const auto r = f.run();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->annotations.size(), same_label ? 2u : 3u);
    EXPECT_EQ(r->annotations[0].label, "Twin");  // the larger object ranks first and stays
    EXPECT_NEAR(r->annotations[0].x, 400.0f, 0.01f);
  }
}

// The small object's centre is sqrt(50 * 50 + 20 * 20), about 54 px, from the big one's, well
// within 204. It loses its 99 px ellipse and becomes a fixed 20 px circle, so that it does not
// clutter the larger outline.
TEST(AnnotateField, CentreInsideALargerObjectBecomesAMarker) {
  if (!shape_for("NGC5195")) GTEST_SKIP() << "built without the OpenNGC shape table";
  Field f;
  f.options.stars = false;
  f.add_dso("X1", "Big", 900.0, 600.0, 10.0);          // radius 204
  f.add_dso("NGC5195", "Small", 950.0, 620.0, 5.5);    // inside: marker, its ellipse gone
  const auto r = f.run();
  ASSERT_TRUE(r.has_value());
  const Annotation* small = find_label(*r, "Small");
  ASSERT_NE(small, nullptr);
  EXPECT_FLOAT_EQ(small->radius, 20.0f);
  EXPECT_FALSE(small->minor_radius.has_value());
  EXPECT_FALSE(small->angle_deg.has_value());
}

// Neither centre is inside the other circle, but 96 + 78 = 174 exceeds the distance of 150. Both
// radii are multiplied by 150 / 174, giving about 82.8 and 67.2, so the circles just touch and
// keep their proportion.
TEST(AnnotateField, OverlappingMarkersShrinkTogether) {
  Field f;
  f.options.stars = false;
  f.add_dso("X1", "A", 700.0, 600.0, 4.0);  // radius 24 + 72 = 96
  f.add_dso("X2", "B", 850.0, 600.0, 3.0);  // radius 24 + 54 = 78, 150 px away
  const auto r = f.run();
  ASSERT_TRUE(r.has_value());
  const float factor = 150.0f / (96.0f + 78.0f);
  EXPECT_NEAR(find_label(*r, "A")->radius, 96.0f * factor, 0.05f);
  EXPECT_NEAR(find_label(*r, "B")->radius, 78.0f * factor, 0.05f);
}

// Deep-sky labels take precedence over stars: a star beneath one is removed, while two deep-sky
// labels may overlap. The remaining star comes last, since its priority is far below the 100 that
// each object has at least.
TEST(AnnotateField, StarsUnderLabelsAreDroppedDeepSkyLabelsStay) {
  Field f;
  // Radius 40.8; label "Obj" 46.8 px wide, its baseline at 600 - 40.8 - 8.
  f.add_dso("X1", "Obj", 900.0, 600.0, 0.0);
  f.add_dso("X2", "Obj2", 930.0, 560.0, 0.0);  // a deep-sky label overlapping the first stays
  f.add_star(900.0, 540.0, 5.0f);              // under the labels: dropped
  f.add_star(300.0, 300.0, 5.5f);              // clear: kept
  const auto r = f.run();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->annotations.size(), 3u);
  EXPECT_EQ(r->annotations[0].label, "Obj");
  EXPECT_EQ(r->annotations[1].label, "Obj2");
  EXPECT_EQ(r->annotations[2].label, "mag 5.5");
}

// The group follows the name, not the id or the common names. With Messier off, "Whirlpool Galaxy"
// stays despite its common name M51, while " m 25" goes despite its NGC id, so case and
// surrounding spaces do not matter. "Mx" is no Messier name, as no digit follows the M.
TEST(AnnotateField, CatalogueGroupsFollowTheNameColumn) {
  Field f;
  f.options.stars = false;
  f.options.messier = false;
  f.add_dso("NGC5194", "Whirlpool Galaxy", 300.0, 300.0, 0.0, TargetKind::galaxy, {"M51"});
  f.add_dso("NGC6494", " m 25", 600.0, 300.0, 0.0, TargetKind::openCluster);
  f.add_dso("NGC1", "NGC1", 900.0, 300.0, 0.0);
  f.add_dso("IC5", "IC 5", 1200.0, 300.0, 0.0);
  f.add_dso("Mel20", "Mx", 1500.0, 300.0, 0.0);
  auto r = f.run();
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(find_label(*r, "Whirlpool Galaxy"), nullptr);
  EXPECT_EQ(find_label(*r, " m 25"), nullptr);
  EXPECT_EQ(r->annotations.size(), 4u);
  // Starts again from the defaults, with Messier back on, so that the name " m 25" is the only one
  // whose group is enabled.
  f.options = AnnotationOptions{};
  f.options.ngc = false;
  f.options.ic = false;
  f.options.other_catalogues = false;
  r = f.run();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->annotations.size(), 1u);
  EXPECT_EQ(r->annotations[0].label, " m 25");
  // The deep_sky switch overrules the catalogue groups: with Messier on, nothing is labelled.
  f.options.deep_sky = false;
  f.options.messier = true;
  EXPECT_TRUE(f.run()->annotations.empty());
}

// The sublabel is the id, then a common name that is a further designation, then the kind. Proper
// names such as "Orion Nebula" are passed over, as is "ngc224", which only repeats the id in
// another case. "M42" is taken and the later "IC9" left out. "M5a" does not count, because a
// letter follows the number, while "IC 434x" does. The spelling is kept as given, and an unknown
// kind adds no text.
TEST(AnnotateField, SublabelsListDesignationsAndKind) {
  struct Case {
    std::string id;
    std::vector<std::string> commons;
    TargetKind kind;
    const char* sublabel;
  };
  const Case cases[] = {
      {"NGC224", {"M31", "Andromeda Galaxy"}, TargetKind::galaxy, "NGC224 · M31 · galaxy"},
      {"NGC224", {"ngc224", "m31"}, TargetKind::galaxy, "NGC224 · m31 · galaxy"},
      {"NGC1976", {"Orion Nebula", "M42", "IC9"}, TargetKind::nebula, "NGC1976 · M42 · nebula"},
      {"IC434", {"Horsehead", "IC 434x"}, TargetKind::supernovaRemnant, "IC434 · IC 434x · supernova remnant"},
      {"NGC6720", {"M57"}, TargetKind::planetaryNebula, "NGC6720 · M57 · planetary nebula"},
      {"NGC5139", {"M5a"}, TargetKind::globularCluster, "NGC5139 · globular cluster"},
      {"M45", {}, TargetKind::openCluster, "M45 · open cluster"},
      {"Sh2-155", {"M"}, TargetKind::unknown, "Sh2-155 · M"},
  };
  for (const Case& c : cases) {
    Field f;
    f.options.stars = false;
    f.add_dso(c.id, "Label", 900.0, 600.0, 0.0, c.kind, c.commons);
    const auto r = f.run();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->annotations.size(), 1u);
    EXPECT_EQ(r->annotations[0].sublabel, c.sublabel);
    EXPECT_EQ(r->annotations[0].label, "Label");
  }
}

TEST(AnnotateField, BadRowsAndProjectionsAreLeftOut) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Field f;
  f.add_dso("X1", "Good", 900.0, 600.0, 0.0);
  // Pushed directly, since add_dso derives a finite position. The two rows with a bad size sit at
  // the field centre, so only the size can be what leaves them out.
  f.dsos.push_back({"X2", "NanRa", {}, nan, kDec, 1.0, TargetKind::galaxy});
  f.dsos.push_back({"X3", "NanDec", {}, kRa, nan, 1.0, TargetKind::galaxy});
  f.dsos.push_back({"X4", "NanSize", {}, kRa, kDec, nan, TargetKind::galaxy});
  // 1e300 is finite as a double but beyond the range of a float. The row is dropped, not drawn at
  // the largest marker size.
  f.dsos.push_back({"X5", "HugeSize", {}, kRa, kDec, 1e300, TargetKind::galaxy});
  f.add_star(400.0, 400.0, std::numeric_limits<float>::quiet_NaN());
  f.add_star(500.0, 400.0, 5.0f, std::numeric_limits<float>::infinity());
  auto r = f.run();
  ASSERT_TRUE(r.has_value());
  for (const Annotation& a : r->annotations) {
    EXPECT_TRUE(std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.radius) && std::isfinite(a.priority))
        << a.label;
    EXPECT_NE(a.kind, AnnotationKind::star);
  }
  EXPECT_NE(find_label(*r, "Good"), nullptr);
  EXPECT_EQ(find_label(*r, "NanRa"), nullptr);
  EXPECT_EQ(find_label(*r, "NanDec"), nullptr);
  EXPECT_EQ(find_label(*r, "NanSize"), nullptr);
  EXPECT_EQ(find_label(*r, "HugeSize"), nullptr);

  // A singular WCS places nothing; the call still succeeds with zero counts.
  f.projection.kind = SkyProjection::Kind::wcs;
  f.projection.crval = {kRa, kDec};
  // The determinant is 1e-10 * 1e-9 = 1e-19: not zero, yet too small to count as invertible.
  f.projection.cd = {{{1e-10, 0.0}, {0.0, 1e-9}}};
  r = f.run();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->annotations.empty());
}

// A designation is the prefix, optional white space and then a digit. White space includes Unicode
// kinds such as the no-break and em spaces, so the text is read as UTF-8; the lone byte 0xff is
// not valid there and is not skipped. That literal is split in two because the hex escape would
// otherwise take in the digits 31.
TEST(DesignationPrefix, DigitAfterPrefixAndWhiteSpace) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"M31", "M", true},         {"M 31", "M", true},       {"M\u00a0\u2003 31", "M", true},
      {"M ", "M", false},         {"M", "M", false},         {"Mx31", "M", false},
      {"NGC 224", "NGC", true},   {"NGC224", "M", false},    {"IC\t1805", "IC", true},
      {"M\xff" "31", "M", false},
  };
  for (const auto& [text, prefix, expected] : cases) EXPECT_EQ(has_designation_prefix(text, prefix), expected) << text;
  EXPECT_EQ(trim_unicode_white_space("\u3000 M31\u00a0\n"), "M31");
}

// Faulty rows are skipped without failing the table: an empty, missing, non-numeric or NaN value
// drops NGC2 to NGC5. A carriage return before the line end and columns after the third are
// ignored. When an id comes twice the later row wins, so NGC1 has 2.25 and 170.5, and two entries
// remain.
TEST(DsoShapes, ParsesTheTableText) {
  const ShapeTable t = parse_dso_shapes(
      "# id\tminor_arcmin\tposition_angle_deg\n"
      "B33\t4.00\t90.0\r\n"
      "NGC1\t1.5\t10.0\textra\n"
      "\n"
      "NGC2\t\t10.0\n"
      "NGC3\t1.0\n"
      "NGC4\tabc\t1.0\n"
      "NGC5\tnan\t1.0\n"
      "NGC1\t2.25\t170.5\n");
  ASSERT_EQ(t.size(), 2u);
  EXPECT_FLOAT_EQ(t.at("B33").minor_arcmin, 4.0f);
  EXPECT_FLOAT_EQ(t.at("B33").position_angle_deg, 90.0f);
  EXPECT_FLOAT_EQ(t.at("NGC1").minor_arcmin, 2.25f);
  EXPECT_FLOAT_EQ(t.at("NGC1").position_angle_deg, 170.5f);
}

TEST(DsoShapes, ProgramTableUsesTheCatalogueIds) {
  if (dso_shapes_text().empty()) GTEST_SKIP() << "built without the OpenNGC shape table";
  // The tab at the end shows that the program's table has a further column, which the parser
  // passes over.
  EXPECT_TRUE(dso_shapes_text().starts_with("# id\tminor_arcmin\tposition_angle_deg\t"));
  // The deep-sky catalogue writes NGC224, not NGC0224.
  EXPECT_TRUE(shape_for("NGC224").has_value());
  EXPECT_FALSE(shape_for("NGC0224").has_value());
  const auto s = shape_for("NGC5194");
  ASSERT_TRUE(s.has_value());
  EXPECT_GT(s->minor_arcmin, 0.0f);
  EXPECT_GE(s->position_angle_deg, 0.0f);
  // An axis has no direction, so 180 degrees would be the same as 0 and the range stops short of
  // it.
  EXPECT_LT(s->position_angle_deg, 180.0f);
}

}  // namespace
}  // namespace nightloom::annotate

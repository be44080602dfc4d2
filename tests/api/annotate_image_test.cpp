// The annotate command: its options, its answer, and right labels on the
// right objects of a synthetic field around M51 solved from header hints.
#include "api/annotate_image.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <numbers>

#include <fmt/format.h>

#include "engine/analysis/dso_catalogue.hpp"
#include "engine/analysis/dso_catalogue_data.hpp"
#include "engine/annotation/dso_shapes.hpp"
#include "fits/header.hpp"
#include "engine/export/export_records.hpp"
#include "engine/export/readers.hpp"
#include "lib/blocking_pool.hpp"
#include "pipeline/export/export_render.hpp"
#include "pipeline/session/session.hpp"
#include "support/sky_field.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::api {
namespace {

constexpr double d2r = std::numbers::pi / 180.0;

// Null and an empty object have to read as the same defaults, because the command test further
// down sends both and expects equal answers. A partial object overrides only the keys it names.
TEST(AnnotationOptionsReader, DefaultsArraysAndRefusals) {
  const auto defaults = read_annotation_options(Json(nullptr));
  ASSERT_TRUE(defaults.has_value());
  const auto empty = read_annotation_options(Json::object());
  ASSERT_TRUE(empty.has_value());
  for (const AnnotationOptions& o : {*defaults, *empty}) {
    EXPECT_TRUE(o.deep_sky && o.messier && o.ngc && o.ic && o.other_catalogues && o.stars);
    EXPECT_FALSE(o.grid);
    EXPECT_FLOAT_EQ(o.star_limit_mag, 7.5f);
    EXPECT_EQ(o.max_labels, 60u);
  }
  const auto only_stars = read_annotation_options(Json{{"stars", false}});
  ASSERT_TRUE(only_stars.has_value());
  EXPECT_FALSE(only_stars->stars);
  EXPECT_TRUE(only_stars->deep_sky);
  // The array form is positional. Index 0 is deep_sky, 2 is ngc, 6 is star_limit_mag and 7 is
  // max_labels. Eight of the nine elements are given, so grid, the last one, keeps its default,
  // and the integer 9 is accepted where a float is expected.
  const auto array = read_annotation_options(Json::array({false, true, false, true, false, true, 9, 3}));
  ASSERT_TRUE(array.has_value());
  EXPECT_FALSE(array->deep_sky);
  EXPECT_FALSE(array->ngc);
  EXPECT_FLOAT_EQ(array->star_limit_mag, 9.0f);
  EXPECT_EQ(array->max_labels, 3u);
  EXPECT_FALSE(array->grid);

  // Each value breaks one rule: sign, integer type, boolean type, null for a number, too many
  // elements, or a value that is neither object nor array. The sentences are compared whole, so
  // the wording is part of the contract.
  const std::pair<Json, const char*> refused[] = {
      {Json{{"maxLabels", -1}}, "invalid value: integer `-1`, expected u64"},
      {Json{{"maxLabels", 1.5}}, "invalid type: floating point `1.5`, expected u64"},
      {Json{{"stars", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
      {Json{{"starLimitMag", nullptr}}, "invalid type: null, expected f32"},
      {Json::array({true, true, true, true, true, true, 7.5, 60, false, true}),
       "invalid length 10, expected struct AnnotationOptions with 9 elements"},
      {Json(3), "invalid type: integer `3`, expected struct AnnotationOptions"},
  };
  for (const auto& [value, why] : refused) {
    const auto r = read_annotation_options(value);
    ASSERT_FALSE(r.has_value()) << json::dump(value);
    EXPECT_EQ(r.error(), std::string("invalid args `options` for command `annotate_image`: ") + why);
  }
}

// Key order is checked as well as content. The floats chosen here, such as 1.5 and 9.0, are exact
// in binary, so the dumped text has no rounding digits. The two ellipse fields are left unset and
// must appear as null rather than be dropped.
TEST(AnnotationResultJson, KeysInOrderAndNullsForMissingEllipses) {
  AnnotationResult r;
  Annotation a;
  a.kind = AnnotationKind::star;
  a.label = "mag 5.0";
  a.sublabel = "white";
  a.x = 1.5f;
  a.y = 2.0f;
  a.radius = 9.0f;
  a.priority = 15.0f;
  r.annotations.push_back(a);
  r.note = "n";
  r.field_deg = 1.25;
  const Json j = serialize_annotation_result(r);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"annotations", "solution", "fieldDeg", "note"}));
  EXPECT_EQ(json::dump(j["annotations"][0]),
            R"({"kind":"star","label":"mag 5.0","sublabel":"white","x":1.5,"y":2.0,"radius":9.0,)"
            R"("minorRadius":null,"angleDeg":null,"priority":15.0})");
  // The solution was never filled in, yet it must still be written with its six keys in this
  // order.
  std::vector<std::string> solution_keys;
  for (auto& [k, v] : j["solution"].items()) solution_keys.push_back(k);
  EXPECT_EQ(solution_keys, (std::vector<std::string>{"raDeg", "decDeg", "pixelScale", "rotationDeg",
                                                     "matchedStars", "rmsArcsec"}));
}

// ---------------------------------------------------------------------------
// A synthetic 3000 x 2000 field around M51 at 2"/px.

constexpr double kCentreRa = 202.43, kCentreDec = 47.22;

// Holds the very options that are handed to the renderer, so expected positions and drawn
// positions come from one set of numbers. If a test changed the options after rendering, the two
// would part.
struct Truth {
  testsupport::SkyFieldOptions o;
  /// Picture position of a sky position, as the renderer places stars.
  [[nodiscard]] std::array<double, 2> at(double ra, double dec) const {
    SkyProjection p;
    p.kind = SkyProjection::Kind::pointing;
    p.ra_deg = o.ra_deg;
    p.dec_deg = o.dec_deg;
    // The projection wants degrees per pixel, so 2 arcseconds per pixel becomes 2 / 3600. It knows
    // nothing of rotation or mirroring, which are applied by hand below.
    p.scale = o.scale_arcsec / 3600.0;
    p.width = o.width;
    p.height = o.height;
    const auto q = annotate::project_to_pixel(p, ra, dec);
    const double cx = o.width / 2.0, cy = o.height / 2.0;
    const double th = o.rotation_deg * d2r;
    const double dx = q->first - cx, dy = q->second - cy;
    // Turns the offset about the picture's centre. With 37 degrees, an offset of (100, 0) becomes
    // about (79.9, -60.2), so the point moves towards smaller y.
    double x = cx + (dx * std::cos(th) + dy * std::sin(th));
    const double y = cy + (-dx * std::sin(th) + dy * std::cos(th));
    // Mirroring comes after the rotation and flips across the full width. In a picture 3000 wide,
    // x = 1579.9 becomes 1420.1. Flipping before the turn would reverse its sense and give other
    // positions.
    if (o.mirrored) x = static_cast<double>(o.width) - x;
    return {x, y};
  }
  /// Direction (degrees, picture axes) of a position angle at a sky position.
  [[nodiscard]] double direction(double ra, double dec, double pa_deg) const {
    const auto a = at(ra, dec);
    // Measures the angle by stepping 0.02 degrees along the position angle, about 36 pixels at 2
    // arcseconds per pixel, and comparing the two picture positions. Rotation and mirroring are
    // thus included without a formula of their own. Angle 0 steps towards higher declination, and
    // 90 towards higher right ascension. The division by cos(dec) keeps the step's length on the
    // sky, since a degree of right ascension shrinks away from the equator.
    const auto b = at(ra + 0.02 * std::sin(pa_deg * d2r) / std::cos(dec * d2r), dec + 0.02 * std::cos(pa_deg * d2r));
    return std::atan2(b[1] - a[1], b[0] - a[0]) / d2r;
  }
};

/// Draws an elliptical galaxy (a soft disc of the catalogue's axes).
void draw_galaxy(ImageBuf& img, double x, double y, double major_px, double minor_px, double dir_deg) {
  const double c = std::cos(dir_deg * d2r), s = std::sin(dir_deg * d2r);
  // The axes arrive as full lengths and are halved here. The minor half-axis is kept at 1 pixel or
  // more, so a very thin or zero width cannot divide by zero below.
  const double a = major_px / 2.0, b = std::max(minor_px / 2.0, 1.0);
  // The scan box reaches the major half-axis in both directions, which covers the ellipse at every
  // angle as long as that is the longer one. Clipping it to the image keeps the index below in
  // range, and a galaxy outside the picture draws nothing.
  const auto x0 = static_cast<long>(std::max(0.0, x - a)), x1 = static_cast<long>(std::min<double>(img.width - 1, x + a));
  const auto y0 = static_cast<long>(std::max(0.0, y - a)), y1 = static_cast<long>(std::min<double>(img.height - 1, y + a));
  for (long py = y0; py <= y1; ++py) {
    for (long px = x0; px <= x1; ++px) {
      const double dx = px - x, dy = py - y;
      // Offsets are turned into the ellipse's own axes and divided by its half-lengths, so r2
      // reaches 1 exactly on the rim whatever the shape.
      const double u = (dx * c + dy * s) / a, v = (-dx * s + dy * c) / b;
      const double r2 = u * u + v * v;
      // Light is added to what is there, so stars under a galaxy survive. The gain falls from 0.03
      // at the centre to about 0.0015 at the rim.
      if (r2 < 1.0) img.data[static_cast<std::size_t>(py) * img.width + static_cast<std::size_t>(px)] +=
          static_cast<float>(0.03 * std::exp(-3.0 * r2));
    }
  }
}

/// The shape the annotation finds for an entry: by id, else by a common
/// name without spaces.
std::optional<annotate::DsoShape> shape_of(const target::DsoEntry& e) {
  if (auto s = annotate::shape_for(e.id)) return s;
  for (const std::string& name : e.common_names) {
    // Shape keys carry no spaces, so a common name such as "NGC 5194" is tried as "NGC5194". The
    // first name that has a shape wins.
    std::string key;
    for (const char c : name)
      if (c != ' ') key += c;
    if (auto s = annotate::shape_for(key)) return s;
  }
  return std::nullopt;
}

// The parameter says whether the picture is mirrored, so every check below runs for both
// handednesses.
class M51Field : public ::testing::TestWithParam<bool> {};

TEST_P(M51Field, LabelsLandOnTheirObjects) {
  // Both the drawn field and the expected labels are taken from the packed catalogues, so without
  // them there is nothing to compare and the test is skipped rather than failed.
  if (photometric::star_catalogue().empty() || !target::dso_catalogue_is_packed())
    GTEST_SKIP() << "built without the packed catalogues";
  Truth truth;
  truth.o.ra_deg = kCentreRa;
  truth.o.dec_deg = kCentreDec;
  truth.o.rotation_deg = 37.0;
  truth.o.mirrored = GetParam();
  const auto stars = photometric::catalogue_stars_near(kCentreRa, kCentreDec, 1.6, 11.5f);
  testsupport::SkyField field = testsupport::render_sky_field(stars, truth.o, 51);

  // The galaxies of the catalogue, at their sizes and position angles.
  for (const target::DsoEntry& e : target::dso_catalogue()) {
    // Written as a negated comparison so that a NaN size is left out together with zero and
    // negative ones.
    if (e.kind != TargetKind::galaxy || !(e.size_arcmin > 0)) continue;
    // A coarse window in plain degrees. At this declination 2.2 degrees of right ascension span
    // about 1.5 degrees of sky, while the picture's corners lie about 1.0 degree from its centre,
    // so the window covers the field at every rotation.
    if (std::fabs(e.dec_deg - kCentreDec) > 1.5 || std::fabs(e.ra_deg - kCentreRa) > 2.2) continue;
    const auto p = truth.at(e.ra_deg, e.dec_deg);
    const auto shape = shape_of(e);
    // One arcminute is 60 arcseconds, or 30 pixels at this scale, so a size of 11 arcminutes gives
    // a major axis of 330 pixels. An entry without a known shape is drawn as a circle, for which
    // the angle 0 used below makes no difference.
    const double major = e.size_arcmin * 30.0;
    const double minor = shape ? shape->minor_arcmin * 30.0 : major;
    const double dir = truth.direction(e.ra_deg, e.dec_deg, shape ? shape->position_angle_deg : 0.0);
    draw_galaxy(field.image, p[0], p[1], major, minor, dir);
  }

  // The hints come from a frame's FITS header: pointing, focal length, pixel size.
  const double pixel_um = 2.0 * 1000.0 / 206.264806;
  // The pixel size works out at about 9.70 micrometres, which with 1000 mm gives 2 arcseconds per
  // pixel. The pointing is 0.04 degrees off in both coordinates, roughly 49 and 72 pixels, so an
  // answer that took the hints as the solution would miss the 1.5 pixel limit below.
  const FitsHeader header = FitsHeader::from_cards({{"RA", "202.47", ""},
                                                    {"DEC", "47.18", ""},
                                                    {"FOCALLEN", "1000.0", ""},
                                                    {"XPIXSZ", fmt::format("{:.6f}", pixel_um), ""},
                                                    {"YPIXSZ", fmt::format("{:.6f}", pixel_um), ""}});
  Session s;
  s.analysis.session_id = "m51";
  SessionFrame frame;
  frame.selected = true;
  frame.meta = fits::frame_meta_from_header("m51.fits", header);
  ASSERT_TRUE(frame.meta.ra_deg.has_value());
  s.analysis.frames.push_back(frame);
  // The look the exports below are made of: the field brightened, so that
  // the stars and galaxies reach the PNG's upper levels.
  ImageBuf look = field.image.clone();
  for (float& v : look.data) v = std::min(v * 4.0f, 1.0f);
  // The clone has to be taken before this move, which hands the pixels to the session. Only the
  // star positions of the field are read after this point.
  s.master = std::move(field.image);

  auto state = std::make_shared<AppState>();
  store_session(*state, std::move(s));
  BlockingPool pool(2);
  Dispatcher d(CommandServices{state, nullptr}, pool);
  const Reply reply = d.call("annotate_image", Json{{"sessionId", "m51"}, {"options", nullptr}}).get();
  ASSERT_TRUE(reply.resolved) << json::dump(reply.value);
  const Json& out = reply.value;
  EXPECT_NEAR(out["fieldDeg"].get<double>(), 3000.0 * 2.0 / 3600.0, 0.01);
  EXPECT_NEAR(out["solution"]["pixelScale"].get<double>(), 2.0, 0.01);

  int deep_sky = 0, star_labels = 0;
  bool saw_whirlpool = false, saw_5195 = false;
  // The unit in which the marker size is expected below: 3000 / 900 is about 3.33 pixels, so a
  // marker of 10 units has a radius of about 33.3.
  const float u = 3000.0f / 900.0f;
  for (const Json& a : out["annotations"]) {
    const std::string label = a["label"].get<std::string>();
    const double x = a["x"].get<double>(), y = a["y"].get<double>();
    if (a["kind"] == "deepSky") {
      ++deep_sky;
      // The object named by the label is drawn where the label is.
      const target::DsoEntry* named = nullptr;
      // Several entries may share a name, so the nearest one is taken as the one meant. The huge
      // start value makes a label that matches no entry fail.
      double best = 1e9;
      for (const target::DsoEntry& e : target::dso_catalogue()) {
        if (e.name != label) continue;
        const auto p = truth.at(e.ra_deg, e.dec_deg);
        const double dist = std::hypot(p[0] - x, p[1] - y);
        if (dist < best) {
          best = dist;
          named = &e;
        }
      }
      ASSERT_NE(named, nullptr) << label;
      EXPECT_LE(best, 1.5) << label;
      if (!a["angleDeg"].is_null()) {
        const auto shape = shape_of(*named);
        ASSERT_TRUE(shape.has_value()) << label;
        const double want = truth.direction(named->ra_deg, named->dec_deg, shape->position_angle_deg);
        // The remainder brings the difference into -180 to 180, so 359.5 against 0.2 counts as
        // -0.7 and not 359.3. The period is 360, so an axis reported the opposite way round fails.
        const double diff = std::remainder(a["angleDeg"].get<double>() - want, 360.0);
        EXPECT_LE(std::fabs(diff), 1.0) << label;
      }
      if (label == "Whirlpool Galaxy") {
        // The curated row (id M51) carries the OpenNGC id as a common name,
        // through which its shape is found.
        saw_whirlpool = true;
        EXPECT_EQ(a["sublabel"], "M51 · NGC5194 · galaxy");
        EXPECT_FALSE(a["angleDeg"].is_null());
      }
      if (named->id == "NGC5195") {
        saw_5195 = true;
        // Inside the Whirlpool's circle: a small marker of 10 u.
        EXPECT_NEAR(a["radius"].get<double>(), 10.0 * u, 1e-3);
        EXPECT_TRUE(a["minorRadius"].is_null());
        EXPECT_TRUE(a["angleDeg"].is_null());
      }
    } else {
      ASSERT_EQ(a["kind"], "star");
      ++star_labels;
      double best = 1e9;
      for (std::size_t i = 0; i < stars.size(); ++i) {
        // A star label carries only its magnitude to one decimal, which several stars can share,
        // so the nearest star with that text is used. The positions are in the same order as the
        // stars, which lets one index serve both.
        if (fmt::format("mag {:.1f}", stars[i].mag) != label) continue;
        best = std::min(best, std::hypot(field.positions[i][0] - x, field.positions[i][1] - y));
      }
      EXPECT_LE(best, 1.0) << label;
    }
  }
  // The checks for these two objects sit inside branches of the loop. Without the flags and the
  // minimum counts, an answer lacking those labels would pass.
  EXPECT_TRUE(saw_whirlpool);
  EXPECT_TRUE(saw_5195);
  EXPECT_GE(deep_sky, 5);
  EXPECT_GE(star_labels, 1);

  // Against an unlabelled PNG export of the same look, the labelled export
  // differs only inside the rings' scan boxes and the labels' glyph boxes.
  {
    // The annotations go in as the JSON the command answered with, so this also proves that the
    // export request can read the command's own output.
    auto request = ExportRequest::deserialize(
        Json{{"sessionId", "m51"}, {"style", "natural"}, {"path", "m51.png"}, {"annotations", out["annotations"]}});
    ASSERT_TRUE(request) << request.error();
    ASSERT_TRUE(request->annotations && !request->annotations->empty());
    Session pictures;
    pictures.render_table[Style::natural] = look.clone();
    testsupport::TempDir dir;
    exporting::EncodeOptions png;
    png.format = ExportFormat::png;
    const auto plain_path = dir.path() / "plain.png", labelled_path = dir.path() / "labelled.png";
    // The two exports share every argument but the last, so a pixel difference can only come from
    // the annotations.
    ASSERT_TRUE(pipeline::render_export(pictures, Style::natural, false, plain_path.string(), png, std::nullopt,
                                        std::nullopt, std::nullopt));
    ASSERT_TRUE(pipeline::render_export(pictures, Style::natural, false, labelled_path.string(), png, std::nullopt,
                                        std::nullopt, request->annotations));
    const auto plain = test::decode_png(test::file_bytes(plain_path));
    const auto labelled = test::decode_png(test::file_bytes(labelled_path));
    ASSERT_TRUE(plain && labelled);
    ASSERT_EQ(plain->width, 3000u);
    ASSERT_EQ(plain->height, 2000u);
    ASSERT_EQ(labelled->samples.size(), plain->samples.size());
    const std::size_t w = plain->width, h = plain->height;
    const auto boxes = pipeline::annotation_boxes(*request->annotations, w, h);
    ASSERT_FALSE(boxes.empty());
    // A mask rather than a sum of box areas, so that pixels in overlapping boxes are counted once.
    std::vector<std::uint8_t> inside(w * h, 0);
    for (const watermark::PixelBox& b : boxes) {
      // Boxes may reach past the picture's edge and are clipped to it. Their right and bottom
      // edges are exclusive.
      for (auto y = std::max<std::int64_t>(b.top, 0); y < std::min<std::int64_t>(b.bottom, h); ++y) {
        for (auto x = std::max<std::int64_t>(b.left, 0); x < std::min<std::int64_t>(b.right, w); ++x) {
          inside[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] = 1;
        }
      }
    }
    // Derived from the decoded data, so the comparison holds for grey and for colour files:
    // 18,000,000 samples over 6,000,000 pixels would be 3 per pixel.
    const std::size_t samples_per_pixel = plain->samples.size() / (w * h);
    std::size_t differing = 0, outside = 0, boxed = 0;
    for (std::size_t i = 0; i < w * h; ++i) {
      boxed += inside[i];
      bool differs = false;
      for (std::size_t c = 0; c < samples_per_pixel; ++c) {
        differs = differs || plain->samples[i * samples_per_pixel + c] != labelled->samples[i * samples_per_pixel + c];
      }
      differing += differs ? 1 : 0;
      outside += differs && inside[i] == 0 ? 1 : 0;
    }
    EXPECT_EQ(outside, 0u);
    // The labels did draw: a good share of the boxed pixels changed.
    EXPECT_GT(differing, boxed / 10);
    // If the boxes covered most of the picture, finding no change outside them would prove little.
    EXPECT_LT(boxed, w * h / 2);
  }

  // Unchanged arguments give the same answer; the defaults equal an empty object.
  const Reply again = d.call("annotate_image", Json{{"sessionId", "m51"}, {"options", Json::object()}}).get();
  ASSERT_TRUE(again.resolved);
  // The dumped texts are compared, so the order of the labels and the digits of every number have
  // to repeat too.
  EXPECT_EQ(json::dump(again.value["annotations"]), json::dump(out["annotations"]));
}

INSTANTIATE_TEST_SUITE_P(Turned37, M51Field, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Mirrored" : "Plain"; });

TEST(AnnotateImageCommand, RefusalsAndEmptyAnswers) {
  Session bare;
  bare.analysis.session_id = "bare";
  Session solved;
  solved.analysis.session_id = "solved";
  solved.master = ImageBuf(300, 200, 1);
  PlateSolution p;
  p.ra_deg = 10.0;
  p.dec_deg = 20.0;
  p.pixel_scale = 2.0;
  p.projection.ra_deg = 10.0;
  p.projection.dec_deg = 20.0;
  // Has to agree with pixel_scale above: the same 2 arcseconds, here in degrees per pixel.
  p.projection.scale = 2.0 / 3600.0;
  p.projection.width = 300;
  p.projection.height = 200;
  // The stored size equals the master's 300 x 200, so the solution belongs to this very image.
  solved.plate_solution = StoredPlateSolution{p, 300, 200};
  auto state = std::make_shared<AppState>();
  store_session(*state, std::move(bare));
  store_session(*state, std::move(solved));
  BlockingPool pool(2);
  Dispatcher d(CommandServices{state, nullptr}, pool);
  const auto call = [&](const char* id, Json options) {
    return d.call("annotate_image", Json{{"sessionId", id}, {"options", std::move(options)}}).get();
  };
  EXPECT_EQ(call("nobody", nullptr).value, "Unknown session.");
  EXPECT_EQ(call("bare", nullptr).value, "This session has no image yet.");
  // The session does not exist either, yet the answer is about the options: they are read before
  // the session is looked up.
  const Reply negative = call("nobody", Json{{"maxLabels", -2}});
  EXPECT_FALSE(negative.resolved);
  EXPECT_EQ(negative.value,
            "invalid args `options` for command `annotate_image`: invalid value: integer `-2`, expected u64");
  // A limit of 0 is a valid request, answered with an empty list and a full note. The width in the
  // note is 300 * 2 / 3600 = 0.1667 degrees, shown as 0.17.
  const Reply none = call("solved", Json{{"maxLabels", 0}});
  ASSERT_TRUE(none.resolved) << json::dump(none.value);
  EXPECT_TRUE(none.value["annotations"].empty());
  EXPECT_EQ(none.value["note"],
            "Field is 0.17° across at 2.00″ per pixel. Labelled 0 catalogued objects and 0 stars.");
  {
    auto entry = find_session(*state, "solved");
    // The session is shared with the command's workers, so its lock is held while reading. The
    // stored solution must come through the command unchanged and not marked stale.
    std::lock_guard lock(entry->mutex);
    EXPECT_FALSE(entry->session.plate_solution_stale);
    EXPECT_EQ(entry->session.plate_solution->solution.ra_deg, 10.0);
  }
}

}  // namespace
}  // namespace nightloom::api

// ExportRequest::deserialize: required and optional keys, nulls, ranges,
// enumeration names and unknown keys.
#include <gtest/gtest.h>

#include "engine/export/export_records.hpp"
#include "util/json.hpp"

namespace nightloom {
namespace {

// Parses the text, then hands the document to ExportRequest::deserialize and returns its outcome
// unchanged, so a test can compare either the fields or the exact refusal message.
std::expected<ExportRequest, std::string> read(std::string_view text) {
  auto j = json::parse_strict(text);
  // A typo in a test's own JSON shows up here with its text, apart from a refusal by deserialize.
  // ASSERT_TRUE would not compile, since it returns no value from a function that must return one.
  EXPECT_TRUE(j) << text;
  return ExportRequest::deserialize(*j);
}

TEST(ExportRequest, MinimalRequest) {
  const auto r = read(R"({"sessionId":"s1","style":"dramatic","path":"/tmp/a.jpg"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->session_id, "s1");
  EXPECT_EQ(r->style, Style::dramatic);
  EXPECT_EQ(r->path, "/tmp/a.jpg");
  // One || chain checks the whole group: any member that is set fails it, but the failure does not
  // say which.
  EXPECT_FALSE(r->preset || r->format || r->quality || r->max_edge || r->upscale || r->source);
  EXPECT_FALSE(r->watermark || r->annotations || r->solar_caption);
  // An absent report reads as false, whereas a null one is refused, as RefusalTable shows.
  EXPECT_FALSE(r->report);
}

TEST(ExportRequest, FullRequest) {
  // The source is written here as an object whose only key is the variant name, with null as its
  // content. "enhance" and "notes" have no check of their own: the request only has to be accepted
  // with them in it.
  const auto r = read(R"({"sessionId":"s","style":"natural","path":"p","preset":"maximumQuality","format":"tiff",
    "quality":95,"maxEdge":4096,"upscale":1.5,"source":{"stacked":null},"report":true,
    "watermark":{"text":"Me","corner":"bottomCentre","scale":2,"opacity":0.5,"secondLine":"2024","logo":"/l.png"},
    "annotations":[{"kind":"star","label":"Vega","sublabel":null,"x":1,"y":2.5,"radius":3,"minorRadius":2,
                    "angleDeg":null,"priority":0.25}],
    "solarCaption":{"text":"Sun"},"enhance":{"anything":[1,2]},"notes":"ignored"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->preset, ExportPreset::maximum_quality);
  EXPECT_EQ(r->format, ExportFormat::tiff);
  EXPECT_EQ(r->quality, 95);
  EXPECT_EQ(r->max_edge, 4096u);
  // Exact comparison is sound here because 1.5, like the 0.5, 2.5 and 0.25 below, has an exact
  // binary form.
  EXPECT_EQ(r->upscale, 1.5f);
  EXPECT_EQ(r->source, ExportSource::stacked);
  EXPECT_TRUE(r->report);
  ASSERT_TRUE(r->watermark);
  EXPECT_EQ(r->watermark->corner, MarkCorner::bottom_centre);
  EXPECT_EQ(r->watermark->scale, 2.0f);
  EXPECT_EQ(r->watermark->opacity, 0.5f);
  EXPECT_EQ(r->watermark->second_line, "2024");
  EXPECT_EQ(r->watermark->logo, "/l.png");
  ASSERT_TRUE(r->annotations);
  // Must stop the test on failure, because front() on an empty vector is undefined.
  ASSERT_EQ(r->annotations->size(), 1u);
  const Annotation& a = r->annotations->front();
  EXPECT_EQ(a.kind, AnnotationKind::star);
  EXPECT_EQ(a.label, "Vega");
  EXPECT_FALSE(a.sublabel);
  EXPECT_EQ(a.y, 2.5f);
  EXPECT_EQ(a.minor_radius, 2.0f);
  EXPECT_FALSE(a.angle_deg);
  EXPECT_EQ(a.priority, 0.25f);
  ASSERT_TRUE(r->solar_caption);
  EXPECT_EQ(r->solar_caption->text, "Sun");
}

TEST(ExportRequest, MarkDefaults) {
  // The watermark gives only its text, so the values checked below are the defaults of its other
  // keys.
  const auto r = read(R"({"sessionId":"s","style":"natural","path":"p","watermark":{"text":"x"},"solarCaption":null})");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->watermark);
  EXPECT_EQ(r->watermark->corner, MarkCorner::bottom_right);
  EXPECT_EQ(r->watermark->scale, 1.0f);
  // 0.85 has no exact binary form, so this holds only if the default is the very float that 0.85f
  // gives.
  EXPECT_EQ(r->watermark->opacity, 0.85f);
  EXPECT_FALSE(r->watermark->second_line);
  EXPECT_FALSE(r->watermark->logo);
  EXPECT_FALSE(r->solar_caption);
}

// The exception for report is checked in RefusalTable, which also refuses a null watermark scale:
// a key with a plain default may be left out but not set to null.
TEST(ExportRequest, NullsCountAsMissingExceptReport) {
  const auto r = read(R"({"sessionId":"s","style":"natural","path":"p","quality":null,"format":null,"maxEdge":null,
                          "upscale":null,"source":null,"preset":null,"watermark":null,"annotations":null})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->quality || r->format || r->max_edge || r->upscale || r->source || r->preset || r->watermark ||
               r->annotations);
}

// Messages are compared whole, so wording and the order of listed names count. With several keys
// missing, one is reported: {"path":"p"} lacks both sessionId and style, and names sessionId.
TEST(ExportRequest, RefusalTable) {
  // Has no outer braces, so a row can append one key and close the object. The required keys are
  // valid, which leaves the appended key as the only cause of refusal.
  const std::string base = R"("sessionId":"s","style":"natural","path":"p")";
  const struct {
    std::string body;
    // Numbers out of range are an "invalid value" (300 is above 255, 4294967296 is one above the
    // u32 maximum), while a fraction such as 80.5 is an "invalid type".
    std::string message;
  } cases[] = {
      {R"({"style":"natural","path":"p"})", "missing field `sessionId`"},
      {R"({"path":"p"})", "missing field `sessionId`"},
      {R"({"sessionId":"s","path":"p"})", "missing field `style`"},
      {R"({"sessionId":"s","style":"natural"})", "missing field `path`"},
      {"{" + base + R"(,"report":null})", "invalid type: null, expected a boolean"},
      {"{" + base + R"(,"quality":300})", "invalid value: integer `300`, expected u8"},
      {"{" + base + R"(,"quality":-1})", "invalid value: integer `-1`, expected u8"},
      {"{" + base + R"(,"quality":80.5})", "invalid type: floating point `80.5`, expected u8"},
      {"{" + base + R"(,"maxEdge":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"{" + base + R"(,"format":"jpg"})", "unknown variant `jpg`, expected one of `jpeg`, `png`, `tiff`, `fits`"},
      {"{" + base + R"(,"watermark":{"text":"a","corner":"bottomright"}})",
       "unknown variant `bottomright`, expected one of `topLeft`, `topRight`, `bottomLeft`, `bottomRight`, "
       "`bottomCentre`"},
      {"{" + base + R"(,"watermark":{"text":"a","corner":"bottomCenter"}})",
       "unknown variant `bottomCenter`, expected one of `topLeft`, `topRight`, `bottomLeft`, `bottomRight`, "
       "`bottomCentre`"},
      {"{" + base + R"(,"watermark":{"text":"a","scale":null}})", "invalid type: null, expected f32"},
      {"{" + base + R"(,"watermark":{"corner":"topLeft"}})", "missing field `text`"},
      {"{" + base + R"(,"watermark":true})", "invalid type: boolean `true`, expected struct Mark"},
      {"{" + base + R"(,"source":"raw"})", "unknown variant `raw`, expected `processed` or `stacked`"},
      {"{" + base + R"(,"annotations":[{"kind":"deepSky","label":"M31","x":1,"y":2,"radius":3}]})",
       "missing field `priority`"},
      {"{" + base + R"(,"annotations":[5]})", "invalid type: integer `5`, expected struct Annotation"},
      {R"({"sessionId":"s","style":"vivid","path":"p"})",
       "unknown variant `vivid`, expected one of `natural`, `enhanced`, `dramatic`"},
      {R"({"sessionId":7,"style":"natural","path":"p"})", "invalid type: integer `7`, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct ExportRequest"},
  };
  for (const auto& c : cases) {
    const auto r = read(c.body);
    // An accepted row ends the test, because error() may not be read from a success. A wrong
    // message only fails its own row and the loop goes on.
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.message) << c.body;
  }
}

}  // namespace
}  // namespace nightloom

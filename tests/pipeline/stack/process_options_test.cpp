/*
 * Pins down which JSON forms the image creation options accept and the exact text of each refusal.
 * Text first goes through the strict parser, and the resulting value is then read into a
 * ProcessOptions record that is compared whole with the expected one. A record may be written as
 * an object or as an array in field order, and absent fields keep their defaults. Duplicate keys
 * and excessive nesting are stopped by the parser, before the reader sees anything.
 */
#include "pipeline/stack/process_options.hpp"

#include <string>

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace nightloom::pipeline {
namespace {

// Every refusal starts with this text, so the table of refused forms lists only what follows it.
constexpr std::string_view prefix = "invalid args `options` for command `create_image`: ";

// Uses EXPECT because GoogleTest's ASSERT macros need a function returning void. A failed read
// yields default options, so the caller's comparison still runs.
ProcessOptions read_ok(std::string_view text) {
  const auto json = json::parse_strict(text);
  EXPECT_TRUE(json.has_value()) << text;
  auto read = read_process_options(&*json);
  EXPECT_TRUE(read.has_value()) << text << " -> " << (read ? "" : read.error());
  return read.value_or(ProcessOptions{});
}

TEST(ProcessOptions, NullMissingAndEmptyObjectAreAllAbsent) {
  const ProcessOptions empty;
  // This field is a plain flag that defaults to false. That is why an explicit null for it is
  // refused further down, while a null referenceFrame counts as absent.
  EXPECT_FALSE(empty.photometric);
  EXPECT_EQ(*read_process_options(nullptr), empty);
  EXPECT_EQ(read_ok("null"), empty);
  EXPECT_EQ(read_ok("{}"), empty);
  EXPECT_EQ(read_ok("[]"), empty);
}

TEST(ProcessOptions, AcceptedForms) {
  struct Case {
    std::string_view text;
    ProcessOptions expected;
  };
  ProcessOptions median;
  median.stack_method = StackMethod::median;
  // An empty drizzle record still turns drizzle on, with scale 2 and pixfrac 0.7. The next two
  // cases show each default filling in alone: pixfrac 1 keeps scale 2, and the array [3] keeps
  // pixfrac 0.7.
  ProcessOptions drizzle_default;
  drizzle_default.drizzle = DrizzleOptions{2.0f, 0.7f};
  ProcessOptions pixfrac_only;
  pixfrac_only.drizzle = DrizzleOptions{2.0f, 1.0f};
  ProcessOptions scale_only;
  scale_only.drizzle = DrizzleOptions{3.0f, 0.7f};
  ProcessOptions both;
  both.drizzle = DrizzleOptions{1.5f, 0.5f};
  // Frame 0 is a real choice and must not be confused with an absent reference frame.
  ProcessOptions first_frame;
  first_frame.reference_frame = 0;
  ProcessOptions no_trim;
  no_trim.trim_border = false;
  ProcessOptions photometric;
  photometric.photometric = true;
  ProcessOptions page;
  page.style = Style::enhanced;
  page.photometric = true;
  page.protect_foreground = true;
  page.target_kind = TargetKind::milkyWay;
  page.dual_band_palette = DualBandPalette::hoo;
  page.palette = Palette::haRgb;
  // In the array form position decides the field, and all 16 places are given. Of the two false
  // entries, one is photometric, which cannot be null, and the other is learned.
  ProcessOptions array_form;
  array_form.style = Style::dramatic;
  array_form.stack_method = StackMethod::linearFitClip;
  array_form.background_model = background::BackgroundModel::adaptive;
  array_form.learned = false;
  ProcessOptions solar;
  solar.solar_palette = SolarPalette::hydrogenAlpha;
  solar.streaming = true;
  solar.deconvolve = false;
  solar.frame_subject = true;

  // A variant may be a bare string or a map with that single key and null. Unknown keys are
  // ignored at both levels, and keys are case-sensitive: "Photometric":7 neither sets the flag nor
  // raises a type error.
  const Case cases[] = {
      {R"({"stackMethod":"median"})", median},
      {R"({"stackMethod":{"median":null}})", median},
      {R"({"drizzle":{}})", drizzle_default},
      {R"({"drizzle":[]})", drizzle_default},
      {R"({"drizzle":{"pixfrac":1}})", pixfrac_only},
      {R"({"drizzle":[3]})", scale_only},
      {R"({"drizzle":[1.5,0.5],"other":[1,2,3]})", both},
      {R"({"drizzle":{"scale":1.5,"pixfrac":0.5,"extra":"x"}})", both},
      {R"({"drizzle":null,"referenceFrame":null})", ProcessOptions{}},
      {R"({"referenceFrame":0})", first_frame},
      {R"({"trimBorder":false})", no_trim},
      {R"({"photometric":true,"Photometric":7})", photometric},
      {R"({"style":"enhanced","drizzle":null,"photometric":true,"solarPalette":null,"protectForeground":true,
          "targetKind":"milkyWay","palette":"haRgb","dualBandPalette":"hoo"})",
       page},
      {R"(["dramatic","linearFitClip","adaptive",null,false,null,null,null,null,null,null,null,null,null,null,false])",
       array_form},
      {R"({"solarPalette":{"hydrogenAlpha":null},"streaming":true,"deconvolve":false,"frameSubject":true})", solar},
  };
  for (const Case& c : cases) EXPECT_EQ(read_ok(c.text), c.expected) << c.text;
}

TEST(ProcessOptions, RefusedFormsNameTheArgument) {
  struct Case {
    std::string_view text;
    std::string_view why;
  };
  // Near misses of the accepted forms. Variant names are case-sensitive, a variant map needs
  // exactly one key, and null is refused for a drizzle scale although a null drizzle is fine. A
  // negative frame index is a wrong value, but 2.5 is a wrong type.
  const Case cases[] = {
      {R"({"stackMethod":"Median"})",
       "unknown variant `Median`, expected one of `average`, `median`, `sigmaClip`, `winsorizedSigmaClip`, "
       "`linearFitClip`"},
      {R"({"stackMethod":{"median":1}})", "invalid type: integer `1`, expected unit variant"},
      {R"({"stackMethod":{"median":null,"average":null}})", "invalid value: map, expected map with a single key"},
      {R"({"stackMethod":{}})", "invalid value: map, expected map with a single key"},
      {R"({"stackMethod":{"mean":null}})",
       "unknown variant `mean`, expected one of `average`, `median`, `sigmaClip`, `winsorizedSigmaClip`, "
       "`linearFitClip`"},
      {R"({"style":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"drizzle":[1,2,3]})", "invalid length 3, expected struct DrizzleOptions with 2 elements"},
      {R"({"drizzle":{"scale":null}})", "invalid type: null, expected f32"},
      {R"({"drizzle":"x"})", "invalid type: string \"x\", expected struct DrizzleOptions"},
      {R"({"referenceFrame":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"referenceFrame":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"photometric":null})", "invalid type: null, expected a boolean"},
      {R"({"trimBorder":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"[null,null,null,null,false,null,null,null,null,null,null,null,null,null,null,null,null]",
       "invalid length 17, expected struct ProcessOptions with 16 elements"},
      {"7", "invalid type: integer `7`, expected struct ProcessOptions"},
      {R"({"learned":[[[[true]]]]})", "invalid type: sequence, expected a boolean"},
  };
  for (const Case& c : cases) {
    const auto json = json::parse_strict(c.text);
    // The text must parse, so that the refusal checked below comes from the reader and not from
    // the parser.
    ASSERT_TRUE(json.has_value()) << c.text;
    const auto read = read_process_options(&*json);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error(), std::string(prefix) + std::string(c.why)) << c.text;
  }
}

TEST(ProcessOptions, RepeatedKeysAndDeepNestingNeverReachTheReader) {
  // The command boundary parses strictly: these texts fail before any
  // record is read, so no job is made.
  EXPECT_FALSE(json::parse_strict(R"({"style":"natural","style":"dramatic"})").has_value());
  // Duplicates are refused inside nested objects too, not just at the top level.
  EXPECT_FALSE(json::parse_strict(R"({"drizzle":{"scale":1,"scale":2}})").has_value());
  // Two hundred nested arrays exceed what the parser accepts, whereas the four levels in the
  // refusal table parse and fail only on their type.
  std::string deep = R"({"learned":)";
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  deep += "}";
  EXPECT_FALSE(json::parse_strict(deep).has_value());
}

}  // namespace
}  // namespace nightloom::pipeline

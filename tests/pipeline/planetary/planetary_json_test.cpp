/*
 * Checks the JSON form of the planetary options and of the stacking result. Option text goes
 * through the strict parser into the record reader and is compared field by field, or written out
 * and read again. Refused text is compared by its exact error sentence, and results are compared
 * as dumped text, which fixes key order and number format as well as values.
 */
#include "pipeline/planetary/planetary_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace nightloom::pipeline {
namespace {

// A syntax error and a refused record come back the same way, as the error string. The
// accepted-values table uses the result without checking it, so only text known to be accepted may
// be read in that style.
std::expected<PlanetaryOptions, std::string> read(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return std::unexpected(v.error());
  return read_planetary_options(*v);
}

TEST(PlanetaryOptionsJson, EmptyObjectGivesTheDefaults) {
  const auto o = read("{}");
  ASSERT_TRUE(o.has_value()) << o.error();
  // The struct's own defaults, compared at the end with the record that went through JSON twice. A
  // default changed in the struct alone also breaks the literal values below.
  const PlanetaryOptions d;
  EXPECT_EQ(o->keep_fraction, 1.0f);
  EXPECT_EQ(o->search_radius, 12);
  EXPECT_EQ(o->wavelets.layers, (std::array<float, 6>{13.0f, 6.75f, 2.95f, 1.575f, 1.1f, 1.0f}));
  EXPECT_EQ(o->wavelets.denoise, (std::array<float, 6>{0.95f, 0.475f, 0.225f, 0.065f, 0.015f, 0.0f}));
  EXPECT_TRUE(o->align_rgb);
  EXPECT_FALSE(o->auto_crop);
  EXPECT_EQ(o->max_frames, 50000u);
  EXPECT_TRUE(o->multipoint);
  EXPECT_EQ(o->point_spacing, 0u);
  EXPECT_EQ(o->upscale, 0.0f);
  EXPECT_TRUE(o->per_point_quality);
  EXPECT_EQ(o->point_keep_fraction, 0.25f);
  EXPECT_EQ(o->drizzle_pixfrac, 0.0f);
  EXPECT_FALSE(o->restoration.has_value());
  EXPECT_FALSE(o->lossy_source || o->align_on_limb || o->lossy_large_disc || o->lunar ||
               o->gas_giant || o->lunar_surface);
  EXPECT_FALSE(o->solar_palette.has_value());
  // Written back and read again, the record is unchanged.
  const auto again = read_planetary_options(planetary_options_json(*o));
  ASSERT_TRUE(again.has_value());
  // Comparing the dumped text covers each written field at once, including those that the list
  // above does not name.
  EXPECT_EQ(json::dump(planetary_options_json(*again)), json::dump(planetary_options_json(d)));
}

TEST(PlanetaryOptionsJson, AcceptedValuesTable) {
  EXPECT_EQ(read(R"({"keepFraction":1})")->keep_fraction, 1.0f);
  // The palette is accepted as a bare name or as an object with that name as its key and null as
  // its value. A plain null leaves the optional empty.
  EXPECT_EQ(read(R"({"solarPalette":"hydrogenAlpha"})")->solar_palette, SolarPalette::hydrogenAlpha);
  EXPECT_EQ(read(R"({"solarPalette":{"hydrogenAlpha":null}})")->solar_palette, SolarPalette::hydrogenAlpha);
  EXPECT_FALSE(read(R"({"solarPalette":null})")->solar_palette.has_value());
  EXPECT_FALSE(read(R"({"restoration":null})")->restoration.has_value());
  // Zero is a present value and differs from null: the optional holds 0.0 here, while the line
  // above leaves it empty.
  EXPECT_EQ(read(R"({"restoration":0})")->restoration, 0.0f);
  // An unknown key is skipped together with its array value. The negative radius passes because
  // the reader refuses wrong types and integers outside the field's type, not odd settings.
  EXPECT_EQ(read(R"({"whatever":[1,2], "searchRadius":-3})")->search_radius, -3);
  // The array form: values in declaration order, missing trailing fields at their defaults.
  const auto arr = read(R"([0.5, 20])");
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->keep_fraction, 0.5f);
  EXPECT_EQ(arr->search_radius, 20);
  EXPECT_TRUE(arr->align_rgb);
  // Nested records take the array form too: layers come first and denoise second, so the last
  // number of the second list lands in denoise[5].
  const auto wav = read(R"({"wavelets":[[1,1,1,1,1,1],[0,0,0,0,0,0.5]]})");
  ASSERT_TRUE(wav.has_value());
  EXPECT_EQ(wav->wavelets.denoise[5], 0.5f);
}

TEST(PlanetaryOptionsJson, RefusalsTable) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The wording separates a wrong type from a value that does not fit: for a u64 field, -1 is an
  // invalid value but 1.5 is an invalid type. 3000000000 is refused because an i32 ends at
  // 2147483647. The last row carries 21 elements for 20 fields; an array that is too short is
  // accepted for this record, but not for the wavelets.
  const Case cases[] = {
      {R"({"wavelets":{"layers":[1,1,1,1,1,1]}})", "missing field `denoise`"},
      {R"({"wavelets":{"layers":[1,1,1,1,1],"denoise":[0,0,0,0,0,0]}})",
       "invalid length 5, expected an array of length 6"},
      {R"({"wavelets":[[1,1,1,1,1,1]]})", "invalid length 1, expected struct WaveletParams with 2 elements"},
      {R"({"wavelets":5})", "invalid type: integer `5`, expected struct WaveletParams"},
      {R"({"maxFrames":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"maxFrames":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"pointSpacing":-2})", "invalid value: integer `-2`, expected u64"},
      {R"({"searchRadius":3000000000})", "invalid value: integer `3000000000`, expected i32"},
      {R"({"alignRgb":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"keepFraction":"1"})", "invalid type: string \"1\", expected f32"},
      {R"({"solarPalette":"sodium"})",
       "unknown variant `sodium`, expected one of `neutral`, `whiteLight`, `hydrogenAlpha`"},
      {R"({"lunar":true,"lunar":false})", "duplicate field `lunar`"},
      {R"("fast")", "invalid type: string \"fast\", expected struct PlanetaryOptions"},
      {"[1,12,null,true,false,1,true,0,0,true,0.25,0,null,false,false,false,false,false,false,null,7]",
       "invalid length 21, expected struct PlanetaryOptions with 20 elements"},
  };
  for (const Case& c : cases) {
    const auto o = read(c.text);
    // Reading error() from a result that holds a value is undefined, so an accepted row has to end
    // the test here.
    ASSERT_FALSE(o.has_value()) << c.text;
    EXPECT_EQ(o.error(), c.error) << c.text;
  }
}

TEST(PlanetaryResultJson, KeysInOrderAndNulls) {
  PlanetaryResult r;
  r.frames_total = 300;
  r.frames_graded = 300;
  r.frames_stacked = 150;
  r.width = 200;
  r.height = 180;
  r.reference_frame = 7;
  r.best_score = 100.0f;
  // JSON has no number for NaN, so this score is written as null.
  r.worst_kept_score = std::numeric_limits<float>::quiet_NaN();
  r.rgb_offsets = {{{0.5f, -0.25f}, {0.0f, 0.0f}, {1.0f, 2.0f}}};
  r.align_points = 12;
  r.upscale = 1.5f;
  r.log = {"a"};
  r.clipped_share = 0.1f;
  // The expected text has no key for the companion picture, so setting it shows that it stays out
  // of the answer.
  r.companion = ImageBuf(4, 4, 1);
  // Whole floats keep their ".0", and 0.1f is written as 0.1, not as the longer digits it would
  // show after widening to double.
  EXPECT_EQ(json::dump(planetary_result_json(r)),
            R"({"framesTotal":300,"framesGraded":300,"framesStacked":150,"width":200,"height":180,)"
            R"("referenceFrame":7,"bestScore":100.0,"worstKeptScore":null,"rgbOffsets":[[0.5,-0.25],)"
            R"([0.0,0.0],[1.0,2.0]],"alignPoints":12,"upscale":1.5,"log":["a"],"warnings":[],)"
            R"("clippedShare":0.1,"phoneModelRefused":null,"captureMidUtcMs":null,"coverageCrop":null})");
  // The optional fields that were null above are now filled. The time needs more than 32 bits, and
  // the crop is written as a plain array of its four numbers.
  r.capture_mid_utc_ms = 1629423029999;
  r.coverage_crop = planetary::CropRect{1, 2, 30, 40};
  r.phone_model_refused = "too soft";
  const Json j = planetary_result_json(r);
  EXPECT_EQ(j["captureMidUtcMs"], 1629423029999);
  EXPECT_EQ(json::dump(j["coverageCrop"]), "[1,2,30,40]");
  EXPECT_EQ(j["phoneModelRefused"], "too soft");
}

}  // namespace
}  // namespace nightloom::pipeline

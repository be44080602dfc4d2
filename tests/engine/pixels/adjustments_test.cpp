/*
 * Exercises the JSON readers and writers for color adjustments, adjustments and frames, pinning
 * both accepted values and the exact wording of refusals. Test text first goes through the strict
 * parser, which already turns away duplicate keys, and the resulting tree is handed to a
 * `*_from_json` reader that returns either a value or an error sentence. Accepted values are
 * checked field by field or by dumping them back to text and comparing strings, so key order and
 * number formatting count too. Refusals are mostly tables of input and sentence, run through
 * helpers that turn an unexpected success into a visible mismatch.
 */
#include "engine/pixels/adjustments.hpp"

#include <string>

#include <gtest/gtest.h>

#include "engine/pixels/colortools.hpp"

namespace nightloom {
namespace {

// A parse failure is recorded but does not stop the test: the caller gets a default Json and
// carries on, so one bad literal can show up as a second failure further down.
Json parse(const std::string& text) {
  auto j = json::parse_strict(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j.value_or(Json());
}

// Gives the refusal sentence for a text that parses but must not be read. If the reader accepts
// it, the placeholder is returned instead of touching error(), which holds nothing on success; the
// caller's comparison then fails as well and names the offending text.
std::string color_error(const std::string& text) {
  auto r = color_adjustments_from_json(parse(text));
  EXPECT_FALSE(r.has_value()) << text;
  return r.has_value() ? std::string("<accepted>") : r.error();
}

// Same contract as color_error, for the frame reader.
std::string frame_error(const std::string& text) {
  auto r = frame_from_json(parse(text));
  EXPECT_FALSE(r.has_value()) << text;
  return r.has_value() ? std::string("<accepted>") : r.error();
}

// For texts that must be accepted. On refusal the failure message carries the reader's sentence,
// and the neutral default is returned so that later field checks can still run.
ColorAdjustments color(const std::string& text) {
  auto r = color_adjustments_from_json(parse(text));
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r.value_or(ColorAdjustments{});
}

// A JSON text and the sentence the reader refuses it with.
struct RefusalCase {
  // Has to be well-formed JSON, since parse() records a failure for anything the strict parser
  // rejects; only the reader may refuse it.
  const char* text;
  // Compared for full equality, so punctuation and backticks matter.
  const char* message;
};

// The complete compact dump of the defaults. Changing a default, a key name, the key order or the
// way floats print (`0.0`, not `0`) breaks the comparison against it.
constexpr const char* kNeutralText =
    R"({"histogram":{"lo":0.0,"mid":0.5,"hi":1.0},"perChannel":null,"curve":{"points":[[0.0,0.0],[1.0,1.0]]},)"
    R"("channelCurves":null,"scnr":{"mode":"averageNeutral","amount":0.0,"preserveLightness":true,"cast":"green"},)"
    R"("saturation":{"amount":0.0,"backgroundProtection":0.1,"hueRange":null},)"
    R"("temperature":{"temperature":0.0,"tint":0.0}})";

// At the top level, missing fields take their defaults in both the object and the array form, and
// unknown keys are skipped whatever they hold. The nested records are stricter: a histogram
// without `mid` is refused.
TEST(ColorAdjustmentsJson, EmptyObjectAndEmptyArrayAreTheNeutralSet) {
  for (const char* text : {"{}", "[]", R"({"unknownKey": [1, 2, 3]})"}) {
    const ColorAdjustments a = color(text);
    EXPECT_TRUE(colortools::is_neutral(a)) << text;
    EXPECT_EQ(json::dump(to_json(a)), kNeutralText) << text;
  }
}

TEST(ColorAdjustmentsJson, WrittenFormReadsBackUnchanged) {
  ColorAdjustments a;
  // Each field is moved off its default from here on, so a field dropped by the writer or the
  // reader would change the second dump.
  a.histogram = {0.1f, 0.45f, 0.9f};
  a.per_channel = std::array<HistogramTransform, 3>{HistogramTransform{0.0f, 0.5f, 1.0f}, HistogramTransform{0.2f, 0.3f, 0.8f},
                                                    HistogramTransform{0.05f, 0.6f, 0.95f}};
  a.curve.points = {{0.0f, 0.0f}, {0.3f, 0.35f}, {1.0f, 1.0f}};
  a.channel_curves = std::array<Curve, 3>{Curve{{}}, Curve{}, Curve{{{0.5f, 0.25f}}}};
  a.scnr = {ScnrMode::MaximumNeutral, 0.75f, false, ScnrCast::Magenta};
  // The hue range has lo above hi, and must survive in that order: neither direction may sort the
  // pair.
  a.saturation = {-0.3f, 0.2f, HueRange{0.92f, 0.08f}};
  a.temperature = {0.1f, -0.7f};
  // Comparing dumps rather than structs covers all written fields without needing an equality
  // operator on the types.
  const std::string text = json::dump(to_json(a));
  const auto back = color_adjustments_from_json(parse(text));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(json::dump(to_json(*back)), text);
  EXPECT_EQ(back->saturation.hue_range->lo, 0.92f);
  EXPECT_EQ(back->scnr.cast, ScnrCast::Magenta);
  // An explicitly empty point list must come back empty, not replaced by the default two-point
  // curve.
  EXPECT_TRUE(back->channel_curves->at(0).points.empty());
  // Floats are written with the shortest digits that restore them. Widened to double, 0.92f would
  // print as 0.9200000166..., which this search would not find.
  EXPECT_NE(text.find(R"("hueRange":[0.92,0.08])"), std::string::npos) << text;
}

TEST(ColorAdjustmentsJson, AcceptedShapes) {
  const ColorAdjustments scnr = color(R"({"scnr": {"mode": "averageNeutral", "amount": 0.5, "preserveLightness": false}})");
  // `cast` was left out of the object, so green is the default; the other three scnr fields have
  // no such fallback.
  EXPECT_EQ(scnr.scnr.cast, ScnrCast::Green);
  EXPECT_EQ(scnr.scnr.amount, 0.5f);
  EXPECT_FALSE(scnr.scnr.preserve_lightness);

  const ColorAdjustments unit =
      color(R"({"scnr": {"mode": {"maximumNeutral": null}, "amount": 1, "preserveLightness": true, "cast": {"magenta": null}}})");
  // A variant may be written as a bare string or as a map with one key whose value is null; both
  // spellings give the same enum value.
  EXPECT_EQ(unit.scnr.mode, ScnrMode::MaximumNeutral);
  EXPECT_EQ(unit.scnr.cast, ScnrCast::Magenta);
  EXPECT_EQ(unit.scnr.amount, 1.0f);

  EXPECT_FALSE(color(R"({"perChannel": null, "channelCurves": null})").per_channel.has_value());

  // Positional records, integers read as floats, a missing trailing cast.
  const ColorAdjustments pos = color(R"([[0, 1, 1], null, [[[0, 0], [0.5, 0.7], [1, 1]]], null,
                                         ["maximumNeutral", 2, true], [0.5, -1, [0.9, 0.1]], [-1, 3]])");
  // The second histogram entry is the integer 1, which becomes 1.0f.
  EXPECT_EQ(pos.histogram.mid, 1.0f);
  // The extra bracket level in the input is the Curve record itself, written positionally with its
  // one field, the point list.
  EXPECT_EQ(pos.curve.points.size(), 3u);
  EXPECT_EQ(pos.curve.points[1].y, 0.7f);
  EXPECT_EQ(pos.scnr.mode, ScnrMode::MaximumNeutral);
  EXPECT_EQ(pos.scnr.cast, ScnrCast::Green);
  // Values are stored as given: -1 here, the scnr amount of 2 and the tint of 3 all pass. The
  // reader checks shape and type, not range, so code using these values cannot rely on limits.
  EXPECT_EQ(pos.saturation.background_protection, -1.0f);
  EXPECT_EQ(pos.saturation.hue_range->hi, 0.1f);
  EXPECT_EQ(pos.temperature.temperature, -1.0f);
  EXPECT_EQ(pos.temperature.tint, 3.0f);

  // A saturation object without hueRange means no hue range; an empty point list is allowed.
  const ColorAdjustments sat = color(R"({"saturation": {"amount": 0.3, "backgroundProtection": 0}, "curve": {"points": []}})");
  EXPECT_FALSE(sat.saturation.hue_range.has_value());
  EXPECT_TRUE(sat.curve.points.empty());
}

// Each row isolates one rule. A short array names the type and the length it wanted, while a long
// one says `expected fewer elements in array`. Null is fine for optional fields such as
// `perChannel` but refused for `histogram` and `curve`. Defaults also depend on the form: an
// object may omit `hueRange`, yet the two-element saturation array is refused.
TEST(ColorAdjustmentsJson, RefusedValuesGiveTheReaderSentence) {
  const RefusalCase cases[] = {
      {R"({"histogram": null})", "invalid type: null, expected struct HistogramTransform"},
      {R"(5)", "invalid type: integer `5`, expected struct ColorAdjustments"},
      {R"("x")", R"(invalid type: string "x", expected struct ColorAdjustments)"},
      {R"({"histogram": {"lo": 0, "mid": "a\"b", "hi": 1}})", R"(invalid type: string "a\"b", expected f32)"},
      {R"({"histogram": {"lo": true, "mid": 0.5, "hi": 1}})", "invalid type: boolean `true`, expected f32"},
      {R"({"histogram": {"lo": 0, "hi": 1}})", "missing field `mid`"},
      {R"({"histogram": [0.1, 0.5]})", "invalid length 2, expected struct HistogramTransform with 3 elements"},
      {R"({"histogram": [0.1, 0.5, 1, 2]})", "invalid length 4, expected fewer elements in array"},
      {R"({"perChannel": [{"lo": 0, "mid": 0.5, "hi": 1}]})", "invalid length 1, expected an array of length 3"},
      {R"({"perChannel": {}})", "invalid type: map, expected an array of length 3"},
      {R"({"curve": {"points": [[0.5]]}})", "invalid length 1, expected a tuple of size 2"},
      {R"({"curve": {"points": [[0.5, 0.5, 0.5]]}})", "invalid length 3, expected fewer elements in array"},
      {R"({"curve": {"points": 3}})", "invalid type: integer `3`, expected a sequence"},
      {R"({"curve": {}})", "missing field `points`"},
      {R"({"curve": []})", "invalid length 0, expected struct Curve with 1 element"},
      {R"({"curve": null})", "invalid type: null, expected struct Curve"},
      {R"({"channelCurves": [{"points": []}, {"points": []}, {"points": []}, {"points": []}]})",
       "invalid length 4, expected fewer elements in array"},
      {R"({"scnr": {"mode": "green", "amount": 0, "preserveLightness": true}})",
       "unknown variant `green`, expected `averageNeutral` or `maximumNeutral`"},
      {R"({"scnr": {"mode": "averageNeutral", "amount": 0, "preserveLightness": true, "cast": "red"}})",
       "unknown variant `red`, expected `green` or `magenta`"},
      {R"({"scnr": {"mode": {"maximumNeutral": 1}, "amount": 0, "preserveLightness": true}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"scnr": {"mode": {}, "amount": 0, "preserveLightness": true}})",
       "invalid value: map, expected map with a single key"},
      {R"({"scnr": {"mode": {"averageNeutral": null, "maximumNeutral": null}, "amount": 0, "preserveLightness": true}})",
       "invalid value: map, expected map with a single key"},
      {R"({"scnr": {"mode": 1, "amount": 0, "preserveLightness": true}})", "invalid type: integer `1`, expected string or map"},
      {R"({"scnr": {"mode": null, "amount": 0, "preserveLightness": true}})", "invalid type: null, expected string or map"},
      {R"({"scnr": {"mode": "averageNeutral", "amount": 0, "preserveLightness": 1}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"scnr": {"mode": "averageNeutral", "amount": null, "preserveLightness": true}})",
       "invalid type: null, expected f32"},
      {R"({"scnr": ["averageNeutral", 0]})", "invalid length 2, expected struct ScnrParams with 4 elements"},
      {R"({"scnr": ["averageNeutral", 0, true, "green", 1]})", "invalid length 5, expected fewer elements in array"},
      {R"({"saturation": {"amount": 0.3}})", "missing field `backgroundProtection`"},
      {R"({"saturation": [0.3, 0.1]})", "invalid length 2, expected struct SaturationParams with 3 elements"},
      {R"({"saturation": {"amount": 0.3, "backgroundProtection": 0.1, "hueRange": [0.1]}})",
       "invalid length 1, expected a tuple of size 2"},
      {R"({"saturation": {"amount": -1.5e-7, "backgroundProtection": 0.1, "hueRange": 0.25}})",
       "invalid type: floating point `0.25`, expected a tuple of size 2"},
      {R"({"temperature": {"temperature": 0.1}})", "missing field `tint`"},
      {R"({"temperature": [0.1]})", "invalid length 1, expected struct TemperatureParams with 2 elements"},
      {R"({"temperature": {"temperature": 2.0, "tint": [1]}})", "invalid type: sequence, expected f32"},
      {R"([[0, 0.5, 1], null, {"points": []}, null, ["averageNeutral", 0, true], [0, 0, null], [0, 0], 8])",
       "invalid length 8, expected fewer elements in array"},
      // Errors surface in the order the fields are written.
      {R"({"histogram": {"lo": "late"}, "temperature": {}})", R"(invalid type: string "late", expected f32)"},
  };
  for (const auto& c : cases) EXPECT_EQ(color_error(c.text), c.message) << c.text;
}

// Calls the parser directly because parse() would count the rejection as a failure. The readers
// never have to choose between two values for one key.
TEST(ColorAdjustmentsJson, DuplicateKeysAreRefusedByTheStrictParser) {
  const auto r = json::parse_strict(R"({"histogram": {"lo": 0, "lo": 0.1, "mid": 0.5, "hi": 1}})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "duplicate field `lo`");
}

// Uses `mode` as a probe: it takes a string or a map, so any number is refused there and echoed in
// the message.
TEST(ColorAdjustmentsJson, NumbersInMessagesAsTheReaderPrintsThem) {
  struct Case {
    // Pasted unquoted into the JSON, so it must be a valid number literal.
    const char* number;
    const char* printed;
  };
  // Covers the formatting edges: 2.0 keeps its fraction, large and tiny values use an exponent
  // without a plus sign, and 0.0001 stays in plain notation. The last row is 2^64 - 1, which must
  // remain an integer; going through a double would lose its final digits.
  const Case cases[] = {
      {"2.0", "floating point `2.0`"},   {"-0.5", "floating point `-0.5`"},
      {"1e20", "floating point `1e20`"}, {"1.5e-7", "floating point `1.5e-7`"},
      {"0.0001", "floating point `0.0001`"}, {"123456.75", "floating point `123456.75`"},
      {"-7", "integer `-7`"},           {"18446744073709551615", "integer `18446744073709551615`"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"scnr": {"mode": )") + c.number + R"(, "amount": 0, "preserveLightness": true}})";
    EXPECT_EQ(color_error(text), std::string("invalid type: ") + c.printed + ", expected string or map");
  }
}

TEST(AdjustmentsJson, AcceptedShapes) {
  auto empty = adjustments_from_json(parse("{}"));
  ASSERT_TRUE(empty.has_value());
  // These are optionals, so the chain tests presence rather than value: a field set to 0 would
  // also make it true.
  EXPECT_FALSE(empty->exposure || empty->contrast || empty->black_point || empty->highlights ||
               empty->saturation || empty->denoise || empty->sharpening || empty->star_reduction ||
               empty->background_correction || empty->detail || empty->color_balance ||
               empty->star_saturation || empty->wavelets || empty->levels_black || empty->levels_mid ||
               empty->levels_white);

  auto one = adjustments_from_json(parse(R"({"exposure": 1, "unknown": [1, 2]})"));
  ASSERT_TRUE(one.has_value());
  ASSERT_TRUE(one->exposure.has_value());
  EXPECT_EQ(*one->exposure, 1.0f);
  EXPECT_FALSE(one->contrast.has_value());

  auto full = adjustments_from_json(parse(
      R"([0.25, null, 0.1, null, null, null, null, null, null, 2, [5, 0.1, 1], null,)"
      R"( {"layers": [1, 2, 3, 4, 5, 6], "denoise": [0, 0, 0, 0, 0, 0.5]}, 0.05, 0.4, 0.9])"));
  // All 16 positions are filled, with null standing for an absent field. Counting from 0, the 2
  // sits at index 9 (`detail`), the triple at 10 (`color_balance`), the wavelets object at 12, and
  // the three levels at 13 to 15.
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(*full->exposure, 0.25f);
  EXPECT_FALSE(full->contrast.has_value());
  EXPECT_EQ(*full->black_point, 0.1f);
  EXPECT_EQ(*full->detail, 2.0f);
  // The outer parentheses are needed: the preprocessor would otherwise split the macro arguments
  // at the commas inside the template list and the braces.
  EXPECT_EQ(*full->color_balance, (std::array<float, 3>{5.0f, 0.1f, 1.0f}));
  ASSERT_TRUE(full->wavelets.has_value());
  EXPECT_EQ(full->wavelets->layers[5], 6.0f);
  EXPECT_EQ(full->wavelets->denoise[5], 0.5f);
  EXPECT_EQ(*full->levels_white, 0.9f);

  // The wavelet reader also works on its own, taking layers first and denoise second.
  auto positional_wavelets = wavelet_params_from_json(parse("[[1,1,1,1,1,1],[0,0,0,0,0,0.25]]"));
  ASSERT_TRUE(positional_wavelets.has_value());
  EXPECT_EQ(positional_wavelets->denoise[5], 0.25f);
}

// Unlike color adjustments, the positional form needs exactly 16 entries: 15 nulls are refused
// even though an object may omit all the fields.
TEST(AdjustmentsJson, RefusedValuesGiveTheReaderSentence) {
  const RefusalCase cases[] = {
      {"[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]",
       "invalid length 15, expected struct Adjustments with 16 elements"},
      {"[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]",
       "invalid length 17, expected fewer elements in array"},
      {R"("x")", R"(invalid type: string "x", expected struct Adjustments)"},
      {R"({"exposure": "1"})", R"(invalid type: string "1", expected f32)"},
      {R"({"colorBalance": [1, 1]})", "invalid length 2, expected an array of length 3"},
      {R"({"colorBalance": [1, 1, 1, 1]})", "invalid length 4, expected fewer elements in array"},
      {R"({"wavelets": {"layers": [1, 1, 1, 1, 1, 1]}})", "missing field `denoise`"},
      {R"({"wavelets": [[1, 1, 1, 1, 1, 1]]})", "invalid length 1, expected struct WaveletParams with 2 elements"},
      {R"({"wavelets": {"layers": [1, 1, 1], "denoise": [0, 0, 0, 0, 0, 0]}})",
       "invalid length 3, expected an array of length 6"},
      {R"({"wavelets": 3})", "invalid type: integer `3`, expected struct WaveletParams"},
  };
  for (const RefusalCase& c : cases) {
    auto r = adjustments_from_json(parse(c.text));
    // Stops at the first accepted row, because the next line reads error(), which is valid only
    // after a refusal.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

TEST(FrameJson, DefaultsShapesAndWrittenForm) {
  const auto empty = frame_from_json(parse("{}"));
  ASSERT_TRUE(empty.has_value());
  // A frame with nothing set asks for no work.
  EXPECT_FALSE(frame_is_needed(*empty));
  EXPECT_EQ(json::dump(to_json(*empty)), R"({"rotate":0,"flipH":false,"flipV":false,"crop":null})");

  const auto obj = frame_from_json(parse(R"({"rotate": 5, "flipV": true, "crop": [0, 0.25, 1, 0.75], "zoom": 2})"));
  ASSERT_TRUE(obj.has_value()) << obj.error();
  EXPECT_EQ(obj->rotate, 5);
  EXPECT_FALSE(obj->flip_h);
  EXPECT_TRUE(obj->flip_v);
  // The rotation is written back as the 5 that was read, not reduced, and the unknown `zoom` key
  // is gone. Integers in the crop come out as floats.
  EXPECT_EQ(json::dump(to_json(*obj)), R"({"rotate":5,"flipH":false,"flipV":true,"crop":[0.0,0.25,1.0,0.75]})");

  // A short array is allowed here, with the missing tail taking defaults; 255 is the largest
  // rotation the u8 field holds.
  const auto pos = frame_from_json(parse(R"([255, true])"));
  ASSERT_TRUE(pos.has_value()) << pos.error();
  EXPECT_EQ(pos->rotate, 255);
  EXPECT_TRUE(pos->flip_h);
  EXPECT_FALSE(pos->crop.has_value());

  Frame f;
  EXPECT_FALSE(frame_is_needed(f));
  // A rotation of 4 counts as no rotation while 6 does not, in line with a cycle of four: 4 leaves
  // remainder 0, 6 leaves 2.
  f.rotate = 4;
  EXPECT_FALSE(frame_is_needed(f));
  f.rotate = 6;
  EXPECT_TRUE(frame_is_needed(f));
  // Cleared so that the crop alone decides the next check.
  f.rotate = 0;
  // Having a crop is enough, even with the corners 0, 0, 1, 1; the values are not compared with a
  // full frame.
  f.crop = std::array<float, 4>{0, 0, 1, 1};
  EXPECT_TRUE(frame_is_needed(f));
}

// The rotation rows separate two kinds of refusal: an integer outside 0 to 255 is an `invalid
// value`, while a fraction or null is an `invalid type`. Strings are not converted to booleans or
// numbers.
TEST(FrameJson, RefusedValuesGiveTheReaderSentence) {
  const RefusalCase cases[] = {
      {R"({"rotate": 256})", "invalid value: integer `256`, expected u8"},
      {R"({"rotate": -1})", "invalid value: integer `-1`, expected u8"},
      {R"({"rotate": 1.5})", "invalid type: floating point `1.5`, expected u8"},
      {R"({"rotate": null})", "invalid type: null, expected u8"},
      {R"({"flipH": "yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"crop": [0, 0, 1]})", "invalid length 3, expected an array of length 4"},
      {R"({"crop": [0, 0, 1, 1, 1]})", "invalid length 5, expected fewer elements in array"},
      {R"({"crop": [0, 0, 1, "1"]})", R"(invalid type: string "1", expected f32)"},
      {R"({"crop": {}})", "invalid type: map, expected an array of length 4"},
      {R"([0, false, false, null, 1])", "invalid length 5, expected fewer elements in array"},
      {R"(true)", "invalid type: boolean `true`, expected struct Frame"},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_error(c.text), c.message) << c.text;
  const auto dup = json::parse_strict(R"({"rotate": 1, "rotate": 2})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error(), "duplicate field `rotate`");
}

}  // namespace
}  // namespace nightloom

/*
 * Checks the JSON form of slots, palettes and channel inputs, including the exact wording of each
 * refusal. Text goes through json::parse_strict first and the typed readers after it, so a
 * repeated key fails in the first step and a wrong type or missing field in the second. Inputs can
 * be read from an object or from an array in field order; the writer produces the object form,
 * which must read back equal.
 */
#include "engine/compose/channel_input.hpp"

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace nightloom::compose {
namespace {

// Text that does not parse marks the test as failed and yields a default Json, so the caller can
// go on without dereferencing an empty result.
Json parse(std::string_view text) {
  auto v = json::parse_strict(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

// An empty slot means that reading must fail with the given error; otherwise the error text is not
// looked at.
struct SlotCase {
  const char* json;
  std::optional<ChannelSlot> slot;
  const char* error;
};

// A name may stand alone or as the single key of an object whose value is null. Case matters, a
// value other than null is refused, and so is a second key, even if both names are valid.
TEST(ChannelSlotJson, AcceptsExactNamesAndUnitObjectsOnly) {
  const SlotCase cases[] = {
      {R"("red")", ChannelSlot::red, ""},
      {R"("luminance")", ChannelSlot::luminance, ""},
      {R"({"red": null})", ChannelSlot::red, ""},
      {R"({"unused": null})", ChannelSlot::unused, ""},
      {R"("Red")", std::nullopt,
       "unknown variant `Red`, expected one of `red`, `green`, `blue`, `luminance`, `unused`"},
      {R"({"red": 1})", std::nullopt, "invalid type: integer `1`, expected unit variant"},
      {R"({"red": null, "green": null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"(3)", std::nullopt, "invalid type: integer `3`, expected string or map"},
      {R"(["red"])", std::nullopt, "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    const auto got = read_channel_slot(parse(c.json));
    if (c.slot) {
      ASSERT_TRUE(got.has_value()) << c.json << ": " << got.error();
      EXPECT_EQ(*got, *c.slot) << c.json;
    } else {
      ASSERT_FALSE(got.has_value()) << c.json;
      EXPECT_EQ(got.error(), c.error) << c.json;
    }
  }
}

// The last accepted entry uses the object form, which palettes share with slots. Names are matched
// exactly, so "SHO" is refused although "sho" is valid.
TEST(PaletteJson, ReadsEveryNameAndRefusesOthers) {
  const std::pair<const char*, Palette> ok[] = {{R"("lrgb")", Palette::lrgb},  {R"("sho")", Palette::sho},
                                                {R"("hoo")", Palette::hoo},    {R"("hso")", Palette::hso},
                                                {R"("haRgb")", Palette::haRgb}, {R"({"manual": null})", Palette::manual}};
  for (const auto& [text, p] : ok) {
    const auto got = read_palette(parse(text));
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, p);
  }
  const auto bad = read_palette(parse(R"("SHO")"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "unknown variant `SHO`, expected one of `lrgb`, `sho`, `hoo`, `hso`, `haRgb`, `manual`");
}

constexpr const char* kFull =
    R"({"path":"/d/M42/Ha.fits","fileName":"Ha.fits","slot":"red","filter":"Ha","width":4000,"height":3000,)"
    R"("weight":1.5,"wavelengthNm":656,"assignedByWavelength":true,"plane":null})";

TEST(ChannelInputJson, ReadsObjectsWithOptionalFieldsAbsentOrNull) {
  const auto full = read_channel_input(parse(kFull));
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->path, "/d/M42/Ha.fits");
  EXPECT_EQ(full->file_name, "Ha.fits");
  EXPECT_EQ(full->slot, ChannelSlot::red);
  EXPECT_EQ(full->filter, "Ha");
  EXPECT_EQ(full->width, 4000u);
  EXPECT_EQ(full->height, 3000u);
  EXPECT_EQ(full->weight, 1.5f);
  EXPECT_EQ(full->wavelength_nm, 656.0f);
  EXPECT_TRUE(full->assigned_by_wavelength);
  EXPECT_FALSE(full->plane.has_value());

  // filter, wavelengthNm and plane may be missing, which reads the same as null, and the unknown
  // key "extra" is ignored.
  const auto bare = read_channel_input(parse(
      R"({"path":"a","fileName":"a","slot":"blue","width":1,"height":2,"weight":2,"assignedByWavelength":false,"extra":5})"));
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_FALSE(bare->filter.has_value());
  EXPECT_FALSE(bare->wavelength_nm.has_value());
  EXPECT_FALSE(bare->plane.has_value());
  EXPECT_EQ(bare->weight, 2.0f);  // an integer weight reads as a float
}

// The values stand in the order of the fields, with plane last. Although an object may omit plane,
// an array may not: nine values are refused, and null must be written for an absent one.
TEST(ChannelInputJson, ReadsArraysOfExactlyTenValues) {
  const auto got = read_channel_input(parse(R"(["p","f",{"green":null},null,10,20,1.0,null,false,1])"));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->slot, ChannelSlot::green);
  EXPECT_EQ(got->plane, 1u);
  const auto nine = read_channel_input(parse(R"(["p","f","green",null,10,20,1.0,null,false])"));
  ASSERT_FALSE(nine.has_value());
  EXPECT_EQ(nine.error(), "invalid length 9, expected struct ChannelInput with 10 elements");
  const auto eleven = read_channel_input(parse(R"(["p","f","green",null,10,20,1.0,null,false,null,1])"));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error(), "invalid length 11, expected struct ChannelInput with 10 elements");
}

// Missing fields are reported one at a time in field order: the fourth text lacks both width and
// assignedByWavelength, and width is named. Values are not converted, so the string "1" is no
// weight, 0 is no boolean and 1.5 is no width. A negative integer is refused as a bad value, not a
// bad type.
TEST(ChannelInputJson, RefusalsNameTheProblem) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "missing field `path`"},
      {R"({"path":"a"})", "missing field `fileName`"},
      {R"({"path":"a","fileName":"a","width":1,"height":1,"weight":1,"assignedByWavelength":false})",
       "missing field `slot`"},
      {R"({"path":"a","fileName":"a","slot":"red","height":1,"weight":1})", "missing field `width`"},
      {R"({"path":"a","fileName":"a","slot":"red","width":1,"height":1,"weight":1})",
       "missing field `assignedByWavelength`"},
      {R"({"path":"a","fileName":"a","slot":"red","width":1.5,"height":1,"weight":1,"assignedByWavelength":false})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"path":"a","fileName":"a","slot":"red","width":-3,"height":1,"weight":1,"assignedByWavelength":false})",
       "invalid value: integer `-3`, expected u64"},
      {R"({"path":"a","fileName":"a","slot":"red","width":1,"height":1,"weight":1,"assignedByWavelength":false,"plane":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"path":"a","fileName":"a","slot":"Red","width":1,"height":1,"weight":1,"assignedByWavelength":false})",
       "unknown variant `Red`, expected one of `red`, `green`, `blue`, `luminance`, `unused`"},
      {R"({"path":3,"fileName":"a","slot":"red","width":1,"height":1,"weight":1,"assignedByWavelength":false})",
       "invalid type: integer `3`, expected a string"},
      {R"({"path":"a","fileName":"a","slot":"red","width":1,"height":1,"weight":"1","assignedByWavelength":false})",
       "invalid type: string \"1\", expected f32"},
      {R"({"path":"a","fileName":"a","slot":"red","width":1,"height":1,"weight":1,"assignedByWavelength":0})",
       "invalid type: integer `0`, expected a boolean"},
      {R"("a")", "invalid type: string \"a\", expected struct ChannelInput"},
  };
  for (const auto& [text, error] : cases) {
    const auto got = read_channel_input(parse(text));
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error(), error) << text;
  }
}

// Strict parsing already fails here, before read_channel_input could choose between the two paths.
// The test searches for the phrase because the message may hold more than that.
TEST(ChannelInputJson, DuplicateKeysAreRefusedByTheReader) {
  const auto dup = json::parse_strict(
      R"({"path":"a","path":"b","fileName":"a","slot":"red","width":1,"height":1,"weight":1,"assignedByWavelength":false})");
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().find("duplicate field `path`"), std::string::npos) << dup.error();
}

TEST(ChannelInputJson, WrittenInputsReadBackUnchanged) {
  ChannelInput in;
  in.path = "/x/M42.png";
  in.file_name = "M42.png (Green)";
  in.slot = ChannelSlot::green;
  in.filter = "Green";
  in.width = 640;
  in.height = 480;
  // 0.1 has no exact float value. It must be written as 0.1, without the digits that widening to
  // double would show, and still read back as the same float.
  in.weight = 0.1f;
  in.wavelength_nm = 550.0f;
  in.assigned_by_wavelength = true;
  in.plane = 1;
  const Json written = channel_input_json(in);
  // The raw string has its own delimiter because the file name ends in a parenthesis followed by a
  // quote, which would otherwise close it.
  EXPECT_EQ(json::dump(written),
            R"j({"path":"/x/M42.png","fileName":"M42.png (Green)","slot":"green","filter":"Green","width":640,)j"
            R"("height":480,"weight":0.1,"wavelengthNm":550.0,"assignedByWavelength":true,"plane":1})");
  const auto back = read_channel_input(*json::parse_strict(json::dump(written)));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, in);
  // Absent optional values are written as null, not left out, and the defaults are slot unused and
  // weight 1.0.
  ChannelInput bare;
  bare.path = "p";
  EXPECT_EQ(json::dump(channel_input_json(bare)),
            R"({"path":"p","fileName":"","slot":"unused","filter":null,"width":0,"height":0,"weight":1.0,)"
            R"("wavelengthNm":null,"assignedByWavelength":false,"plane":null})");
  EXPECT_EQ(*read_channel_input(channel_input_json(bare)), bare);
}

}  // namespace
}  // namespace nightloom::compose

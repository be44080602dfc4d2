/*
 * A frame record is filled in memory, turned into JSON and checked both as a value and as dumped
 * text. The value checks cover keys, nulls and integer types; the text checks cover number
 * formatting and key position, which a value comparison could miss. Further tests pin the frame
 * type names, two enum values and the repair of ill-formed UTF-8.
 */
#include "imagebuf/frame_meta.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace nightloom {
namespace {

// The order matters: the vector comparison fails on a moved key as well as on a missing or extra
// one. A new field must be added here at its output position.
const std::vector<std::string> kKeys = {
    "path",          "fileName",    "width",        "height",      "channels",
    "bitDepth",      "isCfa",       "bayerPattern", "exposureSec", "gain",
    "iso",           "offset",      "sensorTempC",  "telescope",   "camera",
    "focalLengthMm", "lensFocalMm", "orientation",  "apertureMm",  "pixelSizeUm",
    "binning",       "dateObs",     "filter",       "object",      "raDeg",
    "decDeg",        "frameType",   "software",     "site",        "pixelScaleArcsec",
    "wcs",           "isPlate",     "fullScale"};

std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(FrameMetaJson, EmptyRecordHasAllKeysInOrderWithNulls) {
  FrameMeta m;
  m.path = "/x/a.png";
  m.file_name = "a.png";
  m.frame_type = FrameType::Light;
  const Json j = frame_meta_to_json(m);
  // The assertion stops the test on a mismatch, so the lookups below run only when each key is
  // present.
  ASSERT_EQ(keys_of(j), kKeys);
  EXPECT_EQ(j["bitDepth"], 0);
  EXPECT_EQ(j["isCfa"], false);
  EXPECT_EQ(j["isPlate"], false);
  EXPECT_EQ(j["frameType"], "light");
  // These are the 24 optional fields. An unset one keeps its key and holds null, while the other
  // nine keys hold plain values such as 0, false or a string.
  for (const char* k :
       {"bayerPattern", "exposureSec",      "gain",        "iso",           "offset",
        "sensorTempC",  "telescope",        "camera",      "focalLengthMm", "lensFocalMm",
        "orientation",  "apertureMm",       "pixelSizeUm", "binning",       "dateObs",
        "filter",       "object",           "raDeg",       "decDeg",        "software",
        "site",         "pixelScaleArcsec", "wcs",         "fullScale"}) {
    EXPECT_TRUE(j[k].is_null()) << k;
  }
}

// JSON has no form for NaN or infinity, so such a number must become null without spoiling its
// neighbours.
TEST(FrameMetaJson, NonFiniteNumbersBecomeNull) {
  FrameMeta m;
  m.exposure_s = std::numeric_limits<double>::quiet_NaN();
  m.full_scale = std::numeric_limits<float>::infinity();
  m.gain = -std::numeric_limits<double>::infinity();
  Wcs w;
  w.crpix = {10.5, 20.0};
  // One bad element nulls only itself: the array becomes [null,45.0] and does not collapse to a
  // single null.
  w.crval = {std::numeric_limits<double>::quiet_NaN(), 45.0};
  w.cd = {{{1e-4, 0.0}, {0.0, std::numeric_limits<double>::infinity()}}};
  m.wcs = w;
  const std::string text = json::dump(frame_meta_to_json(m));
  EXPECT_NE(text.find(R"("exposureSec":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("gain":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("fullScale":null)"), std::string::npos) << text;
  EXPECT_NE(
      text.find(
          R"("wcs":{"crpix":[10.5,20.0],"crval":[null,45.0],"cd":[[0.0001,0.0],[0.0,null]]})"),
      std::string::npos)
      << text;
}

TEST(FrameMetaJson, BayerFrameFieldsAndTypes) {
  FrameMeta m;
  m.path = "/data/light_001.fits";
  m.file_name = "light_001.fits";
  m.width = 6248;
  m.height = 4176;
  m.channels = 1;
  // The depth can be negative, and its sign must survive the conversion.
  m.bit_depth = -32;
  m.is_cfa = true;
  m.bayer_pattern = "RGGB";
  m.exposure_s = 0.1;
  m.orientation = 6;
  m.binning = 2;
  m.frame_type = FrameType::Flat;
  m.full_scale = 4095.0f;
  m.is_plate = true;
  const Json j = frame_meta_to_json(m);
  // The type is checked because an equality test alone may not tell 2 from 2.0.
  EXPECT_TRUE(j["width"].is_number_integer());
  EXPECT_TRUE(j["channels"].is_number_integer());
  EXPECT_TRUE(j["orientation"].is_number_integer());
  EXPECT_TRUE(j["binning"].is_number_integer());
  EXPECT_EQ(j["bitDepth"], -32);
  EXPECT_EQ(j["bayerPattern"], "RGGB");
  const std::string text = json::dump(j);
  // The trailing comma proves the number ends at 0.1, with no extra digits such as
  // 0.10000000000000001.
  EXPECT_NE(text.find(R"("exposureSec":0.1,)"), std::string::npos) << text;
  // The closing brace ties fullScale to the end of the object, and 4095.0 shows that a
  // whole-valued float keeps its decimal part.
  EXPECT_NE(text.find(R"("fullScale":4095.0})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("frameType":"flat")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("isCfa":true)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("isPlate":true)"), std::string::npos) << text;
}

TEST(FrameMetaJson, FrameTypeTexts) {
  EXPECT_EQ(frame_type_text(FrameType::Light), "light");
  EXPECT_EQ(frame_type_text(FrameType::Dark), "dark");
  EXPECT_EQ(frame_type_text(FrameType::Flat), "flat");
  EXPECT_EQ(frame_type_text(FrameType::Bias), "bias");
  EXPECT_EQ(frame_type_text(FrameType::Unknown), "unknown");
  // Pinning these numbers catches an enumerator inserted or moved ahead of them.
  EXPECT_EQ(static_cast<int>(FrameFormat::Image), 5);
  EXPECT_EQ(static_cast<int>(FrameType::Unknown), 4);
}

TEST(LossyUtf8, ReplacesIllFormedSequences) {
  struct Case {
    std::string in, out;
  };
  // U+FFFD is EF BF BD. A cut-short but valid prefix becomes one replacement, so E2 82 before x
  // gives one. Bytes that cannot start or continue a sequence are replaced one by one: C0 AF gives
  // two, and ED A0 80 gives three because A0 may not follow ED.
  const std::vector<Case> cases = {
      {"plain/ascii.fits", "plain/ascii.fits"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},  // valid two-byte
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                                     // invalid lead byte
      {"a\xC3", "a\xEF\xBF\xBD"},                                // truncated at end
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},                                     // cut-short three-byte
      {"\xF0\x9F\x94\xAD", "\xF0\x9F\x94\xAD"},  // four-byte emoji
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out);
}

}  // namespace
}  // namespace nightloom

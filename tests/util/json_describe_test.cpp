/*
 * Pins the exact wording of the messages that describe JSON values and refuse them. Small tables
 * pair an input with its expected text, first for whole values, then for the number and string
 * formatting that those descriptions contain. The last test checks the complete refusal sentences,
 * which put such a description next to what was expected. Because the texts are compared in full,
 * a change in quoting, digits or punctuation fails here.
 */
#include "util/json_describe.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

namespace nightloom::json {
namespace {

TEST(JsonDescribe, EveryKindOfValueIsNamed) {
  struct Case {
    Json value;
    const char* described;
  };
  // Both ends of the 64-bit integer range are covered. The smallest one is written as a
  // subtraction because 9223372036854775808 does not fit a signed 64-bit literal. Negative zero
  // must keep its sign, and container contents are not shown.
  const Case cases[] = {
      {Json(nullptr), "null"},
      {Json(true), "boolean `true`"},
      {Json(false), "boolean `false`"},
      {Json(std::uint64_t{18446744073709551615u}), "integer `18446744073709551615`"},
      {Json(std::int64_t{-9223372036854775807 - 1}), "integer `-9223372036854775808`"},
      {Json(0), "integer `0`"},
      {Json(1.5), "floating point `1.5`"},
      {Json(-0.0), "floating point `-0.0`"},
      {Json("x"), "string \"x\""},
      {Json(""), "string \"\""},
      {Json::array(), "sequence"},
      {Json::array({1, 2}), "sequence"},
      {Json::object(), "map"},
      {Json::binary({1, 2}), "bytes"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe_unexpected(c.value), c.described) << c.value.dump();
}

TEST(JsonDescribe, FloatsUseShortestDigitsAndSwitchToScientificAtTheLimits) {
  struct Case {
    double value;
    const char* plain_sign;
    const char* signed_exponent;
  };
  // The cases bracket both switches of notation: 0.00001 is still plain while 0.000001 becomes
  // 1e-6, and 1234567890123456.0 is still plain while 1e16 is not. Plain whole numbers keep ".0"
  // so that they still read as floats.
  const Case cases[] = {
      {2.0, "2.0", "2.0"},
      {100.0, "100.0", "100.0"},
      {-0.5, "-0.5", "-0.5"},
      {0.1, "0.1", "0.1"},
      {123456.75, "123456.75", "123456.75"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "0.00001", "0.00001"},
      {0.000001, "1e-6", "1e-6"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {1e15, "1000000000000000.0", "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0", "1234567890123456.0"},
      {1e16, "1e16", "1e+16"},
      {1e20, "1e20", "1e+20"},
      {-2.5e300, "-2.5e300", "-2.5e+300"},
      {18446744073709551616.0, "1.8446744073709552e19", "1.8446744073709552e+19"},
      {5e-324, "5e-324", "5e-324"},
      {0.0, "0.0", "0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_text(c.value), c.plain_sign) << c.value;
    // ExponentSign::always adds a plus to positive exponents only: 1e16 becomes 1e+16, while 1e-6,
    // plain numbers and "inf" stay as they are.
    EXPECT_EQ(float_text(c.value, ExponentSign::always), c.signed_exponent) << c.value;
  }
  // Every finite text reads back as the same double.
  for (const auto& c : cases) {
    // NaN equals nothing, not even itself, so the comparison below could not hold for it; the
    // infinities are skipped as well.
    if (!std::isfinite(c.value)) continue;
    EXPECT_EQ(std::strtod(float_text(c.value).c_str(), nullptr), c.value) << c.plain_sign;
  }
  EXPECT_EQ(describe_unexpected(Json(1e20), ExponentSign::always), "floating point `1e+20`");
}

TEST(JsonDescribe, TextsAreQuotedWithBackslashEscapes) {
  struct Case {
    std::string_view text;
    const char* quoted;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"line\nnext\r\ttab", R"("line\nnext\r\ttab")"},
      {"nul\0end"sv, R"("nul\0end")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"caf\xc3\xa9 \xe2\x98\x85", "\"caf\xc3\xa9 \xe2\x98\x85\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_text(c.text), c.quoted) << c.quoted;
  // The length of 3 is given because the string would otherwise stop at the zero byte.
  EXPECT_EQ(describe_unexpected(Json(std::string("a\0b", 3))), R"(string "a\0b")");
}

TEST(JsonDescribe, RefusalSentences) {
  EXPECT_EQ(invalid_type(Json(1.5), "u64"), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(invalid_type(Json("late"), "f32"), R"(invalid type: string "late", expected f32)");
  // This is 2^64, one more than the largest u64, and it is held as a double, so it is described as
  // a floating point value.
  EXPECT_EQ(invalid_type(Json(18446744073709551616.0), "u64", ExponentSign::always),
            "invalid type: floating point `1.8446744073709552e+19`, expected u64");
  EXPECT_EQ(invalid_value(Json(256), "u8"), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(invalid_value(Json(-1), "u8"), "invalid value: integer `-1`, expected u8");
  // An object is named only as "map", without its keys or their number.
  EXPECT_EQ(invalid_value(Json::object({{"a", 1}, {"b", 2}}), "map with a single key"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(invalid_length(5, "fewer elements in array"),
            "invalid length 5, expected fewer elements in array");
  EXPECT_EQ(missing_field("tint"), "missing field `tint`");
  EXPECT_EQ(duplicate_field("lo"), "duplicate field `lo`");

  // The wording depends on how many variants there are: three are listed after "one of", two are
  // joined by "or", one stands alone, and an empty list has its own ending. Matching is by exact
  // case, so "Natural" is reported as unknown beside `natural`.
  constexpr std::array<std::string_view, 3> three{"natural", "enhanced", "dramatic"};
  EXPECT_EQ(unknown_variant("Natural", three),
            "unknown variant `Natural`, expected one of `natural`, `enhanced`, `dramatic`");
  EXPECT_EQ(unknown_variant("x", std::span(three).first(2)),
            "unknown variant `x`, expected `natural` or `enhanced`");
  EXPECT_EQ(unknown_variant("x", std::span(three).first(1)),
            "unknown variant `x`, expected `natural`");
  EXPECT_EQ(unknown_variant("x", {}), "unknown variant `x`, there are no variants");
}

}  // namespace
}  // namespace nightloom::json

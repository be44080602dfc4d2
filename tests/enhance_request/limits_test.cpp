/*
 * Runs header texts through the limits reader and the store. Each table row starts with a fresh
 * store that already holds a value, writes the row's text to it, and compares both the reader's
 * result and the limits then in force. A text that cannot be read leaves the defaults, not the
 * earlier value.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "enhance_request/limits.hpp"

namespace nightloom::enhance_request {
namespace {

// The flag and the limits are separate because a readable text can still yield nothing but
// defaults: 0.991 for bodyIouMin is past its bound, so the read succeeds and that field keeps its
// default.
struct LimitsCase {
  const char* name;
  const char* text;
  bool readable;
  Limits expected;
};

Limits with(float Limits::* member, float v, Limits base = {}) {
  base.*member = v;
  return base;
}

TEST(AcceptanceLimits, HeaderTextsAreReadAndSanitisedFieldByField) {
  const Limits d;
  // Array elements are matched by position, so 0.9, 0.03 and 5 must land in bodyIouMin,
  // bodyAreaShare and centrePx in that order.
  const Limits three = with(&Limits::centrePx, 5.0f, with(&Limits::bodyAreaShare, 0.03f, with(&Limits::bodyIouMin, 0.9f)));
  const LimitsCase cases[] = {
      {"object, one out of range", R"({"bodyIouMin":0.95,"maxScale":0.6})", true, with(&Limits::bodyIouMin, 0.95f)},
      {"array of three", "[0.9, 0.03, 5]", true, three},
      {"empty array", " \t\r\n[]", true, d},
      {"integer accepted", R"({"centrePx":4})", true, with(&Limits::centrePx, 4.0f)},
      {"upper bound kept", R"({"bodyIouMin":0.99})", true, with(&Limits::bodyIouMin, 0.99f)},
      {"past the bound", R"({"bodyIouMin":0.991})", true, d},
      {"beyond float range", R"({"bodyAreaShare":1e39})", true, d},
      {"unknown nested key skipped", R"({"x":{"y":[1,{"z":null}]},"bandTurnDeg":45})", true,
       with(&Limits::bandTurnDeg, 45.0f)},
      {"eighteen elements", "[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]", false, d},
      {"null for a known key", R"({"centrePx":null})", false, d},
      {"string for a known key", R"({"centrePx":"3"})", false, d},
      {"key twice", R"({"centrePx":4,"centrePx":5})", false, d},
      {"text after brace", R"({"centrePx":4} x)", false, d},
      {"text after bracket", "[1] 2", false, d},
      {"a number", "3", false, d},
      {"whitespace only", "  ", false, d},
      {"empty", "", false, d},
  };
  for (const LimitsCase& c : cases) {
    SCOPED_TRACE(c.name);
    LimitsStore store;
    remember_limits(store, "[0.6]");  // something stored, to see it replaced or emptied
    remember_limits(store, std::string_view(c.text));
    EXPECT_EQ(read_limits(c.text).has_value(), c.readable);
    EXPECT_EQ(current_limits(store), c.expected);
  }
}

TEST(AcceptanceLimits, StoreStartsEmptyAndAMissingHeaderEmptiesIt) {
  LimitsStore store;
  EXPECT_EQ(current_limits(store), Limits{});
  remember_limits(store, std::string_view("[0.7]"));
  EXPECT_EQ(current_limits(store).bodyIouMin, 0.7f);
  // No header at all acts like an unreadable one: the 0.7 stored just before must not survive.
  remember_limits(store, std::nullopt);
  EXPECT_EQ(current_limits(store), Limits{});
}

}  // namespace
}  // namespace nightloom::enhance_request

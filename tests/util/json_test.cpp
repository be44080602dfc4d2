#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "support/comma_locale.hpp"
#include "util/json.hpp"
#include "util/uuid.hpp"

namespace nightloom {
namespace {

TEST(Json, FloatsPrintShortestAndNonFiniteAsNull) {
  Json j = Json::object();
  j["a"] = json::f32(0.1f);
  j["b"] = json::f32(1.0f / 3.0f);
  j["c"] = json::f32(std::numeric_limits<float>::quiet_NaN());
  j["d"] = json::f32(std::numeric_limits<float>::infinity());
  j["e"] = 42;
  j["f"] = json::f64(0.1);
  j["g"] = json::f32(16777216.0f);
  EXPECT_EQ(json::dump(j),
            R"({"a":0.1,"b":0.33333334,"c":null,"d":null,"e":42,"f":0.1,"g":16777216.0})");
}

// The window toolkit may put the process in a locale with a decimal comma;
// floats must still be written with ".".
TEST(Json, FloatsIgnoreTheProcessLocale) {
  std::string text;
  {
    const testsupport::CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no comma locale could be made";
    Json j = Json::object();
    j["a"] = json::f32(0.1f);
    j["b"] = json::f32(2.5e-7f);
    text = json::dump(j);
  }
  EXPECT_EQ(text, R"({"a":0.1,"b":2.5e-07})");
}

TEST(Json, KeysKeepInsertionOrder) {
  Json j = Json::object();
  j["zeta"] = 1;
  j["alpha"] = 2;
  j["mid"] = 3;
  EXPECT_EQ(json::dump(j), R"({"zeta":1,"alpha":2,"mid":3})");
}

TEST(Json, StrictParseRefusesDuplicateKeysAtAnyDepth) {
  auto ok = json::parse_strict(R"({"a":{"b":1,"c":[{"b":2},{"b":3}]},"b":4})");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ((*ok)["a"]["c"][1]["b"], 3);
  EXPECT_EQ((*ok)["b"], 4);

  auto top = json::parse_strict(R"({"a":1,"a":2})");
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(top.error(), "duplicate field `a`");

  auto nested = json::parse_strict(R"({"x":[{"k":1,"k":1}]})");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error(), "duplicate field `k`");
}

TEST(Json, StrictParseReportsSyntaxErrors) {
  for (const char* bad : {"", "{", R"({"a":})", "[1,2", "nul"}) {
    auto r = json::parse_strict(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_FALSE(r.error().empty());
  }
  auto scalar = json::parse_strict("  12 ");
  ASSERT_TRUE(scalar.has_value());
  EXPECT_TRUE(scalar->is_number_unsigned());
}

TEST(Uuid, Version4Form) {
  const std::string a = new_uuid_v4();
  const std::string b = new_uuid_v4();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a[14], '4');
  EXPECT_TRUE(a[19] == '8' || a[19] == '9' || a[19] == 'a' || a[19] == 'b');
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-');
    } else {
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(a[i])) && !std::isupper(a[i]));
    }
  }
}

}  // namespace
}  // namespace nightloom

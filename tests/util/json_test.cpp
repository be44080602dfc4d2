#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>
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

// Nesting is bounded in the reader, so no later walk over an argument can run
// a thread out of stack; the writer walks any depth without recursion.
TEST(Json, StrictParseRefusesNestingPastTheLimit) {
  const auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  EXPECT_TRUE(json::parse_strict(nested(json::kMaxNestingDepth, '[', ']')).has_value());
  std::string objects;
  for (std::size_t i = 0; i < json::kMaxNestingDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(json::kMaxNestingDepth, '}');
  EXPECT_TRUE(json::parse_strict(objects).has_value());

  for (const std::size_t depth : {json::kMaxNestingDepth + 1, std::size_t{100000}}) {
    const auto r = json::parse_strict(nested(depth, '[', ']'));
    ASSERT_FALSE(r.has_value()) << depth;
    EXPECT_EQ(r.error(), "the value nests deeper than 128 levels");
  }
  const auto deep_object = json::parse_strict(R"({"a":)" + objects + "}");
  ASSERT_FALSE(deep_object.has_value());
  EXPECT_EQ(deep_object.error(), "the value nests deeper than 128 levels");
}

TEST(Json, DumpWritesAnyDepthWithoutRecursion) {
  constexpr int kDepth = 200000;
  Json root = Json::array();
  Json* inner = &root;
  for (int i = 1; i < kDepth; ++i) {
    inner->push_back(Json::array());
    inner = &inner->back();
  }
  inner->push_back(json::f32(0.5f));
  const std::string text = json::dump(root);
  EXPECT_EQ(text, std::string(kDepth, '[') + "0.5" + std::string(kDepth, ']'));
}

TEST(Json, DumpKeepsTheLibrarysLayoutOfTextsAndNumbers) {
  Json j = Json::object();
  j["t\"q\n"] = "caf\xc3\xa9 \x01 \xff";
  j["n"] = Json::array({-0.0, 0.0001, 1e-05, 123456789012345.0, 1e15, 1e20, -2.5e-300, 5e-324,
                        1.7976931348623157e308, -7, std::uint64_t{18446744073709551615u}, true,
                        nullptr});
  EXPECT_EQ(json::dump(j),
            "{\"t\\\"q\\n\":\"caf\xc3\xa9 \\u0001 \xef\xbf\xbd\","
            "\"n\":[-0.0,0.0001,1e-05,123456789012345.0,1e+15,1e+20,-2.5e-300,5e-324,"
            "1.7976931348623157e+308,-7,18446744073709551615,true,null]}");
}

// Grisu2, the library's own float writer, adds digits to about one value in
// a thousand; these are some of them.
TEST(Json, NumbersCarryTheShortestDigits) {
  EXPECT_EQ(json::dump(json::f32(1.4297763f)), "1.4297763");
  EXPECT_EQ(json::dump(json::f64(5e-324)), "5e-324");
}

// The reader appends each member without searching the ordered map (the
// duplicate check keeps its own set), so a flat object is read in linear
// time. A quadratic reader needs tens of seconds for this object; the bound
// is far above the linear reader's time on any machine.
// A bound no linear parse comes near even on a crowded machine (about 1 s
// here), while a search of the members per insertion takes minutes at this size.
TEST(Json, StrictParseOfAFlatObjectIsLinear) {
  constexpr int kKeys = 640000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) text += fmt::format("{}\"key{}\":{}", i ? "," : "", i, i);
  text += "}";
  const auto start = std::chrono::steady_clock::now();
  const auto parsed = json::parse_strict(text);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->size(), static_cast<std::size_t>(kKeys));
  EXPECT_EQ(parsed->begin().key(), "key0");
  EXPECT_EQ((*parsed)["key639999"], 639999);
  EXPECT_LT(elapsed, std::chrono::seconds(120));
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

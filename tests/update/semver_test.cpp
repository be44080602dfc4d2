/*
 * Pins which version texts are accepted and how two versions rank when deciding on an update.
 * Build metadata takes part in the ranking here, although Semantic Versioning itself ignores it.
 */
#include <gtest/gtest.h>

#include "update/semver.hpp"

namespace nightloom::update {
namespace {

TEST(Semver, ReadsOnlyValidVersions) {
  struct Case { const char* text; bool valid; };
  // Leading zeros are refused in numeric parts ("01.2.3", "1.2.3-01") but allowed in build
  // metadata ("007") and where a letter follows ("0a"). The 20-digit number exceeds 64 bits.
  const Case cases[] = {
      {"1.2.3", true},          {"0.0.0", true},           {"1.2.3-alpha.1", true},
      {"1.2.3+build.007", true}, {"1.2.3-rc.1+sha.5", true}, {"1.2.3-0a", true},
      {"1.2", false},           {"1.2.3.4", false},        {"01.2.3", false},
      {"1.2.3-01", false},      {"1.2.3-", false},         {"1.2.3+", false},
      {"1.2.3-a..b", false},    {"v1.2.3", false},         {" 1.2.3", false},
      {"1.2.3-a_b", false},     {"", false},               {"99999999999999999999.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text).has_value(), c.valid) << c.text;
}

TEST(Semver, PrecedenceFollowsTheStandard) {
  // Each version ranks strictly below the next one.
  const char* ordered[] = {
      "1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2",
      "1.0.0-beta.11",    "1.0.0-rc.1",    "1.0.0",            "1.0.0+build", "1.0.0+build.2",
      "1.0.0+build.10",   "1.0.1",         "1.1.0",            "2.0.0-0",     "2.0.0",
      "10.0.0",
  };
  // Checks neighbours in both directions, so a tie fails too. Numeric parts compare by value:
  // beta.2 is below beta.11.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    EXPECT_TRUE(is_newer(ordered[i + 1], ordered[i])) << ordered[i + 1] << " > " << ordered[i];
    EXPECT_FALSE(is_newer(ordered[i], ordered[i + 1])) << ordered[i] << " < " << ordered[i + 1];
  }
}

TEST(Semver, OnlyAStrictlyHigherVersionIsNewer) {
  EXPECT_FALSE(is_newer("0.4.0", "0.4.0"));       // the running version itself
  EXPECT_FALSE(is_newer("0.4.0-rc.1", "0.4.0"));  // a pre-release of it
  EXPECT_TRUE(is_newer("0.4.1", "0.4.0"));
  EXPECT_TRUE(is_newer("0.4.0+2", "0.4.0"));      // build metadata above none
  // Unreadable text is never newer, so it cannot trigger an update.
  EXPECT_FALSE(is_newer("not a version", "0.4.0"));
}

}  // namespace
}  // namespace nightloom::update

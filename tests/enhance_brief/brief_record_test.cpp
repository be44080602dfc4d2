/*
 * Checks the facts and the JSON that go into an enhancement brief. Dates run through
 * days_since_j2000 first, and the resulting day number feeds moon_facts and ring_opening_deg. A
 * filled EnhanceBrief is then compared as exact JSON text, so key order and number format are part
 * of what is tested. The last tests follow faults from ramp to severity to list entry to sorted
 * order.
 */
#include "enhance_brief/brief_record.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace nightloom::enhance_brief {
namespace {

TEST(BriefDates, MoonFacts) {
  struct Case {
    std::string date;
    int pct;
    bool waxing;
  };
  const std::vector<Case> cases{{"2024-01-11T11:57", 0, false},
                                {"2024-01-25T17:54", 100, false},
                                {"2024-01-18", 54, true},
                                {"2024-02-02", 55, false}};
  for (const auto& c : cases) {
    const auto days = days_since_j2000(c.date);
    ASSERT_TRUE(days) << c.date;
    const auto facts = moon_facts(*days);
    EXPECT_EQ(facts.illuminatedPct, c.pct) << c.date;
    // At new and full moon the direction flips, so waxing is left unchecked at 0 and 100 percent.
    if (c.pct != 0 && c.pct != 100) EXPECT_EQ(facts.waxing, c.waxing) << c.date;
  }
}

TEST(BriefDates, SaturnRingOpening) {
  struct Case {
    std::string date;
    std::optional<float> opening;
  };
  const std::vector<Case> cases{{"2017-10-16", 26.6f},  {"2003-01-01", -26.7f}, {"2025-12-01", -3.6f},
                                {"1975-01-01", std::nullopt}, {"2040-01-01", std::nullopt},
                                {"1980-03-03", 0.0f}};
  for (const auto& c : cases) {
    const auto days = days_since_j2000(c.date);
    ASSERT_TRUE(days) << c.date;
    // The comparison is exact, so the result has to be rounded to one decimal. 1975 and 2040 give
    // no value, while the 0.0 of 1980 is a real reading.
    EXPECT_EQ(ring_opening_deg(*days), c.opening) << c.date;
  }
}

TEST(BriefDates, ReadingRules) {
  EXPECT_EQ(days_since_j2000("2000-01-01"), 0.0);                 // noon of that day
  EXPECT_EQ(days_since_j2000("2000-01-02T00:00"), 0.5);
  EXPECT_EQ(days_since_j2000("2000-01-01Tnoon:xx"), 0.0);         // unreadable time: noon
  // A bad date gives no value, unlike a bad time, which falls back to noon.
  for (const char* bad : {"2024-13-01", "1899-12-31", "2201-01-01", "2024-1-1", "2024-01-32", "", "2024/01/01"})
    EXPECT_FALSE(days_since_j2000(bad)) << bad;
}

TEST(BriefJson, AbsentKeysAreLeftOut) {
  EnhanceBrief b;
  b.cls = enhance::SubjectClass::deepsky;
  b.geometry.frameW = 2046;
  b.geometry.frameH = 1364;
  EXPECT_EQ(json::dump(brief_json(b)),
            R"({"class":"deepsky","geometry":{"frameW":2046,"frameH":1364,"objectPx":0.0,"centreX":0.5,"centreY":0.5,"flatness":1.0},"faults":[]})");
  b.cls = enhance::SubjectClass::planet;
  b.body = "Saturn";
  b.date = "2017-10-16";
  b.waxing = 1;
  b.illuminatedPct = 54;
  b.ringOpeningDeg = 26.6f;
  b.geometry.angleDeg = -12.5f;
  b.geometry.bandAngleDeg = 3.0f;
  b.solarFilter = "whiteLight";
  b.faults.push_back({"blur", 0.5f, 3.25f});
  // 26.6f widened to double would print as 26.600000381469727, so floats must be shortened on the
  // way to text.
  EXPECT_EQ(json::dump(brief_json(b)),
            R"({"class":"planet","body":"Saturn","date":"2017-10-16","moon":{"illuminatedPct":54,"waxing":true},)"
            R"("ringOpeningDeg":26.6,"geometry":{"frameW":2046,"frameH":1364,"objectPx":0.0,"centreX":0.5,)"
            R"("centreY":0.5,"angleDeg":-12.5,"flatness":1.0,"bandAngleDeg":3.0},"solarFilter":"whiteLight",)"
            R"("faults":[{"name":"blur","severity":0.5,"value":3.25}]})");
}

TEST(BriefJson, Latin1NamesAreSentWithReplacementCharacters) {
  EnhanceBrief b;
  b.catalogue = std::string("Barnard\xb4s Loop \xe9");  // a Latin-1 FITS OBJECT
  const auto text = json::dump(brief_json(b));
  // 0xb4 is a stray continuation byte and 0xe9 a lead byte with nothing after it; each becomes
  // U+FFFD, the bytes ef bf bd.
  EXPECT_NE(text.find("\"catalogue\":\"Barnard\xef\xbf\xbds Loop \xef\xbf\xbd\""), std::string::npos) << text;
  EXPECT_EQ(lossy_utf8("ok \xc3\xa9"), "ok \xc3\xa9");
}

}  // namespace
}  // namespace nightloom::enhance_brief

namespace nightloom::enhance_brief {
namespace {

TEST(BriefFaults, Ramps) {
  EXPECT_FLOAT_EQ(rising_ramp(0.024f, 0.008f, 0.04f), (0.024f - 0.008f) / 0.031999998f);
  struct Case {
    std::string name;
    float value;
    float severity;
    bool listed;
    float listed_severity;
  };
  // Severity 0.11 for 1 % is dropped, and 0.333 for 2 % is listed as 0.33, rounded to two
  // decimals. For blur, 1.75 / 3.5 gives 0.5 and beats the ramp on 3.25 / 200 = 0.016, which lies
  // below its start.
  const std::vector<Case> cases{
      {"overexposed 1 %", 0.01f, rising_ramp(0.01f, 0.005f, 0.05f), false, 0},
      {"overexposed 2 %", 0.02f, rising_ramp(0.02f, 0.005f, 0.05f), true, 0.33f},
      {"blur 3.25 px on 200 px", 3.25f, std::max(rising_ramp(3.25f, 1.5f, 5.0f), rising_ramp(3.25f / 200, 0.03f, 0.1f)), true, 0.5f},
      {"empty mask texture", 0.0f, falling_ramp(0.0f, 0.03f, 0.005f), true, 1.0f},
      {"not finite", std::numeric_limits<float>::quiet_NaN(), 1.0f, false, 0},
  };
  for (const auto& c : cases) {
    std::vector<enhance::EnhanceFault> faults;
    // add_fault takes value before severity, but EnhanceFault itself holds severity before value.
    add_fault(faults, c.name, c.value, c.severity);
    ASSERT_EQ(faults.size(), c.listed ? 1u : 0u) << c.name;
    if (c.listed) EXPECT_FLOAT_EQ(faults[0].severity, c.listed_severity) << c.name;
  }
  EXPECT_FLOAT_EQ(falling_ramp(0.35f, 0.5f, 0.2f), 0.5f);
}

TEST(BriefFaults, SortedBySeverityKeepingTableOrderOnTies) {
  std::vector<enhance::EnhanceFault> faults{{"blur", 1.0f, 9}, {"noise", 0.4f, 1}, {"fringe", 1.0f, 2}, {"sky_glow", 0.6f, 3}};
  // blur and fringe tie at 1.0, so the sort must be stable to keep blur first.
  sort_faults(faults);
  std::vector<std::string> names;
  for (const auto& f : faults) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"blur", "fringe", "sky_glow", "noise"}));
}

}  // namespace
}  // namespace nightloom::enhance_brief

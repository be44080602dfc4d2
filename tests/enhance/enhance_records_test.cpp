/*
 * These tests pin the exact JSON text written for enhancement records, so a changed key order,
 * number format or rule for absent values fails here. A check record has two forms: check_json
 * keeps a fixed member order, while check_numbers_json yields a map with sorted keys. Absent check
 * numbers become null, whereas body metrics leave absent members out. The last test covers the
 * capture classes that count as strict and the words for the enums.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "enhance/enhance_records.hpp"

namespace nightloom::enhance {
namespace {

TEST(CheckRecord, DirectFormWithEverythingAbsent) {
  EnhanceCheck c;
  c.aspectIn = 1.5f;
  c.aspectOut = 1.5f;
  EXPECT_EQ(json::dump(check_json(c)),
            R"({"pass":false,"why":null,"aspectIn":1.5,"aspectOut":1.5,"bodyIou":null,"bodyAreaChange":null,)"
            R"("centreShiftPx":null,"bodyLevel":null,"objectIou":null,"angleChangeDeg":null,"lengthChange":null,)"
            R"("flatnessIn":null,"flatnessOut":null,"starsChecked":null,"starsMatchedShare":null,)"
            R"("starMedianShiftPx":null,"starsInventedShare":null,"nebulaIou":null,"correctionScale":null,)"
            R"("correctionTurnDeg":null,"correctionShiftPx":null,"matchedBlurPx":null})");
  EXPECT_EQ(json::dump(check_json(std::nullopt)), "null");
}

// The base form has 22 members; bandTurnDeg appears in the direct form only once it is set, which
// makes the map's 23.
TEST(CheckRecord, MapFormSortsKeysAndWritesNonFiniteAsNull) {
  EnhanceCheck c;
  c.pass = true;
  c.aspectIn = 1.5f;
  c.aspectOut = std::numeric_limits<float>::quiet_NaN();
  c.bandTurnDeg = 3.5f;
  // Zero is a present value and must be written as 0, not as the null of an absent count.
  c.starsChecked = 0;
  // 0.1f must print as 0.1; widened to double first, it would print as 0.10000000149.
  c.bodyIou = 0.1f;
  const std::string direct = json::dump(check_json(c));
  EXPECT_NE(direct.find(R"("why":null,"bandTurnDeg":3.5,"aspectIn":1.5,"aspectOut":null,"bodyIou":0.1,)"),
            std::string::npos);
  EXPECT_NE(direct.find(R"("starsChecked":0,)"), std::string::npos);
  const Json map = check_numbers_json(c);
  const std::string text = json::dump(map);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind(R"({"angleChangeDeg":null,"aspectIn":1.5,"aspectOut":null,"bandTurnDeg":3.5,)", 0), 0u);
  // The expected tail is 11 characters long, and why sorts last of the keys.
  EXPECT_EQ(text.substr(text.size() - 11), R"("why":null})");
  EXPECT_EQ(map.size(), 23u);
  EXPECT_EQ(json::dump(why_json(std::string("shifted"))), R"("shifted")");
}

TEST(FaultList, KeepsOrderAndEmptyIsBrackets) {
  EXPECT_EQ(json::dump(faults_json({})), "[]");
  const std::vector<EnhanceFault> faults = {{"overexposed", 0.9f, 0.2f}, {"low_detail", 0.5f, 1.0f}, {"noisy", 0.1f, 3.0f}};
  EXPECT_EQ(json::dump(faults_json(faults)),
            R"([{"name":"overexposed","severity":0.9,"value":0.2},{"name":"low_detail","severity":0.5,"value":1.0},)"
            R"({"name":"noisy","severity":0.1,"value":3.0}])");
}

TEST(BodyMetricsRecord, WritesPresentMembersInByteOrder) {
  BodyMetrics m;
  m.grain = 0.05f;
  m.burntShare = 0.25f;
  EXPECT_EQ(json::dump(body_metrics_json(m)), R"({"burntShare":0.25,"grain":0.05})");
  // A present NaN is written as null, unlike an absent member, which has no key.
  m.grain = std::numeric_limits<float>::quiet_NaN();
  m.modelRefused = "refused";
  m.bodyP99 = 0.5f;
  EXPECT_EQ(json::dump(body_metrics_json(m)), R"({"bodyP99":0.5,"burntShare":0.25,"grain":null,"modelRefused":"refused"})");
}

TEST(CareLevel, FollowsTheCaptureClass) {
  const std::pair<CaptureDevice, bool> cases[] = {{CaptureDevice::phone, false},
                                                  {CaptureDevice::kitCamera, false},
                                                  {CaptureDevice::smartTelescope, true},
                                                  {CaptureDevice::astroCamera, true},
                                                  {CaptureDevice::unknown, false}};
  for (auto [device, strict] : cases) EXPECT_EQ(is_strict_capture(device), strict);
  EXPECT_EQ(care_level_word(true), "strict");
  EXPECT_EQ(care_level_word(false), "beginner");
  EXPECT_EQ(subject_class_word(SubjectClass::deepsky), "deepsky");
  EXPECT_EQ(measure_kind_word(MeasureKind::nightscape), "nightscape");
}

}  // namespace
}  // namespace nightloom::enhance

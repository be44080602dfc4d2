// The weakness rules that decide whether a finished picture is sent, and the
// automatic offer with its thresholds file.
#include "enhance_session/weakness_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "util/uuid.hpp"

namespace nightloom::enhance {
namespace {

// One row of the rule table: the measurements of a finished picture, the mode, and the weakness
// that must come back. An expected nullopt means that no rule applies.
struct RuleCase {
  const char* name;
  MeasureKind kind;
  BodyMetrics m;
  bool strict;
  std::optional<Weakness> expected;
};

// Fills the fields that the deep sky and nightscape rows use. Passing {} leaves a measurement
// absent, which is different from zero: an absent value triggers no rule.
BodyMetrics deep(std::optional<float> faint, std::optional<float> grain, std::optional<float> burnt,
                 std::optional<float> p99) {
  BodyMetrics m;
  m.faintSnr = faint;
  m.grain = grain;
  m.burntShare = burnt;
  m.levelP99 = p99;
  return m;
}

// The planet counterpart of deep. The brightness goes into bodyP99 here, not levelP99, and the
// burnt share comes last, so the argument order of the two helpers can't be swapped.
BodyMetrics planet(std::optional<float> limb, std::optional<std::string> refused, std::optional<float> p99,
                   std::optional<float> chroma, std::optional<float> burnt) {
  BodyMetrics m;
  m.limbShare = limb;
  m.modelRefused = std::move(refused);
  m.bodyP99 = p99;
  m.edgeChroma = chroma;
  m.burntShare = burnt;
  return m;
}

// The reason given when strict is false and no measured rule has applied. Strict rows with nothing
// wrong expect nullopt instead.
const std::string kBeginner = "a phone, a camera on its own lens or an unnamed camera: enhanced every time";
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(WeaknessRules, FirstRuleThatAppliesWins) {
  // The order of the rules matters: the first row also breaks the refusal, brightness, colour and
  // burnt limits, yet only the soft limb is reported. Strict mode has looser limits or drops a
  // rule: a faint signal of 5.0 passes there but falls under the beginner limit of 7, and a planet
  // brightness of 0.44 is reported only for beginners.
  const RuleCase cases[] = {
      {"soft limb beats a refused model, strict", MeasureKind::planet, planet(0.26f, "too sharp", 0.2f, 0.5f, 0.5f),
       true, Weakness{"planet_soft", "planet limb 26% of its diameter after our pass, over 25%"}},
      {"refused model", MeasureKind::planet, planet(0.2f, "too sharp", 0.2f, {}, {}), false,
       Weakness{"planet_model_refused", "our planet model was refused by its guard: too sharp"}},
      {"dim, beginner", MeasureKind::planet, planet({}, {}, 0.44f, {}, {}), false,
       Weakness{"planet_dim", "planet body brightness 0.44 after our pass, under 0.45"}},
      {"not dim when strict", MeasureKind::planet, planet({}, {}, 0.44f, {}, {}), true, std::nullopt},
      {"fringe, strict", MeasureKind::planet, planet({}, {}, 0.8f, 0.16f, {}), true,
       Weakness{"planet_fringe", "planet edge colour 0.16 after our pass, over 0.15"}},
      {"burnt, beginner", MeasureKind::planet, planet({}, {}, 0.8f, 0.05f, 0.2f), false,
       Weakness{"planet_burnt", "planet body 20% at white after our pass, over 10%"}},
      {"planet beginner", MeasureKind::planet, planet({}, {}, 0.8f, 0.05f, 0.05f), false,
       Weakness{"beginner_capture", kBeginner}},
      {"NaN never triggers", MeasureKind::planet, planet(kNaN, {}, kNaN, kNaN, kNaN), true, std::nullopt},
      {"deep sky strict, all inside", MeasureKind::deepsky, deep(8.0f, 0.01f, 0.001f, 0.5f), true, std::nullopt},
      {"deep sky beginner, all inside", MeasureKind::deepsky, deep(8.0f, 0.01f, 0.001f, 0.5f), false,
       Weakness{"beginner_capture", kBeginner}},
      {"faint 5.0 strict passes", MeasureKind::deepsky, deep(5.0f, {}, {}, 0.5f), true, std::nullopt},
      {"faint 5.0 beginner", MeasureKind::deepsky, deep(5.0f, {}, {}, 0.5f), false,
       Weakness{"deepsky_faint", "deep sky faint signal 5.00 grain levels after our pass, under 7"}},
      {"nightscape grain, strict", MeasureKind::nightscape, deep({}, 0.0213f, {}, {}), true,
       Weakness{"nightscape_grain", "nightscape sky grain 0.0213 after our pass, over 0.02"}},
      {"deep sky grain, beginner", MeasureKind::deepsky, deep({}, 0.015f, {}, {}), false,
       Weakness{"deepsky_grain", "deep sky sky grain 0.0150 after our pass, over 0.014"}},
      {"blown, beginner", MeasureKind::deepsky, deep({}, {}, 0.012f, {}), false,
       Weakness{"deepsky_blown", "deep sky 1.2% of the picture at white after our pass, over 0.5%"}},
      {"dark, strict", MeasureKind::nightscape, deep({}, {}, {}, 0.1f), true,
       Weakness{"nightscape_dark", "nightscape picture dark: 99th percentile 0.10 after our pass, under 0.15"}},
  };
  for (const auto& c : cases) {
    // Equality covers the rule's id and its whole sentence, so the rounding in the text is pinned
    // too: 0.012 must read 1.2% and 0.015 must read 0.0150.
    EXPECT_EQ(body_metrics(c.kind, c.m, c.strict), c.expected) << c.name;
  }
}

TEST(AutoBoost, FileTextsTable) {
  struct Case {
    const char* text;
    AutoBoost expected;
  };
  // Values are on, blurShareMin and faintSnrMax, in the order an array gives them. Numbers out of
  // range are clamped: 0.05 becomes 0.1, 12 becomes 10 and -3 becomes 0. A wrong type, a repeated
  // key, a fourth array element or trailing text discards the whole file and gives the defaults,
  // while an unknown key is ignored and missing ones keep their defaults.
  const Case cases[] = {
      {R"({"on": false})", {false, 0.25f, 5.0f}},
      {"[true, 0.05]", {true, 0.1f, 5.0f}},
      {R"({"faintSnrMax": 12})", {true, 0.25f, 10.0f}},
      {R"({"faintSnrMax": "12"})", {}},
      {"  [false, 0.5, 3]\n", {false, 0.5f, 3.0f}},
      {"[true, 0.5, 3, 1]", {}},
      {R"({"on": true, "on": false})", {}},
      {R"({"on": 1})", {}},
      {R"({"blurShareMin": 0.4, "other": [1, 2]})", {true, 0.4f, 5.0f}},
      {R"({"faintSnrMax": -3})", {true, 0.25f, 0.0f}},
      {"[] x", {}},
      {"true", {}},
      {"", {}},
      {"[]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_auto_boost(c.text), c.expected) << c.text;
}

TEST(AutoBoost, FileIsReadFromTheFolderAndOversizedFilesCountAsAbsent) {
  // The fresh UUID keeps runs at the same time from sharing a folder, and so from reading each
  // other's file.
  const auto dir = std::filesystem::temp_directory_path() / ("nightloom-autoboost-" + new_uuid_v4());
  std::filesystem::create_directories(dir);
  // The folder exists but holds no file yet; the next line covers having no folder at all.
  EXPECT_EQ(load_auto_boost(dir), AutoBoost{});
  EXPECT_EQ(load_auto_boost(std::nullopt), AutoBoost{});
  {
    // The unnamed stream is destroyed at the end of this statement, so the text is on disk before
    // it is loaded.
    std::ofstream(dir / "auto-boost") << R"({"on": false})";
  }
  EXPECT_FALSE(load_auto_boost(dir).on);
  {
    // Valid JSON, but past 64 KiB: the defaults.
    std::ofstream out(dir / "auto-boost");
    // The file says on: false, which differs from the default. Had it been parsed in spite of its
    // size, the comparison below would fail.
    out << R"({"on": false, "pad": ")" << std::string(70000, 'x') << "\"}";
  }
  EXPECT_EQ(load_auto_boost(dir), AutoBoost{});
  std::filesystem::remove_all(dir);
}

TEST(AutoBoost, LabelFollowsTheThresholds) {
  BodyMetrics planet_m;
  planet_m.limbShare = 0.3f;
  planet_m.edgeChroma = 0.9f;  // no other weakness takes part
  EXPECT_EQ(auto_boost_label(MeasureKind::planet, planet_m, {}),
            (Weakness{"planet_soft", "planet limb 30% of its diameter after our pass, over 25%"}));
  // The limit itself doesn't count as over: a limb share of 0.3 against a threshold of 0.3 gives
  // no offer.
  EXPECT_EQ(auto_boost_label(MeasureKind::planet, planet_m, {true, 0.3f, 5.0f}), std::nullopt);
  // With on set to false there is no offer, although 0.3 is well over 0.25.
  EXPECT_EQ(auto_boost_label(MeasureKind::planet, planet_m, {false, 0.25f, 5.0f}), std::nullopt);

  BodyMetrics sky;
  sky.faintSnr = 4.0f;
  // The faint offer has its own sentence, without the picture kind in front and with the limit to
  // one decimal, though the id still carries the kind.
  EXPECT_EQ(auto_boost_label(MeasureKind::nightscape, sky, {}),
            (Weakness{"nightscape_faint", "faint signal 4.00 grain levels after our pass, under 5.0"}));
  // As with the limb, equality is not enough: 4.0 is not under 4.0.
  EXPECT_EQ(auto_boost_label(MeasureKind::deepsky, sky, {true, 0.25f, 4.0f}), std::nullopt);
  EXPECT_EQ(auto_boost_label(MeasureKind::deepsky, BodyMetrics{}, {}), std::nullopt);
}

}  // namespace
}  // namespace nightloom::enhance

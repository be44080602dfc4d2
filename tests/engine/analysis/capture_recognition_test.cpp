/*
 * Feeds lists of optional texts to the smart telescope lookup and compares the ids, table values
 * and tokens that come back. Most inputs go through a small helper that reduces a result to its
 * id, so a missing match can sit in the same table as the hits. The tokens are also checked
 * directly, since spelling differences vanish there.
 */
#include "engine/analysis/capture_recognition.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nightloom::capture_class {
namespace {

using Texts = std::vector<std::optional<std::string>>;

std::optional<std::string> id_of(const Texts& texts) {
  const auto t = recognise_smart_telescope(texts);
  return t ? std::optional<std::string>(t->id) : std::nullopt;
}

// Spaces, underscores, hyphens and letter case don't matter, and the longer model name wins: "ZWO
// Seestar S50 Pro" gives seestar-s50-pro, not seestar-s50. A bare "origin" matches nothing, while
// "Origin Mark II" does.
TEST(SmartTelescope, RecognisesSpellingsAndPrefersSpecificRows) {
  struct Case {
    Texts texts;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {{"Seestar S50"}, "seestar-s50"},
      {{"seestar_s50"}, "seestar-s50"},
      {{"ZWO SEESTAR-S50"}, "seestar-s50"},
      {{"ZWO Seestar S50 Pro"}, "seestar-s50-pro"},
      {{"Seestar", "S50"}, "seestar"},  // tokens never join across texts
      {{"Dwarf III"}, "dwarf3"},
      {{"DWARF mini"}, "dwarf-mini"},
      {{"Dwarf 2"}, "dwarf2"},
      {{"Origin Mark II"}, "origin"},
      {{"origin"}, std::nullopt},
      {{"Vespera Pro"}, "vespera-2"},
      {{"Vaonis"}, "vespera"},
      {{"eVscope 2"}, "evscope-2"},
      {{std::nullopt, "Unistellar"}, "evscope"},
      {{std::nullopt, std::nullopt}, std::nullopt},
      {{"--", "  ", ""}, std::nullopt},
      {{}, std::nullopt},
      {{"Canon EOS R", "RC8", "light_001.fits"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(id_of(c.texts), c.id) << (c.texts.empty() || !c.texts[0] ? "-" : *c.texts[0]);
  }
}

TEST(SmartTelescope, RowCarriesOpticsAndSensor) {
  const auto s50 = recognise_smart_telescope(Texts{"Seestar S50"});
  ASSERT_TRUE(s50.has_value());
  EXPECT_EQ(s50->name, "ZWO Seestar S50");
  EXPECT_EQ(s50->focal_length_mm, 250.0);
  EXPECT_EQ(s50->aperture_mm, 50.0);
  EXPECT_EQ(s50->pixel_size_um, 2.9);
  EXPECT_EQ(s50->bayer, "GRBG");
  EXPECT_EQ(s50->sensor, "Sony IMX462");
  const auto ev = recognise_smart_telescope(Texts{"evscopeii"});
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->aperture_mm, 114.0);
  // A row may leave optics out. These fields must stay empty rather than become zero, so a caller
  // has to check them before use.
  EXPECT_FALSE(ev->focal_length_mm.has_value());
  EXPECT_FALSE(ev->bayer.has_value());
  EXPECT_EQ(ev->sensor, "Sony IMX347");
}

TEST(SmartTelescope, TokensKeepLettersAndDigitsOnly) {
  const auto tokens =
      equipment_tokens(Texts{"ZWO Seestar-S50!", std::nullopt, "", "\xC3\xA9t\xC3\xA9 9"});
  // Bytes outside ASCII letters and digits are dropped and the rest closes up, so the last text,
  // with its two accented letters and a space, becomes "t9". Four inputs give three tokens, one of
  // them empty.
  EXPECT_EQ(tokens, (std::vector<std::string>{"zwoseestars50", "", "t9"}));
}

}  // namespace
}  // namespace nightloom::capture_class

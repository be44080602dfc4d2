#include "engine/planetary/capture_subject.hpp"

#include <gtest/gtest.h>

namespace nightloom::planetary {
namespace {

struct SubjectCase {
  std::vector<std::string> texts;
  std::optional<CaptureBody> body;
};

// Sun, moon and luna name a body as whole words (a capital after a small
// letter starts a word); solar, halpha, hydrogenalpha and sunspot are found
// anywhere in the letters.
TEST(CaptureSubject, BodyWordsAreWholeWordsAndLongerWordsAreFoundAnywhere) {
  const SubjectCase cases[] = {
      {{}, std::nullopt},
      {{"", "  -- "}, std::nullopt},
      {{"Solarscope 60"}, CaptureBody::sun},
      {{"SunDisc"}, CaptureBody::sun},
      {{"FullMoon"}, CaptureBody::moon},
      {{"Full Moon"}, CaptureBody::moon},
      // Texts of a Jupiter capture's header name no body.
      {{"Sunny Hill Observatory"}, std::nullopt},
      {{"Lunatico 80mm"}, std::nullopt},
      {{"Sunil"}, std::nullopt},
      {{"Moonlite focuser"}, std::nullopt},
      {{"sun_2024-05-10"}, CaptureBody::sun},
      {{"moon2024"}, CaptureBody::moon},
      {{"LUNA"}, CaptureBody::moon},
      {{"Solarscope"}, CaptureBody::sun},
      {{"H-alpha"}, CaptureBody::sun},
      {{"Hydrogen Alpha 0.5A"}, CaptureBody::sun},
      {{"Halpha"}, CaptureBody::sun},
      {{"Sunspots AR3664"}, CaptureBody::sun},
      {{"SOLAR scope"}, CaptureBody::sun},
      {{" Moon "}, CaptureBody::moon},
      {{"Lunar 200P"}, CaptureBody::moon},
      {{"Sun"}, CaptureBody::sun},
      {{"sun", "moon"}, std::nullopt},
      {{"SunMoon"}, std::nullopt},
      {{"alpha h"}, std::nullopt},
      // Sunset alone names nothing; a sunspot beside it still does.
      {{"Sunset over the bay"}, std::nullopt},
      {{"Sunset sunspot"}, CaptureBody::sun},
      // Letters outside ASCII are dropped before matching.
      {{"M\xC3\xB6nd moon"}, CaptureBody::moon},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subject_from_name(c.texts), c.body) << (c.texts.empty() ? "" : c.texts[0]);
  }
}

// In the capture notes' Profile= and Object= lines the user names the
// target: the bodies' names count anywhere in the letters there.
TEST(CaptureSubject, TheNotesNameABodyAnywhereInTheirLetters) {
  const SubjectCase cases[] = {
      {{"fullmoon"}, CaptureBody::moon},
      {{"moonsurface"}, CaptureBody::moon},
      {{"Lunatico"}, CaptureBody::moon},
      {{"sunha"}, CaptureBody::sun},
      {{"SunnyDay"}, CaptureBody::sun},
      {{"sunset"}, std::nullopt},
      {{"Sunset sunspot"}, CaptureBody::sun},
      {{"Jupiter moons"}, std::nullopt},
      {{"sunha", "moonsurface"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subject_from_name({}, c.texts), c.body) << c.texts[0];
  }
  // The header's texts keep their whole words beside the notes.
  const std::vector<std::string> observer{"Sunil"};
  const std::vector<std::string> object{"fullmoon"};
  EXPECT_EQ(subject_from_name(observer, object), CaptureBody::moon);
  EXPECT_EQ(subject_from_name(observer), std::nullopt);
  EXPECT_EQ(subject_from_name(object), std::nullopt) << "a header text takes whole words";
}

TEST(CaptureSubject, PlanetNamesKeepTheirTextsFromNamingSunOrMoon) {
  const SubjectCase cases[] = {
      {{"Jupiter moons"}, std::nullopt},
      {{"Saturn and Titan moon"}, std::nullopt},
      {{"MarsSun"}, std::nullopt},
      {{"venus", "luna"}, CaptureBody::moon},
      {{"Mercury transit of the Sun"}, std::nullopt},
      {{"Uranus"}, std::nullopt},
      {{"neptune", "Solar"}, CaptureBody::sun},
      {{"Pluto moon"}, std::nullopt},
      // The planets' short words are never looked for inside other words.
      {{"Saturday moon"}, CaptureBody::moon},
      {{"Seven suns"}, CaptureBody::sun},
      {{"Jupe moon"}, CaptureBody::moon},
      {{"Neptunium moon"}, CaptureBody::moon},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subject_from_name(c.texts), c.body) << c.texts[0];
  }
}

}  // namespace
}  // namespace nightloom::planetary

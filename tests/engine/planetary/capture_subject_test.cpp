#include "engine/planetary/capture_subject.hpp"

#include <gtest/gtest.h>

namespace nightloom::planetary {
namespace {

struct SubjectCase {
  std::vector<std::string> texts;
  std::optional<CaptureBody> body;
};

TEST(CaptureSubject, WholeWordsNameTheSunOrTheMoon) {
  const SubjectCase cases[] = {
      {{}, std::nullopt},
      {{"Sunny Hill Observatory"}, std::nullopt},
      {{"Lunatico 80mm"}, std::nullopt},
      {{"Jupiter moons"}, std::nullopt},
      {{"H-alpha"}, CaptureBody::sun},
      {{"Hydrogen Alpha 0.5A"}, CaptureBody::sun},
      {{"Halpha"}, CaptureBody::sun},
      {{"Sunspots AR3664"}, CaptureBody::sun},
      {{"SOLAR scope"}, CaptureBody::sun},
      {{" Moon "}, CaptureBody::moon},
      {{"Lunar 200P"}, CaptureBody::moon},
      {{"Sunset over the bay"}, std::nullopt},
      {{"Sun"}, CaptureBody::sun},
      {{"sun", "moon"}, std::nullopt},
      {{"alpha h"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subject_from_name(c.texts), c.body) << (c.texts.empty() ? "" : c.texts[0]);
  }
}

}  // namespace
}  // namespace nightloom::planetary

/*
 * Checks the text helpers that sort captures by words and file names: word list lookup, video name
 * patterns, line extraction and prefix tests. Each case is a plain string with its expected
 * answer, and nothing is shared between the tests.
 */
#include "engine/analysis/capture_words.hpp"

#include <gtest/gtest.h>

namespace nightloom::capture_class {
namespace {

TEST(CaptureWords, FirstTokenInListOrder) {
  struct Case {
    const char* text;
    std::span<const std::string_view> words;
    std::optional<std::string_view> found;
  };
  // Matching ignores case and finds a word inside another, so "basic" yields "asi". The trailing
  // space in "fli " is what keeps "flip mirror" out. The same text can give different answers by
  // list: "Samsung NX500" gives "samsung" from one and "samsung nx" from another.
  const Case cases[] = {
      {"FLI ProLine 16803", ASTRO_CAMERA_WORDS, "fli "},
      {"flip mirror", ASTRO_CAMERA_WORDS, std::nullopt},
      {"a basic webcam", ASTRO_CAMERA_WORDS, "asi"},
      {"ZWO ASI2600MC Pro", ASTRO_CAMERA_WORDS, "zwo"},
      {"Samsung NX500", PHONE_WORDS, "samsung"},
      {"Samsung NX500", MAKER_WORDS, "samsung nx"},
      {"Panasonic LUMIX G9", MAKER_WORDS, "panasonic"},
      {"LUMIX TZ200", COMPACT_WORDS, "lumix"},
      {"", PHONE_WORDS, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(first_token_in(c.text, c.words), c.found) << c.text;
}

TEST(CaptureWords, PhoneVideoNames) {
  struct Case {
    const char* name;
    bool phone;
  };
  // A prefix alone isn't enough: "VID" has nothing after it, and "VID_X1.mp4" has a letter where
  // "vid_2.mp4" has a digit.
  const Case cases[] = {
      {"VID20240101.mp4", true},  {"VID_20240101_1.mp4", true},
      {"VID_X1.mp4", false},      {"vid_2.mp4", true},
      {"PXL_20240101.mp4", true}, {"MVIMG_1.mp4", true},
      {"MOV_0001.mp4", true},     {"VID", false},
      {"clip.mp4", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_phone_video_name(c.name), c.phone) << c.name;
}

TEST(CaptureWords, SeestarVideoNames) {
  EXPECT_TRUE(is_seestar_video_name("2024-05-01-203000-Lunar.mp4"));
  EXPECT_TRUE(is_seestar_video_name("2024-05-01-203000-planet_Jupiter.mp4"));
  EXPECT_FALSE(is_seestar_video_name("2024-05-01-203000-"));  // exactly 18: empty rest
  EXPECT_FALSE(is_seestar_video_name("2024-05-01-203000-M31.mp4"));
  EXPECT_FALSE(is_seestar_video_name("2024-05-01_203000-moon.mp4"));
}

TEST(CaptureWords, LineContaining) {
  const std::string notes = "Date=2024\r\nCamera=ZWO ASI462MC\r\nGain=300";
  // The search word is lower case while the notes are mixed, and the returned line keeps its own
  // case but loses the carriage return. The last line needs no line ending to be found.
  EXPECT_EQ(line_containing(notes, "zwo"), "Camera=ZWO ASI462MC");
  EXPECT_EQ(line_containing(notes, "gain"), "Gain=300");
  EXPECT_EQ(line_containing(notes, "qhy"), std::nullopt);
  EXPECT_TRUE(starts_with_any("moon", std::array<std::string_view, 2>{"sun", "moon"}));
  // Unlike the word lookup, this prefix test respects case.
  EXPECT_FALSE(starts_with_any("Moon", std::array<std::string_view, 1>{"moon"}));
}

}  // namespace
}  // namespace nightloom::capture_class

#include "util/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace nightloom::unicode {
namespace {

TEST(Unicode, LettersAndDigitsOfEveryScript) {
  struct Case {
    char32_t cp;
    bool alnum;
  };
  // Number characters count even when they are not decimal digits, and a combining mark counts
  // only if it is alphabetic: 0x0345 does, 0x0301 does not.
  for (const Case c : {Case{U'a', true}, Case{U'Z', true}, Case{U'7', true}, Case{U'_', false},
                       Case{U' ', false}, Case{0x7F, false}, Case{0xAA, true} /* feminine ordinal */,
                       Case{0xAE, false} /* registered sign */, Case{0xBD, true} /* one half */,
                       Case{0xE9, true}, Case{0x0301, false} /* combining acute */,
                       Case{0x0345, true} /* alphabetic mark */, Case{0x0663, true} /* Arabic-Indic 3 */,
                       Case{0x2122, false}, Case{0x2166, true} /* Roman numeral seven */,
                       Case{0x4E2D, true}, Case{0x3000, false}, Case{0xFFFD, false},
                       Case{0x1D7CE, true} /* mathematical bold digit zero */, Case{0x10FFFF, false}}) {
    EXPECT_EQ(is_alphanumeric(c.cp), c.alnum) << std::hex << static_cast<unsigned>(c.cp);
  }
}

TEST(Unicode, DecodingReplacesEachBadByte) {
  using Points = std::vector<char32_t>;
  EXPECT_EQ(decode_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\xAD"), (Points{U'a', 0xE9, 0x20AC, 0x1F52D}));
  // The literal is split because a hex escape takes every hex digit after it, and b is one.
  EXPECT_EQ(decode_utf8("\xFF" "b"), (Points{0xFFFD, U'b'}));
  EXPECT_EQ(decode_utf8("\xC0\xAF"), (Points{0xFFFD, 0xFFFD}));          // overlong "/"
  // These three bytes would combine to U+D800. Each gets its own replacement, not one for the
  // whole sequence.
  EXPECT_EQ(decode_utf8("\xED\xA0\x80"), (Points{0xFFFD, 0xFFFD, 0xFFFD}));  // a surrogate
  EXPECT_EQ(decode_utf8("\xE2\x82"), (Points{0xFFFD, 0xFFFD}));          // cut short
  // Read as a four-byte sequence this would be U+110000, one past the last code point.
  EXPECT_EQ(decode_utf8("\xF4\x90\x80\x80"), (Points(4, 0xFFFD)));       // beyond U+10FFFF
  EXPECT_TRUE(decode_utf8("").empty());
}

TEST(Unicode, EncodingRoundTrips) {
  std::string out;
  for (const char32_t cp : {char32_t{U'x'}, char32_t{0xE9}, char32_t{0x20AC}, char32_t{0x1F52D}}) append_utf8(out, cp);
  EXPECT_EQ(out, "x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\xAD");
  std::string bad;
  // A lone surrogate has no UTF-8 form, so the three bytes of U+FFFD are written in its place.
  append_utf8(bad, 0xD800);
  EXPECT_EQ(bad, "\xEF\xBF\xBD");
}

TEST(Unicode, PlainAsciiForms) {
  struct Case {
    char32_t cp;
    std::string_view ascii;
  };
  for (const Case c : {Case{U'a', "a"}, Case{U' ', " "}, Case{U'~', "~"}, Case{0x09, ""} /* tab */,
                       Case{0x7F, ""}, Case{0x85, ""} /* a C1 control */, Case{0xA0, " "},
                       Case{0xB0, "deg"}, Case{0xB7, "-"} /* middle dot */, Case{0xD7, "x"},
                       Case{0xC5, "A"}, Case{0xDF, "ss"}, Case{0xE9, "e"}, Case{0xFF, "y"},
                       Case{0x010D, "c"} /* c with caron */, Case{0x0141, "L"}, Case{0x0153, "oe"},
                       Case{0x017E, "z"}, Case{0x03C3, "sigma"}, Case{0x2013, "-"}, Case{0x2014, "-"},
                       Case{0x2019, "'"}, Case{0x201C, "\""}, Case{0x2026, "..."}, Case{0x2192, "->"},
                       Case{0x2212, "-"}, Case{0x2264, "<="}, Case{0x4E2D, ""}, Case{0xFFFD, ""},
                       Case{0x1F52D, ""}}) {
    EXPECT_EQ(ascii_form(c.cp), c.ascii) << std::hex << static_cast<unsigned>(c.cp);
  }
  // Every form is printable ASCII.
  for (char32_t cp = 0; cp < 0x3000; ++cp) {
    for (const char ch : ascii_form(cp)) {
      ASSERT_TRUE(ch >= 0x20 && ch < 0x7F) << std::hex << static_cast<unsigned>(cp);
    }
  }
}

}  // namespace
}  // namespace nightloom::unicode

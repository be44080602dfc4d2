// Unicode character classes that text comparisons need, without a locale:
// the answers are the same on every machine and in every thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nightloom::unicode {

/// True for code points that are alphabetic (the Alphabetic property) or
/// numeric (general categories Nd, Nl, No). ASCII letters and digits are
/// tested directly; other code points look up a generated range table.
[[nodiscard]] bool is_alphanumeric(char32_t cp) noexcept;

/// The code points of UTF-8 text in order; every byte that does not start
/// a well-formed sequence (overlong forms, surrogates and values beyond
/// U+10FFFF included) becomes one U+FFFD.
[[nodiscard]] std::vector<char32_t> decode_utf8(std::string_view text);

/// UTF-8 bytes of one code point (a surrogate or a value beyond U+10FFFF
/// is written as U+FFFD).
void append_utf8(std::string& out, char32_t cp);

/// The plain ASCII form of a code point, for writers whose format allows
/// ASCII only: printable ASCII stands for itself; accented Latin letters
/// lose their marks ("é" gives "e", "ß" gives "ss"); common
/// punctuation and signs take their usual ASCII spelling (a middle dot or
/// a dash gives "-", curly quotes straight ones, "×" gives "x", an
/// ellipsis "...", a no-break space " "). Empty for a control character
/// and for anything else without a plain form; callers choose their mark.
[[nodiscard]] std::string_view ascii_form(char32_t cp) noexcept;

}  // namespace nightloom::unicode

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

}  // namespace nightloom::unicode

// The JSON reader's descriptions of values it refuses, and the sentences
// built from them, as every reader of command arguments and settings
// records words them:
//
//   "invalid type: {found}, expected {what}"
//   "invalid value: {found}, expected {what}"
//   "invalid length {n}, expected {what}"
//   "missing field `{key}`", "duplicate field `{key}`"
//   "unknown variant `{name}`, expected ..."
//
// A value is described as "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence" or "map". Texts are
// quoted with backslash escapes (\" \\ \n \r \t \0; other control characters
// as \u{N} in lower-case hex). Floats use their shortest round-trip digits.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace nightloom::json {

/// How a float written in scientific form shows a positive exponent:
/// "1e20" (`when_negative`) or "1e+20" (`always`).
enum class ExponentSign { when_negative, always };

/// A double in its shortest round-trip digits: plain notation (with ".0" for
/// whole values) while the decimal point stays within 16 digits of the first
/// digit and at most 4 zeros follow it ("0.00001"), scientific otherwise
/// ("1e20", "1.5e-7"). NaN and infinities read "NaN", "inf" and "-inf".
[[nodiscard]] std::string float_text(double v, ExponentSign sign = ExponentSign::when_negative);

/// `text` in double quotes with the escapes listed above; other bytes are
/// kept as they are.
[[nodiscard]] std::string quoted_text(std::string_view text);

/// How `value` is named in the sentences above.
[[nodiscard]] std::string describe_unexpected(const Json& value,
                                              ExponentSign sign = ExponentSign::when_negative);

/// "invalid type: {describe_unexpected(found)}, expected {expected}".
[[nodiscard]] std::string invalid_type(const Json& found, std::string_view expected,
                                       ExponentSign sign = ExponentSign::when_negative);

/// "invalid value: {describe_unexpected(found)}, expected {expected}".
[[nodiscard]] std::string invalid_value(const Json& found, std::string_view expected);

/// "invalid length {length}, expected {expected}".
[[nodiscard]] std::string invalid_length(std::size_t length, std::string_view expected);

/// "missing field `{key}`".
[[nodiscard]] std::string missing_field(std::string_view key);

/// "duplicate field `{key}`".
[[nodiscard]] std::string duplicate_field(std::string_view key);

/// "unknown variant `{name}`, expected " followed by "`a`" for one choice,
/// "`a` or `b`" for two, "one of `a`, `b`, `c`" for more, and
/// "unknown variant `{name}`, there are no variants" for none.
[[nodiscard]] std::string unknown_variant(std::string_view name,
                                          std::span<const std::string_view> expected);

}  // namespace nightloom::json

// Small text helpers of the XISF reader: Unicode white space on UTF-8 text,
// the unsigned number rule shared by geometry, location and compression,
// and the repair of invalid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nightloom::xisf {

/// Length in bytes of the Unicode white-space character (White_Space
/// property) that starts at `i`, or 0 when none starts there.
[[nodiscard]] std::size_t unicode_space_at(std::string_view text, std::size_t i) noexcept;

/// `text` without leading and trailing Unicode white space.
[[nodiscard]] std::string_view trim(std::string_view text) noexcept;

/// `text` with every Unicode white-space character removed.
[[nodiscard]] std::string strip_spaces(std::string_view text);

/// Trimmed, an optional single "+", then one or more decimal digits whose
/// value fits in 64 bits; none otherwise.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned(std::string_view text) noexcept;

/// A decimal 64-bit float: an optional sign, digits with an optional
/// fraction and exponent, or inf/nan; the whole text must be used. Not trimmed.
[[nodiscard]] std::optional<double> parse_f64(std::string_view text) noexcept;

/// ASCII case-insensitive equality.
[[nodiscard]] bool iequals(std::string_view a, std::string_view b) noexcept;

/// `text` split at every `sep` (n separators give n + 1 pieces).
[[nodiscard]] std::vector<std::string_view> split(std::string_view text, char sep);

/// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace nightloom::xisf

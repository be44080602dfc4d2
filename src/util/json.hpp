// JSON at the command boundary and in the files we write.
//
// Keys keep the order in which they are written (ordered_json). Numbers are
// written with the digits of the shortest text that reads back to the same
// value (std::to_chars), for 32-bit floats at their own width (0.1f prints
// 0.1); non-finite numbers become null, integers stay integers. Parsing
// refuses duplicate keys and values nested deeper than `kMaxNestingDepth`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nightloom {

using Json = nlohmann::ordered_json;

namespace json {

/// Arrays and objects nested deeper than this are refused by `parse_strict`:
/// no command argument comes near it, and every recursive walk over a parsed
/// value stays far from the end of a thread's stack.
inline constexpr std::size_t kMaxNestingDepth = 128;

/// A 32-bit float as JSON: its shortest decimal form, or null when non-finite.
[[nodiscard]] Json f32(float v);
/// A 64-bit float as JSON: shortest round-trip form, or null when non-finite.
[[nodiscard]] Json f64(double v);
/// An optional float: null when absent or non-finite.
[[nodiscard]] Json opt_f32(const std::optional<float>& v);
[[nodiscard]] Json opt_f64(const std::optional<double>& v);
/// An optional text: null when absent.
[[nodiscard]] Json opt_text(const std::optional<std::string>& v);

/// Parses a JSON text. Fails with the reader's description of the problem:
/// syntax errors, an object that names the same key twice
/// ("duplicate field `name`") and nesting past the limit ("the value nests
/// deeper than 128 levels"). Linear in the length of the text.
[[nodiscard]] std::expected<Json, std::string> parse_strict(std::string_view text);

/// Compact text of a value. Floats are written with the shortest digits that
/// read back to the same double, fixed from 1e-4 up to 1e15 ("0.1", "3.0"),
/// with an exponent otherwise ("2.5e-07", "1e+20"); texts as the library
/// escapes them (invalid UTF-8 replaced). Iterative: any depth is written.
[[nodiscard]] std::string dump(const Json& value);

}  // namespace json
}  // namespace nightloom

// JSON at the command boundary and in the files we write.
//
// Keys keep the order in which they are written (ordered_json). 32-bit
// floats are written in their shortest form (0.1f prints 0.1), non-finite
// numbers become null, integers stay integers. Parsing refuses duplicate keys.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nightloom {

using Json = nlohmann::ordered_json;

namespace json {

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
/// syntax errors, and an object that names the same key twice
/// ("duplicate field `name`").
[[nodiscard]] std::expected<Json, std::string> parse_strict(std::string_view text);

/// Compact text of a value.
[[nodiscard]] std::string dump(const Json& value);

}  // namespace json
}  // namespace nightloom

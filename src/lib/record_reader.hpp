// Reading a named record from a command argument the way the command
// boundary's JSON reader does: the record may be an object (unknown keys
// ignored) or an array of its fields' values in field order, and failures
// read "invalid type: {found}, expected {what}", "invalid length {n},
// expected struct {Name} with {m} elements" and "missing field `{key}`".
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace nightloom::record {

/// "invalid type: {describe_unexpected(found)}, expected {expected}".
[[nodiscard]] std::string invalid_type(const Json& found, std::string_view expected);

/// The fields of one record value.
class Fields {
 public:
  /// Fails unless `value` is an object, or an array of at most
  /// `keys.size()` elements. `name` is the record's name ("MenuLabels").
  [[nodiscard]] static std::expected<Fields, std::string> open(const Json& value,
                                                               std::string_view name,
                                                               std::span<const std::string_view> keys);

  /// The value of field `i`, or null when it is not there.
  [[nodiscard]] const Json* get(std::size_t i) const;

  /// A text field; none when missing or null.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> opt_text(std::size_t i) const;
  /// A boolean field; `fallback` when missing.
  [[nodiscard]] std::expected<bool, std::string> boolean(std::size_t i, bool fallback) const;
  /// "missing field `{key}`" for field `i`.
  [[nodiscard]] std::string missing(std::size_t i) const;

 private:
  const Json* value_ = nullptr;
  std::span<const std::string_view> keys_;
};

}  // namespace nightloom::record

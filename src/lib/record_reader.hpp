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

/// The fields of one record value.
class Fields {
 public:
  /// Fails unless `value` is an object, or an array of at most
  /// `keys.size()` elements. `name` is the record's name ("MenuLabels").
  [[nodiscard]] static std::expected<Fields, std::string> open(const Json& value,
                                                               std::string_view name,
                                                               std::span<const std::string_view> keys);
  /// The same, but an array must hold exactly `keys.size()` elements.
  [[nodiscard]] static std::expected<Fields, std::string> open_exact(const Json& value,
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

/// An enumeration's word: a string holding one of `names`, or an object
/// with exactly one key naming it and a null value. Answers the index of the
/// name. Refusals: "unknown variant ..." for a name not listed, "invalid
/// value: ..., expected map with a single key", "invalid type: ..., expected
/// unit variant" for a non-null member and "invalid type: ..., expected
/// string or map" for any other JSON type.
[[nodiscard]] std::expected<std::size_t, std::string> read_unit_variant(const Json& value,
                                                                       std::span<const std::string_view> names);

}  // namespace nightloom::record

#include "lib/record_reader.hpp"

#include <fmt/format.h>

#include "lib/commands.hpp"

namespace nightloom::record {

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(found), expected);
}

std::expected<Fields, std::string> Fields::open(const Json& value, std::string_view name,
                                                std::span<const std::string_view> keys) {
  const std::string expected = fmt::format("struct {}", name);
  if (value.is_array()) {
    if (value.size() > keys.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements",
                                         value.size(), expected, keys.size()));
    }
  } else if (!value.is_object()) {
    return std::unexpected(invalid_type(value, expected));
  }
  Fields f;
  f.value_ = &value;
  f.keys_ = keys;
  return f;
}

const Json* Fields::get(std::size_t i) const {
  if (value_->is_array()) return i < value_->size() ? &(*value_)[i] : nullptr;
  auto it = value_->find(keys_[i]);
  return it == value_->end() ? nullptr : &*it;
}

std::expected<std::optional<std::string>, std::string> Fields::opt_text(std::size_t i) const {
  const Json* v = get(i);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<bool, std::string> Fields::boolean(std::size_t i, bool fallback) const {
  const Json* v = get(i);
  if (v == nullptr) return fallback;
  if (!v->is_boolean()) return std::unexpected(invalid_type(*v, "a boolean"));
  return v->get<bool>();
}

std::string Fields::missing(std::size_t i) const {
  return fmt::format("missing field `{}`", keys_[i]);
}

}  // namespace nightloom::record

/*
 * Reads records and enumeration words out of JSON values and words each refusal through the json
 * helpers. Fields::open or open_exact checks the outer shape once; after that the typed readers
 * fetch a field by its index through get, which hides whether the record came as an object or an
 * array. The index counts in the order of the key list given at opening.
 */
#include "lib/record_reader.hpp"

#include <fmt/format.h>

#include "util/json_describe.hpp"

namespace nightloom::record {

std::expected<Fields, std::string> Fields::open(const Json& value, std::string_view name,
                                                std::span<const std::string_view> keys) {
  const std::string expected = fmt::format("struct {}", name);
  if (value.is_array()) {
    if (value.size() > keys.size()) {
      return std::unexpected(
          json::invalid_length(value.size(), fmt::format("{} with {} elements", expected, keys.size())));
    }
  } else if (!value.is_object()) {
    return std::unexpected(json::invalid_type(value, expected));
  }
  Fields f;
  // Only a pointer to the value and a view of the keys are kept, so both must outlive the Fields.
  f.value_ = &value;
  f.keys_ = keys;
  return f;
}

std::expected<Fields, std::string> Fields::open_exact(const Json& value, std::string_view name,
                                                      std::span<const std::string_view> keys) {
  if (value.is_array() && value.size() != keys.size()) {
    return std::unexpected(json::invalid_length(
        value.size(), fmt::format("struct {} with {} elements", name, keys.size())));
  }
  return open(value, name, keys);
}

const Json* Fields::get(std::size_t i) const {
  // An array may be shorter than the key list after open: with 3 keys and 2 elements, field 2 is
  // simply absent.
  if (value_->is_array()) return i < value_->size() ? &(*value_)[i] : nullptr;
  auto it = value_->find(keys_[i]);
  return it == value_->end() ? nullptr : &*it;
}

std::expected<std::optional<std::string>, std::string> Fields::opt_text(std::size_t i) const {
  const Json* v = get(i);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(json::invalid_type(*v, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

std::expected<bool, std::string> Fields::boolean(std::size_t i, bool fallback) const {
  const Json* v = get(i);
  // Only an absent field takes the fallback; an explicit null is refused below, unlike in
  // opt_text.
  if (v == nullptr) return fallback;
  if (!v->is_boolean()) return std::unexpected(json::invalid_type(*v, "a boolean"));
  return v->get<bool>();
}

std::string Fields::missing(std::size_t i) const {
  return json::missing_field(keys_[i]);
}

std::expected<std::size_t, std::string> read_unit_variant(const Json& value,
                                                         std::span<const std::string_view> names) {
  std::string_view name;
  if (value.is_string()) {
    name = value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    // This also rules out the empty object, so begin() below has a member to point at.
    if (value.size() != 1) return std::unexpected(json::invalid_value(value, "map with a single key"));
    const auto it = value.begin();
    name = it.key();
    bool known = false;
    for (const auto n : names) known = known || n == name;
    // The name is checked before the member's value, so an unknown name is the error reported even
    // when the value is not null either.
    if (!known) return std::unexpected(json::unknown_variant(name, names));
    if (!it.value().is_null()) return std::unexpected(json::invalid_type(it.value(), "unit variant"));
  } else {
    return std::unexpected(json::invalid_type(value, "string or map"));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  // Only a string gets here, as an object's name was already found in the list.
  return std::unexpected(json::unknown_variant(name, names));
}

}  // namespace nightloom::record

// The three forms a NIGHTLOOM_* variable of the planetary steps takes, in one
// place so every variable reads the same way:
//   - a presence switch: set at all (even "0" or empty) turns it on;
//   - a default-on switch: only the exact value "0" turns it off;
//   - a number parsed from the whole value (no surrounding spaces).
// A value that is not well-formed UTF-8 counts as unset in every form.
// The parsers take the raw value (null = unset) so they can be tested
// without touching the process environment; the env_* forms read it, from
// the process environment or from an injected EnvLookup (the finishing
// blocks take one so tests set variables without touching the process).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "lib/folders.hpp"

namespace nightloom::planetary {

[[nodiscard]] bool presence_switch(const char* value);
[[nodiscard]] bool default_on_switch(const char* value);
/// A decimal or exponent number (also "inf" and "nan"), optionally after
/// one '+'; anything else, or trailing text, gives none.
[[nodiscard]] std::optional<float> number_value(const char* value);
/// Digits only, optionally after one '+'; none for anything else, and for a
/// value that does not fit 64 bits.
[[nodiscard]] std::optional<std::uint64_t> unsigned_value(const char* value);

/// The same number form parsed as a 64-bit float.
[[nodiscard]] std::optional<double> number64_value(const char* value);

[[nodiscard]] bool env_presence(const char* name);
[[nodiscard]] bool env_default_on(const char* name);
[[nodiscard]] std::optional<float> env_number(const char* name);
[[nodiscard]] std::optional<std::uint64_t> env_unsigned(const char* name);

// The same forms through a lookup (an empty lookup reads nothing: unset).
[[nodiscard]] bool env_presence(const EnvLookup& env, std::string_view name);
[[nodiscard]] bool env_default_on(const EnvLookup& env, std::string_view name);
[[nodiscard]] std::optional<float> env_number(const EnvLookup& env, std::string_view name);
[[nodiscard]] std::optional<double> env_number64(const EnvLookup& env, std::string_view name);
[[nodiscard]] std::optional<std::uint64_t> env_unsigned(const EnvLookup& env, std::string_view name);

}  // namespace nightloom::planetary

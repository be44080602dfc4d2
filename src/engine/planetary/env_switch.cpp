/*
 * Turns the text of environment variables into switches and numbers. The text comes from the
 * process environment or from a lookup passed in, and both routes end in the same parsers, so a
 * setting reads alike either way. A null pointer stands for an unset variable throughout, and
 * nothing is cached between calls.
 */
#include "engine/planetary/env_switch.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "crash/crash.hpp"

namespace nightloom::planetary {
namespace {

// Text that is not valid UTF-8 counts as unset, so it leaves a presence switch off and a
// default-on switch on.
std::optional<std::string_view> text_of(const char* value) {
  if (value == nullptr) return std::nullopt;
  const std::string_view s(value, std::strlen(value));
  if (!crash::is_valid_utf8(s)) return std::nullopt;
  return s;
}

// std::from_chars rejects a leading plus, so one is removed beforehand.
std::string_view drop_plus(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return s;
}

}  // namespace

// Empty text and "0" count as present too.
bool presence_switch(const char* value) { return text_of(value).has_value(); }

// Only the exact text "0" switches off; "00", "false" and empty text leave it on.
bool default_on_switch(const char* value) {
  const auto s = text_of(value);
  return !(s && *s == "0");
}

template <class T>
std::optional<T> parse_number(const char* value) {
  const auto text = text_of(value);
  if (!text) return std::nullopt;
  const std::string_view s = drop_plus(*text);
  // A sign after the plus ("+-1") is not a number.
  if (s.empty() || (text->size() != s.size() && (s.front() == '-' || s.front() == '+'))) {
    return std::nullopt;
  }
  T v{};
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Out of range counts as not a number rather than as a clamped value.
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<float> number_value(const char* value) { return parse_number<float>(value); }
std::optional<double> number64_value(const char* value) { return parse_number<double>(value); }

std::optional<std::uint64_t> unsigned_value(const char* value) {
  const auto text = text_of(value);
  if (!text) return std::nullopt;
  const std::string_view s = drop_plus(*text);
  if (s.empty()) return std::nullopt;
  // Digits only, after at most one plus; a value above the 64-bit range fails below and gives
  // none.
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

bool env_presence(const char* name) { return presence_switch(std::getenv(name)); }
bool env_default_on(const char* name) { return default_on_switch(std::getenv(name)); }
std::optional<float> env_number(const char* name) { return number_value(std::getenv(name)); }
std::optional<std::uint64_t> env_unsigned(const char* name) {
  return unsigned_value(std::getenv(name));
}

namespace {

// The variable's text kept alive for the char-based parsers; none when
// unset or when the lookup is empty.
std::optional<std::string> looked_up(const EnvLookup& env, std::string_view name) {
  if (!env) return std::nullopt;
  return env(name);
}

// The pointer borrows from the string. The callers pass a temporary within one expression, which
// lives until the parser returns; a pointer stored for later would dangle.
const char* c_text(const std::optional<std::string>& v) { return v ? v->c_str() : nullptr; }

}  // namespace

bool env_presence(const EnvLookup& env, std::string_view name) {
  return presence_switch(c_text(looked_up(env, name)));
}
bool env_default_on(const EnvLookup& env, std::string_view name) {
  return default_on_switch(c_text(looked_up(env, name)));
}
std::optional<float> env_number(const EnvLookup& env, std::string_view name) {
  return number_value(c_text(looked_up(env, name)));
}
std::optional<double> env_number64(const EnvLookup& env, std::string_view name) {
  return number64_value(c_text(looked_up(env, name)));
}
std::optional<std::uint64_t> env_unsigned(const EnvLookup& env, std::string_view name) {
  return unsigned_value(c_text(looked_up(env, name)));
}

}  // namespace nightloom::planetary

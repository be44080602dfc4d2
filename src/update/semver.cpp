/*
 * Parses version texts into numbers and identifier lists and ranks them. Parsing cuts the text at
 * its separators and lets small checkers refuse each bad piece, so comparison can rely on
 * well-formed, non-empty identifiers. Comparison goes from the most to the least significant part
 * and stops at the first difference.
 */
#include "update/semver.hpp"

#include <algorithm>
#include <charconv>

namespace nightloom::update {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  });
}

std::optional<std::uint64_t> number(std::string_view s) {
  // "0" passes, "01" does not.
  if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number above 18446744073709551615 does not fit 64 bits and makes the version invalid; it
  // never wraps round.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  while (true) {
    const auto dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    // An empty part fails here, which refuses "a..b", a trailing dot and an empty list such as the
    // one in "1.0.0-".
    if (!is_identifier(part)) return std::nullopt;
    if (pre_release && is_digits(part) && part.size() > 1 && part.front() == '0') return std::nullopt;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool an = is_digits(a);
  const bool bn = is_digits(b);
  if (an && bn) {
    // Numbers of any length: strip leading zeros (build identifiers may
    // have them), then the longer is larger, then digit by digit.
    const auto strip = [](std::string_view s) {
      while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
      return s;
    };
    const std::string_view x = strip(a), y = strip(b);
    // "9" against "10": one digit against two, so 9 ranks lower, though as text it would rank
    // higher. Without leading zeros, equal lengths can then be compared as text.
    if (x.size() != y.size()) return x.size() <=> y.size();
    return x.compare(y) <=> 0;
  }
  // "1a" is not all digits and so counts as text: 7 ranks below "1a".
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // Reached when the shared part is equal: "alpha" ranks below "alpha.1", and two empty lists are
  // equal.
  return a.size() <=> b.size();
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  std::string_view core = text;
  std::optional<std::string_view> pre;
  std::optional<std::string_view> build;
  // The plus is cut off first because build identifiers may hold dashes: "1.0.0+a-b" has the build
  // "a-b" and no pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
  }
  Version v;
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    const auto n = number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *fields[i] = *n;
    core = i < 2 ? core.substr(dot + 1) : std::string_view();
  }
  if (pre) {
    auto ids = identifiers(*pre, true);
    if (!ids) return std::nullopt;
    v.pre = std::move(*ids);
  }
  if (build) {
    auto ids = identifiers(*build, false);
    if (!ids) return std::nullopt;
    v.build = std::move(*ids);
  }
  return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major <=> b.major;
  if (a.minor != b.minor) return a.minor <=> b.minor;
  if (a.patch != b.patch) return a.patch <=> b.patch;
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (const auto c = compare_lists(a.pre, b.pre); c != 0) return c;
  // The reverse of the pre-release rule: 1.0.0+1 ranks above 1.0.0, and so counts as newer, while
  // 1.0.0-1 ranks below it.
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_lists(a.build, b.build);
}

bool is_newer(std::string_view candidate, std::string_view running) {
  const auto c = parse_version(candidate);
  const auto r = parse_version(running);
  return c && r && compare_versions(*c, *r) > 0;
}

}  // namespace nightloom::update

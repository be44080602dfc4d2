// Release versions: Semantic Versioning 2.0.0 texts and their precedence.
//
// A version is MAJOR.MINOR.PATCH (numbers without leading zeros), optionally
// followed by "-" and dot-separated pre-release identifiers and by "+" and
// dot-separated build identifiers ([0-9A-Za-z-]+ each; numeric pre-release
// identifiers without leading zeros); nothing else.
//
// Ordering: major, minor and patch numerically; then a version without
// pre-release ranks above one with it; pre-release identifiers one by one
// (numeric ones numerically and below alphanumeric ones, which compare as
// ASCII text; a list that begins a longer one ranks below it); when all that
// is equal, build metadata decides by the same identifier rules, a version
// without build metadata ranking first.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nightloom::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
};

/// The version a text spells, or none when it is not a valid version.
[[nodiscard]] std::optional<Version> parse_version(std::string_view text);

/// The total order above.
[[nodiscard]] std::strong_ordering compare_versions(const Version& a, const Version& b);

/// Whether `candidate` is a valid version ranking strictly above `running`
/// (false when either does not parse).
[[nodiscard]] bool is_newer(std::string_view candidate, std::string_view running);

}  // namespace nightloom::update

// An environment of fixed variables for code that reads NIGHTLOOM_* switches
// through an EnvLookup: every name not in the map is unset.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/folders.hpp"

namespace nightloom::testsupport {

inline EnvLookup fixed_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace nightloom::testsupport

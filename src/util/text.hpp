// Small helpers for plain ASCII text read from files and the environment.
#pragma once

#include <string_view>

namespace nightloom::text {

/// `s` without leading and trailing ASCII white space (space, \t, \n, \r,
/// \f, \v); empty when nothing else is there.
[[nodiscard]] std::string_view trim(std::string_view s) noexcept;

}  // namespace nightloom::text

// Small helpers for plain text read from files and the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nightloom::text {

/// `s` without leading and trailing ASCII white space (space, \t, \n, \r,
/// \f, \v); empty when nothing else is there.
[[nodiscard]] std::string_view trim(std::string_view s) noexcept;

/// Every byte of the file at `path`; none when it cannot be opened or a read
/// fails (a folder gives none). Never throws. For small files only: there is
/// no size limit.
[[nodiscard]] std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace nightloom::text

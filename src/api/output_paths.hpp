// Where exports may write: only full paths. A relative path would be
// written under whatever folder the process happened to start in, which
// the user never sees; the page's own choosers always answer full paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nightloom::api {

/// None for a path that begins with "/"; otherwise "The path \"{path}\" is
/// not a full path (one that begins with /), so Nightloom cannot tell where
/// to write. Choose the place again." (an empty path included).
[[nodiscard]] std::optional<std::string> relative_output_refusal(std::string_view path);

}  // namespace nightloom::api

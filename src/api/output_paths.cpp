/*
 * Judges an output path by its first character alone, without touching the disk, and words the
 * refusal for any path that fails.
 */
#include "api/output_paths.hpp"

#include <fmt/format.h>

#include "imagebuf/frame_meta.hpp"

namespace nightloom::api {

std::optional<std::string> relative_output_refusal(std::string_view path) {
  if (path.starts_with('/')) return std::nullopt;
  return fmt::format(
      "The path \"{}\" is not a full path (one that begins with /), so Nightloom cannot tell where to write. "
      "Choose the place again.",
      lossy_utf8(path));
}

}  // namespace nightloom::api

// The packed deep-sky catalogue text, generated at build time from OpenNGC by
// tools/build_dso_catalogue (see THIRD_PARTY.md). One object per line, seven
// TAB-separated columns: id, display name, kind word, RA and Dec in degrees,
// size in arcminutes, "|"-joined common names.
#pragma once

#include <string_view>

namespace nightloom::target {

/// The whole table; empty when the build had no OpenNGC source.
[[nodiscard]] std::string_view dso_catalogue_text() noexcept;

/// False when the build packed no OpenNGC table (only the curated objects).
[[nodiscard]] bool dso_catalogue_is_packed() noexcept;

}  // namespace nightloom::target

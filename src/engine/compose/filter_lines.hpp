// Reading free-text filter names: which narrowband lines a name mentions,
// which colour slot an input feeds under a palette, and the centre
// wavelength a name implies.
//
// The name text of an input is "{filter} {file name}" (an absent filter is
// empty) upper-cased in ASCII. Its tokens are the maximal runs of ASCII
// letters and digits. A "word" test compares whole tokens; a "text" test
// looks for the text anywhere, across separators and inside tokens. Pure
// functions of their arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/compose/channel_input.hpp"

namespace nightloom::compose {

struct NarrowbandLines {
  bool ha = false;
  bool oiii = false;
  bool sii = false;
  friend bool operator==(const NarrowbandLines&, const NarrowbandLines&) = default;
};

[[nodiscard]] NarrowbandLines narrowband_name(const std::optional<std::string>& filter, std::string_view file_name);

/// The slot an input with this name feeds under `palette`.
[[nodiscard]] ChannelSlot classify_broadband(const std::optional<std::string>& filter, std::string_view file_name,
                                             Palette palette);

/// The centre wavelength (nm) the name implies, or none.
[[nodiscard]] std::optional<float> filter_wavelength(const std::optional<std::string>& filter,
                                                     std::string_view file_name);

}  // namespace nightloom::compose

namespace nightloom::target {

/// True when the input's filter, trimmed of white space, is one of "ha",
/// "h-alpha", "halpha", "oiii", "o3", "sii" or "s2" (ASCII case ignored).
/// The file name is not consulted.
[[nodiscard]] bool is_narrowband_filter_name(const compose::ChannelInput& input);

}  // namespace nightloom::target

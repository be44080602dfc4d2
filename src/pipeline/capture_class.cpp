/*
 * Matches free-form equipment texts against a fixed table of telescope models. Each text is
 * reduced to lower-case ASCII letters and digits, the results are joined with single spaces, and
 * the table is scanned from the top for the first alias found anywhere in that string. The match
 * is a plain substring search, so row order decides which model wins. Table rows hold views of
 * string literals; a hit is copied into owning strings before it is returned.
 */
#include "pipeline/capture_class.hpp"

#include <array>
#include <initializer_list>

namespace nightloom::capture_class {
namespace {

// Aliases must be spelled the way equipment_tokens writes tokens, in lower-case letters and digits
// without separators, or they can never match. The alias lists stay valid because the rows are
// initialised in place inside a static table; a Row copied out of a function would be left with a
// dangling list.
struct Row {
  std::optional<double> focal_length_mm;
  std::optional<double> aperture_mm;
  std::optional<double> pixel_size_um;
  std::string_view id;
  std::string_view name;
  std::optional<std::string_view> bayer;
  std::optional<std::string_view> sensor;
  std::initializer_list<std::string_view> aliases;
};

constexpr auto none = std::nullopt;

// Every specific model comes before the family row whose alias its own
// aliases contain (S50 Pro before S50 before the bare family name).
const std::array<Row, 13> kSmartTelescopes = {{
    {none,
     none,
     none,
     "seestar-s50-pro",
     "ZWO Seestar S50 Pro",
     "GRBG",
     none,
     {"seestars50pro", "s50pro"}},
    {none,
     none,
     none,
     "seestar-s30-pro",
     "ZWO Seestar S30 Pro",
     "GRBG",
     none,
     {"seestars30pro", "s30pro"}},
    {250.0,
     50.0,
     2.9,
     "seestar-s50",
     "ZWO Seestar S50",
     "GRBG",
     "Sony IMX462",
     {"seestars50", "seestar50"}},
    {150.0,
     30.0,
     2.9,
     "seestar-s30",
     "ZWO Seestar S30",
     "GRBG",
     "Sony IMX662",
     {"seestars30", "seestar30"}},
    {none, none, none, "seestar", "ZWO Seestar", "GRBG", none, {"seestar"}},
    {150.0,
     35.0,
     2.0,
     "dwarf3",
     "DWARFLAB Dwarf 3",
     "RGGB",
     "Sony IMX678",
     {"dwarf3", "dwarfiii", "dwarflab3"}},
    {none, none, none, "dwarf-mini", "DWARFLAB DWARF mini", "RGGB", none, {"dwarfmini"}},
    {none, none, none, "dwarf2", "DWARFLAB Dwarf II", "RGGB", none, {"dwarf2", "dwarfii"}},
    {250.0,
     50.0,
     2.9,
     "vespera-2",
     "Vaonis Vespera II",
     "RGGB",
     "Sony IMX585",
     {"vespera2", "vesperaii", "vesperapro"}},
    {none, none, none, "vespera", "Vaonis Vespera", "RGGB", none, {"vespera", "vaonis"}},
    {335.0,
     152.0,
     2.4,
     "origin",
     "Celestron Origin",
     "RGGB",
     "Sony IMX178",
     {"celestronorigin", "originmarkii", "originmark2"}},
    {none,
     114.0,
     none,
     "evscope-2",
     "Unistellar eVscope 2",
     none,
     "Sony IMX347",
     {"evscope2", "evscopeii"}},
    {none, none, none, "evscope", "Unistellar eVscope", none, none, {"evscope", "unistellar"}},
}};

std::optional<std::string> owned(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

}  // namespace

std::vector<std::string> equipment_tokens(std::span<const std::optional<std::string>> texts) {
  std::vector<std::string> tokens;
  for (const auto& text : texts) {
    if (!text) continue;
    std::string token;
    for (const char ch : *text) {
      // Only ASCII ranges are compared, independent of the locale, so the bytes of an accented
      // UTF-8 letter are dropped.
      const auto c = static_cast<unsigned char>(ch);
      if (c >= 'A' && c <= 'Z')
        token.push_back(static_cast<char>(c - 'A' + 'a'));
      else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        token.push_back(static_cast<char>(c));
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

// For "ZWO" and "SEESTAR-S50" the search string is "zwo seestars50": both Pro rows fail, and the
// "seestars50" alias gives the S50.
std::optional<SmartTelescope> recognise_smart_telescope(
    std::span<const std::optional<std::string>> texts) {
  std::string search;
  bool first = true;
  for (const auto& token : equipment_tokens(texts)) {
    // The space stops an alias from matching across two texts: "S50" and "Pro" given separately
    // become "s50 pro", which does not contain "s50pro".
    if (!first) search.push_back(' ');
    search += token;
    first = false;
  }
  // Only spaces (or nothing) means no text carried a letter or digit.
  if (search.find_first_not_of(' ') == std::string::npos) return std::nullopt;
  for (const Row& row : kSmartTelescopes) {
    for (const std::string_view alias : row.aliases) {
      if (search.find(alias) == std::string::npos) continue;
      // Filled by position, so the three optional numbers must keep the order of the struct's
      // fields; a swap would still compile.
      return SmartTelescope{row.focal_length_mm, row.aperture_mm,       row.pixel_size_um,
                            std::string(row.id), std::string(row.name), owned(row.bayer),
                            owned(row.sensor)};
    }
  }
  return std::nullopt;
}

}  // namespace nightloom::capture_class

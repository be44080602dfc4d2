// The deep-sky catalogue: the packed OpenNGC table (dso_catalogue_data.hpp)
// extended by a short curated table of famous objects, looked up by name and
// scanned by position (target identification).
//
// The entry list and the name index over it are built once, on first use
// (function-local statics: concurrent first callers wait for the single
// initialiser, later reads are lock-free), and never change afterwards.
// Nothing here fails: unusable text lines are skipped and lookups simply
// find no entry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/analysis/target.hpp"

namespace nightloom::target {

struct DsoEntry {
  std::string id;                         ///< designation without spaces: "NGC224", "IC1805", "M31"
  std::string name;                       ///< display name; equals id when there is no common name
  std::vector<std::string> common_names;  ///< also alternative designations
  double ra_deg = 0.0;                    ///< J2000
  double dec_deg = 0.0;                   ///< J2000
  double size_arcmin = 0.0;               ///< major axis; 0 when unknown
  TargetKind kind = TargetKind::unknown;
};

/// The catalogue word and display name of a kind ("PlanetaryNebula", "Sun",
/// "MilkyWay" ...).
[[nodiscard]] std::string_view target_kind_word(TargetKind kind) noexcept;
/// The label shown to people ("Planetary nebula", "Milky Way" ...).
[[nodiscard]] std::string_view target_kind_label(TargetKind kind) noexcept;

/// The lookup key of a name: its ASCII letters (upper-cased) and digits,
/// everything else dropped ("m 31" gives "M31", "h & chi Persei" "HCHIPERSEI").
[[nodiscard]] std::string normalise_object_name(std::string_view name);

/// The entries of a catalogue text in text order. A CR before a LF is
/// removed; lines without the first six TAB-separated fields or with an
/// unparsable RA, Dec or size are skipped; an unknown kind word gives unknown.
[[nodiscard]] std::vector<DsoEntry> parse_dso_catalogue(std::string_view text);

/// Merges the 50 curated objects into `entries`: each row replaces in place
/// the first entry whose id or a common name has one of the row's keys (its
/// id and aliases), takes over that entry's names, and removes every other
/// entry that matches the same keys; a row that meets nothing is appended.
void merge_curated(std::vector<DsoEntry>& entries);

/// True when the key of the entry's id or of any common name equals a key
/// (the display name is not tested).
[[nodiscard]] bool entry_matches_keys(std::span<const std::string> keys, const DsoEntry& entry);

/// The merged list, built on the first call.
[[nodiscard]] const std::vector<DsoEntry>& dso_catalogue();

using NameIndex = std::unordered_map<std::string, std::uint64_t>;

/// The index over a list: ids and display names replace earlier values
/// (the later entry wins), common names and "MESSIER<n>" keys of ids M<n>
/// are added only when the key is new. Sized up front so it never rehashes.
[[nodiscard]] NameIndex build_name_index(const std::vector<DsoEntry>& entries);

/// Normalised name -> entry index. Ids and display names replace earlier
/// values (the later entry wins), common names and "MESSIER<n>" keys of ids
/// M<n> are added only when the key is new. Built on the first call.
[[nodiscard]] const NameIndex& name_index();

/// The object a name, designation or alias denotes; NGC and IC numbers with
/// leading zeros ("NGC0224") find the entry without them. None for an empty
/// key or an unknown name.
[[nodiscard]] const DsoEntry* catalogue_id(std::string_view name);

}  // namespace nightloom::target

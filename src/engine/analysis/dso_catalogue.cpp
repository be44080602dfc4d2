/*
 * Parses the tab-separated catalogue text into entries, folds a table of famous objects into them
 * and resolves names through a hash index of normalised keys. A lookup in catalogue_id asks
 * name_index for the index, which is built from dso_catalogue, whose first call runs the parser
 * and then the merge. The index stores positions in the entry list, so it can only be built once
 * merging has finished moving entries. Names are compared by their normalise_object_name key, so
 * spacing, case and punctuation do not matter.
 */
#include "engine/analysis/dso_catalogue.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <initializer_list>

#include "engine/analysis/dso_catalogue_data.hpp"

namespace nightloom::target {
namespace {

using K = TargetKind;

// One hand-written object. The views and alias lists refer to static data, so a row owns no
// memory. The field order differs from DsoEntry, where the kind comes last, so the two cannot be
// copied across position by position.
struct CuratedRow {
  std::string_view id;
  std::string_view name;
  TargetKind kind;
  double ra_deg;
  double dec_deg;
  double size_arcmin;
  std::initializer_list<std::string_view> aliases;
};

// Famous objects with hand-chosen names, positions, sizes and aliases.
// Aliases are spelled without apostrophes so that plain typing finds them.
const std::array<CuratedRow, 50> kCurated = {{
    {"M31", "Andromeda Galaxy", K::galaxy, 10.685, 41.269, 190, {"NGC224", "Andromeda"}},
    {"M33", "Triangulum Galaxy", K::galaxy, 23.462, 30.66, 70, {"NGC598", "Triangulum"}},
    {"M42",
     "Orion Nebula",
     K::nebula,
     83.822,
     -5.391,
     85,
     {"NGC1976", "Orion", "Great Orion Nebula"}},
    {"M43", "De Mairan's Nebula", K::nebula, 83.88, -5.27, 20, {"NGC1982"}},
    {"M45",
     "Pleiades",
     K::openCluster,
     56.75,
     24.117,
     110,
     {"Pleiades", "Seven Sisters", "Subaru"}},
    {"M8", "Lagoon Nebula", K::nebula, 270.904, -24.387, 90, {"NGC6523", "Lagoon"}},
    {"M20", "Trifid Nebula", K::nebula, 270.6, -23.03, 28, {"NGC6514", "Trifid"}},
    {"M16",
     "Eagle Nebula",
     K::nebula,
     274.7,
     -13.783,
     35,
     {"NGC6611", "Eagle", "Pillars of Creation"}},
    {"M17",
     "Omega Nebula",
     K::nebula,
     275.196,
     -16.171,
     46,
     {"NGC6618", "Swan", "Omega", "Horseshoe"}},
    {"M27",
     "Dumbbell Nebula",
     K::planetaryNebula,
     299.902,
     22.721,
     8,
     {"NGC6853", "Dumbbell", "Apple Core"}},
    {"M57", "Ring Nebula", K::planetaryNebula, 283.396, 33.029, 1.4, {"NGC6720", "Ring"}},
    {"M1", "Crab Nebula", K::supernovaRemnant, 83.633, 22.015, 6, {"NGC1952", "Crab"}},
    {"M13",
     "Hercules Cluster",
     K::globularCluster,
     250.423,
     36.461,
     20,
     {"NGC6205", "Hercules", "Great Globular"}},
    {"M51", "Whirlpool Galaxy", K::galaxy, 202.47, 47.195, 11, {"NGC5194", "Whirlpool"}},
    {"M81", "Bode's Galaxy", K::galaxy, 148.888, 69.065, 27, {"NGC3031", "Bodes"}},
    {"M82", "Cigar Galaxy", K::galaxy, 148.968, 69.68, 11, {"NGC3034", "Cigar"}},
    {"M101", "Pinwheel Galaxy", K::galaxy, 210.802, 54.349, 28, {"NGC5457", "Pinwheel"}},
    {"M104", "Sombrero Galaxy", K::galaxy, 189.998, -11.623, 9, {"NGC4594", "Sombrero"}},
    {"M44",
     "Beehive Cluster",
     K::openCluster,
     130.1,
     19.667,
     95,
     {"NGC2632", "Beehive", "Praesepe"}},
    {"NGC2237",
     "Rosette Nebula",
     K::nebula,
     98.438,
     4.95,
     80,
     {"Rosette", "NGC2244", "Caldwell 49"}},
    {"NGC6960",
     "Veil Nebula",
     K::supernovaRemnant,
     311.404,
     30.717,
     180,
     {"Veil", "Western Veil", "Witch's Broom"}},
    {"NGC6992",
     "Eastern Veil Nebula",
     K::supernovaRemnant,
     313,
     31.717,
     60,
     {"Eastern Veil", "Network Nebula"}},
    {"NGC7000",
     "North America Nebula",
     K::nebula,
     314.817,
     44.52,
     120,
     {"North America", "Caldwell 20"}},
    {"IC5070", "Pelican Nebula", K::nebula, 313.1, 44.367, 60, {"Pelican"}},
    {"IC1805", "Heart Nebula", K::nebula, 38.175, 61.45, 60, {"Heart", "Melotte 15"}},
    {"IC1848", "Soul Nebula", K::nebula, 42.8, 60.417, 60, {"Soul", "Westerhout 5"}},
    {"IC434", "Horsehead Nebula", K::nebula, 85.242, -2.458, 8, {"Horsehead", "Barnard 33", "B33"}},
    {"NGC2024", "Flame Nebula", K::nebula, 85.425, -1.85, 30, {"Flame"}},
    {"NGC1499", "California Nebula", K::nebula, 60.3, 36.417, 145, {"California"}},
    {"NGC7293", "Helix Nebula", K::planetaryNebula, 337.411, -20.837, 16, {"Helix", "Eye of God"}},
    {"NGC7635", "Bubble Nebula", K::nebula, 350.201, 61.201, 15, {"Bubble"}},
    {"NGC6888", "Crescent Nebula", K::nebula, 303.017, 38.355, 18, {"Crescent"}},
    {"NGC7023", "Iris Nebula", K::nebula, 315.394, 68.163, 18, {"Iris"}},
    {"NGC281", "Pacman Nebula", K::nebula, 13.2, 56.622, 35, {"Pacman"}},
    {"IC1396",
     "Elephant's Trunk Nebula",
     K::nebula,
     324.739,
     57.5,
     170,
     {"Elephants Trunk", "Elephant Trunk"}},
    {"IC405", "Flaming Star Nebula", K::nebula, 79.1, 34.267, 37, {"Flaming Star"}},
    {"IC5146", "Cocoon Nebula", K::nebula, 328.4, 47.267, 12, {"Cocoon"}},
    {"NGC2264",
     "Christmas Tree Cluster",
     K::openCluster,
     100.25,
     9.883,
     20,
     {"Christmas Tree", "Cone Nebula"}},
    {"NGC2359", "Thor's Helmet", K::nebula, 109.3, -13.2, 8, {"Thors Helmet"}},
    {"NGC869",
     "Double Cluster",
     K::openCluster,
     34.74,
     57.133,
     60,
     {"Double Cluster", "NGC884", "h Persei", "chi Persei"}},
    {"NGC253", "Sculptor Galaxy", K::galaxy, 11.888, -25.288, 27, {"Sculptor", "Silver Coin"}},
    {"NGC3372", "Carina Nebula", K::nebula, 161.265, -59.867, 120, {"Carina", "Eta Carinae"}},
    {"NGC2070", "Tarantula Nebula", K::nebula, 84.676, -69.101, 40, {"Tarantula", "30 Doradus"}},
    {"NGC5139", "Omega Centauri", K::globularCluster, 201.697, -47.48, 36, {"Omega Centauri"}},
    {"NGC104", "47 Tucanae", K::globularCluster, 6.024, -72.081, 30, {"47 Tucanae", "47 Tuc"}},
    {"Sh2-155", "Cave Nebula", K::nebula, 344.475, 62.518, 50, {"Cave", "Caldwell 9"}},
    {"Sh2-279", "Running Man Nebula", K::nebula, 83.858, -4.808, 40, {"Running Man", "NGC1977"}},
    {"Sh2-142", "Wizard Nebula", K::nebula, 341, 58.117, 25, {"Wizard", "NGC7380"}},
    {"Sh2-190", "Fish Head Nebula", K::nebula, 37.75, 62.05, 27, {"Fish Head", "IC1795"}},
    {"LDN1235", "Shark Nebula", K::nebula, 337.5, 73.083, 90, {"Shark", "vdB 149", "vdB 150"}},
}};

// The six kinds the catalogue text carries; any other word is unknown.
TargetKind kind_of_word(std::string_view word) noexcept {
  // Inverts target_kind_word by trying each candidate, so the spelling of the words lives in one
  // place. The match is exact and case-sensitive, and "Sun" or "MilkyWay" in the text also ends as
  // unknown because those kinds are not tried.
  for (const K k : {K::nebula, K::planetaryNebula, K::supernovaRemnant, K::galaxy,
                    K::globularCluster, K::openCluster}) {
    if (word == target_kind_word(k)) return k;
  }
  return K::unknown;
}

// Accepts a field only if the number fills it completely: "12.5" parses, while "12.5x", " 12.5"
// and an empty field give nothing. from_chars ignores the locale, so the decimal point is a dot on
// every system.
std::optional<double> parse_number(std::string_view field) {
  double value = 0.0;
  const char* end = field.data() + field.size();
  const auto [ptr, ec] = std::from_chars(field.data(), end, value);
  if (ec != std::errc{} || ptr != end || field.empty()) return std::nullopt;
  return value;
}

// Keys of an entry's id and common names, the names `entry_matches_keys` tests.
std::vector<std::string> entry_keys(const DsoEntry& entry) {
  // The display name is left out, so two entries that share only a display name are not merged.
  std::vector<std::string> keys;
  keys.reserve(entry.common_names.size() + 1);
  keys.push_back(normalise_object_name(entry.id));
  for (const auto& n : entry.common_names) keys.push_back(normalise_object_name(n));
  return keys;
}

// Plain string equality, so both sides must already be normalised. The nested loops suit the
// handful of names an object has.
bool any_key_in(std::span<const std::string> have, std::span<const std::string> wanted) {
  for (const auto& h : have) {
    for (const auto& w : wanted) {
      if (h == w) return true;
    }
  }
  return false;
}

std::vector<DsoEntry> build_catalogue() {
  // The text has to be parsed first because the merge replaces and removes entries of the finished
  // list. With an empty text the result is the curated objects alone.
  std::vector<DsoEntry> entries = parse_dso_catalogue(dso_catalogue_text());
  merge_curated(entries);
  return entries;
}

}  // namespace

NameIndex build_name_index(const std::vector<DsoEntry>& entries) {
  NameIndex index;
  index.reserve(57344);
  for (std::uint64_t i = 0; i < entries.size(); ++i) {
    const DsoEntry& e = entries[i];
    // Overwriting here and try_emplace for common names together make an id or display name win
    // over a common name in either order: a later id replaces an earlier alias, and a later alias
    // cannot displace an earlier id.
    index.insert_or_assign(normalise_object_name(e.id), i);
    index.insert_or_assign(normalise_object_name(e.name), i);
    for (const auto& n : e.common_names) index.try_emplace(normalise_object_name(n), i);
    const std::string_view id = e.id;
    // The length test keeps a bare "M" from producing the key "MESSIER", and the digit test keeps
    // out other ids that start with M. "M31" adds "MESSIER31", which is what "Messier 31"
    // normalises to.
    if (id.size() > 1 && id[0] == 'M' &&
        id.substr(1).find_first_not_of("0123456789") == std::string_view::npos) {
      index.try_emplace("MESSIER" + std::string(id.substr(1)), i);
    }
  }
  return index;
}

// The first six words are also what kind_of_word expects in the catalogue text, so changing one
// here without the data turns those rows into unknown.
std::string_view target_kind_word(TargetKind kind) noexcept {
  switch (kind) {
    case K::nebula:
      return "Nebula";
    case K::planetaryNebula:
      return "PlanetaryNebula";
    case K::supernovaRemnant:
      return "SupernovaRemnant";
    case K::galaxy:
      return "Galaxy";
    case K::globularCluster:
      return "GlobularCluster";
    case K::openCluster:
      return "OpenCluster";
    case K::solarSystem:
      return "SolarSystem";
    case K::sun:
      return "Sun";
    case K::milkyWay:
      return "MilkyWay";
    case K::unknown:
      return "Unknown";
  }
  // Reached only for a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new kind is not handled.
  return "Unknown";
}

// Nothing in the parser reads these labels, so their wording can change without touching the
// catalogue data.
std::string_view target_kind_label(TargetKind kind) noexcept {
  switch (kind) {
    case K::nebula:
      return "Nebula";
    case K::planetaryNebula:
      return "Planetary nebula";
    case K::supernovaRemnant:
      return "Supernova remnant";
    case K::galaxy:
      return "Galaxy";
    case K::globularCluster:
      return "Globular cluster";
    case K::openCluster:
      return "Open cluster";
    case K::solarSystem:
      return "Solar system";
    case K::sun:
      return "Sun";
    case K::milkyWay:
      return "Milky Way";
    case K::unknown:
      return "Unknown";
  }
  return "Unknown";
}

// Explicit ASCII ranges keep the key independent of the locale, and the bytes of non-ASCII UTF-8
// characters fall through both tests and are dropped. "Sh2-155" becomes "SH2155"; a name without
// ASCII letters or digits becomes an empty key.
std::string normalise_object_name(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  for (const char ch : name) {
    if (ch >= 'a' && ch <= 'z')
      key.push_back(static_cast<char>(ch - 'a' + 'A'));
    else if ((ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))
      key.push_back(ch);
  }
  return key;
}

std::vector<DsoEntry> parse_dso_catalogue(std::string_view text) {
  std::vector<DsoEntry> entries;
  entries.reserve(12500);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // Position after the LF, or the end of the text, so a last line without LF is still parsed and
    // the loop then stops.
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = next;
    // The end < text.size() part means an LF was found; a CR at the end of an unterminated last
    // line stays in the line.
    if (next <= text.size() && end < text.size() && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    std::array<std::string_view, 7> fields{};
    std::size_t count = 0;
    std::size_t start = 0;
    // Splits into at most seven fields; anything after a seventh TAB is ignored. A line ending in
    // a TAB yields an empty last field, and an empty line counts as one field and is skipped
    // below.
    while (count < fields.size()) {
      const std::size_t tab = line.find('\t', start);
      fields[count++] = line.substr(start, tab == std::string_view::npos ? tab : tab - start);
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    // The seventh column may be absent, which leaves the entry without common names.
    if (count < 6) continue;
    const auto ra = parse_number(fields[3]);
    const auto dec = parse_number(fields[4]);
    const auto size = parse_number(fields[5]);
    // An empty size field also drops the line, so an unknown size has to be written as 0 in the
    // text.
    if (!ra || !dec || !size) continue;
    DsoEntry e;
    e.id = std::string(fields[0]);
    e.name = std::string(fields[1]);
    e.kind = kind_of_word(fields[2]);
    e.ra_deg = *ra;
    e.dec_deg = *dec;
    e.size_arcmin = *size;
    if (count == 7) {
      std::string_view names = fields[6];
      while (true) {
        // Cuts at each bar and skips empty pieces, so "A||B" gives A and B. When no bar is left,
        // substr takes the whole remainder.
        const std::size_t bar = names.find('|');
        const std::string_view piece = names.substr(0, bar);
        if (!piece.empty()) e.common_names.emplace_back(piece);
        if (bar == std::string_view::npos) break;
        names.remove_prefix(bar + 1);
      }
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

void merge_curated(std::vector<DsoEntry>& entries) {
  // Keys of every entry, kept beside the list so that each row's search does
  // not normalise the whole catalogue again.
  std::vector<std::vector<std::string>> keys;
  // Each row appends at most one entry, so this capacity suffices for the whole merge. Throughout
  // the function keys[i] must describe entries[i]; every append, move and resize is done on both
  // lists.
  keys.reserve(entries.size() + kCurated.size());
  for (const auto& e : entries) keys.push_back(entry_keys(e));

  for (const CuratedRow& row : kCurated) {
    // The row's display name is not a search key; only its id and aliases decide which entries it
    // meets.
    std::vector<std::string> row_keys;
    row_keys.push_back(normalise_object_name(row.id));
    for (const auto alias : row.aliases) row_keys.push_back(normalise_object_name(alias));

    // The list size stands for "no match".
    std::size_t first = entries.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (any_key_in(keys[i], row_keys)) {
        first = i;
        break;
      }
    }
    DsoEntry merged{std::string(row.id), std::string(row.name), {},      row.ra_deg,
                    row.dec_deg,         row.size_arcmin,       row.kind};
    std::vector<std::string> merged_keys;
    // Adds a name unless one with the same key is present, so the first spelling wins. Aliases go
    // in first and therefore keep their curated spelling over the catalogue's.
    const auto add_name = [&](std::string_view n) {
      std::string key = normalise_object_name(n);
      for (const auto& k : merged_keys) {
        if (k == key) return;
      }
      merged_keys.push_back(std::move(key));
      merged.common_names.emplace_back(n);
    };
    for (const auto alias : row.aliases) add_name(alias);
    if (first == entries.size()) {
      merged.common_names.clear();
      for (const auto alias : row.aliases) merged.common_names.emplace_back(alias);
      // The keys are taken before the move on the next line empties merged.
      keys.push_back(entry_keys(merged));
      entries.push_back(std::move(merged));
      continue;
    }
    // The old names and id must be read before the entry is overwritten. When row M31 replaces an
    // entry with id NGC224, the old id is dropped as a duplicate of the alias "NGC224". The old
    // display name is not carried over.
    for (const auto& n : entries[first].common_names) add_name(n);
    add_name(entries[first].id);
    entries[first] = std::move(merged);
    // Recomputed because later rows search these keys and must see the inherited names too.
    keys[first] = entry_keys(entries[first]);

    // Compacts in place while keeping the order. Since first is the lowest match, nothing before
    // it is dropped and its index stays valid. With five entries, first = 1 and another match at
    // 3, entry 4 moves to 3 and the size becomes 4.
    std::size_t out = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Index `first` itself stays; only other matches go.
      const bool drop = i != first && any_key_in(keys[i], row_keys);
      if (drop) continue;
      // Avoids moving an element onto itself, which could lose its contents.
      if (out != i) {
        entries[out] = std::move(entries[i]);
        keys[out] = std::move(keys[i]);
      }
      ++out;
    }
    entries.resize(out);
    keys.resize(out);
  }
}

// The given keys must already be normalised, as only the entry's side is normalised here: "m 31"
// as a key matches nothing, "M31" does. An empty key list gives false.
bool entry_matches_keys(std::span<const std::string> keys, const DsoEntry& entry) {
  const auto matches = [&](std::string_view n) {
    const std::string key = normalise_object_name(n);
    for (const auto& k : keys) {
      if (k == key) return true;
    }
    return false;
  };
  if (matches(entry.id)) return true;
  for (const auto& n : entry.common_names) {
    if (matches(n)) return true;
  }
  return false;
}

// The list is not modified after construction, so references to it and pointers to its entries
// stay valid until static destruction.
const std::vector<DsoEntry>& dso_catalogue() {
  static const std::vector<DsoEntry> entries = build_catalogue();
  return entries;
}

const NameIndex& name_index() {
  // Calling dso_catalogue here forces the list to exist first, and positions in the index refer to
  // that same list.
  static const NameIndex index = build_name_index(dso_catalogue());
  return index;
}

const DsoEntry* catalogue_id(std::string_view name) {
  const std::string key = normalise_object_name(name);
  // A catalogue name without ASCII letters or digits can put an empty key in the index; this
  // return keeps input such as "---" from finding it.
  if (key.empty()) return nullptr;
  const NameIndex& index = name_index();
  const auto& entries = dso_catalogue();
  // The key as typed goes first, so zeros are stripped only when the exact spelling is unknown.
  if (const auto it = index.find(key); it != index.end()) return &entries[it->second];
  std::string_view prefix;
  if (key.starts_with("NGC"))
    prefix = "NGC";
  else if (key.starts_with("IC"))
    prefix = "IC";
  else
    return nullptr;
  std::string_view rest = std::string_view(key).substr(prefix.size());
  const std::size_t zeros = rest.find_first_not_of('0');
  // With no leading zero the stripped key would equal the one already tried; npos means that
  // nothing or only zeros follow the prefix. "NGC0224" has rest "0224" and zeros = 1, which leads
  // to a second search for "NGC224".
  if (zeros == 0 || zeros == std::string_view::npos) return nullptr;
  rest.remove_prefix(zeros);
  const auto it = index.find(std::string(prefix) + std::string(rest));
  return it == index.end() ? nullptr : &entries[it->second];
}

}  // namespace nightloom::target

// The folder browser of `--serve`: what one folder holds, read from the
// directory and the entries' metadata only (no listed file is ever opened),
// and where a file dialog starts.
//
// A listing names the folder shown (absolute, as given), its parent, and its
// folders and the files whose extension one of the filter's extensions
// matches (letter case ignored; no extensions: every file), folders first,
// each group by name. Entries whose name begins with "." are left out unless
// hidden ones are asked for; names that are not valid UTF-8 cannot travel to
// the page and are counted instead. Links are described by what they point
// to; a broken link is listed as a file of size 0. At most
// `kMaxListedEntries` are kept, and the listing says so when there were more.
//
// A folder that cannot be read is not a failure: the listing carries the
// sentence that says why, with no entries, so that the page can show it and
// the user can go elsewhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "chooser/chooser.hpp"
#include "lib/folders.hpp"
#include "util/json.hpp"

namespace nightloom::shell {

/// A bound on the answer's size for folders of many thousand files.
inline constexpr std::size_t kMaxListedEntries = 5000;

struct ListedEntry {
  std::string name;
  bool is_folder = false;
  std::uint64_t bytes = 0;  ///< files only
};

struct FolderListing {
  std::string folder;                 ///< the folder shown, absolute
  std::optional<std::string> parent;  ///< none at the root
  std::vector<ListedEntry> entries;
  std::optional<std::string> problem;  ///< why the folder could not be read
  bool names_file = false;             ///< the path names something that is not a folder
  std::size_t unnamed = 0;             ///< entries whose names cannot be shown
  bool truncated = false;              ///< more than `kMaxListedEntries`
};

struct ListingOptions {
  std::vector<std::string> extensions;  ///< without the dot; empty: all files
  bool show_hidden = false;
};

/// Lists `folder`, which must be absolute ("Only a full path, starting with /,
/// can be listed." otherwise, as the listing's problem).
[[nodiscard]] FolderListing list_folder(const std::string& folder, const ListingOptions& options);

/// {folder, parent, entries: [{name, folder, bytes}], problem, isFile, unnamed,
/// truncated}.
[[nodiscard]] Json listing_json(const FolderListing& listing);

/// The user's home folder: HOME when it is absolute, else "/".
[[nodiscard]] std::string home_folder(const EnvLookup& env);

/// Where a dialog of `plan` starts: its own start folder (from defaultPath)
/// made absolute, else `last_used` when it is still a folder, else the home
/// folder.
[[nodiscard]] std::string dialog_start_folder(const chooser::DialogPlan& plan,
                                              const std::optional<std::string>& last_used,
                                              const EnvLookup& env);

}  // namespace nightloom::shell

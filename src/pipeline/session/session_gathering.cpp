/*
 * Sorts dropped paths into lights, darks, flats, bias and ignored files, and words the warnings
 * about what was left out. A single dropped folder is scanned for subfolders named after a role;
 * any other drop is expanded as lights. Later steps edit the same GatheredFiles: working copies
 * are removed, lights are re-sorted by frame type, and calibration folders near the lights are
 * tried only while all calibration sets are empty, so that step belongs after the sort.
 * paths_without_frames has to see the lists before working copies are removed, or a dropped copy
 * would count as giving nothing. A shared WalkGuard limits the walks across these steps.
 */
#include "pipeline/session/session_gathering.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <fmt/format.h>
#include <string_view>
#include <system_error>

#include "imagebuf/loader.hpp"
#include "imagebuf/paths.hpp"
#include "raw/raw.hpp"
#include "util/parallel.hpp"
#include "engine/analysis/capture_words.hpp"
#include "util/text.hpp"

namespace nightloom::pipeline {
namespace fs = std::filesystem;
namespace {

// The value none marks a folder whose name gives no role.
enum class Role : std::uint8_t { none, lights, darks, flats, bias };

using capture_class::ascii_lower;

std::string_view trim_gathered_space(std::string_view s) { return text::trim(s); }

// The whole name must match once trimmed and lower-cased: " Darks " is a darks folder, "darks_old"
// has no role.
Role role_of_folder(std::string_view name) {
  const std::string key = ascii_lower(trim_gathered_space(name));
  for (const std::string_view w : {"sub", "subs", "light", "lights"}) {
    if (key == w) return Role::lights;
  }
  for (const std::string_view w : {"dark", "darks", "darkframes"}) {
    if (key == w) return Role::darks;
  }
  for (const std::string_view w : {"flat", "flats", "flatframes"}) {
    if (key == w) return Role::flats;
  }
  for (const std::string_view w : {"bias", "biases", "offset", "offsets", "zero"}) {
    if (key == w) return Role::bias;
  }
  return Role::none;
}

// The error code overload makes a missing or unreadable path answer false instead of throwing.
bool is_directory_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool tiff_extension(const std::string& path) {
  const auto ext = lower_extension(path);
  return ext && (*ext == "tif" || *ext == "tiff");
}

// The Image format is not accepted here; TIFF files are let in by their extension instead.
bool stackable_format(const std::string& path) {
  const auto f = frame_format_of(path);
  return f == FrameFormat::Fits || f == FrameFormat::Xisf || f == FrameFormat::CameraRaw;
}

void append(std::vector<std::string>& to, std::vector<std::string> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

std::vector<std::string> expand_one(const fs::path& folder, WalkGuard& guard) {
  return expand_paths({folder.string()}, guard);
}

// Looks at the direct entries of the folder and expands only those subfolders that turn out to be
// needed. Files lying loose and folders without a role are held back until the scan ends, because
// what they mean depends on whether role folders and lights were found.
GatheredFiles scan_session_folder(const fs::path& root, const std::vector<std::string>& dropped,
                                  WalkGuard& guard) {
  GatheredFiles out;
  std::vector<std::string> loose;
  std::vector<fs::path> unrecognised;
  std::error_code ec;
  struct stat st {};
  // The device number from stat is what the guard needs to judge the folder; a refused folder
  // gives an empty result.
  if (::stat(root.c_str(), &st) != 0 || !guard.enter_folder(root.native(), st.st_dev)) return out;
  fs::directory_iterator it(root, ec);
  if (ec) {
    out.lights = expand_paths(dropped, guard);
    return out;
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // A refusal ends the scan, but what was collected so far is still sorted out below.
    if (ec || !guard.admit_entry(root.native())) break;
    const fs::path entry = it->path();
    const std::string name = entry.filename().string();
    // macOS writes such side files next to the real ones with the same extension, so they would
    // pass for frames.
    if (name.starts_with("._")) continue;
    std::error_code sec;
    // Links are followed, so a link to a lights folder counts as that folder.
    const fs::file_status st = fs::status(entry, sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      const Role role = role_of_folder(name);
      if (role == Role::none) {
        unrecognised.push_back(entry);
        continue;
      }
      // Set even if the folder proves empty: an empty "darks" still makes the loose files beside
      // it the lights.
      out.role_folder_found = true;
      auto files = expand_one(entry, guard);
      switch (role) {
        case Role::lights: append(out.lights, std::move(files)); break;
        case Role::darks: append(out.darks, std::move(files)); break;
        case Role::flats: append(out.flats, std::move(files)); break;
        case Role::bias: append(out.bias, std::move(files)); break;
        case Role::none: break;
      }
    } else if (is_stackable_file(entry.string())) {
      loose.push_back(entry.string());
    }
  }
  // Without any role folder the collected entries are dropped and the path is expanded as a plain
  // drop.
  if (!out.role_folder_found) {
    out.lights = expand_paths(dropped, guard);
    return out;
  }
  // Files from a lights folder win, and loose files beside it are ignored. With only calibration
  // folders, the loose files are the lights. With neither, the folders without a role are
  // expanded, such as "M31" beside "darks".
  if (!out.lights.empty()) {
    out.ignored = std::move(loose);
  } else if (!loose.empty()) {
    out.lights = std::move(loose);
  } else {
    for (const auto& folder : unrecognised) append(out.lights, expand_one(folder, guard));
  }
  return out;
}

}  // namespace

bool is_stackable_file(const std::string& path) {
  if (stackable_format(path)) return true;
  return tiff_extension(path);
}

bool is_siril_working_file(const std::string& path) {
  // Only the start of the name counts, and case matters: "pp_light_001.fit" matches,
  // "PP_light_001.fit" does not.
  const std::string name = path_file_name(path);
  if (name.empty()) return false;
  return name.starts_with("pp_") || name.starts_with("r_") || name.starts_with("bkg_");
}

// Still images count as lights without being opened, and camera raws are handed over once known to
// be regular files. Other formats have their header read; none means the type could not be found
// out.
std::optional<FrameType> probe_frame_type(const std::string& path) {
  const auto format = frame_format_of(path);
  if (format == FrameFormat::CameraRaw) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    return raw::frame_type_from_path(path);
  }
  if (format == FrameFormat::Image) return FrameType::Light;
  auto info = read_frame_info(path);
  if (!info) return std::nullopt;
  return info->frame_type;
}

FrameTypeSort sort_by_frame_type(const std::vector<std::string>& paths) {
  // Sized beforehand so that each parallel step writes only its own element and needs no lock. The
  // serial loop afterwards keeps the input order within each list.
  std::vector<FrameType> types(paths.size(), FrameType::Light);
  par::for_each_index(paths.size(), [&](std::size_t i) {
    // A file that cannot be probed stays a light, so it is kept in the session rather than lost
    // here.
    types[i] = probe_frame_type(paths[i]).value_or(FrameType::Light);
  });
  FrameTypeSort out;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    switch (types[i]) {
      case FrameType::Dark: out.darks.push_back(paths[i]); break;
      case FrameType::Flat: out.flats.push_back(paths[i]); break;
      case FrameType::Bias: out.bias.push_back(paths[i]); break;
      default: out.lights.push_back(paths[i]); break;
    }
  }
  return out;
}

// Paths without a file name are skipped, so the result can be shorter than the input.
std::vector<std::string> ignored_file_names(std::span<const std::string> paths) {
  std::vector<std::string> names;
  for (const auto& p : paths) {
    std::string n = path_file_name(p);
    if (!n.empty()) names.push_back(std::move(n));
  }
  return names;
}

GatheredFiles gather_files(const std::vector<std::string>& dropped) {
  // The bound covers this one call, and the caller cannot ask afterwards whether it was reached.
  WalkGuard guard;
  return gather_files(dropped, guard);
}

GatheredFiles gather_files(const std::vector<std::string>& dropped, WalkGuard& guard) {
  // Folder names give roles only when one folder is dropped alone. Two folders dropped together
  // are both expanded as lights, even if one is called "darks".
  if (dropped.size() == 1 && is_directory_following_links(dropped.front())) {
    return scan_session_folder(dropped.front(), dropped, guard);
  }
  GatheredFiles out;
  out.lights = expand_paths(dropped, guard);
  return out;
}

std::uint64_t remove_working_files(std::vector<std::string>& lights) {
  // Copies are removed only beside at least one other frame: a.fit with pp_a.fit loses one, while
  // pp_a.fit with pp_b.fit keeps both, as nothing else would be left to stack.
  const bool any_frame = std::ranges::any_of(
      lights, [](const std::string& p) { return !is_siril_working_file(p); });
  if (!any_frame) return 0;
  const auto before = lights.size();
  std::erase_if(lights, [](const std::string& p) { return is_siril_working_file(p); });
  return before - lights.size();
}

// Only the lights are probed; files from a calibration folder keep that folder's role whatever
// their header says. With role folders, the frames found here join the sets already there; without
// them, the sets are replaced.
void sort_gathered_by_header(GatheredFiles& files) {
  FrameTypeSort sorted = sort_by_frame_type(files.lights);
  files.lights = std::move(sorted.lights);
  if (files.role_folder_found) {
    append(files.darks, std::move(sorted.darks));
    append(files.flats, std::move(sorted.flats));
    append(files.bias, std::move(sorted.bias));
  } else {
    files.darks = std::move(sorted.darks);
    files.flats = std::move(sorted.flats);
    files.bias = std::move(sorted.bias);
  }
}

void add_calibration_folders(GatheredFiles& files) {
  WalkGuard guard;
  add_calibration_folders(files, guard);
}

void add_calibration_folders(GatheredFiles& files, WalkGuard& guard) {
  // One calibration file of any kind is enough to skip the search, so folders are not mixed with
  // sets found earlier.
  if (!files.darks.empty() || !files.flats.empty() || !files.bias.empty()) return;
  if (files.lights.empty()) return;
  // The first light stands for all: the folders are looked for inside its parent folder only.
  const fs::path folder = fs::path(files.lights.front()).parent_path();
  if (folder.empty()) return;
  struct Place {
    std::string_view name;
    std::vector<std::string>* set;
  };
  // Several names feed one set, so "darks" and "dark" are both read if both exist. The names are
  // matched as spelled here, without the trimming and lower-casing of role_of_folder.
  const Place places[] = {{"darks", &files.darks}, {"dark", &files.darks},
                          {"flats", &files.flats}, {"flat", &files.flats},
                          {"bias", &files.bias},   {"biases", &files.bias},
                          {"offset", &files.bias}};
  for (const auto& place : places) {
    const fs::path dir = folder / place.name;
    if (!is_directory_following_links(dir)) continue;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    // Reads one level only; folders inside a calibration folder are not entered.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec || !guard.admit_entry(dir.native())) break;
      const std::string p = it->path().string();
      if (stackable_format(p) || tiff_extension(p)) place.set->push_back(p);
    }
  }
}

std::optional<std::string> working_files_warning(std::uint64_t removed) {
  if (removed == 0) return std::nullopt;
  return fmt::format(
      "{} Siril working file{} (pp_, r_, bkg_) {} left out: they are copies of the frames in "
      "this folder, and stacking both would count each frame twice.",
      removed, removed == 1 ? "" : "s", removed == 1 ? "was" : "were");
}

std::optional<std::string> ignored_files_warning(std::span<const std::string> ignored) {
  if (ignored.empty()) return std::nullopt;
  std::vector<std::string> names = ignored_file_names(ignored);
  // Directory order is unspecified, so sorting keeps the sentence the same from run to run.
  std::ranges::sort(names);
  std::string list;
  // Up to four names are listed in full. From five on, the first four are followed by the rest as
  // a number: seven names end in "and 3 more".
  const std::size_t shown = names.size() >= 5 ? 4 : names.size();
  for (std::size_t i = 0; i < shown; ++i) {
    if (i) list += ", ";
    list += names[i];
  }
  if (names.size() >= 5) list = fmt::format("{} and {} more", list, names.size() - 4);
  const std::size_t n = ignored.size();
  return fmt::format(
      "{} file{} beside the lights folder {} ignored: {}. Previously stacked results, most "
      "likely. If any is a light, move it into the lights folder.",
      n, n == 1 ? "" : "s", n == 1 ? "was" : "were", list);
}

namespace {

// Whether one of `found` (sorted bytewise) is `path` or lies below it as the
// walks spell it (the folder's text, a separator, the entry names).
bool gave_files(const std::string& path, const std::vector<std::string>& found) {
  if (path.empty()) return false;  // names nothing, so contains nothing
  if (std::binary_search(found.begin(), found.end(), path)) return true;
  // The closing separator keeps "/a/M3" from matching "/a/M31/x.fit".
  const std::string prefix = path.ends_with('/') ? path : path + '/';
  // In sorted order the texts sharing a prefix stand together, starting at the first one not below
  // it, so testing that single entry is enough.
  const auto it = std::lower_bound(found.begin(), found.end(), prefix);
  return it != found.end() && it->starts_with(prefix);
}

// Whether a folder has no entries at all (an unreadable one is not empty).
bool folder_is_empty(const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  return !ec && it == fs::directory_iterator();
}

// Finds the reason after the fact by looking at the path again. Links are followed, so a link to a
// device is reported as a device.
std::string why_nothing_came(const std::string& path, WalkGuard& guard) {
  if (path.empty()) return "an empty path";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Read straight after the failed stat, before another call can change errno.
    switch (errno) {
      case ELOOP: return "a loop of links";
      case ENOENT:
      case ENOTDIR: return "not found";
      case EACCES:
      case EPERM: return "not allowed to read it";
      default: return "could not be read";
    }
  }
  if (S_ISFIFO(st.st_mode)) return "a named pipe, not a file";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device, not a file";
  if (S_ISSOCK(st.st_mode)) return "a socket, not a file";
  if (S_ISDIR(st.st_mode)) {
    // Asked before the emptiness test, which would open the folder.
    if (guard.is_pseudo_folder(path, st.st_dev)) return "a system folder without pictures";
    if (folder_is_empty(path)) return "an empty folder";
    // paths_without_frames compares against this exact text, so the two must change together.
    return "a folder without frames";
  }
  return "not a kind of picture Nightloom reads";
}

}  // namespace

std::vector<PathWithoutFrames> paths_without_frames(const std::vector<std::string>& dropped,
                                                    const GatheredFiles& files, WalkGuard& guard) {
  std::vector<std::string> found;
  // Ignored files count as found too: their path did give something, and they have a warning of
  // their own.
  for (const auto* list : {&files.lights, &files.darks, &files.flats, &files.bias, &files.ignored}) {
    found.insert(found.end(), list->begin(), list->end());
  }
  std::sort(found.begin(), found.end());
  std::vector<PathWithoutFrames> out;
  std::set<std::string> named;
  for (const std::string& path : dropped) {
    // A path dropped twice is reported once, at its first place in the drop.
    if (gave_files(path, found) || !named.insert(path).second) continue;
    std::string why = why_nothing_came(path, guard);
    // A folder the bound cut short is the bound's sentence's to explain.
    if (guard.bound_reached() && why == "a folder without frames") continue;
    out.push_back({path, std::move(why)});
  }
  return out;
}

std::optional<std::string> paths_without_frames_warning(std::span<const PathWithoutFrames> empty,
                                                        bool nothing_dropped) {
  // An empty drop is told apart from one whose paths all gave files, which needs no sentence.
  if (nothing_dropped) return std::string("Nothing was dropped, so there is nothing to analyse.");
  if (empty.empty()) return std::nullopt;
  constexpr std::size_t kListed = 5;
  std::string list;
  // Five are listed and the rest counted: seven paths end in "and 2 more".
  const std::size_t shown = std::min(empty.size(), kListed);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) list += ", ";
    const std::string& p = empty[i].path;
    // File names are bytes that need not be valid UTF-8, hence the conversion; an empty path is
    // shown as a pair of quotes so that its place in the list is visible.
    list += fmt::format("{} ({})", p.empty() ? std::string("\"\"") : lossy_utf8(p), empty[i].why);
  }
  if (empty.size() > shown) list += fmt::format(" and {} more", empty.size() - shown);
  return fmt::format("Nothing to analyse came from {}.", list);
}

}  // namespace nightloom::pipeline

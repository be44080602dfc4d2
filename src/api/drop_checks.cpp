/*
 * Answers questions about dropped paths and about the disk a stack needs, then binds the answers
 * to command names at the end. The folder checks come in pairs: the short form makes a fresh
 * WalkGuard and passes it to the form that does the work, so one guard's state spans one call.
 * estimate_disk is plain arithmetic on a session and a free-space figure; its handler reads that
 * figure and holds the session's lock meanwhile. A path that cannot be read is usually skipped,
 * while discover_sessions reports a bad root or a reached bound as an error.
 */
#include "api/drop_checks.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include "crash/crash.hpp"
#include "imagebuf/frame_meta.hpp"
#include "imagebuf/loader.hpp"
#include "imagebuf/paths.hpp"
#include "lib/folders.hpp"
#include "lib/machine.hpp"
#include "pipeline/session/still_checks.hpp"

namespace nightloom::api {

namespace fs = std::filesystem;

namespace {

// Divides before multiplying, because an unsigned product that wrapped could no longer be
// recognised as too large. The test for zero keeps the division defined.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

// The room left above `a` is computed by a subtraction that cannot wrap, so the sum is formed only
// when it fits.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Follows symbolic links, so a link to a folder counts as one. An error in reading the status
// gives false instead of an exception.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::status(p, ec));
}

}  // namespace

std::optional<DiskEstimate> estimate_disk(const Session& session,
                                          std::optional<std::uint64_t> free_bytes) {
  const std::uint64_t n = pipeline::selected_frame_indices(session).size();
  const auto& frames = session.analysis.frames;
  // The first frame read without error stands for the size of the whole set; its dimensions price
  // each selected frame.
  const auto readable = std::find_if(frames.begin(), frames.end(),
                                     [](const SessionFrame& f) { return !f.error.has_value(); });
  if (readable == frames.end()) return std::nullopt;
  // Bytes per pixel: a colour frame of 6000 x 4000 takes 6 * 6000 * 4000 = 144,000,000 bytes, a
  // mono one 48,000,000.
  const std::uint64_t per_pixel = session.analysis.is_color ? 6 : 2;
  std::uint64_t per_frame =
      saturating_mul(saturating_mul(per_pixel, readable->meta.width), readable->meta.height);
  // A frame with a zero dimension would give 0 here, and the division below needs a divisor other
  // than zero.
  if (per_frame == 0) per_frame = 1;
  DiskEstimate e;
  e.required_bytes = saturating_mul(per_frame, n);
  e.available_bytes = free_bytes;
  if (free_bytes) {
    // The reserve comes off before dividing, and less free space than the reserve gives 0 rather
    // than a wrapped difference. With 10 GiB free and 144,000,000 bytes a frame, 9,663,676,416 /
    // 144,000,000 leaves room for 67 frames; of 100 selected, 67 are affordable and `fits` is
    // false.
    const std::uint64_t room = *free_bytes < kDiskReserveBytes ? 0 : (*free_bytes - kDiskReserveBytes) / per_frame;
    e.affordable_frames = std::min(n, room);
    // Saturation matters here: a huge requirement stays at the maximum instead of wrapping to a
    // small sum that would seem to fit.
    e.fits = *free_bytes >= saturating_add(e.required_bytes, kDiskReserveBytes);
  } else {
    // Unknown free space does not hold a stack back: the whole selection counts as affordable.
    e.affordable_frames = n;
    e.fits = true;
  }
  return e;
}

Json disk_estimate_json(const DiskEstimate& e) {
  Json out = Json::object();
  out["requiredBytes"] = e.required_bytes;
  out["availableBytes"] = e.available_bytes ? Json(*e.available_bytes) : Json(nullptr);
  out["affordableFrames"] = e.affordable_frames;
  out["fits"] = e.fits;
  return out;
}

std::vector<std::pair<std::string, std::uint64_t>> unsupported_types(
    const std::vector<std::string>& paths) {
  WalkGuard guard;
  return unsupported_types(paths, guard);
}

// Walks with an explicit stack instead of recursion, carrying each item's depth along. The last
// path pushed is taken first, so when the scan limit ends the walk, it is the earlier dropped
// paths that may go uncounted.
std::vector<std::pair<std::string, std::uint64_t>> unsupported_types(
    const std::vector<std::string>& paths, WalkGuard& guard) {
  constexpr int kDeepestListed = 2;  // folders at depth 0..2 are listed
  struct Item {
    fs::path path;
    int depth = 0;
  };
  std::vector<Item> work;
  work.reserve(paths.size());
  for (const std::string& p : paths) work.push_back({fs::path(p), 0});
  std::map<std::string, std::uint64_t> counts;
  std::uint64_t taken = 0;
  while (!work.empty()) {
    // Folders and skipped entries use up the limit too, since the count rises before an item is
    // examined. Reaching it is no error: the counts so far are returned.
    if (taken >= kUnsupportedScanLimit) break;
    ++taken;
    Item item = std::move(work.back());
    work.pop_back();
    const std::string name = item.path.filename().native();
    // Depth 0 is exempt, so a hidden item the user dropped directly is still examined. A dotted
    // name that is not valid UTF-8 is not skipped as hidden.
    if (item.depth > 0 && name.starts_with('.') && crash::is_valid_utf8(name)) continue;
    struct stat st {};
    // stat follows links, so a linked folder is walked like a real one, and the depth limit ends a
    // loop of links. A path whose stat fails falls through and is judged by its name alone.
    if (::stat(item.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (item.depth > kDeepestListed) continue;
      if (!guard.enter_folder(item.path.native(), st.st_dev)) continue;
      std::error_code ec;
      const fs::directory_iterator end;
      // The error code form of the iterator ends the listing on failure, where the plain form
      // would throw. Entries already pushed remain to be examined.
      for (fs::directory_iterator it(item.path, ec); !ec && it != end; it.increment(ec)) {
        work.push_back({it->path(), item.depth + 1});
      }
      continue;
    }
    if (frame_format_of(name).has_value()) continue;
    const std::optional<std::string> ext = lower_extension(name);
    // Names without an extension are not counted, nor are extensions over 8 bytes; the check below
    // also drops those with characters other than a-z and 0-9.
    if (!ext || ext->empty() || ext->size() > 8) continue;
    if (*ext == "ser" || *ext == "avi" || *ext == "mp4") continue;
    const bool plain = std::all_of(ext->begin(), ext->end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
    if (plain) ++counts[*ext];
  }
  std::vector<std::pair<std::string, std::uint64_t>> out(counts.begin(), counts.end());
  // The map gives byte order; a stable sort by count keeps it among equals.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  // Cut only after sorting, so the extensions with the lowest counts are the ones lost. Counts of
  // doc 3, mov 5, txt 3 come out as mov, doc, txt.
  if (out.size() > 12) out.resize(12);
  return out;
}

bool folder_access_refused(const std::vector<std::string>& paths) {
  WalkGuard guard;
  return folder_access_refused(paths, guard);
}

// Probes only the given paths themselves, not the folders inside them. Missing paths and plain
// files are passed over, and the first refusal settles the answer.
bool folder_access_refused(const std::vector<std::string>& paths, WalkGuard& guard) {
  for (const std::string& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // A system folder (proc, sysfs) is no privacy refusal the user can lift.
    if (!guard.enter_folder(p, st.st_dev)) continue;
    // A successful stat does not show that a folder can be listed, so it has to be opened to find
    // out.
    DIR* dir = ::opendir(p.c_str());
    if (dir != nullptr) {
      ::closedir(dir);
      continue;
    }
    // errno still belongs to the failed opendir, as no other call comes between. Other failures,
    // such as too many open files, do not count as a refusal.
    if (errno == EACCES || errno == EPERM) return true;
  }
  return false;
}

std::expected<std::vector<SessionFolder>, std::string> discover_sessions(const std::string& root) {
  WalkGuard guard;
  return discover_sessions(root, guard);
}

std::expected<std::vector<SessionFolder>, std::string> discover_sessions(const std::string& root,
                                                                         WalkGuard& guard) {
  if (!is_folder(root)) return std::unexpected(std::string("That is not a folder."));
  // Counted ahead of the subfolders as the fallback answer for a root that holds its frames
  // directly. The same guard serves this walk and those below.
  const std::uint64_t own = expand_paths({root}, guard).size();
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<SessionFolder> found;
  const fs::directory_iterator end;
  for (; !ec && it != end && !guard.stopped(); it.increment(ec)) {
    if (!guard.admit_entry(root)) break;
    std::error_code kind;
    if (!it->is_directory(kind) || kind) continue;
    const std::string name = it->path().filename().native();
    std::string lower = name;
    // Folds ASCII letters only; the bytes of other characters stay as they are.
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    static constexpr std::string_view kCalibration[] = {"dark", "darks", "flat", "flats",
                                                        "bias", "biases", "offset"};
    // The whole name must match: "Darks" is left out, while "darks_old" is treated as a possible
    // session.
    if (std::find(std::begin(kCalibration), std::end(kCalibration), lower) != std::end(kCalibration)) {
      continue;
    }
    const std::uint64_t count = expand_paths({it->path().native()}, guard).size();
    if (count > 0) found.push_back({lossy_utf8(it->path().native()), lossy_utf8(name), count});
  }
  // A partial list would look like the whole answer: the bound refuses.
  if (auto bound = guard.bound_sentence()) return std::unexpected(std::move(*bound));
  // An empty list is the answer when neither the subfolders nor the root hold frames.
  if (found.empty() && own > 0) {
    // A path ending in a slash has an empty last component, so "/data/M31/" is trimmed to give
    // "M31". The root "/" keeps its one slash, yields no name and becomes "Session".
    std::string trimmed = root;
    while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.pop_back();
    const fs::path last = fs::path(trimmed).filename();
    std::string name = last.empty() || last == "/" || last == ".." || last == "."
                           ? std::string("Session")
                           : lossy_utf8(last.native());
    return std::vector<SessionFolder>{{lossy_utf8(root), std::move(name), own}};
  }
  // Compares bytes, so upper-case ASCII names come before lower-case ones.
  std::sort(found.begin(), found.end(),
            [](const SessionFolder& a, const SessionFolder& b) { return a.name < b.name; });
  return found;
}

void add_drop_check_commands(CommandHandlers& handlers) {
  handlers["disk_estimate"] = [](const CommandServices& s, const CommandArgs& a) -> CommandResult {
    const auto entry = find_session(*s.state, a.text("sessionId"));
    // An unknown session answers null, the same as a session without a readable frame, and not an
    // error.
    if (!entry) return Json(nullptr);
    std::lock_guard lock(entry->mutex);
    std::optional<std::uint64_t> free_bytes;
    // Free space is measured where the temporary files go. Without such a folder the figure stays
    // unset and the estimate reports a fit.
    if (auto folder = private_temp_dir_path(process_environment())) {
      free_bytes = free_space_at(folder->native());
    }
    const auto e = estimate_disk(entry->session, free_bytes);
    return e ? disk_estimate_json(*e) : Json(nullptr);
  };
  handlers["unsupported_types"] = [](const CommandServices&, const CommandArgs& a) -> CommandResult {
    Json out = Json::array();
    for (auto& [ext, count] : unsupported_types(a.paths("paths"))) out.push_back(Json{ext, count});
    return out;
  };
  handlers["folder_access_refused"] = [](const CommandServices&,
                                         const CommandArgs& a) -> CommandResult {
    return Json(folder_access_refused(a.paths("paths")));
  };
  handlers["discover_sessions"] = [](const CommandServices&, const CommandArgs& a) -> CommandResult {
    auto folders = discover_sessions(a.text("root"));
    if (!folders) return std::unexpected(Json(std::move(folders.error())));
    Json out = Json::array();
    for (const SessionFolder& f : *folders) {
      Json o = Json::object();
      o["path"] = f.path;
      o["name"] = f.name;
      o["fileCount"] = f.file_count;
      out.push_back(std::move(o));
    }
    return out;
  };
  handlers["still_is_solar_system"] = [](const CommandServices&,
                                         const CommandArgs& a) -> CommandResult {
    return Json(pipeline::still_is_solar_system_job(a.text("path")));
  };
  handlers["still_is_star_field"] = [](const CommandServices&, const CommandArgs& a) -> CommandResult {
    return Json(pipeline::still_is_star_field_job(a.text("path")));
  };
}

}  // namespace nightloom::api

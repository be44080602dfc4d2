/*
 * Reads one directory through an open descriptor into a bounded, sorted listing, turns such a
 * listing into JSON, and picks the folder where a dialog starts. System errors become sentences
 * inside the listing instead of exceptions or error codes, so a caller looks at its problem field.
 * The entries are filtered while the directory is read and sorted once at the end.
 */
#include "shell/folder_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "crash/crash.hpp"

namespace nightloom::shell {

namespace fs = std::filesystem;

namespace {

// Folds A to Z only and ignores the locale, so the bytes of multi-byte UTF-8 characters pass
// unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ascii_folded(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool accepted_file(std::string_view name, const std::vector<std::string>& extensions) {
  if (extensions.empty()) return true;
  const std::size_t dot = name.rfind('.');
  // A name whose only dot comes first, such as ".png", counts as having no extension. The last dot
  // decides otherwise: "a.tar.gz" is matched as "gz".
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return std::any_of(extensions.begin(), extensions.end(),
                     [&](const std::string& e) { return same_ascii_folded(ext, e); });
}

// Folders first; names compared without letter case, then byte by byte so
// that the order is total.
bool listed_before(const ListedEntry& a, const ListedEntry& b) {
  if (a.is_folder != b.is_folder) return a.is_folder;
  const auto fold = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
  };
  const std::string fa = fold(a.name);
  const std::string fb = fold(b.name);
  if (fa != fb) return fa < fb;
  // Reached when the names differ in letter case alone: "A.png" comes before "a.png" because the
  // byte 65 is less than 97. The result then does not depend on the order in which the directory
  // gave them.
  return a.name < b.name;
}

std::string unreadable_sentence(int error) {
  switch (error) {
    case ENOENT: return "This folder does not exist.";
    case ENOTDIR: return "That is not a folder.";
    case EACCES:
    case EPERM: return "This folder could not be opened: your account is not allowed to read it.";
    default: return fmt::format("This folder could not be read: {}.", std::strerror(error));
  }
}

}  // namespace

FolderListing list_folder(const std::string& folder, const ListingOptions& options) {
  FolderListing out;
  const fs::path shown = fs::path(folder).lexically_normal();
  std::string text = shown.string();
  // Normalising keeps a trailing slash, so "/a/b/../c/" becomes "/a/c/" and is shown as "/a/c".
  // The size test keeps the root's own slash.
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  out.folder = text;
  // The empty test must come first, since front() needs a character. A NUL is refused because the
  // system call would end the path there and open a different folder.
  if (folder.empty() || folder.front() != '/' || folder.find('\0') != std::string::npos) {
    out.problem = "Only a full path, starting with /, can be listed.";
    return out;
  }
  if (text != "/") out.parent = shown.parent_path().string();
  if (out.parent && out.parent->empty()) out.parent = "/";

  // O_DIRECTORY makes the open fail with ENOTDIR when the path is not a directory, which is what
  // sets names_file below.
  const int dir_fd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    out.names_file = errno == ENOTDIR;
    out.problem = unreadable_sentence(errno);
    return out;
  }
  // On success the stream owns the descriptor and closedir closes it; only the failure branch
  // closes it directly. The error is saved first because close may change errno.
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(dir_fd);
    out.problem = unreadable_sentence(error);
    return out;
  }
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared each round because the calls further down may have set it. An error part way keeps
    // the entries read so far.
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) out.problem = unreadable_sentence(errno);
      break;
    }
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    if (name.front() == '.' && !options.show_hidden) continue;
    // Counted before the extension filter, so the number includes files the filter would have left
    // out.
    if (!crash::is_valid_utf8(name)) {
      ++out.unnamed;
      continue;
    }
    // Metadata only: the entry itself is never opened.
    struct stat st {};
    ListedEntry entry;
    entry.name = std::string(name);
    // The first call follows links, so a link to a folder counts as a folder. If that fails but
    // the entry itself can still be examined, it is a link whose target cannot be reached, and it
    // keeps the defaults: a file of 0 bytes.
    if (::fstatat(dir_fd, d->d_name, &st, 0) == 0) {
      entry.is_folder = S_ISDIR(st.st_mode);
      if (!entry.is_folder) entry.bytes = static_cast<std::uint64_t>(st.st_size);
    } else if (::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // gone since the directory was read
    }
    // Folders skip the extension filter, so that the user can still walk into them.
    if (!entry.is_folder && !accepted_file(entry.name, options.extensions)) continue;
    // Tested after the filters, so exactly 5000 matching entries do not count as truncated; the
    // 5001st does. The ones kept are the first in directory order, not in sorted order, and
    // reading goes on so that the unnamed count covers the whole folder.
    if (out.entries.size() == kMaxListedEntries) {
      out.truncated = true;
      continue;
    }
    out.entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(out.entries.begin(), out.entries.end(), listed_before);
  return out;
}

Json listing_json(const FolderListing& listing) {
  Json o = Json::object();
  o["folder"] = listing.folder;
  o["parent"] = listing.parent ? Json(*listing.parent) : Json(nullptr);
  Json entries = Json::array();
  for (const ListedEntry& e : listing.entries) {
    Json item = Json::object();
    item["name"] = e.name;
    item["folder"] = e.is_folder;
    item["bytes"] = e.bytes;
    entries.push_back(std::move(item));
  }
  o["entries"] = std::move(entries);
  o["problem"] = listing.problem ? Json(*listing.problem) : Json(nullptr);
  o["isFile"] = listing.names_file;
  o["unnamed"] = listing.unnamed;
  o["truncated"] = listing.truncated;
  return o;
}

std::string home_folder(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty() && home->front() == '/') return *home;
  return "/";
}

std::string dialog_start_folder(const chooser::DialogPlan& plan,
                                const std::optional<std::string>& last_used,
                                const EnvLookup& env) {
  // The overloads taking an error code do not throw for file system errors, so a failed step falls
  // through to the next choice. The plan's own folder is not checked for existence, while the last
  // used one is.
  std::error_code ec;
  if (plan.start_folder) {
    const fs::path absolute = fs::absolute(*plan.start_folder, ec);
    if (!ec) return absolute.lexically_normal().string();
  }
  if (last_used && fs::is_directory(*last_used, ec)) return *last_used;
  return home_folder(env);
}

}  // namespace nightloom::shell

/*
 * Each input is checked on disk: a folder is walked with an explicit stack, anything else is
 * judged by its name alone. All finds land in one list, which is sorted and stripped of duplicates
 * at the end. One guard is shared by the walks of all inputs, while each walk keeps its own set of
 * folders already read, so overlapping inputs are read twice and only the final step merges them.
 */
#include "imagebuf/paths.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "imagebuf/frame_meta.hpp"
#include "imagebuf/loader.hpp"

namespace nightloom {
namespace {

// The views point into the caller's string, which must outlive them. Repeated and trailing slashes
// leave no empty parts: "/a//b/" gives "a" and "b".
std::vector<std::string_view> components(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    const std::size_t j = p.find('/', i);
    const std::size_t end = j == std::string_view::npos ? p.size() : j;
    if (end > i) out.push_back(p.substr(i, end - i));
    i = end;
  }
  return out;
}

/// Compares as a path: a leading "/" first, then component by component.
bool path_less(const std::string& a, const std::string& b) {
  const bool ra = !a.empty() && a.front() == '/';
  const bool rb = !b.empty() && b.front() == '/';
  if (ra != rb) return ra;
  const auto ca = components(a);
  const auto cb = components(b);
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

// Built on the sort order so that equal paths are neighbours when duplicates are erased. "a//b"
// equals "a/b", but "./a" and "a" differ.
bool path_equal(const std::string& a, const std::string& b) {
  return !path_less(a, b) && !path_less(b, a);
}

// TIFF is let in by extension because the format test here leaves out the general image kind,
// which would bring in other pictures lying in the folder.
bool kept_inside_folder(std::string_view path) {
  const auto format = frame_format_of(path);
  if (format == FrameFormat::Fits || format == FrameFormat::Xisf ||
      format == FrameFormat::CameraRaw)
    return true;
  const auto ext = lower_extension(path);
  return ext && (*ext == "tif" || *ext == "tiff");
}

bool kept_given_directly(std::string_view path) {
  const auto format = frame_format_of(path);
  if (!format) return false;
  switch (*format) {
    case FrameFormat::Fits:
    case FrameFormat::Xisf:
    case FrameFormat::CameraRaw:
    case FrameFormat::Image:
      return true;
    default:
      return false;
  }
}

std::string join(const std::string& folder, const char* name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

void walk(const std::string& root, std::vector<std::string>& out, WalkGuard& guard) {
  std::vector<std::string> pending{root};
  std::set<std::pair<dev_t, ino_t>> visited;
  while (!pending.empty() && !guard.stopped()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) continue;
    // stat follows links, so a folder reached by another name has the same device and inode and is
    // dropped here.
    if (!visited.insert({st.st_dev, st.st_ino}).second) continue;
    if (!guard.enter_folder(folder, st.st_dev)) continue;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) continue;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // This leaves only the listing loop, so the folder is still closed; the outer loop then asks
      // the guard whether to go on.
      if (!guard.admit_entry(root)) break;
      if (name.starts_with("._") && lossy_utf8(name) == name) continue;
      std::string path = join(folder, e->d_name);
      // The listing's own entry kind spares a query for plain files and
      // folders; links and unknown kinds are asked about, following links.
      bool is_folder = e->d_type == DT_DIR;
      if (e->d_type != DT_DIR && e->d_type != DT_REG) {
        struct stat est {};
        is_folder = ::stat(path.c_str(), &est) == 0 && S_ISDIR(est.st_mode);
      }
      if (is_folder) {
        pending.push_back(std::move(path));
      } else if (kept_inside_folder(path)) {
        out.push_back(std::move(path));
      }
    }
    ::closedir(dir);
  }
}

}  // namespace

std::vector<std::string> expand_paths(const std::vector<std::string>& inputs) {
  WalkGuard guard;
  return expand_paths(inputs, guard);
}

std::vector<std::string> expand_paths(const std::vector<std::string>& inputs, WalkGuard& guard) {
  std::vector<std::string> out;
  for (const std::string& input : inputs) {
    if (guard.stopped()) break;
    struct stat st {};
    // The folder test comes before the name test, so a folder named "x.fits" is walked. A missing
    // path fails stat and is judged by name.
    if (::stat(input.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      walk(input, out, guard);
    } else if (kept_given_directly(input)) {
      out.push_back(input);
    }
  }
  // Stability decides which spelling survives: of "a//b.fits" and "a/b.fits", the one found first
  // is kept.
  std::stable_sort(out.begin(), out.end(), path_less);
  out.erase(std::unique(out.begin(), out.end(), path_equal), out.end());
  return out;
}

}  // namespace nightloom

/*
 * Unpacks a gzip-compressed tar held in memory into an already open folder, dropping the first
 * component of each entry's path. Each entry is checked by name, type and link target, then
 * created relative to a descriptor of its parent, which is reached one folder at a time without
 * following links. Folders stay private and writable while entries arrive, and their recorded
 * modes are set in a last pass. The byte count and the folder table are shared by all entries, so
 * one unpacker serves one archive. A failure ends the run and leaves what was already unpacked to
 * the caller.
 */
#include "update/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "update/records.hpp"

namespace nightloom::update {
namespace {

struct ArchiveDeleter {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};

class UnpackFd {
 public:
  explicit UnpackFd(int fd = -1) : fd_(fd) {}
  ~UnpackFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UnpackFd(UnpackFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // Swapping hands the old descriptor to the source object, whose destructor closes it;
  // open_parent relies on this when it steps down a folder.
  UnpackFd& operator=(UnpackFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  [[nodiscard]] int get() const { return fd_; }
 private:
  int fd_;
};

UpdateError unsafe(std::string_view entry) { return {UpdateError::Kind::unsafe_path, std::string(entry)}; }
UpdateError unpack_io(std::string text) { return {UpdateError::Kind::io, std::move(text)}; }
UpdateError io_errno(int e) { return unpack_io(SystemError{e}.message()); }

UpdateError damaged(archive* a) {
  // The text belongs to the archive object, so it is formatted into a string of its own before
  // that object is freed.
  const char* why = archive_error_string(a);
  return unpack_io(
      fmt::format("the update archive is damaged: {}", why != nullptr ? why : "unreadable data"));
}

/// The kept names of an entry path, or none for a ".." after the first.
std::optional<std::vector<std::string>> kept_names(std::string_view path) {
  // "top/bin/x" gives bin and x, and "/bin/x" gives the same, since the root took the first place.
  // "./top/x" keeps top, because the dot was the first component. "top" alone gives an empty list,
  // meaning the top folder.
  std::vector<std::string> names;
  bool first = path.empty() || path.front() != '/';  // a root is itself the first component
  if (!first) path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (first) {
      first = false;
    } else if (part == "..") {
      return std::nullopt;
    } else if (!part.empty() && part != ".") {
      names.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return names;
}

/// Whether a link at `depth` folders below the top, pointing at `target`,
/// stays inside: relative, its ".." only in front and no more than `depth`.
bool link_stays_inside(std::string_view target, std::size_t depth) {
  if (target.empty() || target.front() == '/') return false;
  std::size_t ups = 0;
  bool descended = false;
  while (true) {
    const auto slash = target.find('/');
    const std::string_view part = target.substr(0, slash);
    if (part == "..") {
      // Once a name has been entered, a later ".." is refused even if it would stay inside,
      // because that name may itself be a link leading elsewhere. At depth 1, as for bin/x,
      // "../lib/y" passes and "../../y" does not.
      if (descended || ++ups > depth) return false;
    } else if (!part.empty() && part != ".") {
      descended = true;
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += '/';
    out += n;
  }
  return out;
}

// A folder made during unpacking, with the mode it is to get at the end; 0755 stands in when the
// archive has no entry for it.
struct Folder {
  std::vector<std::string> names;
  mode_t mode = 0755;
};

class Unpacker {
 public:
  Unpacker(int dest, const UnpackLimits& limits) : dest_(dest), limits_(limits) {}

  std::expected<void, UpdateError> run(std::string_view bytes) {
    std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
    if (!a) return std::unexpected(unpack_io("the update archive cannot be read"));
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
      return std::unexpected(damaged(a.get()));
    std::size_t entries = 0;
    while (true) {
      archive_entry* entry = nullptr;
      const int r = archive_read_next_header(a.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      // A warning still leaves a usable entry, so only worse results end the run.
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(damaged(a.get()));
      // libarchive also reads a plain tar when just the gzip filter is enabled, so the compression
      // is checked here, once a header has been read and the filter is known.
      if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
        return std::unexpected(unpack_io("the update archive is not gzip-compressed"));
      if (++entries > limits_.max_entries)
        return std::unexpected(unpack_io(
            fmt::format("the update archive holds more than {} entries", limits_.max_entries)));
      if (auto done = one(a.get(), entry); !done) return done;
    }
    return apply_folder_modes();
  }

 private:
  std::expected<void, UpdateError> one(archive* a, archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    const std::string stored = raw != nullptr ? raw : "";
    const auto names = kept_names(stored);
    if (!names) return std::unexpected(unsafe(stored));
    // A hard link is refused before the type is looked at, since such an entry can otherwise pass
    // for a regular file.
    if (archive_entry_hardlink(entry) != nullptr) return std::unexpected(unsafe(stored));
    const mode_t type = archive_entry_filetype(entry);
    // Only the permission bits are kept; set-user-ID, set-group-ID and sticky bits are dropped.
    const mode_t mode = archive_entry_perm(entry) & 0777;
    if (type != AE_IFDIR && type != AE_IFREG && type != AE_IFLNK) return std::unexpected(unsafe(stored));
    if (names->empty()) {
      if (type != AE_IFDIR) return std::unexpected(unsafe(stored));
      return {};  // the top folder itself
    }
    auto parent = open_parent(*names, stored);
    if (!parent) return std::unexpected(parent.error());
    const std::string& name = names->back();
    const int pfd = parent->get();
    if (type == AE_IFDIR) {
      // Made private for now; its own bits are set when everything is in.
      if (::mkdirat(pfd, name.c_str(), 0700) != 0) {
        const int e = errno;
        struct stat st {};
        // The folder may exist already, made for an earlier entry below it or by a repeated entry.
        // Anything else under that name, a link included, is refused.
        if (e != EEXIST || ::fstatat(pfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
          return std::unexpected(e == EEXIST ? unsafe(stored) : io_errno(e));
      }
      // Replaces the 0755 that open_parent may have noted when a file came before its folder's
      // entry.
      folders_[join(*names)] = Folder{*names, mode};  // its own entry wins
      return {};
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      // The depth leaves out the link's own name, because a relative target is resolved from the
      // folder holding the link.
      if (target == nullptr || !link_stays_inside(target, names->size() - 1)) return std::unexpected(unsafe(stored));
      if (::symlinkat(target, pfd, name.c_str()) != 0) return std::unexpected(io_errno(errno));
      return {};
    }
    // O_EXCL makes a second entry of the same name an error, so nothing already unpacked is
    // overwritten.
    UnpackFd file(
        ::openat(pfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return std::unexpected(io_errno(errno));
    std::uint64_t end = 0;  // the file's length so far
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    while (true) {
      const int r = archive_read_data_block(a, &block, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::unexpected(damaged(a));
      // written_ never exceeds the limit, so the subtraction cannot wrap. With a limit of 100 and
      // 90 written, a block of 11 is refused and one of 10 fits.
      if (offset < 0 || static_cast<std::uint64_t>(offset) > limits_.max_bytes ||
          size > limits_.max_bytes - written_) {
        return std::unexpected(unpack_io(
            fmt::format("the update archive unpacks to more than {} bytes", limits_.max_bytes)));
      }
      written_ += size;
      end = std::max<std::uint64_t>(end, static_cast<std::uint64_t>(offset) + size);
      const char* p = static_cast<const char*>(block);
      std::size_t done = 0;
      while (done < size) {
        // Written at the block's own offset because a sparse file's blocks may leave gaps, which
        // then read as zeros.
        const ssize_t w = ::pwrite(file.get(), p + done, size - done, offset + static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return std::unexpected(io_errno(errno));
        done += static_cast<std::size_t>(w);
      }
    }
    // A sparse tail has no data block: the file takes its recorded size,
    // which counts against the limit like written bytes.
    const la_int64_t declared = archive_entry_size(entry);
    // With 100 bytes declared and the last block ending at 60, the tail is 40 and ftruncate
    // extends the file to 100.
    if (declared > 0 && static_cast<std::uint64_t>(declared) > end) {
      const std::uint64_t tail = static_cast<std::uint64_t>(declared) - end;
      if (tail > limits_.max_bytes - written_)
        return std::unexpected(unpack_io(
            fmt::format("the update archive unpacks to more than {} bytes", limits_.max_bytes)));
      written_ += tail;
      if (::ftruncate(file.get(), declared) != 0) return std::unexpected(io_errno(errno));
    }
    // Set through the descriptor after writing, so the umask does not alter the recorded bits.
    if (::fchmod(file.get(), mode) != 0) return std::unexpected(io_errno(errno));
    return {};
  }

  /// The folder that will hold the last name, made on the way where
  /// missing, each step opened without following a link.
  std::expected<UnpackFd, UpdateError> open_parent(const std::vector<std::string>& names,
                                                   const std::string& stored) {
    // A duplicate, so that closing it does not close the caller's descriptor.
    UnpackFd current(::fcntl(dest_, F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) return std::unexpected(io_errno(errno));
    // Stops before the last name, which the caller creates itself; a single name gives the top
    // folder.
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      const char* name = names[i].c_str();
      int fd = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        if (::mkdirat(current.get(), name, 0700) != 0 && errno != EEXIST) return std::unexpected(io_errno(errno));
        std::vector<std::string> made(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        // try_emplace keeps a mode already recorded for this folder; a later entry of its own can
        // still replace the 0755.
        folders_.try_emplace(join(made), Folder{made, 0755});
        fd = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      // errno comes from whichever openat ran last, the first try or the one after mkdirat.
      if (fd < 0) {
        // Through a link or a file: never followed.
        if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(unsafe(stored));
        return std::unexpected(io_errno(errno));
      }
      current = UnpackFd(fd);
    }
    return current;
  }

  std::expected<void, UpdateError> apply_folder_modes() {
    // Reverse path order puts every folder before its parent, so a folder
    // made read-only never blocks one below it.
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
      const Folder& f = it->second;
      // The walk needs each folder above to be still readable and searchable, which holds because
      // those get their modes later: "a/b" sorts after "a" and is therefore handled first.
      auto parent = open_parent(f.names, it->first);
      if (!parent) return std::unexpected(parent.error());
      if (::fchmodat(parent->get(), f.names.back().c_str(), f.mode, 0) != 0) return std::unexpected(io_errno(errno));
    }
    return {};
  }

  int dest_;
  UnpackLimits limits_;
  // Total over all files, sparse tails included, so many small files meet the same limit as one
  // large one.
  std::uint64_t written_ = 0;
  std::map<std::string, Folder> folders_;  ///< by their path below the top
};

}  // namespace

std::expected<void, UpdateError> unpack_archive(std::string_view archive, int dest_fd, const UnpackLimits& limits) {
  return Unpacker(dest_fd, limits).run(archive);
}

}  // namespace nightloom::update

#include "engine/export/part_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "util/atomic_file.hpp"

namespace nightloom::exporting {

namespace {

std::string sys_text(int err) { return std::string(std::strerror(err)); }

/// Entries of the destination's folder the search for stale part files
/// reads at most: a folder of that size is not one anyone exports into.
constexpr std::uint64_t kStalePartScanLimit = 100000;

/// Whether `name` is "<file>.<16 lower-case hex digits>.part".
bool is_part_name_of(std::string_view name, std::string_view file) {
  constexpr std::size_t kSuffixBytes = 1 + 16 + 5;  // ".<digits>.part"
  return name.size() == file.size() + kSuffixBytes && name.starts_with(file) && is_part_file_name(name);
}

/// 64 random bits for the part name; a clash is refused by O_EXCL and retried.
std::uint64_t random_suffix() {
  std::uint64_t v = 0;
  if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    // No entropy source: fall back to the clock and the process id; the
    // exclusive create still guarantees a fresh file.
    struct timespec ts {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    v = (static_cast<std::uint64_t>(ts.tv_nsec) << 20) ^ static_cast<std::uint64_t>(ts.tv_sec) ^
        (static_cast<std::uint64_t>(::getpid()) << 44);
  }
  return v;
}

}  // namespace

std::string part_file_failure(std::string_view step, const std::filesystem::path& destination, int err) {
  return fmt::format("Could not {} {}: {}", step, destination.native(), sys_text(err));
}

std::expected<void, std::string> make_parent_folders(const std::filesystem::path& destination) {
  if (!destination.has_parent_path()) return {};
  std::error_code ec;
  std::filesystem::create_directories(destination.parent_path(), ec);
  if (ec) {
    return std::unexpected(
        fmt::format("Could not make the folder {}: {}", destination.parent_path().native(), ec.message()));
  }
  return {};
}

std::uint64_t remove_stale_parts(const std::filesystem::path& destination) {
  const std::string file = destination.filename().native();
  if (file.empty()) return 0;
  const std::filesystem::path folder = destination.has_parent_path() ? destination.parent_path() : ".";
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return 0;
  }
  std::uint64_t removed = 0;
  std::uint64_t seen = 0;
  const uid_t me = ::geteuid();
  while (const dirent* e = ::readdir(dir)) {
    if (++seen > kStalePartScanLimit) break;
    // Only this destination's own parts: a part file of another name in
    // the user's folder may be any program's, and stays.
    if (!is_part_name_of(e->d_name, file)) continue;
    // Never through a link, and never blocking on a pipe or device.
    const int fd = ::openat(dir_fd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {};
    // Ours: a regular file of this user that no export holds its lock on
    // (a live export keeps it from creation to rename; a killed one's lock
    // went with its process).
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == me &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat named {};
      if (::fstatat(dir_fd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
          named.st_ino == held.st_ino && ::unlinkat(dir_fd, e->d_name, 0) == 0) {
        ++removed;
      }
    }
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

std::expected<PartFile, std::string> PartFile::create(const std::filesystem::path& destination,
                                                      std::size_t buffer_bytes) {
  (void)remove_stale_parts(destination);
  PartFile f;
  f.destination_ = destination;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::filesystem::path part = destination;
    part += fmt::format(".{:016x}.part", random_suffix());
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno != EEXIST) return std::unexpected(part_file_failure("create", destination, errno));
      continue;
    }
    // The lock marks the part as a live export's. A sweep by another export
    // that opened the file before the lock was taken may have removed it:
    // then it has no name left, and a fresh one is made.
    // A file system without locks takes none here, and its sweeps, which
    // need the lock, remove nothing.
    struct stat st {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 && st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    f.part_ = std::move(part);
    f.fd_ = fd;
    f.lock_fd_ = ::dup(fd);  // keeps the lock from close() to the rename
    f.live_ = true;
    f.capacity_ = buffer_bytes;
    if (buffer_bytes > 0) f.buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_bytes);
    return f;
  }
  return std::unexpected(part_file_failure("create", destination, EEXIST));
}

PartFile::PartFile(PartFile&& other) noexcept
    : destination_(std::move(other.destination_)),
      part_(std::move(other.part_)),
      fd_(std::exchange(other.fd_, -1)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      error_(other.error_),
      live_(std::exchange(other.live_, false)),
      buffer_(std::move(other.buffer_)),
      capacity_(other.capacity_),
      used_(std::exchange(other.used_, 0)),
      reserved_(std::exchange(other.reserved_, 0)) {}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    discard();
    destination_ = std::move(other.destination_);
    part_ = std::move(other.part_);
    fd_ = std::exchange(other.fd_, -1);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    error_ = other.error_;
    live_ = std::exchange(other.live_, false);
    buffer_ = std::move(other.buffer_);
    capacity_ = other.capacity_;
    used_ = std::exchange(other.used_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
  }
  return *this;
}

PartFile::~PartFile() { discard(); }

void PartFile::release_lock() noexcept {
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

void PartFile::discard() noexcept {
  if (live_) {
    ::unlink(part_.c_str());
    live_ = false;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  release_lock();
}

void PartFile::write_through(const std::uint8_t* p, std::size_t n) {
  while (n > 0 && error_ == 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return;
    }
    if (w == 0) {
      error_ = EIO;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

void PartFile::flush_buffer() {
  if (used_ > 0) write_through(buffer_.get(), used_);
  used_ = 0;
}

void PartFile::write(std::span<const std::uint8_t> bytes) {
  if (error_ != 0 || fd_ < 0) {
    if (fd_ < 0 && error_ == 0) error_ = EBADF;
    return;
  }
  if (bytes.size() >= capacity_) {
    flush_buffer();
    write_through(bytes.data(), bytes.size());
    return;
  }
  if (used_ + bytes.size() > capacity_) flush_buffer();
  std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

void PartFile::reserve(std::uint64_t bytes) noexcept {
  if (fd_ < 0 || bytes == 0 || bytes > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return;
  if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes)) == 0) {
    reserved_ = std::max(reserved_, bytes);
  }
}

void PartFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  if (error_ != 0 || fd_ < 0) {
    if (fd_ < 0 && error_ == 0) error_ = EBADF;
    return;
  }
  flush_buffer();
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  auto at = static_cast<off_t>(offset);
  while (n > 0 && error_ == 0) {
    const ssize_t w = ::pwrite(fd_, p, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return;
    }
    if (w == 0) {
      error_ = EIO;
      return;
    }
    p += w;
    at += w;
    n -= static_cast<std::size_t>(w);
  }
}

std::string PartFile::error_text() const {
  return error_ == 0 ? std::string() : part_file_failure("write", destination_, error_);
}

std::expected<void, std::string> PartFile::close() {
  if (fd_ < 0) return error_ == 0 ? std::expected<void, std::string>() : std::unexpected(error_text());
  flush_buffer();
  if (reserved_ > 0) {
    // Cutting the file at its own length gives back the room set aside
    // past it; it only costs disk space when it fails.
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) < reserved_) {
      (void)::ftruncate(fd_, st.st_size);
    }
  }
  if (::close(fd_) != 0 && error_ == 0) error_ = errno;
  fd_ = -1;
  if (error_ != 0) return std::unexpected(error_text());
  return {};
}

std::expected<std::uint64_t, std::string> PartFile::size_on_disk() const {
  struct stat st {};
  const int rc = fd_ >= 0 ? ::fstat(fd_, &st) : ::lstat(part_.c_str(), &st);
  if (rc != 0) return std::unexpected(part_file_failure("measure what was written to", destination_, errno));
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, std::string> PartFile::commit() {
  if (fd_ >= 0) {
    if (auto closed = close(); !closed) return closed;
  }
  if (error_ != 0) return std::unexpected(error_text());
  if (!live_) return std::unexpected(part_file_failure("move the finished file to", destination_, ENOENT));
  if (::rename(part_.c_str(), destination_.c_str()) != 0) {
    return std::unexpected(part_file_failure("move the finished file to", destination_, errno));
  }
  live_ = false;
  release_lock();
  return {};
}

}  // namespace nightloom::exporting

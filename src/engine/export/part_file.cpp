#include "engine/export/part_file.hpp"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace nightloom::exporting {

namespace {

std::string sys_text(int err) { return std::string(std::strerror(err)); }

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

std::expected<PartFile, std::string> PartFile::create(const std::filesystem::path& destination,
                                                      std::size_t buffer_bytes) {
  PartFile f;
  f.destination_ = destination;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::filesystem::path part = destination;
    part += fmt::format(".{:016x}.part", random_suffix());
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      f.part_ = std::move(part);
      f.fd_ = fd;
      f.live_ = true;
      f.capacity_ = buffer_bytes;
      if (buffer_bytes > 0) f.buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_bytes);
      return f;
    }
    if (errno != EEXIST) return std::unexpected(sys_text(errno));
  }
  return std::unexpected(sys_text(EEXIST));
}

PartFile::PartFile(PartFile&& other) noexcept
    : destination_(std::move(other.destination_)),
      part_(std::move(other.part_)),
      fd_(std::exchange(other.fd_, -1)),
      error_(other.error_),
      live_(std::exchange(other.live_, false)),
      buffer_(std::move(other.buffer_)),
      capacity_(other.capacity_),
      used_(std::exchange(other.used_, 0)) {}

PartFile& PartFile::operator=(PartFile&& other) noexcept {
  if (this != &other) {
    discard();
    destination_ = std::move(other.destination_);
    part_ = std::move(other.part_);
    fd_ = std::exchange(other.fd_, -1);
    error_ = other.error_;
    live_ = std::exchange(other.live_, false);
    buffer_ = std::move(other.buffer_);
    capacity_ = other.capacity_;
    used_ = std::exchange(other.used_, 0);
  }
  return *this;
}

PartFile::~PartFile() { discard(); }

void PartFile::discard() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (live_) {
    ::unlink(part_.c_str());
    live_ = false;
  }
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

std::string PartFile::error_text() const { return error_ == 0 ? std::string() : sys_text(error_); }

std::expected<void, std::string> PartFile::close() {
  if (fd_ < 0) return error_ == 0 ? std::expected<void, std::string>() : std::unexpected(sys_text(error_));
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
  if (error_ != 0) return std::unexpected(sys_text(error_));
  return {};
}

std::expected<std::uint64_t, std::string> PartFile::size_on_disk() const {
  struct stat st {};
  const int rc = fd_ >= 0 ? ::fstat(fd_, &st) : ::lstat(part_.c_str(), &st);
  if (rc != 0) return std::unexpected(sys_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, std::string> PartFile::commit() {
  if (fd_ >= 0) {
    if (auto closed = close(); !closed) return closed;
  }
  if (error_ != 0) return std::unexpected(sys_text(error_));
  if (!live_) return std::unexpected(sys_text(ENOENT));
  if (::rename(part_.c_str(), destination_.c_str()) != 0) return std::unexpected(sys_text(errno));
  live_ = false;
  return {};
}

}  // namespace nightloom::exporting

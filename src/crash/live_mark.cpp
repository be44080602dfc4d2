#include "crash/live_mark.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace nightloom::crash {

namespace fs = std::filesystem;

fs::path live_mark_path(const fs::path& thing) {
  fs::path mark = thing;
  mark += kLiveSuffix;
  return mark;
}

LiveMark::LiveMark(const fs::path& thing) : mark_(live_mark_path(thing)) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(mark_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Another process may have removed a dead mark of this name between the
    // open and the lock: then the lock holds a file without a name, and a
    // fresh one is made.
    struct stat held {}, named {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &held) == 0 && ::lstat(mark_.c_str(), &named) == 0 &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      fd_ = fd;
      return;
    }
    ::close(fd);
  }
}

LiveMark::~LiveMark() { release(); }

LiveMark::LiveMark(LiveMark&& other) noexcept : mark_(std::move(other.mark_)), fd_(std::exchange(other.fd_, -1)) {}

LiveMark& LiveMark::operator=(LiveMark&& other) noexcept {
  if (this != &other) {
    release();
    mark_ = std::move(other.mark_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void LiveMark::release() noexcept {
  if (fd_ < 0) return;
  // Unlinked while still locked: nobody takes a mark of a live holder.
  ::unlink(mark_.c_str());
  ::close(fd_);
  fd_ = -1;
}

bool mark_held(const fs::path& thing) {
  const int fd = ::open(live_mark_path(thing).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

void remove_dead_mark(const fs::path& mark) {
  const int fd = ::open(mark.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat held {}, named {};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
      ::lstat(mark.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
    ::unlink(mark.c_str());
  }
  ::close(fd);
}

}  // namespace nightloom::crash

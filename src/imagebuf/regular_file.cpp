/*
 * The file is opened first and then examined through its descriptor, so the kind and size checked
 * belong to the very file that is read later. RegularFile owns that descriptor, with -1 meaning
 * none, and gives it up by move or release. Reads name their offset and leave the descriptor's
 * position alone.
 */
#include "imagebuf/regular_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "imagebuf/loader.hpp"

namespace nightloom {

std::string OpenRefusal::text() const {
  if (!sentence.empty()) return sentence;
  return std::error_code(system_error, std::system_category()).message();
}

// Only the descriptor is taken; the source keeps its size, so its fd tells whether it still holds
// a file.
RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

int RegularFile::release() noexcept { return std::exchange(fd_, -1); }

std::size_t RegularFile::read_some(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file and a negative count is an error other than an interruption; the
    // caller sees both as a short count.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::string not_regular_file_sentence(const std::string& path, mode_t mode) {
  const char* what = "not a regular file";
  if (S_ISFIFO(mode)) {
    what = "a named pipe (FIFO)";
  } else if (S_ISCHR(mode)) {
    what = "a character device";
  } else if (S_ISBLK(mode)) {
    what = "a block device";
  } else if (S_ISSOCK(mode)) {
    what = "a socket";
  }
  const std::string name = file_name_for_sentence(path);
  if (std::string_view(what) == "not a regular file")
    return fmt::format("{} is not a regular file; only regular files can be read", name);
  return fmt::format("{} is {}, not a regular file; only regular files can be read", name, what);
}

std::expected<RegularFile, OpenRefusal> open_regular_file(const std::string& path) {
  // O_NONBLOCK: opening a FIFO that has no writer returns at once instead
  // of waiting for one; for a regular file the flag changes nothing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // A socket cannot be opened at all; say what it is rather than ENXIO.
    struct stat st {};
    // With no descriptor to examine, the path itself has to be looked up again.
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
      return std::unexpected(OpenRefusal{0, not_regular_file_sentence(path, st.st_mode)});
    return std::unexpected(OpenRefusal{err, {}});
  }
  // The descriptor gets its owner before the checks, so each refusal below closes it on return.
  RegularFile file;
  file.fd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(OpenRefusal{errno, {}});
  // Opening a folder read-only succeeds, so the system's refusal has to be supplied here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(OpenRefusal{EISDIR, {}});
  if (!S_ISREG(st.st_mode))
    return std::unexpected(OpenRefusal{0, not_regular_file_sentence(path, st.st_mode)});
  file.size_ = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return file;
}

std::string read_regular_file_prefix(const std::string& path, std::size_t limit) {
  auto file = open_regular_file(path);
  if (!file) return {};
  // The smaller value is taken in 64 bits before narrowing. The size dates from opening, so later
  // growth is not read, and a file that shrank is trimmed by the resize below.
  std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(limit, file->size())), '\0');
  const std::size_t got =
      file->read_some(0, std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  out.resize(got);
  return out;
}

}  // namespace nightloom

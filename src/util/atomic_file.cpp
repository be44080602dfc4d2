/*
 * Replaces files whole: the content goes into a new ".part" file beside the target, which is then
 * renamed over it, so a reader finds the old content or the new but no mixture. When writing
 * fails, the part file is removed and the target stays as it was. A process that dies midway
 * leaves its part file behind; remove_leftover_part_files later finds such files by name and age.
 */
#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "util/uuid.hpp"

namespace nightloom {

namespace {

constexpr std::string_view kPartSuffix = ".part";
constexpr std::size_t kPartIdDigits = 16;

// Lower case only, as part_id writes its digits.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// 16 hexadecimal digits that no other writer of this process or another one
// picks: random bytes, mixed with a counter should the random source fail.
std::string part_id() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t v = 0;
  if (!system_random_bytes(&v, sizeof v)) {
    v = (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  // Padded to 16 digits, so that even a small value such as 2a fits the fixed length
  // is_part_file_name expects.
  return fmt::format("{:016x}", v);
}

}  // namespace

bool is_part_file_name(std::string_view name) {
  if (!name.ends_with(kPartSuffix)) return false;
  name.remove_suffix(kPartSuffix.size());
  // This also keeps the index below in range. "a.0123456789abcdef.part" is the shortest form that
  // passes: 18 characters are left without the suffix.
  if (name.size() < kPartIdDigits + 2) return false;  // at least "x." before the digits
  const std::string_view id = name.substr(name.size() - kPartIdDigits);
  if (name[name.size() - kPartIdDigits - 1] != '.') return false;
  for (char c : id) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

std::expected<void, std::string> write_file_streamed(
    const std::filesystem::path& path,
    const std::function<std::expected<void, std::string>(const ChunkSink&)>& produce, unsigned mode) {
  std::filesystem::path part;
  int fd = -1;
  // A name taken already (by a link planted there, or by chance) is passed
  // over for another; O_EXCL with O_NOFOLLOW never opens an existing entry.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    part = path;
    // Staying in the target's folder keeps the rename within one file system.
    part += "." + part_id() + std::string(kPartSuffix);
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                static_cast<mode_t>(mode));
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // Keeps the first write failure. It is looked at again after `produce`, so a producer that
  // ignores the sink's false still cannot get a cut-off file renamed into place.
  int error = 0;
  const ChunkSink sink = [&](std::string_view bytes) {
    if (error != 0) return false;
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      // A write may take only part of the bytes, so the loop goes on from where it stopped.
      const ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        return false;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  };
  std::expected<void, std::string> produced;
  try {
    produced = produce(sink);
  } catch (...) {
    ::close(fd);
    ::unlink(part.c_str());
    throw;
  }
  // Closing can report a write error that came late, so it happens before the rename; an earlier
  // error is kept.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (!produced) {
    ::unlink(part.c_str());
    return produced;
  }
  // A link at `path` is itself replaced, not followed, and the file has the mode given here, not
  // that of the one it replaces.
  if (error == 0 && ::rename(part.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(part.c_str());
    return std::unexpected(std::string(std::strerror(error)));
  }
  return {};
}

std::expected<void, std::string> write_file_replacing(const std::filesystem::path& path,
                                                      std::string_view bytes, unsigned mode) {
  return write_file_streamed(
      path, [&](const ChunkSink& sink) -> std::expected<void, std::string> {
        sink(bytes);
        return {};
      },
      mode);
}

bool is_leftover_age(const struct timespec& mtime, std::chrono::system_clock::time_point now) {
  const auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(mtime.tv_sec) + std::chrono::nanoseconds(mtime.tv_nsec)));
  // A time in the future, as after the clock was set back, does not count as old.
  return modified <= now && now - modified >= kLeftoverPartAge;
}

std::size_t remove_leftover_part_files(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  const auto now = std::chrono::system_clock::now();
  std::size_t removed = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (!is_part_file_name(path.filename().native())) continue;
    struct stat own {};
    // lstat judges a link itself and not its target.
    if (::lstat(path.c_str(), &own) != 0 || S_ISDIR(own.st_mode)) continue;
    // A young part file may belong to a writer still at work.
    if (!is_leftover_age(own.st_mtim, now)) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace nightloom

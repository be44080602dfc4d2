/*
 * Opens a regular file and reads exact byte ranges from it by position. open_regular_file does the
 * opening, and its two kinds of refusal are mapped onto IoFailure. Reads pass their own offset to
 * pread, so calls do not depend on a shared file position or on each other's order.
 */
#include "xisf/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "imagebuf/regular_file.hpp"

namespace nightloom::xisf {

namespace {
IoFailure errno_failure(int e) { return {false, std::strerror(e)}; }
}  // namespace

std::expected<ReadOnlyFile, IoFailure> ReadOnlyFile::open(const std::filesystem::path& path) {
  auto opened = open_regular_file(path.string());
  if (!opened) {
    if (opened.error().system_error != 0) return std::unexpected(errno_failure(opened.error().system_error));
    return std::unexpected(IoFailure{false, std::move(opened.error().sentence), true});
  }
  return ReadOnlyFile(std::move(*opened));
}

std::expected<void, IoFailure> ReadOnlyFile::read_at(std::uint64_t offset, std::uint64_t count,
                                                     std::vector<std::uint8_t>& out,
                                                     std::size_t chunk) const {
  while (count > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, chunk));
    const std::size_t base = out.size();
    out.resize(base + want);
    // Such an offset does not fit off_t and would change value in the cast, so it is reported as
    // end of file.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      out.resize(base);
      return std::unexpected(IoFailure{true, {}});
    }
    const ssize_t got = ::pread(file_.fd(), out.data() + base, want, static_cast<off_t>(offset));
    if (got < 0) {
      // errno is saved first because later calls may overwrite it. An interrupted read retries
      // with offset and count unchanged.
      const int e = errno;
      out.resize(base);
      if (e == EINTR) continue;
      return std::unexpected(errno_failure(e));
    }
    // Trims to what arrived: if 6 of 10 bytes come, the next pass asks for 4.
    out.resize(base + static_cast<std::size_t>(got));
    if (got == 0) return std::unexpected(IoFailure{true, {}});
    offset += static_cast<std::uint64_t>(got);
    count -= static_cast<std::uint64_t>(got);
  }
  return {};
}

}  // namespace nightloom::xisf

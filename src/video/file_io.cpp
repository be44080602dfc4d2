/*
 * Opens a capture file and serves all-or-nothing reads from it, turning the opener's failures into
 * video errors.
 */
#include "video/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "imagebuf/regular_file.hpp"

namespace nightloom::video {

std::expected<ReadFile, VideoError> ReadFile::open(const std::string& path) {
  auto opened = open_regular_file(path);
  if (!opened) {
    // Without a system error code there is only the opener's own sentence to pass on.
    if (opened.error().system_error == 0) return std::unexpected(VideoError::other(opened.error().sentence));
    return std::unexpected(VideoError::io(opened.error().text()));
  }
  return ReadFile(std::move(*opened));
}

bool ReadFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // Written as a subtraction because offset + out.size() could wrap around and pass.
  if (offset > size() || out.size() > size() - offset) return false;
  return read_some(offset, out) == out.size();
}

}  // namespace nightloom::video

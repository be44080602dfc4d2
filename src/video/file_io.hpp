// Positioned reads of one capture file, for the video readers.
//
// The file is opened without blocking (a FIFO or device never hangs the
// reader) and must be a regular file; its length comes from the open
// handle, so every size a header or index claims can be checked against it
// before any buffer is allocated. Reads are positioned (pread): one handle
// may serve many threads, and nothing is read past the file's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

#include "imagebuf/regular_file.hpp"
#include "video/video_error.hpp"

namespace nightloom::video {

class ReadFile {
 public:
  /// Opens `path` for reading; Io with the system's text when it cannot be
  /// opened or examined, Other with a sentence naming the file when it is
  /// not a regular file.
  [[nodiscard]] static std::expected<ReadFile, VideoError> open(const std::string& path);

  [[nodiscard]] std::uint64_t size() const noexcept { return file_.size(); }
  /// Fills `out` from `offset`; false on a short read or an error.
  [[nodiscard]] bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  /// Up to out.size() bytes from `offset`; the count read, short at the end
  /// of the file or on an error.
  [[nodiscard]] std::size_t read_some(std::uint64_t offset, std::span<std::uint8_t> out) const {
    return file_.read_some(offset, out);
  }

 private:
  explicit ReadFile(RegularFile file) : file_(std::move(file)) {}
  RegularFile file_;
};

/// Little-endian integers from a byte buffer (the caller checks the bounds).
[[nodiscard]] inline std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
[[nodiscard]] inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace nightloom::video

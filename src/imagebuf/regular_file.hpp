// Opening a file that a user named, for reading.
//
// Any path a request carries may name a FIFO, a device or a socket. Opening
// one of those for reading can block for good (a FIFO waits for a writer) or
// never end (/dev/zero), so every reader opens through here: the file is
// opened without blocking, examined through the open handle, and refused
// unless it is a regular file, before a single byte is read. A folder keeps
// the system's own refusal ("Is a directory"), as the readers always gave.
//
// Sentences (the file named by its last path component):
//   "{name} is a named pipe (FIFO), not a regular file; only regular files can be read"
//   (likewise "a character device", "a block device", "a socket",
//   "not a regular file" for any other kind).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace nightloom {

/// Why a file was not opened: the system's error number, or (when that is
/// 0) a sentence naming the file and what it is instead of a regular file.
struct OpenRefusal {
  int system_error = 0;
  std::string sentence;
  /// The sentence, or `system_text` of the error number.
  [[nodiscard]] std::string text() const;
};

/// A regular file open for reading; the descriptor is closed on destruction.
class RegularFile {
 public:
  RegularFile() = default;
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
  /// Gives up the descriptor (the caller closes it).
  [[nodiscard]] int release() noexcept;
  /// Up to out.size() bytes from `offset`: the count read, short at the end
  /// of the file or on an error.
  [[nodiscard]] std::size_t read_some(std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  friend std::expected<RegularFile, OpenRefusal> open_regular_file(const std::string& path);
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

/// Opens `path` read-only without blocking and keeps it only when it is a
/// regular file (links followed).
[[nodiscard]] std::expected<RegularFile, OpenRefusal> open_regular_file(const std::string& path);

/// The refusal sentence for a file of `mode` (a stat mode that is neither a
/// regular file nor a folder), naming the file of `path`.
[[nodiscard]] std::string not_regular_file_sentence(const std::string& path, mode_t mode);

/// At most `limit` bytes from the start of a regular file; empty when the
/// file cannot be opened, is not a regular file, or cannot be read.
[[nodiscard]] std::string read_regular_file_prefix(const std::string& path, std::size_t limit);

}  // namespace nightloom

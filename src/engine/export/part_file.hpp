// A file that appears at its destination only when it is complete.
//
// The bytes go to "<destination>.<16 hex digits>.part" in the same folder
// (a fresh random name, created exclusively and never through a link, mode
// 0666 before the process mask), through a buffer of the chosen size. A
// part file that is not committed is removed when the object goes away, so
// a failure leaves neither a part file nor a half-written destination, and
// an earlier file at the destination stays as it was until the rename.
//
// Write errors are sticky: the first one is kept and later writes do
// nothing. Every failure names the destination and the step, with the
// system's own sentence (strerror): "Could not create {path}: {why}",
// "Could not write {path}: {why}", "Could not move the finished file to
// {path}: {why}" (the rename), "Could not measure what was written to
// {path}: {why}".
//
// Stale part files: a live part file holds an exclusive lock (flock) from
// its creation to its rename or removal. Before a new part is created, the
// part files of the same destination that are provably left over from an
// export that died (named "<file>.<16 lower-case hex digits>.part", a
// regular file of this user, and no lock held on it) are removed; anything
// else is left alone, part files of other names included, whichever program
// wrote them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace nightloom::exporting {

/// "Could not {step} {destination}: {system sentence}".
[[nodiscard]] std::string part_file_failure(std::string_view step, const std::filesystem::path& destination,
                                            int err);

/// Creates the missing folders above `destination` (0777 before the mask);
/// fails with "Could not make the folder {folder}: {system sentence}".
[[nodiscard]] std::expected<void, std::string> make_parent_folders(const std::filesystem::path& destination);

/// Removes the stale part files of `destination` (see above); answers how
/// many went. Reads at most 100000 entries of the folder.
std::uint64_t remove_stale_parts(const std::filesystem::path& destination);

class PartFile {
 public:
  /// Creates the part file beside `destination`, after removing the
  /// destination's stale part files.
  [[nodiscard]] static std::expected<PartFile, std::string> create(
      const std::filesystem::path& destination, std::size_t buffer_bytes);

  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&& other) noexcept;
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile();

  /// Appends bytes (buffered; a span at least as long as the buffer is
  /// written straight through after the buffer is flushed).
  void write(std::span<const std::uint8_t> bytes);
  void write(const void* data, std::size_t size) {
    write(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size));
  }
  /// Overwrites bytes at `offset` of the file, after flushing the buffer
  /// (for sizes known only at the end); errors are sticky as for write().
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  /// Asks the file system to set aside room for `bytes` bytes ahead of the
  /// writes (the file's length is unchanged), which makes a large file's
  /// writes cheaper; a file system that cannot is left to find room as the
  /// bytes come. Room beyond the file's final length is given back when it
  /// is closed.
  void reserve(std::uint64_t bytes) noexcept;
  /// Whether every write so far reached the file.
  [[nodiscard]] bool ok() const noexcept { return error_ == 0; }
  /// The first write error's sentence (empty while ok()).
  [[nodiscard]] std::string error_text() const;

  /// Flushes the buffer and closes the file; the first error of any write,
  /// the flush or the close.
  [[nodiscard]] std::expected<void, std::string> close();
  /// The part file's length as the file system reports it (the bytes that
  /// reached the disk), or the system's error.
  [[nodiscard]] std::expected<std::uint64_t, std::string> size_on_disk() const;
  /// Renames the closed part file over the destination.
  [[nodiscard]] std::expected<void, std::string> commit();
  /// Removes the part file now (also done by the destructor when not committed).
  void discard() noexcept;

  [[nodiscard]] const std::filesystem::path& part_path() const noexcept { return part_; }

 private:
  PartFile() = default;
  void flush_buffer();
  void release_lock() noexcept;
  void write_through(const std::uint8_t* p, std::size_t n);

  std::filesystem::path destination_;
  std::filesystem::path part_;
  int fd_ = -1;
  int lock_fd_ = -1;  ///< the same open file, kept until the rename or removal
  int error_ = 0;
  bool live_ = false;  ///< the part file exists and is ours to remove
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  std::uint64_t reserved_ = 0;  ///< bytes set aside by reserve()
};

}  // namespace nightloom::exporting

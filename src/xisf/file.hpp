// A read-only file for the XISF reader: size query and exact reads at an
// offset in bounded chunks, reporting end-of-file apart from other errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <utility>
#include <vector>

#include "imagebuf/regular_file.hpp"
#include "xisf/container.hpp"

namespace nightloom::xisf {

class ReadOnlyFile {
 public:
  [[nodiscard]] static std::expected<ReadOnlyFile, IoFailure> open(
      const std::filesystem::path& path);
  [[nodiscard]] std::uint64_t size() const noexcept { return file_.size(); }
  /// Appends exactly `count` bytes from `offset` to `out`, reading at most
  /// `chunk` bytes at a time so memory grows only as the file delivers.
  [[nodiscard]] std::expected<void, IoFailure> read_at(std::uint64_t offset, std::uint64_t count,
                                                       std::vector<std::uint8_t>& out,
                                                       std::size_t chunk) const;

 private:
  explicit ReadOnlyFile(RegularFile file) : file_(std::move(file)) {}
  RegularFile file_;
};

}  // namespace nightloom::xisf

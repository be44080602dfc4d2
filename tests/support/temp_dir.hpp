// A private temporary folder for fixture files, removed with everything in
// it when the object goes away.
#pragma once

#include <filesystem>
#include <string_view>

namespace nightloom::testsupport {

class TempDir {
 public:
  /// Creates a fresh folder (mode 0700) under $TMPDIR, or /tmp when unset;
  /// a process that cannot get one stops at once with the reason on stderr.
  TempDir();
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  /// path() / name (nothing is created).
  [[nodiscard]] std::filesystem::path file(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace nightloom::testsupport

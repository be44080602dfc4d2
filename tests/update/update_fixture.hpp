// Shared pieces of the updater's tests: a private folder, the build's test
// key, packages that hold (or pretend to hold) Nightloom, and a portable
// install made on disk.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "update/archive_maker.hpp"
#include "update/install.hpp"
#include "update/verify.hpp"
#include "support/fixed_env.hpp"

namespace nightloom::testsupport {

namespace fs = std::filesystem;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "nl-update-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { update::remove_tree(path_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }
 private:
  fs::path path_;
};

inline SigningKey build_key() {
  const fs::path dir = NIGHTLOOM_TEST_UPDATE_KEY_DIR;
  return {dir / "update.pub", dir / "update.key"};
}

/// A package of Nightloom `version` under the top folder "nightloom":
/// the marker, bin/nightloom with `program`, and a few more files.
inline std::vector<TarEntry> package_entries(const std::string& version, const std::string& program) {
  return {folder_entry("nightloom/"),
          file_entry("nightloom/" + std::string(update::kMarkerFile), update::marker_text(version)),
          folder_entry("nightloom/bin/"),
          file_entry("nightloom/bin/nightloom", program, 0755),
          folder_entry("nightloom/share/"),
          file_entry("nightloom/share/readme.txt", "hello " + version + "\n"),
          link_entry("nightloom/share/current", "../bin/nightloom")};
}

/// Every file below `root` with its bytes (links as "-> target", folders
/// as "/" and their mode): a picture of the tree to compare before and after.
inline std::map<std::string, std::string> tree_snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) out[rel] = fmt::format("/ {:o}", st.st_mode & 07777);
    else out[rel] = fmt::format("{:o} ", st.st_mode & 07777) + read_file_bytes(it->path());
  }
  return out;
}

/// A portable install of `version` at `root`.
inline void make_install(const fs::path& root, const std::string& version, const std::string& program = "old program") {
  fs::create_directories(root / "bin");
  write_file_bytes(root / std::string(update::kMarkerFile), update::marker_text(version));
  write_file_bytes(root / "bin" / "nightloom", program);
  fs::permissions(root / "bin" / "nightloom", fs::perms(0755));
}

}  // namespace nightloom::testsupport

/*
 * Checks how the app picks its data, cache and temporary folders from environment variables, and
 * how it prepares the temporary one. The lookups get a made-up environment from fixed_env, so most
 * expectations are plain path comparisons that need no such folders on the machine. Tests that
 * touch the disk work inside a TempDir, apart from the non-root ownership case, which uses "/".
 * private_temp_dir and ensure_private_dir return either a result or an error text, and the full
 * sentence is compared because it names the reason for the refusal.
 */
#include "lib/folders.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/fixed_env.hpp"

#include <cstdlib>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

namespace nightloom {
namespace {

namespace fs = std::filesystem;

using testsupport::fixed_env;

// Uses lstat, so a link would report its own mode and not its target's. The failure value 0xFFFF
// has bits outside 07777 and can never equal an expected mode.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0xFFFF;
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: a folder with
  // st_mode 040700 gives 0700.
  return st.st_mode & 07777;
}

TEST(Folders, DataAndCacheFolders) {
  EXPECT_EQ(app_data_dir(fixed_env({{"HOME", "/home/ann"}})),
            fs::path("/home/ann/.local/share/nightloom"));
  EXPECT_EQ(app_data_dir(fixed_env({{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/xdg"}})),
            fs::path("/xdg/nightloom"));
  // Empty or relative XDG values are ignored.
  EXPECT_EQ(app_data_dir(fixed_env({{"HOME", "/h"}, {"XDG_DATA_HOME", "rel/dir"}})),
            fs::path("/h/.local/share/nightloom"));
  EXPECT_EQ(app_data_dir(fixed_env({{"HOME", "/h"}, {"XDG_DATA_HOME", ""}})),
            fs::path("/h/.local/share/nightloom"));
  // The override is taken as it stands: no "nightloom" is appended, unlike with the XDG and HOME
  // bases.
  EXPECT_EQ(app_data_dir(fixed_env({{"HOME", "/h"}, {"NIGHTLOOM_DATA_DIR", "/o"}})), fs::path("/o"));
  EXPECT_EQ(app_data_dir(fixed_env({})), std::nullopt);
  // An empty HOME counts as missing; joining onto it would give a path relative to the working
  // directory.
  EXPECT_EQ(app_data_dir(fixed_env({{"HOME", ""}})), std::nullopt);

  EXPECT_EQ(cache_dir(fixed_env({{"HOME", "/h"}})), fs::path("/h/.cache/nightloom"));
  EXPECT_EQ(cache_dir(fixed_env({{"HOME", "/h"}, {"XDG_CACHE_HOME", "/c"}})),
            fs::path("/c/nightloom"));
  EXPECT_EQ(cache_dir(fixed_env({{"NIGHTLOOM_CACHE_DIR", "/cc"}})), fs::path("/cc"));
  EXPECT_EQ(cache_dir(fixed_env({})), std::nullopt);
}

TEST(Folders, TempFolderIsPrivateAndCreated) {
  testsupport::TempDir d;
  // Under the cache folder, never in the small RAM-backed runtime folder.
  auto t = private_temp_dir(fixed_env({{"XDG_RUNTIME_DIR", (d.path() / "run").string()},
                                    {"XDG_CACHE_HOME", (d.path() / "cache").string()},
                                    {"HOME", "/h"}}));
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(*t, d.path() / "cache/nightloom/tmp");
  // The mode must be exact: a plain mkdir under the common umask 022 would leave 0755.
  EXPECT_EQ(mode_of(*t), 0700u);
  EXPECT_FALSE(fs::exists(d.path() / "run"));

  // Without one: the cache folder's tmp/, parents created.
  auto c = private_temp_dir(fixed_env({{"HOME", (d.path() / "home").string()}}));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(*c, d.path() / "home/.cache/nightloom/tmp");
  EXPECT_EQ(mode_of(*c), 0700u);

  // The override wins.
  auto o = private_temp_dir(fixed_env({{"NIGHTLOOM_TMP_DIR", (d.path() / "mine").string()},
                                    {"XDG_RUNTIME_DIR", d.path().string()}}));
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, d.path() / "mine");

  // The runtime folder exists here, yet it is no fallback: with no other variable set the call
  // fails.
  auto none = private_temp_dir(fixed_env({{"XDG_RUNTIME_DIR", d.path().string()}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error(),
      "There is no folder for temporary files: set HOME, XDG_CACHE_HOME or NIGHTLOOM_TMP_DIR.");
}

TEST(Folders, TempFolderRefusesLinksAndFilesAndClosesOpenModes) {
  testsupport::TempDir d;
  const fs::path real = d.path() / "real";
  fs::create_directory(real);
  const fs::path link = d.path() / "link";
  fs::create_directory_symlink(real, link);
  // The link leads to a usable folder, so a check that followed links would accept it.
  auto r = ensure_private_dir(link);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The temporary folder " + link.string() + " cannot be used: it is a link.");

  const fs::path file = d.path() / "file";
  { std::FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
  r = ensure_private_dir(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "The temporary folder " + file.string() + " cannot be used: it is not a folder.");

  ::chmod(real.c_str(), 0777);
  // An existing folder of the same user with mode 0777 is accepted and tightened to 0700, not
  // refused.
  r = ensure_private_dir(real);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(mode_of(real), 0700u);
}

TEST(Folders, TempFolderOfAnotherUserIsRefused) {
  // Root owns "/", so that folder cannot stand for a foreign one when the test runs as root;
  // changing an owner, in turn, needs root's rights.
  if (::geteuid() == 0) {
    // As root, a folder is foreign only once handed to another user (nobody).
    testsupport::TempDir d;
    const fs::path theirs = d.path() / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    auto r = ensure_private_dir(theirs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The temporary folder " + theirs.string() +
                             " cannot be used: it belongs to another user.");
  } else {
    auto r = ensure_private_dir("/");  // owned by root
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The temporary folder / cannot be used: it belongs to another user.");
  }
}

TEST(Folders, TemporaryFolderPathTouchesNoDisk) {
  EXPECT_EQ(private_temp_dir_path(fixed_env({{"NIGHTLOOM_TMP_DIR", "/nowhere/t"}})),
            fs::path("/nowhere/t"));
  EXPECT_EQ(private_temp_dir_path(fixed_env({{"HOME", "/h"}, {"XDG_RUNTIME_DIR", "/run/user/5"}})),
            fs::path("/h/.cache/nightloom/tmp"));
  EXPECT_EQ(private_temp_dir_path(fixed_env({{"XDG_CACHE_HOME", "/c"}, {"XDG_RUNTIME_DIR", "/r"}})),
            fs::path("/c/nightloom/tmp"));
  EXPECT_EQ(private_temp_dir_path(fixed_env({{"HOME", "/h"}})), fs::path("/h/.cache/nightloom/tmp"));
  EXPECT_EQ(private_temp_dir_path(fixed_env({})), std::nullopt);
  // The path came back above, but asking for it must not have created the folder.
  EXPECT_FALSE(fs::exists("/nowhere/t"));
}

}  // namespace
}  // namespace nightloom

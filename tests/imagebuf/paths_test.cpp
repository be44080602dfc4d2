/*
 * Checks how a mixed list of files and folders becomes one sorted list of frame paths without
 * duplicates, and how a WalkGuard limits the folder walks behind it. The tests build real folders
 * and links in a temporary place and compare whole result lists. One guard serves all folders of a
 * call, so its entry count, its bound and its cancellation carry over from one folder to the next.
 */
#include "imagebuf/paths.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <linux/magic.h>

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace nightloom {
namespace {

namespace fs = std::filesystem;

// The parent folders have to exist first, because opening an ofstream does not create them and
// fails without an exception.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Within the folder, ._light_001.fits, notes.txt, preview.jpg, .tif and clip.ser are left out,
// while .hidden.fits stays. A direct path is kept by its name even if nothing exists there, as
// with x.xisf, but y.avi is dropped. The folder given twice, once with a trailing slash, adds no
// duplicates.
TEST(ExpandPaths, FolderRulesAndDirectPaths) {
  testsupport::TempDir dir;
  const fs::path root = dir.path() / "night";
  for (const char* name :
       {"light_001.fits", "._light_001.fits", "notes.txt", "preview.jpg", "sub/d1.FIT",
        "IMG_1.TIFF", "IMG_1.PNG", ".hidden.fits", ".tif", "clip.ser", "raw/a.CR2"}) {
    touch(root / name);
  }
  const std::string r = root.string();
  const auto out = expand_paths({r, r + "/light_001.fits", (root / "IMG_1.PNG").string(),
                                 "/nowhere/x.xisf", "/nowhere/y.avi", r + "/"});
  const std::vector<std::string> expect{
      "/nowhere/x.xisf",     r + "/.hidden.fits", r + "/IMG_1.PNG",  r + "/IMG_1.TIFF",
      r + "/light_001.fits", r + "/raw/a.CR2",    r + "/sub/d1.FIT",
  };
  EXPECT_EQ(out, expect);
}

// Paths compare component by component: "a" sorts before "a-b.fits". Comparing plain strings would
// reverse the two, since '-' comes before '/' in ASCII.
TEST(ExpandPaths, ComponentOrderAndEmptyInput) {
  EXPECT_EQ(expand_paths({"a-b.fits", "a/b.fits", "a/b.fits"}),
            (std::vector<std::string>{"a/b.fits", "a-b.fits"}));
  EXPECT_TRUE(expand_paths({}).empty());
}

TEST(ExpandPaths, SymlinkLoopEnds) {
  testsupport::TempDir dir;
  const fs::path root = dir.path() / "loop";
  touch(root / "x.fits");
  fs::create_directory_symlink(root, root / "again");
  fs::create_symlink(root / "x.fits", root / "y.fits");
  touch(dir.path() / "elsewhere" / "z.fits");
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "linked");
  const auto out = expand_paths({root.string()});
  const std::vector<std::string> expect{(root / "linked" / "z.fits").string(),
                                        (root / "x.fits").string(), (root / "y.fits").string()};
  EXPECT_EQ(out, expect);
}

// The walks' guard: pseudo file systems, the bound on entries, cancellation.

TEST(WalkGuard, PseudoFileSystemsAreKnownByTheirType) {
  EXPECT_TRUE(is_pseudo_file_system_type(PROC_SUPER_MAGIC));
  EXPECT_TRUE(is_pseudo_file_system_type(SYSFS_MAGIC));
  EXPECT_TRUE(is_pseudo_file_system_type(DEVPTS_SUPER_MAGIC));
  EXPECT_TRUE(is_pseudo_file_system_type(CGROUP2_SUPER_MAGIC));
  // tmpfs may be devtmpfs or an ordinary RAM disk: the mount table decides.
  EXPECT_FALSE(is_pseudo_file_system_type(TMPFS_MAGIC));
  EXPECT_FALSE(is_pseudo_file_system_type(EXT4_SUPER_MAGIC));
  EXPECT_FALSE(is_pseudo_file_system_type(BTRFS_SUPER_MAGIC));
  EXPECT_FALSE(is_pseudo_file_system_type(OVERLAYFS_SUPER_MAGIC));
  for (const char* name : {"proc", "sysfs", "devtmpfs", "devpts", "cgroup2", "tracefs"}) {
    EXPECT_TRUE(is_pseudo_file_system_name(name)) << name;
  }
  for (const char* name : {"tmpfs", "ext4", "overlay", "nfs", "fuse.sshfs", ""}) {
    EXPECT_FALSE(is_pseudo_file_system_name(name)) << name;
  }
}

TEST(WalkGuard, ProcIsNotEnteredEvenThroughALink) {
  testsupport::TempDir dir;
  const fs::path root = dir.path() / "drop";
  touch(root / "a.fits");
  fs::create_directory_symlink("/proc", root / "proc");
  fs::create_directory_symlink("/proc/self", root / "self");
  struct stat proc {};
  ASSERT_EQ(::stat("/proc", &proc), 0);
  struct stat own {};
  ASSERT_EQ(::stat(root.c_str(), &own), 0);
  {
    // The guard gets the path together with the device number from stat, so the test folder, on
    // its own file system, must not be taken for a pseudo one.
    WalkGuard guard;
    EXPECT_TRUE(guard.is_pseudo_folder("/proc", proc.st_dev));
    EXPECT_FALSE(guard.is_pseudo_folder(root.string(), own.st_dev));
  }
  // /proc alone lists far more than 1000 entries below it.
  WalkGuard guard(1000);
  EXPECT_EQ(expand_paths({root.string()}, guard), std::vector<std::string>{(root / "a.fits").string()});
  EXPECT_TRUE(guard.skipped_pseudo());
  EXPECT_FALSE(guard.bound_reached());
  // a.fits and the two links count as entries even though the links are not entered.
  EXPECT_EQ(guard.entries_seen(), 3u);
  EXPECT_FALSE(guard.bound_sentence().has_value());

  WalkGuard direct(1000);
  EXPECT_TRUE(expand_paths({"/proc"}, direct).empty());
  EXPECT_EQ(direct.entries_seen(), 0u);
}

// 30 files in one folder and one in the other make 31 entries. A limit of 10 cuts the first walk
// short, while a limit of 31 takes everything and does not count as reached.
TEST(WalkGuard, TheBoundStopsEveryWalkWithItsSentence) {
  testsupport::TempDir dir;
  const fs::path root = dir.path() / "many";
  for (int i = 0; i < 30; ++i) touch(root / ("f" + std::to_string(i) + ".fits"));
  touch(dir.path() / "other" / "o.fits");
  WalkGuard guard(10);
  const auto out = expand_paths({root.string(), (dir.path() / "other").string()}, guard);
  // The tenth entry is the last one taken; the other folder is never read.
  EXPECT_EQ(out.size(), 10u);
  EXPECT_TRUE(guard.bound_reached());
  EXPECT_TRUE(guard.stopped());
  EXPECT_FALSE(guard.cancelled());
  ASSERT_TRUE(guard.bound_sentence().has_value());
  EXPECT_EQ(*guard.bound_sentence(),
            "Nightloom stopped looking through " + root.string() +
                " after 10 entries. Choose the folder that holds the frames rather than a whole disk.");
  // A guard with room enough takes them all; the count is exact.
  WalkGuard roomy(31);
  EXPECT_EQ(expand_paths({root.string(), (dir.path() / "other").string()}, roomy).size(), 31u);
  EXPECT_FALSE(roomy.bound_reached());
  EXPECT_EQ(roomy.entries_seen(), 31u);
}

TEST(WalkGuard, ACancelEndsTheWalks) {
  testsupport::TempDir dir;
  const fs::path root = dir.path() / "deep";
  for (int i = 0; i < 3000; ++i) touch(root / ("d" + std::to_string(i % 7)) / ("f" + std::to_string(i) + ".fits"));
  int asked = 0;
  // The callback says yes at its first question, so nothing is collected. The count of 1 shows
  // that a cancelled guard does not ask again.
  WalkGuard cancelled_at_once(kWalkEntryLimit, [&] { return ++asked > 0; });
  EXPECT_TRUE(expand_paths({root.string()}, cancelled_at_once).empty());
  EXPECT_TRUE(cancelled_at_once.cancelled());
  EXPECT_FALSE(cancelled_at_once.bound_reached());
  EXPECT_EQ(asked, 1);

  // Asked for every folder and every 1024 entries: a cancel that comes
  // after the first folder leaves the rest unread.
  int folders = 0;
  // The first two questions get a no and the third a yes. The files are spread over seven folders
  // of at most 429 each, so a walk stopped that early cannot have all 3000.
  WalkGuard later(kWalkEntryLimit, [&] { return ++folders > 2; });
  const auto some = expand_paths({root.string()}, later);
  EXPECT_TRUE(later.cancelled());
  EXPECT_LT(some.size(), 3000u);
}

}  // namespace
}  // namespace nightloom

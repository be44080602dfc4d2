#include "imagebuf/paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace nightloom {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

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

}  // namespace
}  // namespace nightloom

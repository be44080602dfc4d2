#include "engine/export/part_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/temp_dir.hpp"

namespace nightloom::exporting {
namespace {

namespace fs = std::filesystem;

std::set<std::string> part_listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void write_text(const fs::path& p, const char* text) { std::ofstream(p) << text; }

// A killed export leaves its part behind; the next export to the same name
// removes it, and only what it can prove is such a part.
TEST(PartFile, StalePartsOfTheSameNameGoBeforeTheNextExport) {
  testsupport::TempDir dir;
  const fs::path out = dir.file("m42.png");
  const char* stale[] = {"m42.png.0123456789abcdef.part", "m42.png.ffffffffffffffff.part"};
  for (const char* name : stale) write_text(dir.file(name), "half");
  const char* kept[] = {
      "m42.png.0123456789ABCDEF.part",  // not our spelling of the digits
      "m42.png.0123456789abcde.part",   // fifteen digits
      "m42.pn.0123456789abcdef.part",   // another file's
      "xm42.png.0123456789abcdef.part",
      "m42.png.part",
      "m42.png",
  };
  for (const char* name : kept) write_text(dir.file(name), "other");
  // A folder and a link of the part's form are not ours either.
  fs::create_directory(dir.file("m42.png.1111111111111111.part"));
  write_text(dir.file("target"), "linked");
  fs::create_symlink(dir.file("target"), dir.file("m42.png.2222222222222222.part"));

  auto file = PartFile::create(out, 64);
  ASSERT_TRUE(file.has_value()) << file.error();
  const std::string own = file->part_path().filename().string();
  std::set<std::string> expected(std::begin(kept), std::end(kept));
  expected.insert({"m42.png.1111111111111111.part", "m42.png.2222222222222222.part", "target", own});
  EXPECT_EQ(part_listing(dir.path()), expected);
  file->write("new", 3);
  ASSERT_TRUE(file->commit().has_value());
  expected.erase(own);
  EXPECT_EQ(part_listing(dir.path()), expected);
  std::ifstream in(out);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "new");
}

// The next export into a folder takes away only its destination's own
// abandoned part; part files of other names stay, whatever their age, since
// any program may have written them.
TEST(PartFile, OnlyTheDestinationsOwnAbandonedPartGoes) {
  testsupport::TempDir dir;
  const auto age = [](const fs::path& p, int seconds) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(seconds));
  };
  const fs::path abandoned = dir.file("m42.png.0123456789abcdef.part");
  const fs::path others[] = {dir.file("photo_old.0123456789abcdef.part"), dir.file("notes.txt.0000000000000000.part"),
                             dir.file("m31.tif.0123456789abcdef.part")};
  write_text(abandoned, "half");
  for (const fs::path& p : others) write_text(p, "theirs");
  age(others[0], 2 * 3600);
  age(others[1], 120);
  age(others[2], 600);

  auto file = PartFile::create(dir.file("m42.png"), 64);
  ASSERT_TRUE(file.has_value()) << file.error();
  file->write("new", 3);
  ASSERT_TRUE(file->commit().has_value());
  EXPECT_EQ(part_listing(dir.path()),
            (std::set<std::string>{"m42.png", others[0].filename().string(), others[1].filename().string(),
                                   others[2].filename().string()}));
}

// A part that a live export holds, here or in another process, stays.
TEST(PartFile, PartsThatAreStillBeingWrittenStay) {
  testsupport::TempDir dir;
  const fs::path out = dir.file("m42.tif");
  auto first = PartFile::create(out, 64);
  ASSERT_TRUE(first.has_value());
  const fs::path first_part = first->part_path();
  // Another writer's lock on a part of the same name.
  const fs::path foreign = dir.file("m42.tif.abcdefabcdefabcd.part");
  write_text(foreign, "busy");
  const int fd = ::open(foreign.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  auto second = PartFile::create(out, 64);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(fs::exists(first_part));
  EXPECT_TRUE(fs::exists(foreign));
  // Closed but not yet renamed: still held.
  first->write("a", 1);
  ASSERT_TRUE(first->close().has_value());
  EXPECT_EQ(remove_stale_parts(out), 0u);
  EXPECT_TRUE(fs::exists(first_part));
  ASSERT_TRUE(first->commit().has_value());
  second->discard();

  // Once its writer lets go, the foreign part is provably stale.
  ::close(fd);
  EXPECT_EQ(remove_stale_parts(out), 1u);
  EXPECT_EQ(part_listing(dir.path()), (std::set<std::string>{"m42.tif"}));
}

// Each failure says which file and which step.
TEST(PartFile, FailuresNameTheFileAndTheStep) {
  testsupport::TempDir dir;
  const fs::path missing = dir.file("absent") / "a.png";
  const auto no_folder = PartFile::create(missing, 0);
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error(), "Could not create " + missing.string() + ": No such file or directory");

  // A folder where the file should go: the rename is the step that fails,
  // and the part goes.
  fs::create_directory(dir.file("taken.png"));
  auto onto_folder = PartFile::create(dir.file("taken.png"), 0);
  ASSERT_TRUE(onto_folder.has_value());
  onto_folder->write("x", 1);
  const auto moved = onto_folder->commit();
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(),
            "Could not move the finished file to " + dir.file("taken.png").string() + ": Is a directory");
  onto_folder->discard();
  EXPECT_EQ(part_listing(dir.path()), (std::set<std::string>{"taken.png"}));

  write_text(dir.file("plain"), "x");
  const auto folders = make_parent_folders(dir.file("plain") / "sub" / "a.png");
  ASSERT_FALSE(folders.has_value());
  EXPECT_EQ(folders.error(), "Could not make the folder " + (dir.file("plain") / "sub").string() + ": Not a directory");
  EXPECT_TRUE(make_parent_folders(dir.file("made") / "deeper" / "a.png").has_value());
  EXPECT_TRUE(fs::is_directory(dir.file("made") / "deeper"));
  EXPECT_TRUE(make_parent_folders("bare.png").has_value());
}

}  // namespace
}  // namespace nightloom::exporting

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"

namespace nightloom {
namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AtomicFile, ReplacesTheWholeFileAndLeavesNoPart) {
  const testsupport::TempDir dir;
  const auto file = dir.file("note.txt");
  ASSERT_TRUE(write_file_replacing(file, "a much longer first text").has_value());
  ASSERT_TRUE(write_file_replacing(file, "short").has_value());
  EXPECT_EQ(read_all(file), "short");
  EXPECT_FALSE(std::filesystem::exists(dir.file("note.txt.part")));
  ASSERT_TRUE(write_file_replacing(dir.file("key"), "k", 0600).has_value());
  EXPECT_EQ(std::filesystem::status(dir.file("key")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(AtomicFile, FailureKeepsTheOldFileAndNamesTheReason) {
  const testsupport::TempDir dir;
  const auto missing = dir.file("no-such-folder") / "x.txt";
  const auto r = write_file_replacing(missing, "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "No such file or directory");

  // A link planted at the part name is removed, never written through.
  const auto file = dir.file("crumb.txt");
  const auto target = dir.file("elsewhere.txt");
  { std::ofstream(target) << "keep"; }
  std::filesystem::create_symlink(target, dir.file("crumb.txt.part"));
  ASSERT_TRUE(write_file_replacing(file, "new").has_value());
  EXPECT_EQ(read_all(target), "keep");
  EXPECT_EQ(read_all(file), "new");
}

}  // namespace
}  // namespace nightloom

/*
 * Checks file replacement and the cleanup of part files against a real temporary folder. Contents
 * are read back and the folder is listed after writes, so a torn text, a stale tail or a forgotten
 * part file shows up. The same writer is run alone, against a missing folder and from many threads
 * at once. The last tests fix which names count as part files, then rely on that rule together
 * with file age to decide what the cleanup may delete.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/atomic_file.hpp"

namespace nightloom {
namespace {

// Folders are listed too, and the set makes comparisons independent of the order in which the
// directory is read.
std::set<std::string> entries(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename());
  return names;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AtomicFile, ReplacesTheWholeFileAndLeavesNoPart) {
  const testsupport::TempDir dir;
  const auto file = dir.file("note.txt");
  // The first text is longer on purpose: writing over it in place without truncating would leave
  // its tail after "short".
  ASSERT_TRUE(write_file_replacing(file, "a much longer first text").has_value());
  ASSERT_TRUE(write_file_replacing(file, "short").has_value());
  EXPECT_EQ(read_all(file), "short");
  EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"note.txt"}));
  ASSERT_TRUE(write_file_replacing(dir.file("key"), "k", 0600).has_value());
  // The mask drops the file type and keeps the mode bits, which must be exactly 0600.
  EXPECT_EQ(std::filesystem::status(dir.file("key")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(AtomicFile, FailureKeepsTheOldFileAndNamesTheReason) {
  const testsupport::TempDir dir;
  const auto missing = dir.file("no-such-folder") / "x.txt";
  const auto r = write_file_replacing(missing, "x");
  ASSERT_FALSE(r.has_value());
  // This is the system's text for ENOENT, passed on without the path or a prefix.
  EXPECT_EQ(r.error(), "No such file or directory");
  EXPECT_TRUE(entries(dir.path()).empty());
}

// Every writer has a part file of its own: concurrent writers of one file
// all succeed, the file holds one writer's whole text, and no part is left.
// (With one shared part name, writers deleted and renamed each other's parts.)
TEST(AtomicFile, ConcurrentWritersOfOneFileEachSucceed) {
  const testsupport::TempDir dir;
  const auto file = dir.file("uninstall-key");
  constexpr int kWriters = 24;
  for (int round = 0; round < 10; ++round) {
    std::vector<std::string> texts;
    // Texts differ in both letter and length, from 4096 times 'a' to 4119 times 'x', so a mix of
    // two writers or a cut text matches none of them.
    for (int w = 0; w < kWriters; ++w) texts.push_back(std::string(4096 + w, static_cast<char>('a' + w)));
    std::atomic<int> failures{0};
    // Threads spin on this flag until all have been started, which makes their writes overlap as
    // much as possible.
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        while (!go.load()) std::this_thread::yield();
        if (!write_file_replacing(file, texts[static_cast<std::size_t>(w)]).has_value()) ++failures;
      });
    }
    go = true;
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures.load(), 0) << round;
    // Which writer comes last is not fixed, so any one of the complete texts is accepted.
    const std::string now = read_all(file);
    EXPECT_NE(std::find(texts.begin(), texts.end(), now), texts.end()) << round;
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"uninstall-key"})) << round;
  }
}

TEST(AtomicFile, PartFileNames) {
  // The form is a non-empty name, a dot, exactly 16 lower-case hex digits and ".part"; the
  // refusals below each break one piece of it, such as 15 digits or a dash for the dot.
  EXPECT_TRUE(is_part_file_name("uninstall-key.0123456789abcdef.part"));
  EXPECT_TRUE(is_part_file_name("x.ffffffffffffffff.part"));
  EXPECT_FALSE(is_part_file_name(".0123456789abcdef.part"));
  EXPECT_FALSE(is_part_file_name("x.0123456789ABCDEF.part"));
  EXPECT_FALSE(is_part_file_name("x.0123456789abcde.part"));
  EXPECT_FALSE(is_part_file_name("x-0123456789abcdef.part"));
  EXPECT_FALSE(is_part_file_name("x.part"));
  EXPECT_FALSE(is_part_file_name("x.0123456789abcdef.parts"));
}

// Parts a crash left behind go at the next start; a young part may be a
// write still going on in another process and stays, as does anything else.
TEST(AtomicFile, LeftoverPartFilesAreRemoved) {
  namespace fs = std::filesystem;
  const testsupport::TempDir dir;
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::minutes(5);
  for (const char* name : {"last-crash.txt.0123456789abcdef.part", "uninstall-key.aaaaaaaaaaaaaaaa.part",
                           "note.txt.part", "other.0123456789ABCDEF.part", "keep.txt"}) {
    // The temporary stream is closed at the end of this statement; were it still open, its flush
    // would overwrite the old time set next.
    std::ofstream(dir.file(name)) << "x";
    fs::last_write_time(dir.file(name), old_time);
  }
  std::ofstream(dir.file("young.bbbbbbbbbbbbbbbb.part")) << "x";
  fs::create_directory(dir.file("folder.cccccccccccccccc.part"));
  // The folder has a matching name and is old enough, so only its being a folder can save it.
  fs::last_write_time(dir.file("folder.cccccccccccccccc.part"), old_time);
  // Just the first two names of the list are both well formed and old.
  EXPECT_EQ(remove_leftover_part_files(dir.path()), 2u);
  EXPECT_EQ(entries(dir.path()),
            (std::set<std::string>{"note.txt.part", "other.0123456789ABCDEF.part", "keep.txt",
                                   "young.bbbbbbbbbbbbbbbb.part", "folder.cccccccccccccccc.part"}));
  EXPECT_EQ(remove_leftover_part_files(dir.file("missing")), 0u);
}

}  // namespace
}  // namespace nightloom

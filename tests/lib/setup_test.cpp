/*
 * Exercises stale cache removal, folder size counting and start-up registration on real files in
 * temporary directories. The clean-up tests build entries, back-date them with set_age, then
 * compare the returned counts, the printed summary and what is left on disk. A folder's age is set
 * after its contents are in place, because adding an entry renews its modification time. The Setup
 * tests also use process-wide state, the panic hook and NIGHTLOOM_TMP_DIR, which must be set
 * before the call that reads it.
 */
#include "lib/setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crash/panic.hpp"
#include "support/temp_dir.hpp"

namespace nightloom {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kSetupGiB = 1ull << 30;

// Sets an entry's own modification time (not following a link).
void set_age(const fs::path& p, std::chrono::seconds age) {
  // A negative age gives a time in the future.
  const auto t = std::chrono::system_clock::now() - age;
  // The total is split into whole seconds and a remainder: 1500000000 ns becomes tv_sec 1 and
  // tv_nsec 500000000.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  for (auto& ts : times) {
    ts.tv_sec = ns / 1000000000;
    ts.tv_nsec = ns % 1000000000;
  }
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A file of `bytes` that takes no disk space.
void sparse_file(const fs::path& p, std::uint64_t bytes) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Growing an empty file this way leaves a hole, so its reported size is `bytes` although nothing
  // was written.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
  ::close(fd);
}

// Runs the clean-up with its summary going to a temporary file.
std::pair<CacheCleanup, std::string> clean(const fs::path& dir) {
  std::FILE* out = std::tmpfile();
  // The clock is read after set_age has run, so an entry set to 7200s has reached that age by now
  // instead of falling just short.
  CacheCleanup c = clean_stale_caches_in(dir, std::chrono::system_clock::now(), out);
  // The stream was just written to, so it must be repositioned before it can be read.
  std::rewind(out);
  std::string text;
  char buf[256];
  while (std::fgets(buf, sizeof buf, out) != nullptr) text += buf;
  std::fclose(out);
  return {c, text};
}

TEST(StaleCaches, NoCacheFolderPrintsNothing) {
  testsupport::TempDir dir;
  auto [c, text] = clean(dir.path() / "missing");
  EXPECT_EQ(c.folders, 0u);
  EXPECT_EQ(text, "");
}

TEST(StaleCaches, OnlyOldFoldersOfOursAreDeleted) {
  testsupport::TempDir dir;
  const fs::path& d = dir.path();
  fs::create_directories(d / "session_a" / "tiles");
  sparse_file(d / "session_a" / "tiles" / "big.bin", kSetupGiB);
  sparse_file(d / "session_a" / "half.bin", kSetupGiB / 2);
  // The kept entries each miss one condition: stack_b is too young, other_c has another prefix,
  // stac stops short of "stack_", session_future has a negative age and session_x is not a folder.
  // The bare name "stack_" does count as a match.
  fs::create_directory(d / "stack_b");
  fs::create_directory(d / "other_c");
  fs::create_directory(d / "stack_");
  fs::create_directory(d / "stac");
  fs::create_directory(d / "session_future");
  // The unnamed stream closes at the end of this statement, so no late write renews the age set
  // below.
  std::ofstream(d / "session_x") << "a file, not a folder";
  set_age(d / "session_a" / "tiles", 3h);
  set_age(d / "session_a", 3h);
  set_age(d / "stack_b", 1h);
  set_age(d / "other_c", 3h);
  set_age(d / "stack_", 7200s);  // exactly the threshold: stale
  set_age(d / "stac", 3h);
  set_age(d / "session_future", -1h);
  set_age(d / "session_x", 3h);

  auto [c, text] = clean(d);
  EXPECT_EQ(c.folders, 2u);
  EXPECT_EQ(c.bytes, kSetupGiB + kSetupGiB / 2);
  // 1 GiB + 0.5 GiB is 1610612736 bytes; the printed 1.5 shows that the summary divides by 2^30,
  // as 10^9 would give 1.6.
  EXPECT_EQ(text, "Reclaimed 1.5 GB from 2 processing cache(s) left by a previous run.\n");
  EXPECT_FALSE(fs::exists(d / "session_a"));
  EXPECT_FALSE(fs::exists(d / "stack_"));
  for (const char* kept : {"stack_b", "other_c", "stac", "session_future", "session_x"}) {
    EXPECT_TRUE(fs::exists(d / kept)) << kept;
  }
}

TEST(StaleCaches, OldChannelFoldersOfMultiFilterRunsGoToo) {
  testsupport::TempDir dir;
  const fs::path& d = dir.path();
  fs::create_directory(d / "compose_old");
  sparse_file(d / "compose_old" / "Ha.fits", kSetupGiB);
  set_age(d / "compose_old", 2h);
  fs::create_directory(d / "compose_new");
  set_age(d / "compose_new", 1h);
  auto [c, text] = clean(d);
  EXPECT_EQ(c.folders, 1u);
  EXPECT_FALSE(fs::exists(d / "compose_old"));
  EXPECT_TRUE(fs::exists(d / "compose_new"));
}

TEST(StaleCaches, OneOldSessionGivesTheSingleLine) {
  testsupport::TempDir dir;
  const fs::path& d = dir.path();
  fs::create_directory(d / "session_a");
  sparse_file(d / "session_a" / "master.bin", kSetupGiB + kSetupGiB / 2);
  set_age(d / "session_a", 3h);
  fs::create_directory(d / "stack_b");
  set_age(d / "stack_b", 1h);
  auto [c, text] = clean(d);
  EXPECT_EQ(text, "Reclaimed 1.5 GB from 1 processing cache(s) left by a previous run.\n");
}

TEST(StaleCaches, OldLinkIsRemovedWithoutTouchingItsTarget) {
  testsupport::TempDir dir;
  testsupport::TempDir elsewhere;
  fs::create_directory(elsewhere.path() / "keep");
  std::ofstream(elsewhere.path() / "keep" / "data.bin") << std::string(1000, 'd');
  const fs::path link = dir.path() / "session_y";
  fs::create_directory_symlink(elsewhere.path() / "keep", link);
  // Only the link is aged; its target stays fresh, so removal shows that the link's own time
  // decides.
  set_age(link, 3h);

  auto [c, text] = clean(dir.path());
  EXPECT_EQ(c.folders, 1u);
  EXPECT_EQ(c.bytes, 1000u);  // counted with the size of what it points to
  // symlink_status looks at the link itself, while a plain exists would also be false for a link
  // left dangling.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "keep" / "data.bin"));
  // 1000 bytes round to 0.0, yet the line is printed because an entry was removed.
  EXPECT_EQ(text, "Reclaimed 0.0 GB from 1 processing cache(s) left by a previous run.\n");
}

TEST(StaleCaches, LinksInsideACacheAreNotFollowedForDeletion) {
  testsupport::TempDir dir;
  testsupport::TempDir elsewhere;
  std::ofstream(elsewhere.path() / "precious.txt") << "keep me";
  fs::create_directory(dir.path() / "stack_1");
  fs::create_directory_symlink(elsewhere.path(), dir.path() / "stack_1" / "out");
  set_age(dir.path() / "stack_1", 3h);
  auto [c, text] = clean(dir.path());
  EXPECT_EQ(c.folders, 1u);
  EXPECT_FALSE(fs::exists(dir.path() / "stack_1"));
  EXPECT_TRUE(fs::exists(elsewhere.path() / "precious.txt"));
}

TEST(FolderSize, SumsFilesFollowingFolderLinksWithoutLooping) {
  testsupport::TempDir dir;
  const fs::path& d = dir.path();
  fs::create_directories(d / "a" / "b");
  std::ofstream(d / "a" / "one") << std::string(10, 'x');
  std::ofstream(d / "a" / "b" / "two") << std::string(32, 'x');
  // A link to a file counts its own size (the length of its target text).
  fs::create_symlink("one", d / "a" / "file_link");
  // A link back up would never end if followed blindly.
  fs::create_directory_symlink(d / "a", d / "a" / "b" / "loop");
  // The 3 is the length of "one", the text of file_link; loop leads back to a folder already being
  // counted and adds nothing.
  EXPECT_EQ(folder_size(d / "a"), 10u + 32u + 3u);
  EXPECT_EQ(folder_size(d / "missing"), 0u);
}

TEST(Setup, KeepsARegisteredStateAndInstallsTheTaskHook) {
  crash::ScopedPanicHook restore;
  testsupport::TempDir tmp;
  ::setenv("NIGHTLOOM_TMP_DIR", (tmp.path() / "cache").c_str(), 1);
  std::vector<std::string> calls;
  // Installed before setup so that setup has an earlier hook to chain to. It captures `calls` by
  // reference and must not run after this test returns.
  crash::set_panic_hook([&](const crash::PanicInfo&) { calls.push_back("previous"); });

  AppHandle app;
  setup(app);
  ASSERT_NE(app.app_state, nullptr);
  auto first = app.app_state;
  // The job marks this state: the size check after the second setup would show if an empty one had
  // replaced it.
  first->jobs.insert("j", nullptr).reset();
  setup(app);  // a second registration is dropped
  EXPECT_EQ(app.app_state, first);
  EXPECT_EQ(app.app_state->jobs.size(), 1u);
  // The missing temporary folder is not created by the clean-up.
  EXPECT_FALSE(fs::exists(tmp.path() / "cache"));

  ::testing::internal::CaptureStderr();
  // Calls the hook directly, so the message and the chain can be checked without a real failure.
  crash::run_panic_hook({std::string("m"), std::source_location::current()});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::StartsWith("Nightloom: a task failed at "));
  // The previous hook runs once, at the end of the chain.
  EXPECT_EQ(calls, std::vector<std::string>{"previous"});
  ::unsetenv("NIGHTLOOM_TMP_DIR");
}

TEST(Setup, CleansTheTemporaryFolderOnlyWhenItIsOurs) {
  testsupport::TempDir tmp;
  const fs::path cache = tmp.path() / "cache";
  // The mode given here depends on the umask, so chmod then sets exactly 0700.
  fs::create_directory(cache);
  ::chmod(cache.c_str(), 0700);
  fs::create_directory(cache / "session_old");
  set_age(cache / "session_old", 3h);
  ::setenv("NIGHTLOOM_TMP_DIR", cache.c_str(), 1);
  ::testing::internal::CaptureStderr();
  // This form takes no folder or stream: it finds the folder through the variable and reports to
  // stderr.
  const CacheCleanup c = clean_stale_caches();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.folders, 1u);
  EXPECT_EQ(err, "Reclaimed 0.0 GB from 1 processing cache(s) left by a previous run.\n");

  // A link in place of the folder is refused: nothing behind it is deleted.
  testsupport::TempDir other;
  // This folder is old enough and named so that it would be deleted if the link were followed, so
  // its survival proves the refusal.
  fs::create_directory(other.path() / "session_theirs");
  set_age(other.path() / "session_theirs", 3h);
  const fs::path planted = tmp.path() / "planted";
  fs::create_directory_symlink(other.path(), planted);
  ::setenv("NIGHTLOOM_TMP_DIR", planted.c_str(), 1);
  EXPECT_EQ(clean_stale_caches().folders, 0u);
  EXPECT_TRUE(fs::exists(other.path() / "session_theirs"));
  ::unsetenv("NIGHTLOOM_TMP_DIR");
}

}  // namespace
}  // namespace nightloom

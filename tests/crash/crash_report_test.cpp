/*
 * Checks how the files one run leaves in the data folder become a single report text at the next
 * start, and which of them are deleted on the way. The fixture gives each test its own temporary
 * folder and an environment lookup that points at it. A test writes files, calls
 * take_crash_report, then looks at both the returned text and what is still on disk. Taking a
 * report uses up what it read, so the order of calls inside a test matters. The later tests add a
 * lock that marks a job as still running, held once by a forked child and once by this process.
 */
#include "crash/crash_report.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>

#include "crash/crash.hpp"
#include "support/temp_dir.hpp"

namespace nightloom {
namespace {

namespace fs = std::filesystem;

class CrashReport : public ::testing::Test {
 protected:
  // The lambda holds its own copy of the folder path. Every other variable reads as unset, so the
  // HOME of the machine running the tests cannot change which folder is searched.
  EnvLookup env() const {
    return [dir = dir_.path()](std::string_view name) -> std::optional<std::string> {
      if (name == "NIGHTLOOM_DATA_DIR") return dir.string();
      return std::nullopt;
    };
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.path() / name, std::ios::binary) << text;
  }
  bool exists(const std::string& name) const { return fs::exists(dir_.path() / name); }

  testsupport::TempDir dir_;
};

TEST_F(CrashReport, NothingToReport) {
  EXPECT_EQ(crash::take_crash_report(env()), std::nullopt);
  // A note of nothing but white space yields no report, yet it is deleted so that it is not looked
  // at again.
  write("last-crash.txt", "  \n\n \t");
  EXPECT_EQ(crash::take_crash_report(env()), std::nullopt);
  EXPECT_FALSE(exists("last-crash.txt"));
  // A breadcrumb with only white space is deleted but says nothing.
  write("running-a.txt", " \n");
  EXPECT_EQ(crash::take_crash_report(env()), std::nullopt);
  EXPECT_FALSE(exists("running-a.txt"));
}

TEST_F(CrashReport, NoDataFolderGivesNull) {
  EnvLookup no_home = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(crash::take_crash_report(no_home), std::nullopt);
}

TEST_F(CrashReport, BreadcrumbsWithoutANoteAreSortedByPath) {
  write("running-b.txt", "second job\n");
  write("running-a.txt", "\n first job");
  write("running-abc.TXT", "not a breadcrumb");
  write("other.txt", "not a breadcrumb either");
  auto report = crash::take_crash_report(env());
  ASSERT_TRUE(report);
  // The fixed first line takes the place of the missing note. Each breadcrumb is stripped of white
  // space at both ends and gets a line of its own; running-a comes first although it was written
  // second.
  EXPECT_EQ(*report,
            "The app closed while it was working, with no error recorded.\nfirst job\nsecond job");
  EXPECT_FALSE(exists("running-a.txt"));
  EXPECT_FALSE(exists("running-b.txt"));
  // The name match is case-sensitive, so .TXT is left alone, neither reported nor deleted.
  EXPECT_TRUE(exists("running-abc.TXT"));
  EXPECT_TRUE(exists("other.txt"));
  // The first call deleted both breadcrumbs, so a second call has nothing to tell.
  EXPECT_EQ(crash::take_crash_report(env()), std::nullopt);
}

TEST_F(CrashReport, NoteComesFirstThenBreadcrumbs) {
  write("last-crash.txt", "Nightloom 1.0.0 was stopped by the system (signal 11, a bad memory access) while it was working.");
  // An empty job id still gives a valid breadcrumb name, the same one breadcrumb_file_name builds
  // for "".
  write("running-.txt", "the nameless job");
  auto report = crash::take_crash_report(env());
  ASSERT_TRUE(report);
  EXPECT_EQ(*report,
            "Nightloom 1.0.0 was stopped by the system (signal 11, a bad memory access) while it "
            "was working.\nthe nameless job");
  EXPECT_FALSE(exists("last-crash.txt"));
  EXPECT_FALSE(exists("running-.txt"));
}

TEST_F(CrashReport, LongReportIsCutOnACharacterBoundary) {
  std::string note;
  for (int i = 0; i < 2500; ++i) note += "\xD0\x96";  // 5000 bytes of two-byte characters
  write("last-crash.txt", note);
  auto report = crash::take_crash_report(env());
  ASSERT_TRUE(report);
  // The limit counts bytes, not characters: 4000 bytes hold exactly 2000 of these two-byte
  // characters, so nothing is split.
  EXPECT_EQ(report->size(), 4000u);
  EXPECT_EQ(*report, note.substr(0, 4000));

  // An odd prefix puts the 4000th byte in the middle of a character.
  std::string odd = "x";
  odd += note;
  write("last-crash.txt", odd);
  report = crash::take_crash_report(env());
  ASSERT_TRUE(report);
  // The one-byte x moves every character to an odd offset, so a cut at 4000 would split the one
  // starting at 3999. The report keeps x and 1999 whole characters, 1 + 3998 = 3999 bytes.
  EXPECT_EQ(report->size(), 3999u);
  EXPECT_EQ(*report, odd.substr(0, 3999));
}

TEST_F(CrashReport, FoldersWithBreadcrumbOrNoteNamesAreNotRead) {
  fs::create_directory(dir_.path() / "running-dir.txt");
  fs::create_directory(dir_.path() / "last-crash.txt");
  write("running-ok.txt", "readable");
  auto report = crash::take_crash_report(env());
  ASSERT_TRUE(report);
  // The folder called last-crash.txt counts as no note at all, which is why the fixed first line
  // appears.
  EXPECT_EQ(*report, "The app closed while it was working, with no error recorded.\nreadable");
  EXPECT_TRUE(exists("running-dir.txt"));
  EXPECT_FALSE(exists("running-ok.txt"));
}

TEST_F(CrashReport, UnreadableBreadcrumbStaysForNextTime) {
  write("running-ok.txt", "readable");
  write("running-bad.txt", "\xFF\xFE not UTF-8");
  auto report = crash::take_crash_report(env());
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, "The app closed while it was working, with no error recorded.\nreadable");
  EXPECT_TRUE(exists("running-bad.txt"));
  // A note that is not UTF-8 is not a crash text, and is deleted.
  write("last-crash.txt", "\xC3(");
  // running-bad.txt is still in the folder, but it cannot be read as text, so it adds nothing here
  // either.
  EXPECT_EQ(crash::take_crash_report(env()), std::nullopt);
  EXPECT_FALSE(exists("last-crash.txt"));
}

// A second process on the same data folder (a second window or server, an
// --invoke) passes over the breadcrumb of a job another process is running;
// once that process has died, the breadcrumb is reported at the next look.
TEST_F(CrashReport, ABreadcrumbOfALiveSecondProcessIsPassedOverUntilItDies) {
  // Two pipes keep the processes in step: ready tells the parent that the lock and the breadcrumb
  // are in place, go tells the child that it may exit.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const fs::path crumb = dir_.path() / "running-job-7.txt";
  const pid_t child = ::fork();
  if (child == 0) {
    crash::LiveBreadcrumb live(crumb);
    // The lock is taken before the breadcrumb is written, so the breadcrumb is never on disk
    // without a live owner.
    live.hold_on_disk();
    std::ofstream(crumb, std::ios::binary) << "Stacking: frame 3 of 40";
    char c = 'r';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    ::_exit(0);  // dies without letting go: the lock goes with the process
  }
  char c = 0;
  // Blocks until the child has written its byte; looking earlier could find no breadcrumb and pass
  // for the wrong reason.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(crash::take_crash_report(env()), std::nullopt) << "the job is alive in the other process";
  EXPECT_TRUE(exists("running-job-7.txt"));
  {
    std::ifstream in(crumb, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "Stacking: frame 3 of 40");
  }
  (void)!::write(go[1], &c, 1);
  int status = 0;
  // The child must be gone before the next look, because its lock lasts as long as the process
  // does.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

  const auto report = crash::take_crash_report(env());
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, "The app closed while it was working, with no error recorded.\nStacking: frame 3 of 40");
  EXPECT_FALSE(exists("running-job-7.txt"));
  EXPECT_FALSE(exists("running-job-7.txt.live")) << "the dead job's mark goes with it";
}

// A job of this process that holds its mark keeps it through a report, and
// takes it away when it ends.
TEST_F(CrashReport, ALiveJobsMarkStaysAndGoesWithTheJob) {
  const fs::path crumb = dir_.path() / "running-job-8.txt";
  {
    crash::LiveBreadcrumb live(crumb);
    live.hold_on_disk();
    // Holding a second time must be harmless and must not leave a mark behind at the end of the
    // scope.
    live.hold_on_disk();
    write("running-job-8.txt", "working");
    EXPECT_EQ(crash::take_crash_report(env()), std::nullopt);
    EXPECT_TRUE(exists("running-job-8.txt"));
    EXPECT_TRUE(exists("running-job-8.txt.live"));
  }
  EXPECT_FALSE(exists("running-job-8.txt.live"));
}

TEST(CrashReportNames, BreadcrumbNames) {
  // A name needs the prefix "running-" with its hyphen, the ending ".txt" in lower case, and valid
  // UTF-8 throughout. Letters outside ASCII are allowed, which is why é passes and a lone FF byte
  // does not.
  const std::pair<const char*, bool> cases[] = {
      {"running-.txt", true},          {"running-abc.txt", true}, {"running-abc.TXT", false},
      {"Running-abc.txt", false},      {"running.txt", false},    {"running-abc.txt.bak", false},
      {"running-\xFF.txt", false},     {"running-é.txt", true},  {"", false},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(crash::is_breadcrumb_name(name), expected) << name;
  }
}

}  // namespace
}  // namespace nightloom

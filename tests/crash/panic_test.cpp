/*
 * Checks the path of a panic from the thrown exception to the text on disk and on stderr. An
 * exception is caught and turned into a PanicInfo, which panic_note formats and a chain of hooks
 * then handles: one prints a task line, one writes the note, and the last is whatever hook was
 * there before. The hook tests run against a temporary data folder set through the real process
 * environment, because the hooks are given no lookup of their own. One test carries a note through
 * to take_crash_report.
 */
#include "crash/panic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "crash/crash_report.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace nightloom {
namespace {

namespace fs = std::filesystem;

class PanicHooks : public ::testing::Test {
 protected:
  // The data folder is named but not created, so a test that finds a note in it also shows that
  // the hook made the folder.
  void SetUp() override { ::setenv("NIGHTLOOM_DATA_DIR", (dir_.path() / "data").c_str(), 1); }
  // The environment belongs to the whole process, so the variable must not stay set for later
  // tests.
  void TearDown() override { ::unsetenv("NIGHTLOOM_DATA_DIR"); }
  testsupport::TempDir dir_;
  crash::ScopedPanicHook restore_;
};

crash::PanicInfo caught(const std::function<void()>& f) {
  try {
    f();
  } catch (...) {
    // This has to run inside the handler, while the exception is still the current one. The
    // location passed in serves exceptions that carry none of their own.
    return crash::current_panic(std::source_location::current());
  }
  // If f returns normally the test is marked as failed, and the empty info lets the caller run on
  // to its end.
  ADD_FAILURE() << "nothing was thrown";
  return {};
}

TEST(Panic, PayloadsAndLocations) {
  // The call to panic must stay on the line directly below this one, since its line number is
  // checked as here.line() + 1.
  const auto here = std::source_location::current();
  auto p = caught([] { crash::panic("bad frame"); });
  EXPECT_EQ(p.message, "bad frame");
  EXPECT_EQ(std::string_view(p.location.file_name()), here.file_name());
  EXPECT_EQ(p.location.line(), here.line() + 1);

  auto e = caught([] { throw std::out_of_range("index 9"); });
  EXPECT_EQ(e.message, "index 9");
  auto none = caught([] { throw 5; });
  // A thrown int has no text to take, so the message is absent rather than empty, and the note
  // says "no message".
  EXPECT_EQ(none.message, std::nullopt);
  // The place is where the panic was caught, in this file, however the
  // build names its source files.
  EXPECT_THAT(crash::panic_note("1.0.0", none),
              ::testing::StartsWith(std::string("Nightloom 1.0.0 panicked at ") + here.file_name() + ":"));
  EXPECT_THAT(crash::panic_note("1.0.0", none), ::testing::EndsWith(": no message"));
}

TEST(Panic, NoteIsCutOnACharacterBoundary) {
  std::string two_byte;
  for (int i = 0; i < 1500; ++i) two_byte += "\xC3\xA9";  // 3000 bytes of "é"
  const crash::PanicInfo info{two_byte, std::source_location::current()};
  const std::string note = crash::panic_note("1.0.0", info);
  EXPECT_LE(note.size(), crash::kMaxPanicNoteBytes);
  // The characters are two bytes each, so backing up to a boundary costs at most one byte below
  // the limit.
  EXPECT_GE(note.size(), crash::kMaxPanicNoteBytes - 1);
  const std::string prefix = "Nightloom 1.0.0 panicked at " + crash::short_location(info.location) + ": ";
  ASSERT_EQ(note.substr(0, prefix.size()), prefix);
  // Only whole characters after the prefix.
  EXPECT_EQ((note.size() - prefix.size()) % 2, 0u);
  // A9 is the second byte of é, so the last character is complete.
  EXPECT_EQ(note.back(), '\xA9');
}

TEST_F(PanicHooks, ChainRunsTaskLineThenNoteThenDefaultReport) {
  std::vector<std::string> order;
  // This recorder takes the place of the default report and must be set first, because
  // make_panic_hook below is handed the current hook as the one to run after the note.
  crash::set_panic_hook([&](const crash::PanicInfo&) {
    // The note is already written when the replaced hook runs.
    order.push_back(fs::exists(dir_.path() / "data" / "last-crash.txt") ? "default after note"
                                                                         : "default first");
  });
  crash::set_panic_hook(crash::make_panic_hook(NIGHTLOOM_VERSION, crash::current_panic_hook()));
  // Installed last, so it wraps the other two and its line is printed before they run.
  crash::install_report_task_panic();

  const crash::PanicInfo info{std::string("tile 3 broke"), std::source_location::current()};
  ::testing::internal::CaptureStderr();
  crash::run_panic_hook(info);
  const std::string err = ::testing::internal::GetCapturedStderr();

  // Only the task line reaches stderr, because the recorder at the end of the chain prints
  // nothing.
  EXPECT_EQ(err, "Nightloom: a task failed at " + crash::short_location(info.location) +
                     ": panicked at " + crash::full_location(info.location) + ":\ntile 3 broke\n");
  EXPECT_EQ(order, std::vector<std::string>{"default after note"});
  EXPECT_EQ(testsupport::read_whole_file(dir_.path() / "data" / "last-crash.txt"),
            "Nightloom " NIGHTLOOM_VERSION " panicked at " + crash::short_location(info.location) +
                ": tile 3 broke");
}

TEST_F(PanicHooks, NonTextPayloadAndDefaultReport) {
  crash::set_panic_hook(nullptr);  // the default report
  crash::install_report_task_panic();
  const crash::PanicInfo info{std::nullopt, std::source_location::current()};
  ::testing::internal::CaptureStderr();
  crash::run_panic_hook(info);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string loc = crash::full_location(info.location);
  // Without a message there is no colon and no text after the location. The place appears twice,
  // once in the task line and once in the default report that follows it.
  EXPECT_EQ(err, "Nightloom: a task failed at " + crash::short_location(info.location) +
                     ": panicked at " + loc + "\npanicked at " + loc + "\n");
}

// Exception texts can carry file names that are not UTF-8 (Linux names are
// bytes); the note must still be readable at the next start, not dropped.
TEST_F(PanicHooks, NoteOfANonUtf8MessageIsReportedAtTheNextStart) {
  auto hook = crash::make_panic_hook("1.0.0", [](const crash::PanicInfo&) {});
  const crash::PanicInfo info{std::string("cannot read /data/\xE9t\xE9.fits"),
                              std::source_location::current()};
  hook(info);
  // Each E9 byte, which is not valid UTF-8 here, became EF BF BD, the replacement character. Left
  // as it was, the note would be thrown away as unreadable.
  EXPECT_EQ(crash::take_crash_report(),
            "Nightloom 1.0.0 panicked at " + crash::short_location(info.location) +
                ": cannot read /data/\xEF\xBF\xBDt\xEF\xBF\xBD.fits");
  EXPECT_FALSE(fs::exists(dir_.path() / "data" / "last-crash.txt"));
}

TEST_F(PanicHooks, NoDataFolderWritesNothing) {
  ::unsetenv("NIGHTLOOM_DATA_DIR");
  const char* home = std::getenv("HOME");
  // The values are copied because unsetenv may make the pointers from getenv invalid. The pointers
  // are only compared with null later, to tell an unset variable from an empty one.
  const std::string saved_home = home != nullptr ? home : "";
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const std::string saved_xdg = xdg != nullptr ? xdg : "";
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  bool called = false;
  auto hook = crash::make_panic_hook("1.0.0", [&](const crash::PanicInfo&) { called = true; });
  hook({std::string("x"), std::source_location::current()});
  // The next hook still runs when there is nowhere to write the note.
  EXPECT_TRUE(called);
  if (home != nullptr) ::setenv("HOME", saved_home.c_str(), 1);
  if (xdg != nullptr) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

}  // namespace
}  // namespace nightloom

#include "crash/crash_notes.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crash/crash.hpp"
#include "crash/panic.hpp"
#include "lib/blocking_pool.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace nightloom {
namespace {

namespace fs = std::filesystem;

TEST(CrashNotes, SignalTexts) {
  EXPECT_EQ(crash::signal_note("1.2.3", SIGSEGV),
            "Nightloom 1.2.3 was stopped by the system (signal 11, a bad memory access) while it "
            "was working.");
  EXPECT_EQ(crash::signal_note("1.2.3", SIGABRT),
            "Nightloom 1.2.3 was stopped by the system (signal 6, an abort, usually a thread's "
            "stack overflowing) while it was working.");
  // Linux numbers SIGBUS 7.
  EXPECT_EQ(crash::signal_note("1.2.3", SIGBUS),
            "Nightloom 1.2.3 was stopped by the system (signal 7, a bus error) while it was "
            "working.");
  EXPECT_EQ(crash::signal_description(SIGILL), "a bus error");
}

// Runs `fault` in a child that prepared its crash notes from the environment
// the way start-up does, and answers the signal that ended the child (0 when
// it exited instead).
template <class Fault>
int signal_of_child(const fs::path& data_dir, Fault fault) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("NIGHTLOOM_DATA_DIR", data_dir.c_str(), 1);
    auto note = last_crash_path();
    if (!note) ::_exit(3);
    crash::prepare_crash_notes(note->string(), "9.8.7");
    // No core files from the deliberate faults.
    struct rlimit no_core {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    fault();
    ::_exit(4);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(CrashNotes, BadMemoryAccessLeavesItsNoteAndEndsBySigsegv) {
  testsupport::TempDir dir;
  const int sig = signal_of_child(dir.path(), [] {
    // A page that may not be touched: the store faults in the hardware
    // (a null pointer would be caught earlier by sanitizer checks).
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) ::_exit(7);
    *static_cast<volatile int*>(page) = 1;
  });
  EXPECT_EQ(sig, SIGSEGV);
  EXPECT_EQ(testsupport::read_whole_file(dir.path() / "last-crash.txt"),
            crash::signal_note("9.8.7", SIGSEGV));
}

// Each level keeps 4 KiB on the stack; the base case is never reached.
[[gnu::noinline]] int recurse(int depth) {
  volatile char pad[4096];
  pad[static_cast<unsigned>(depth) % sizeof(pad)] = 1;
  if (depth < 0) return 0;
  return recurse(depth + 1) + pad[0];
}

TEST(CrashNotes, StackOverflowIsCaughtOnTheAlternateStack) {
  testsupport::TempDir dir;
  const int sig = signal_of_child(dir.path(), [] {
    struct rlimit small {1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_STACK, &small);
    (void)recurse(0);
  });
  EXPECT_EQ(sig, SIGSEGV);
  EXPECT_EQ(testsupport::read_whole_file(dir.path() / "last-crash.txt"), crash::signal_note("9.8.7", SIGSEGV));
}

// The handler is process-wide: a fault on a thread other than the one that
// prepared the notes leaves the same note, and a worker of the blocking pool
// whose stack overflows still reaches it on its own alternate stack.
TEST(CrashNotes, FaultsOnOtherThreadsLeaveTheNoteToo) {
  testsupport::TempDir plain;
  const int on_thread = signal_of_child(plain.path(), [] {
    std::thread t([] {
      void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (page == MAP_FAILED) ::_exit(7);
      *static_cast<volatile int*>(page) = 1;
    });
    t.join();
  });
  EXPECT_EQ(on_thread, SIGSEGV);
  EXPECT_EQ(testsupport::read_whole_file(plain.path() / "last-crash.txt"),
            crash::signal_note("9.8.7", SIGSEGV));

  testsupport::TempDir pooled;
  const int in_worker = signal_of_child(pooled.path(), [] {
    BlockingPool pool(1);
    pool.post({[](std::uint64_t) { (void)recurse(0); }, nullptr});
    pool.wait_idle();
  });
  EXPECT_EQ(in_worker, SIGSEGV);
  EXPECT_EQ(testsupport::read_whole_file(pooled.path() / "last-crash.txt"),
            crash::signal_note("9.8.7", SIGSEGV));
}

TEST(CrashNotes, AbortAndBusErrorWriteTheirOwnNotes) {
  for (int s : {SIGABRT, SIGBUS}) {
    testsupport::TempDir dir;
    const int sig = signal_of_child(dir.path(), [s] { ::raise(s); });
    EXPECT_EQ(sig, s);
    EXPECT_EQ(testsupport::read_whole_file(dir.path() / "last-crash.txt"), crash::signal_note("9.8.7", s));
  }
}

TEST(CrashNotes, ANoteReplacesAnOlderFileWhole) {
  testsupport::TempDir dir;
  std::ofstream(dir.path() / "last-crash.txt") << std::string(5000, 'x');
  EXPECT_EQ(signal_of_child(dir.path(), [] { ::raise(SIGSEGV); }), SIGSEGV);
  EXPECT_EQ(testsupport::read_whole_file(dir.path() / "last-crash.txt"), crash::signal_note("9.8.7", SIGSEGV));
}

TEST(CrashNotes, OnlyTheFirstPreparationCounts) {
  testsupport::TempDir first;
  testsupport::TempDir second;
  const pid_t pid = ::fork();
  if (pid == 0) {
    crash::prepare_crash_notes((first.path() / "last-crash.txt").string(), "1.0.0");
    // A second call keeps the first path and texts and installs nothing.
    crash::prepare_crash_notes((second.path() / "last-crash.txt").string(), "2.0.0");
    struct rlimit no_core {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::raise(SIGSEGV);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_EQ(testsupport::read_whole_file(first.path() / "last-crash.txt"), crash::signal_note("1.0.0", SIGSEGV));
  EXPECT_FALSE(fs::exists(second.path() / "last-crash.txt"));
}

TEST(CrashNotes, StartUpCreatesTheDataFolderAndRecordsPanicsAndSignals) {
  testsupport::TempDir dir;
  const fs::path data = dir.path() / "deep" / "data";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("NIGHTLOOM_DATA_DIR", data.c_str(), 1);
    crash::start_crash_reporting("3.1.4");
    if (!fs::is_directory(data)) ::_exit(5);
    // A panic rewrites the note; the signal afterwards replaces it again.
    crash::run_panic_hook({std::string("first"), std::source_location::current()});
    if (testsupport::read_whole_file(data / "last-crash.txt").find("Nightloom 3.1.4 panicked at ") != 0) {
      ::_exit(6);
    }
    struct rlimit no_core {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::raise(SIGBUS);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGBUS);
  EXPECT_EQ(testsupport::read_whole_file(data / "last-crash.txt"), crash::signal_note("3.1.4", SIGBUS));
}

TEST(CrashNotes, MissingFolderMeansNoNoteButTheSignalStillEnds) {
  testsupport::TempDir dir;
  const int sig = signal_of_child(dir.path() / "missing", [] { ::raise(SIGSEGV); });
  EXPECT_EQ(sig, SIGSEGV);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace nightloom

#include "crash/crash_notes.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <tbb/task_scheduler_observer.h>
#include <fmt/format.h>
#include <unistd.h>

#include "crash/crash.hpp"
#include "crash/panic.hpp"

namespace nightloom::crash {

namespace {

// The prepared notes: set once, never changed or freed, so the handler reads
// them with one atomic load and no lock.
struct PreparedCrashNotes {
  std::string path;
  std::string abort_note;
  std::string segv_note;
  std::string bus_note;
};

std::atomic<const PreparedCrashNotes*> g_prepared{nullptr};
static_assert(std::atomic<const PreparedCrashNotes*>::is_always_lock_free);

// One alternate stack per thread; released (after being switched off) when
// the thread ends.
class AltStack {
 public:
  AltStack() = default;
  AltStack(const AltStack&) = delete;
  AltStack& operator=(const AltStack&) = delete;
  ~AltStack() {
    if (!memory_) return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
  }
  void install() {
    if (memory_) return;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
    const std::size_t size = std::max<std::size_t>(64 * 1024, static_cast<std::size_t>(SIGSTKSZ));
    auto memory = std::make_unique<char[]>(size);
    stack_t ss{};
    ss.ss_sp = memory.get();
    ss.ss_size = size;
    ss.ss_flags = 0;
    if (::sigaltstack(&ss, nullptr) == 0) memory_ = std::move(memory);
  }

 private:
  std::unique_ptr<char[]> memory_;
};

thread_local AltStack t_alt_stack;

// Gives every thread of the data-parallel pool an alternate stack as it
// joins the pool (the pool creates its threads itself).
class PoolThreadStacks final : public tbb::task_scheduler_observer {
 public:
  PoolThreadStacks() { observe(true); }
  void on_scheduler_entry(bool) override { t_alt_stack.install(); }
};

}  // namespace

std::string_view signal_description(int signal_number) noexcept {
  switch (signal_number) {
    case SIGABRT:
      return "an abort, usually a thread's stack overflowing";
    case SIGSEGV:
      return "a bad memory access";
    default:
      return "a bus error";
  }
}

std::string signal_note(std::string_view version, int signal_number) {
  return fmt::format("Nightloom {} was stopped by the system (signal {}, {}) while it was working.",
                     version, signal_number, signal_description(signal_number));
}

void prepare_crash_notes(const std::string& last_crash_file, std::string_view version) {
  auto notes = std::make_unique<PreparedCrashNotes>(
      PreparedCrashNotes{last_crash_file, signal_note(version, SIGABRT),
                         signal_note(version, SIGSEGV), signal_note(version, SIGBUS)});
  const PreparedCrashNotes* expected = nullptr;
  if (!g_prepared.compare_exchange_strong(expected, notes.get(), std::memory_order_acq_rel)) {
    return;  // set before: the earlier notes stay and nothing is installed
  }
  notes.release();  // lives until the process ends

  install_alternate_signal_stack();
  // Lives until the process ends, like the notes.
  static PoolThreadStacks* pool_stacks = new PoolThreadStacks();
  (void)pool_stacks;
  struct sigaction action {};
  action.sa_handler = fatal_signal_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_ONSTACK;
  for (int s : {SIGABRT, SIGSEGV, SIGBUS}) ::sigaction(s, &action, nullptr);
}

void start_crash_reporting(std::string_view version) {
  set_panic_hook(make_panic_hook(std::string(version), current_panic_hook()));
  const auto note = last_crash_path();
  if (!note) return;
  std::error_code ec;
  std::filesystem::create_directories(note->parent_path(), ec);
  prepare_crash_notes(note->string(), version);
}

bool crash_notes_prepared() noexcept {
  return g_prepared.load(std::memory_order_acquire) != nullptr;
}

extern "C" void fatal_signal_handler(int signal_number) {
  const PreparedCrashNotes* notes = g_prepared.load(std::memory_order_acquire);
  if (notes != nullptr) {
    const int fd = ::open(notes->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const std::string& note = signal_number == SIGABRT   ? notes->abort_note
                                : signal_number == SIGSEGV ? notes->segv_note
                                                           : notes->bus_note;
      const char* p = note.data();
      std::size_t left = note.size();
      while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
      }
      ::close(fd);
    }
  }
  // Default action, then the same signal again: it is blocked while this
  // handler runs and is delivered as soon as it returns.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
  ::raise(signal_number);
}

void install_alternate_signal_stack() { t_alt_stack.install(); }

}  // namespace nightloom::crash

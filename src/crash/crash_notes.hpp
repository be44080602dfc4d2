// Crash notes for fatal signals.
//
// At start-up the path of `last-crash.txt` and one complete note per fatal
// signal are formatted once and stored where a signal handler can read them
// without locks or allocation. `fatal_signal_handler` writes the note of its
// signal to that file and re-raises the signal with the default action, so
// the process still ends as the signal would have ended it.
//
// A thread whose stack overflows faults on its guard page; the handler can
// only run then on an alternate signal stack, which
// `install_alternate_signal_stack` gives the calling thread. Every thread the
// program creates installs one: the main thread gets one from
// `prepare_crash_notes`, which also makes the data-parallel pool's threads
// install theirs as they join it; the blocking pool's workers, job watchers,
// the configuration thread and the loopback server's threads install their
// own.
#pragma once

#include <string>
#include <string_view>

namespace nightloom::crash {

/// The description of a fatal signal in the crash note. SIGABRT and SIGSEGV
/// have their own; every other signal is described as a bus error.
[[nodiscard]] std::string_view signal_description(int signal_number) noexcept;

/// "Nightloom {version} was stopped by the system (signal {n}, {description})
/// while it was working."
[[nodiscard]] std::string signal_note(std::string_view version, int signal_number);

/// Stores the path and the three signal notes (once per process: a second
/// call keeps the first values and installs nothing) and installs
/// `fatal_signal_handler` for SIGABRT, SIGSEGV and SIGBUS with an empty mask
/// and SA_ONSTACK. Gives the calling thread an alternate signal stack.
void prepare_crash_notes(const std::string& last_crash_file, std::string_view version);

/// What start-up does before anything can fail: installs `panic_hook` over
/// the current panic hook, then, when there is an application-data folder,
/// creates it (a failure is ignored) and prepares the crash notes for its
/// `last-crash.txt`. Without that folder no signal handler is installed.
void start_crash_reporting(std::string_view version);

/// Whether `prepare_crash_notes` has stored its notes in this process.
[[nodiscard]] bool crash_notes_prepared() noexcept;

/// The handler itself: writes the prepared note of `signal_number` to the
/// crash-note file (created 0644, truncated; errors ignored), restores the
/// default action and raises the signal again. Async-signal-safe.
extern "C" void fatal_signal_handler(int signal_number);

/// Gives the calling thread an alternate signal stack of its own, unless it
/// already has one. The stack lives until the thread ends.
void install_alternate_signal_stack();

}  // namespace nightloom::crash

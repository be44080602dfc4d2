// Panics: unexpected failures of a worker, and the hooks that report them.
//
// A panic is an exception that escapes a command's worker. It is caught at
// the command boundary (lib/dispatcher) and handed to the current panic hook
// before the command answers. `nightloom::crash::panic` throws one that
// carries its source location; any other exception is reported at the
// location of the boundary that caught it.
//
// The hooks form a chain, newest first, each calling the one it replaced:
//   report_task_panic -> panic_hook -> default report
// so every panic prints the task-failure line, rewrites `last-crash.txt`
// and prints the default report on the standard error stream, in that order.
// The current hook lives in one process-wide slot (as the runtime keeps its
// panic hook): start-up and the setup step install theirs, workers read it.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nightloom::crash {

/// The most bytes of a panic note in `last-crash.txt`.
inline constexpr std::size_t kMaxPanicNoteBytes = 2000;

/// What a hook learns about a panic.
struct PanicInfo {
  /// The payload when it is a text; none otherwise.
  std::optional<std::string> message;
  std::source_location location;
};

/// The exception `panic` throws.
class PanicError : public std::runtime_error {
 public:
  PanicError(const std::string& message, std::source_location location)
      : std::runtime_error(message), location_(location) {}
  [[nodiscard]] const std::source_location& location() const noexcept { return location_; }

 private:
  std::source_location location_;
};

/// Ends the current worker with a panic carrying `message` and the caller's location.
[[noreturn]] void panic(const std::string& message,
                        std::source_location location = std::source_location::current());

/// The panic that the exception in flight stands for. Call only inside a
/// catch block; `boundary` is used when the exception has no location.
[[nodiscard]] PanicInfo current_panic(std::source_location boundary);

using PanicHook = std::function<void(const PanicInfo&)>;

/// The current hook (the default report when none was installed).
[[nodiscard]] PanicHook current_panic_hook();
/// Replaces the current hook.
void set_panic_hook(PanicHook hook);
/// Hands a panic to the current hook.
void run_panic_hook(const PanicInfo& info);

/// The default report on the standard error stream:
/// "panicked at {file}:{line}:{column}:\n{message}\n" (no message part for a
/// payload that is not a text).
void default_panic_report(const PanicInfo& info);

/// "{file}:{line}" and "{file}:{line}:{column}".
[[nodiscard]] std::string short_location(const std::source_location& location);
[[nodiscard]] std::string full_location(const std::source_location& location);

/// "Nightloom {version} panicked at {file}:{line}: {message}" ("no message"
/// for a payload that is not a text), cut to at most 2000 bytes on a
/// character boundary.
[[nodiscard]] std::string panic_note(std::string_view version, const PanicInfo& info);

/// The hook start-up installs: writes `panic_note` to `last-crash.txt`
/// (creating its folder; failures ignored; nothing when there is no
/// application-data folder), then calls `previous`.
[[nodiscard]] PanicHook make_panic_hook(std::string version, PanicHook previous);

/// The hook the setup step installs: prints
/// "Nightloom: a task failed at {file}:{line}: panicked at {file}:{line}:{column}[:\n{message}]\n"
/// on the standard error stream, then calls `previous`.
[[nodiscard]] PanicHook make_report_task_panic(PanicHook previous);

/// Installs `make_report_task_panic(current)`.
void install_report_task_panic();

/// Restores the hook that was current when it was made (tests).
class ScopedPanicHook {
 public:
  ScopedPanicHook() : saved_(current_panic_hook()) {}
  ~ScopedPanicHook() { set_panic_hook(std::move(saved_)); }
  ScopedPanicHook(const ScopedPanicHook&) = delete;
  ScopedPanicHook& operator=(const ScopedPanicHook&) = delete;

 private:
  PanicHook saved_;
};

}  // namespace nightloom::crash

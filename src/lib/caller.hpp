// Who sent the command a thread is working on: the page of `--serve` whose
// request it came from (its own id, sent with every request and with its
// event stream), or nobody (the window, `--invoke`, tests). Set by the
// dispatcher for the time a command runs, so that what the command starts
// (a job, a file dialog) can be shown to that page alone, with the moment
// the command arrived, so that a page that went away and came back can tell
// the work it began before it went from what it began after.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace nightloom {

/// A number for something that arrives now (a command, a page coming back):
/// larger than every number handed out before it, never 0. Comparing two
/// tells which came first.
[[nodiscard]] inline std::uint64_t next_arrival() noexcept {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

/// Who sent the command this thread runs now, and when it arrived.
struct CallerSlot {
  std::string id;              ///< empty for nobody
  std::uint64_t arrival = 0;   ///< its `next_arrival` number; 0 for none
};

[[nodiscard]] inline CallerSlot& current_caller_slot() noexcept {
  thread_local CallerSlot slot;
  return slot;
}
/// The caller of the command this thread runs now; empty for nobody.
[[nodiscard]] inline const std::string& current_caller() noexcept { return current_caller_slot().id; }
/// When the command this thread runs arrived; 0 outside every command.
[[nodiscard]] inline std::uint64_t current_arrival() noexcept { return current_caller_slot().arrival; }

/// Sets the caller for a scope, with the arrival of its command (0: it
/// arrives now).
class CallerScope {
 public:
  explicit CallerScope(std::string caller, std::uint64_t arrival = 0)
      : previous_(std::exchange(current_caller_slot(),
                                CallerSlot{std::move(caller), arrival != 0 ? arrival : next_arrival()})) {}
  ~CallerScope() { current_caller_slot() = std::move(previous_); }
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  CallerSlot previous_;
};

/// Whether a text may name a caller: 1 to 64 ASCII letters, digits and
/// hyphens.
[[nodiscard]] constexpr bool is_caller_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!plain) return false;
  }
  return true;
}

}  // namespace nightloom

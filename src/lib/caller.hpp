// Who sent the command a thread is working on: the page of `--serve` whose
// request it came from (its own id, sent with every request and with its
// event stream), or nobody (the window, `--invoke`, tests). Set by the
// dispatcher for the time a command runs, so that what the command starts
// (a job, a file dialog) can be shown to that page alone.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace nightloom {

/// The caller of the command this thread runs now; empty for nobody.
[[nodiscard]] inline std::string& current_caller_slot() noexcept {
  thread_local std::string caller;
  return caller;
}
[[nodiscard]] inline const std::string& current_caller() noexcept { return current_caller_slot(); }

/// Sets the caller for a scope.
class CallerScope {
 public:
  explicit CallerScope(std::string caller) : previous_(std::exchange(current_caller_slot(), std::move(caller))) {}
  ~CallerScope() { current_caller_slot() = std::move(previous_); }
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  std::string previous_;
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

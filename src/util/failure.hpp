// Failures as values.
//
// Whoever detects a problem writes the user's sentence; callers pass it on
// unchanged. Cancellation is its own kind, reported as "cancelled" and never
// shown as a failure.
#pragma once

#include <expected>
#include <string>

namespace nightloom {

enum class FailureKind { BadInput, Unsupported, Cancelled, Internal };

struct Failure {
  FailureKind kind = FailureKind::Internal;
  std::string message;

  [[nodiscard]] static Failure bad_input(std::string m) { return {FailureKind::BadInput, std::move(m)}; }
  [[nodiscard]] static Failure unsupported(std::string m) { return {FailureKind::Unsupported, std::move(m)}; }
  [[nodiscard]] static Failure internal(std::string m) { return {FailureKind::Internal, std::move(m)}; }
  [[nodiscard]] static Failure cancelled() { return {FailureKind::Cancelled, "cancelled"}; }
  [[nodiscard]] bool is_cancelled() const noexcept { return kind == FailureKind::Cancelled; }
};

template <class T>
using Result = std::expected<T, Failure>;

/// Shorthand for returning a failure: `return fail(Failure::bad_input("..."));`
[[nodiscard]] inline std::unexpected<Failure> fail(Failure f) { return std::unexpected(std::move(f)); }

}  // namespace nightloom

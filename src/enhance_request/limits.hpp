// The acceptance limits the enhancement service states with every reply,
// how they are read from the reply header's JSON text, and the one slot
// that keeps the limits last received.
//
// Reading:     an object of known keys (unknown keys skipped whatever their
//              value) or an array of up to 17 numbers in field order. A
//              known key with a non-number value, a key given twice, an 18th
//              array element, any other JSON value or anything but
//              whitespace after it makes the whole text unreadable.
// Sanitising:  field by field; a value outside its inclusive range, or not
//              finite (a number beyond the 32-bit range becomes infinite),
//              takes that field's default.
// Store:       one slot in the application state behind a readers-writer
//              lock; empty at start, replaced wholesale by every reply
//              (emptied by a reply without readable limits), never written
//              to disk. Readers get the defaults while it is empty.
#pragma once

#include <array>
#include <optional>
#include <shared_mutex>
#include <string_view>

namespace nightloom::enhance_request {

/// The 17 limits, in declaration order (also the array form's order).
struct Limits {
  float bodyIouMin = 0.88f;
  float bodyAreaShare = 0.02f;
  float centrePx = 3.0f;
  float centreShare = 0.02f;
  float objectIouMin = 0.8f;
  float angleDegMax = 2.5f;
  float lengthShare = 0.08f;
  float flatnessShare = 0.1f;
  float starMatchShare = 0.8f;
  float starMedianShiftPx = 0.8f;
  float starInventedShare = 0.15f;
  float nebulaMin = 0.55f;
  float maxShiftShare = 0.1f;
  float roundShiftShare = 0.3f;
  float maxScale = 0.25f;
  float bandTurnDeg = 30.0f;
  float bandCoherenceMin = 0.35f;

  friend bool operator==(const Limits&, const Limits&) = default;
};

/// Reads and sanitises a header text; none when it is unreadable.
[[nodiscard]] std::optional<Limits> read_limits(std::string_view text);

/// The process's one slot for the limits last received (kept in AppState).
class LimitsStore {
 public:
  /// Replaces the slot with the sanitised limits of `text`, or empties it
  /// when the text is missing or unreadable. Parsing happens before the lock.
  void remember(std::optional<std::string_view> text);
  /// A copy of the stored limits, or the defaults when the slot is empty.
  [[nodiscard]] Limits current() const;

 private:
  mutable std::shared_mutex mutex_;
  std::optional<Limits> stored_;
};

/// `store.remember(text)`.
void remember_limits(LimitsStore& store, std::optional<std::string_view> text);
/// `store.current()`.
[[nodiscard]] Limits current_limits(const LimitsStore& store);

}  // namespace nightloom::enhance_request

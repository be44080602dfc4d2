// The checks a learned restoration of a small planet must pass before its
// answer replaces the stack: the answer's highlights are first pulled down
// softly to what the stack can hold (in place), then the answer is compared
// with the stack for brightness, drift, invented fine structure (on the body
// and beyond the limb), a lifted sky, a grown glow and a tinted edge. The
// first failed check ends the comparison with its reason sentence; a passed
// answer comes with the note for the user and the measures behind it.
//
// Input:        the stack S and the answer A, pictures of the same width and
//               height (1 to 3 planes; the luminance of a 2-plane picture
//               counts its second plane as blue too), and the stack's bright
//               level a. Non-finite samples never reach a median or a count
//               as numbers they are not; a stack with no finite sample fails
//               a check instead of crashing.
// Output:       PhoneCheck, or a reason (one plain sentence, no full stop).
//               The pull-down has already changed A when a later check
//               refuses.
// Environment:  NIGHTLOOM_DIAG_PHONE (presence) prints the sky and bright
//               counts to standard error.
// Determinism:  blurs and detail maps on the pool (no reductions); every
//               sum, maximum and selection on the calling thread in index
//               order: the same bits for any thread count.
// Failures:     none; every refusal is a value.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "imagebuf/imagebuf.hpp"
#include "lib/folders.hpp"

namespace nightloom::planetary {

/// The measures of an answer that passed, in the order they are reported.
struct PhoneCheck {
  std::string note;
  /// Pixels with some channel at 0.98 or more.
  std::uint64_t clipped_stack = 0;
  std::uint64_t clipped_answer = 0;
  /// Limb widths in pixels (NaN when no limb could be measured).
  float limb_stack = 0.0f;
  float limb_answer = 0.0f;
  /// Body tops of the stack and of the pulled-down answer, as fractions of the level.
  float top_stack = 0.0f;
  float top_answer = 0.0f;
  /// Mean relative departure from grey over the edge zone.
  float colour_stack = 0.0f;
  float colour_answer = 0.0f;
  /// The noise tolerance as a fraction of the level.
  float tolerance = 0.0f;
  float drift = 0.0f;
  float fine = 0.0f;
  float beyond = 0.0f;
  /// The sky's median lift in units of its noise (0 when the sky was not measured).
  float sky_lift = 0.0f;
  /// The smallest factor the pull-down applied (1 when none).
  float compression = 1.0f;
};

inline constexpr std::string_view phone_check_size_message =
    "the answer does not match the picture it was checked against";
inline constexpr std::string_view phone_check_region_message = "too little of the body to check against";
/// The check's level was not a positive finite number.
inline constexpr std::string_view phone_check_level_message = "the body has no level to measure";

/// Checks `answer` against `stack` at the stack's bright `level`; pulls the
/// answer's highlights down in place first.
[[nodiscard]] std::expected<PhoneCheck, std::string> check_phone_restoration(
    const ImageBuf& stack, ImageBuf& answer, float level, const EnvLookup& env = process_environment());

}  // namespace nightloom::planetary

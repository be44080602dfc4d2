// Why the frames of a session that did not reach the stack were left out:
// one reason code and a measured explanation per frame, and the frames
// gathered by reason into groups with one summary sentence each.
//
// Reasons rest on each frame's grade (sub-scores, score, the session's cut,
// the issue labels) and metrics, compared with the session's medians over
// its readable frames.
//
// Registration failures are matched to frames by the frame's index, never
// by file name: the same file name can appear in two folders of one session,
// and a name may hold any text.
//
// Nothing here fails; a session without frames gives no entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/stacking/stack_report.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::leftout {

/// The session's medians over its readable frames (0 when nothing counts).
struct SessionMedians {
  float fwhm = 0.0f;  ///< of the values above 0
  float eccentricity = 0.0f;
  float sky = 0.0f;  ///< backgroundLevel
  float stars = 0.0f;
  float snr = 0.0f;  ///< the metrics' snr
};

/// A frame that was selected but could not be registered, with the reason.
struct RegistrationFailure {
  std::uint64_t index = 0;  ///< the frame's index in the session
  std::string message;
};

using LeftOutEntry = LeftOutFrame;
using LeftOutReport = std::vector<LeftOutGroup>;

[[nodiscard]] SessionMedians reason_statistics(std::span<const SessionFrame> frames);

/// One entry per frame that the stack did not use, in frame order.
/// `selected` are the frames the stack set out to use.
[[nodiscard]] std::vector<LeftOutEntry> left_out_reasons(std::span<const SessionFrame> frames,
                                                         std::span<const std::uint64_t> selected,
                                                         std::span<const RegistrationFailure> failures);

/// The entries gathered by reason, largest group first (ties keep the order
/// in which their first frames appear).
[[nodiscard]] LeftOutReport left_out_report(std::span<const SessionFrame> frames,
                                            std::span<const LeftOutEntry> entries);

/// The frames of a session's recommended selection (the frames not marked
/// selected) that `left_out_reasons` gives as left out for trailed or oval
/// stars: the count the session's elongation sentence names.
[[nodiscard]] std::size_t left_out_for_elongation(std::span<const SessionFrame> frames);

}  // namespace nightloom::leftout

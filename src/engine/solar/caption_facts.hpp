// The facts a finished solar picture's caption can carry: when it was taken
// (UT, to the minute), the telescope and camera, the kind of filter and the
// frames stacked. Gathered from the session's stacking result and options,
// the capture notes beside the video (a notes section naming another video
// in its "FileName" entry is skipped; values of 1 to 80 bytes count), the
// first line of "<video>.txt" in square brackets as the camera, and the
// session analysis, whose telescope and camera win.
//
// Qualifies: a session with a video, a solar palette in its planetary
//            options and a stacking result; anything else has no facts.
// Failures:  none: unreadable, missing or oversized notes are skipped.
// Threads:   the caller holds the session's lock; reads the notes files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace nightloom {
struct Session;
}

namespace nightloom::solar {

struct SolarCaptionFacts {
  std::optional<std::string> time_ut;  ///< "YYYY-MM-DD hh:mm UT"
  std::optional<std::string> telescope;
  std::optional<std::string> camera;
  std::optional<std::string> filter;   ///< "whiteLight", "hydrogenAlpha"; none for neutral
  std::uint64_t frames_stacked = 0;
};

[[nodiscard]] std::optional<SolarCaptionFacts> caption_facts(const Session& session);

/// {timeUt, telescope, camera, filter, framesStacked}, absent values null.
[[nodiscard]] Json caption_facts_json(const SolarCaptionFacts& facts);

}  // namespace nightloom::solar

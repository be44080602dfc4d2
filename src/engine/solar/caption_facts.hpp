// The facts a finished solar picture's caption can carry: when it was taken
// (UT, to the minute), the telescope and camera, the kind of filter and the
// frames stacked. Gathered from the session's stacking result and options,
// the capture notes beside the video (a notes section naming another video
// in its "FileName" entry is skipped; values of 1 to 80 bytes count), the
// first line of "<video>.txt" in square brackets as the camera, and the
// session analysis, whose telescope and camera win. Which sessions have
// facts at all is the pipeline's rule (pipeline/planetary/solar_caption).
//
// Failures:  none: unreadable, missing or oversized notes are skipped.
// Threads:   any; reads the notes files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/solar/solar_palette.hpp"
#include "util/json.hpp"

namespace nightloom::solar {

struct SolarCaptionFacts {
  std::optional<std::string> time_ut;  ///< "YYYY-MM-DD hh:mm UT"
  std::optional<std::string> telescope;
  std::optional<std::string> camera;
  std::optional<std::string> filter;   ///< "whiteLight", "hydrogenAlpha"; none for neutral
  std::uint64_t frames_stacked = 0;
};

/// What the facts are gathered from: a stacked solar capture.
struct SolarCaptionSources {
  std::string video_path;  ///< the capture; empty: no notes are read
  SolarPalette palette = SolarPalette::neutral;
  std::optional<std::int64_t> capture_mid_utc_ms;
  std::uint64_t frames_stacked = 0;
  std::optional<std::string> telescope;  ///< the session analysis's
  std::optional<std::string> camera;     ///< the session analysis's
};

[[nodiscard]] SolarCaptionFacts caption_facts(const SolarCaptionSources& sources);

/// {timeUt, telescope, camera, filter, framesStacked}, absent values null.
[[nodiscard]] Json caption_facts_json(const SolarCaptionFacts& facts);

}  // namespace nightloom::solar

// The composition job: the channel composition engine's picture turned into
// a new session whose stacked master is the composed picture, with a
// summary built from the channel files' headers.
//
// A caller that composes its own per-filter stacks (whose files carry no
// capture facts of their own) passes the facts of the session they came
// from: its name and target replace those found from the files, and its
// capture facts fill every summary field the headers leave empty.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/compose/compose.hpp"
#include "lib/jobs.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::compose {

/// What a processed session knows about its capture.
struct SessionFacts {
  std::string name;
  std::optional<Target> target;
  std::optional<std::string> telescope;
  std::optional<std::string> camera;
  std::optional<std::string> date_obs;
  std::optional<std::string> site;
  std::optional<double> exposure_sec;
  std::optional<double> gain;
  std::optional<double> sensor_temp_c;
  std::optional<double> pixel_scale_arcsec;
};

struct ComposedSession {
  Session session;
  CompositionReport report;
};

/// Runs the engine under `job` (stages "Aligning stars" then "Calibrating
/// colour") and builds the session. Fails with the engine's sentence, or
/// "cancelled" when the job's cancel flag is set once the engine returns.
[[nodiscard]] std::expected<ComposedSession, std::string> compose_job(const std::vector<ChannelInput>& inputs,
                                                                      bool align_none, Job& job,
                                                                      const SessionFacts* facts = nullptr);

/// The session's name for a first input path: its folder's name, or
/// "Composition" when the path names no folder.
[[nodiscard]] std::string composition_name(const std::string& first_path);

}  // namespace nightloom::compose

// The solar caption facts of a session: a session with a video, a solar
// palette in its planetary options and a stacking result has them; anything
// else has none. The facts themselves are gathered by solar::caption_facts.
//
// Threads: the caller holds the session's lock; reads the capture's notes.
#pragma once

#include <optional>

#include "engine/solar/caption_facts.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::pipeline {

[[nodiscard]] std::optional<solar::SolarCaptionFacts> solar_caption_facts(const Session& session);

/// Whether `session` has solar caption facts (cheap: reads no file).
[[nodiscard]] bool has_solar_caption_facts(const Session& session);

}  // namespace nightloom::pipeline

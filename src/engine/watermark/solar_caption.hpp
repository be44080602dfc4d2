// Whether the solar caption an export asks for is drawn.
//
// The caption is drawn, unchanged, when it is given, its text is not blank
// and the session has solar caption facts; otherwise it is dropped without
// a message. The facts themselves are not used: the page composes the text.
#pragma once

#include <optional>

#include "engine/export/export_records.hpp"

namespace nightloom {
struct Session;
}

namespace nightloom::watermark {

/// Whether `session` has solar caption facts (the solar session facts:
/// time, telescope, camera, filter, frames stacked).
[[nodiscard]] bool has_solar_caption_facts(const Session& session);

[[nodiscard]] std::optional<Mark> solar_caption_mark(const Session& session, const std::optional<Mark>& caption);

}  // namespace nightloom::watermark

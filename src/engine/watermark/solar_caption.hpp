// Whether the solar caption an export asks for is drawn.
//
// The caption is drawn, unchanged, when it is given, its text is not blank
// and the session has solar caption facts; otherwise it is dropped without
// a message. The facts themselves are not used: the page composes the text.
#pragma once

#include <optional>

#include "engine/export/export_records.hpp"

namespace nightloom::watermark {

/// `has_facts`: whether the session has solar caption facts (the solar
/// session facts: time, telescope, camera, filter, frames stacked).
[[nodiscard]] std::optional<Mark> solar_caption_mark(bool has_facts, const std::optional<Mark>& caption);

}  // namespace nightloom::watermark

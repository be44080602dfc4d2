// The commands that re-render, fetch and reframe the looks of a processed
// session: update_render, get_render, get_before, suggest_subject_frame and
// set_frame. Each reads its records first (a refusal names the argument and
// changes nothing), then looks the session up and holds the session's lock
// for its whole worker.
//
// Sentences: a missing session is "That session is no longer available."
// for update_render and set_frame, "Unknown session." for the others;
// "That style has not been rendered yet." and "There is no stacked picture
// yet." for the fetches; the pipeline's and the encoder's otherwise.
// Sizes: get_render and get_before clamp maxEdge to 256..16384.
#pragma once

#include <array>
#include <optional>

#include "lib/dispatcher.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::api {

/// The subject crop: from a subject box in a
/// W x H master, the crop 2.2 times its size (aspect at most 2), centred and
/// kept inside, as fractions [x0, y0, x1, y1].
[[nodiscard]] std::array<float, 4> subject_crop(std::uint64_t sx0, std::uint64_t sy0, std::uint64_t sx1,
                                                std::uint64_t sy1, std::uint64_t width, std::uint64_t height);

/// The crop suggested for the session's master, or none.
[[nodiscard]] std::optional<std::array<float, 4>> suggest_subject_frame_for(const Session& session);

/// maxEdge clamped to 256..16384.
[[nodiscard]] std::uint32_t clamp_max_edge(std::uint64_t max_edge) noexcept;

[[nodiscard]] Json style_preview_json(const StylePreview& preview);

CommandResult update_render(const CommandServices& services, const CommandArgs& args);
CommandResult get_render(const CommandServices& services, const CommandArgs& args);
CommandResult get_before(const CommandServices& services, const CommandArgs& args);
CommandResult suggest_subject_frame(const CommandServices& services, const CommandArgs& args);
CommandResult set_frame(const CommandServices& services, const CommandArgs& args);

/// Registers the five commands.
void add_render_commands(CommandHandlers& handlers);

}  // namespace nightloom::api

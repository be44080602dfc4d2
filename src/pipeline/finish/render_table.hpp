// The render table of a session: the get-or-make step every command that
// needs a finished look calls first, and the catalogued objects of the
// session's picture as regions star removal keeps apart.
//
// ensure_style_render, in order: a look in the table is used as it is; a
// look waiting for its palette gets it without a render; a session without
// a master fails; a deferred look is rendered without touching the cached
// render stars (its notes dropped, and without the measurement when the
// picture source is 5); otherwise the look is rendered with the session's
// cached stars of that look and the render stars are refreshed. Whichever
// road made it, the look gets the palette and the session's region
// enhancement of that look (`finish_session_look`) before it is stored.
// A look rendered at the picture's full size is taken on in the memory of
// the work at hand first (`take_on_look_build`), so that a render the
// machine cannot hold beside what is open is refused with a sentence.
//
// Threads:      the caller holds the session's lock for the whole call; the
//               render-star slot is set and restored on the calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "engine/starmgmt/star_selection.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::pipeline {

/// "This session has not been processed yet."
inline constexpr const char* not_processed_message = "This session has not been processed yet.";

/// The last touches of every render of a session's look: the dual-band
/// palette, then the session's region enhancement when it belongs to `style`.
[[nodiscard]] ImageBuf finish_session_look(Session& session, Style style, ImageBuf picture);

/// What building one look of a `width` x `height` picture of `planes`
/// planes at its full size holds at its peak, the picture's working copies
/// included, as measured on grey and colour pictures: about 6 + 4 x planes
/// float planes of it (a colour look peaks at about 12.5), and 128 MiB the
/// stages keep whatever the picture's size.
[[nodiscard]] std::uint64_t look_build_cost_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t planes);

/// Takes on what building a look of the session's picture at full size
/// holds, for the work this thread does (beside the other work and what
/// the process holds): nothing when it fits, otherwise the sentence why not.
[[nodiscard]] std::expected<void, std::string> take_on_look_build(const Session& session);

/// Makes sure the session's render table holds `style`.
[[nodiscard]] std::expected<void, std::string> ensure_style_render(Session& session, Style style);

/// The catalogued deep-sky objects on the master (`session_object_regions`),
/// as star-removal regions, unscaled.
[[nodiscard]] std::vector<starmgmt::DeepSkyRegion> session_deep_sky_regions(const Session& session);

}  // namespace nightloom::pipeline

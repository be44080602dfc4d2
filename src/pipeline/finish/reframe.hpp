// Reframing a processed session: quarter turns, flips and a crop applied
// to the session's unframed pictures (master, before picture, second
// full-size picture, sky mask) together, never to an earlier result. The
// first non-neutral frame keeps the unframed copy; a neutral frame puts it
// back and frees it. Every render cache is emptied, then the requested look
// is rendered quickly with the saved records.
// Threads: the caller holds the session's lock for the whole call.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "pipeline/session/session.hpp"

namespace nightloom::pipeline {

struct Reframed {
  StylePreview preview;
  std::string before_data_url;  ///< before picture (or the master), at most 3840 px
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  Frame frame;                  ///< as stored: rotate modulo 4
};

/// Empties the render table, the palette-pending and deferred sets, the
/// render stars and the reduced copies.
void drop_render_caches(Session& session);

/// Applies `frame` to the session's unframed pictures (see the header).
/// Fails with "This session has not been processed yet.", the quick
/// render's sentence or the encoder's; the new geometry stays on failure.
[[nodiscard]] std::expected<Reframed, std::string> reframe_session(Session& session, Style style, Frame frame);

}  // namespace nightloom::pipeline

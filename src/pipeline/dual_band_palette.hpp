// The dual-band palette step every producer of a finished look runs after
// the finishing chain. Until the palette split is built, every look keeps
// the natural colouring the chain makes.
#pragma once

#include "imagebuf/imagebuf.hpp"
#include "pipeline/session.hpp"

namespace nightloom::pipeline {

/// The picture in the session's dual-band palette (taken over and returned).
[[nodiscard]] ImageBuf apply_dual_band_palette(Session& session, ImageBuf picture);

}  // namespace nightloom::pipeline

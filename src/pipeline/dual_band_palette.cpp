/*
 * Returns the picture it was given, unchanged, without reading the session.
 */
#include "pipeline/dual_band_palette.hpp"

namespace nightloom::pipeline {

ImageBuf apply_dual_band_palette(Session& /*session*/, ImageBuf picture) { return picture; }

}  // namespace nightloom::pipeline

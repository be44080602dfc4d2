// The faint-lift stage of the finishing chain: hands the finished picture,
// the render's star map (the larger of the narrow and wide star masks) and
// the discs of its halo stars to the faint-nebula lift, writes the
// diagnostics line and, in emission mode, the render's faint-nebula note.
// Also the offline dump of the stage's inputs (NIGHTLOOM_DUMP_FAINTLIFT),
// taken right after the black-point checkpoint of every render.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/faintlift/faint_lift.hpp"
#include "pipeline/finish/finish_style.hpp"
#include "util/overwrite_buffer.hpp"

namespace nightloom::pipeline {

/// The per-pixel maximum of the narrow and wide masks over their common
/// length (on the pool, into storage that is not cleared first).
[[nodiscard]] util::OverwriteVector<float> faint_lift_star_map(const StarWork& stars);
/// One disc per halo star: (x, y, max(3 FWHM, 2 sqrt(pixels))).
[[nodiscard]] std::vector<faintlift::StarDisc> faint_lift_discs(const StarWork& stars);

/// The note an emission-mode lift leaves: none to empty the slot.
[[nodiscard]] std::optional<std::string> faint_nebula_note_for(const std::optional<faintlift::FaintLiftReport>& report);

/// The stage body (the chain tests its gate and posts "faintlift").
void faint_lift_stage(FinishContext& ctx);

/// The input dump when NIGHTLOOM_DUMP_FAINTLIFT names a folder.
void faint_lift_dump(const FinishContext& ctx);

}  // namespace nightloom::pipeline

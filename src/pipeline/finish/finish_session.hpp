// Session finishing: the last step of every job that makes or opens a
// master without the deep-sky stacking driver. From the session's master it
// makes the three looks at full size, their previews, the caption, the
// "before" picture and the SessionResult, and stores them on the session.
//
// Steps: an opened linear colour master (origin 3, not composed, not
// planetary, not yet balanced) gets the linear sky surface removed and its
// colour balanced once (a nightscape's from its sky alone, the ground kept
// as it was, when the session holds its sky weights); a composed master
// (and an opened finished picture that is neither planetary nor shown as it
// is) gets the linear sky surface removed with each plane's median kept;
// the scene is measured once per session; the looks natural, enhanced,
// dramatic are rendered (plain copies for an as-is session) with the job's
// cancel flag read between looks.
//
// Failures: "This session has no image yet.", "cancelled", the PNG
// encoder's sentence. A failure after the master changed keeps the changed
// master, the dropped reduced copies and the measurement; the render table,
// the before picture and the result stay as they were.
// Threads: the caller holds the session's lock; progress under the job's
// status mutex; per-pixel passes on the pool.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/finishing/background.hpp"
#include "lib/jobs.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::pipeline {

/// The one-sentence caption of a scene measurement.
[[nodiscard]] std::string scene_caption(const SceneMeasurement& measurement);

/// What the job shows while the looks are made: before look `looks_done`
/// (0, 1, 2) and, with 3, once they are done. A deep-sky session moves to
/// "Bringing out the faint detail" for each look (progress 0, 33, 67 %;
/// each look's render then moves it across its third) and then to
/// "Finishing". A planetary session stays in its own
/// "Finishing" stage throughout (entered when the job is elsewhere), its
/// progress moving forward from 85 % by five points a step and never back.
void report_finishing_step(Job& job, const Session& session, std::size_t looks_done);

/// The linear sky surface of a nightscape taken off its sky alone, as the
/// nightscape stacking does: the plane is fitted to the tiles whose weight
/// is at least 0.5, and each pixel then comes back towards the picture as
/// it was by its ground share (1 - weight), so that the ground keeps its
/// own level and texture. Weights of another length than the picture's
/// planes give the plain unmasked removal.
[[nodiscard]] background::GradientRemoval remove_sky_gradient_keeping_ground(const ImageBuf& picture,
                                                                            std::span<const float> sky_weight);

/// An opened linear nightscape master (origin 3) whose frame holds ground:
/// its sky weights are measured and kept on the session for the finishing
/// render, and the sky gradient is removed from the sky alone (above). A
/// frame found to be all sky, or a session that is no opened linear master,
/// is left as it is. True when the master changed.
bool keep_opened_nightscape_ground(Session& session);

/// Takes on what finishing a `width` x `height` picture of `planes` planes
/// into its looks holds (`finishing_cost_bytes`) for the work this thread
/// does, beside the other work and what the process holds: nothing when it
/// fits, otherwise the sentence why not. Callers take it on before the
/// work, so that a picture the machine cannot finish is refused at once.
[[nodiscard]] std::expected<void, std::string> take_on_finishing(std::uint64_t width, std::uint64_t height,
                                                                 std::uint64_t planes);

[[nodiscard]] std::expected<SessionResult, std::string> finish_session(Session& session, Style active, Job& job);

}  // namespace nightloom::pipeline

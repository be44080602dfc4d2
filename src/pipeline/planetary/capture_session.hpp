// The session of a planetary capture, assembled from what the capture
// analysis found: no frames, the capture's target, size and notes, the
// opened source and the planetary analysis under one new session id; and
// the planetary analysis's view of a job.
#pragma once

#include "engine/planetary/capture_analysis.hpp"
#include "engine/planetary/frame_source.hpp"
#include "lib/jobs.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::pipeline {

/// The new planetary session (not stored): a fresh id shared by the
/// analysis and the planetary analysis; target "planetary" (solar system,
/// confidence 1, "planetary video") named as the analysis named it;
/// quality "Planetary", light pollution "Not applicable", calibration
/// "{codec} · {frames} frames"; the analysis notes as warnings; the
/// lunar-surface mark set when the analysis chose the lunar preset.
[[nodiscard]] Session capture_session(planetary::CaptureAnalysis analysis);

/// The job's cancel flag, stages and frame counts for the planetary steps.
/// The job must outlive the record.
[[nodiscard]] planetary::PlanetaryJob planetary_job(Job& job);

}  // namespace nightloom::pipeline

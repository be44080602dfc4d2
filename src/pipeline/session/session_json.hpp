// The JSON forms of a session's records: the analysis, the result, the
// answer of the commands that open a finished picture, and the still and
// video analysis answer.
//
// Keys appear in a fixed order; 32-bit members are written in their shortest
// 32-bit form, 64-bit members in their shortest 64-bit form, and a number
// that is not finite as null (also in members that are never null
// otherwise). Optional members keep their key with null, except `fixedDefects`
// (left out when empty) and `capture` (left out when absent). Enumerations
// are written by name. Writing never fails on any value.
#pragma once

#include <expected>
#include <string>

#include "engine/planetary/planetary_records.hpp"
#include "engine/platesolve/plate_solution.hpp"
#include "engine/stacking/stack_report.hpp"
#include "pipeline/session/session.hpp"
#include "util/json.hpp"

namespace nightloom {

/// Writes the member "analysis" (the analysis object) into `enclosing`, an
/// object whose other members belong to the caller.
void serialize_session_analysis(Json& enclosing, const SessionAnalysis& analysis);

/// The result object, for the member the caller has opened.
[[nodiscard]] Json serialize_session_result(const SessionResult& result);

/// raDeg, decDeg, pixelScale, rotationDeg, matchedStars, rmsArcsec.
[[nodiscard]] Json serialize_plate_solution(const PlateSolution& solution);

/// phaseSpread, excursion, frames, recommended, reason.
[[nodiscard]] Json serialize_dither_assessment(const DitherAssessment& dither);

/// The answer of the commands that open a finished picture or master:
/// exactly "analysis" then "result". Takes both records and releases them.
[[nodiscard]] Json serialize_opened_session(SessionAnalysis analysis, SessionResult result);

/// The answer of the still and video analyses.
struct AnalyzeResult {
  std::string job_id;
  SessionAnalysis analysis;
  PlanetaryAnalysis planetary;
};

/// The complete JSON text of the answer: "jobId", "analysis", "planetary".
/// Takes the record and releases it whatever the outcome; fails only with
/// the writer's own error.
[[nodiscard]] std::expected<std::string, std::string> serialize_analyze_result(
    AnalyzeResult result);

// Pieces, for commands that write one sub-record on its own.
[[nodiscard]] Json frame_metrics_json(const FrameMetrics& metrics);
[[nodiscard]] Json frame_quality_json(const FrameQuality& quality);
[[nodiscard]] Json session_frame_json(const SessionFrame& frame);
[[nodiscard]] Json target_json(const Target& target);
[[nodiscard]] Json capture_class_json(const CaptureClass& capture);
[[nodiscard]] Json planetary_analysis_json(const PlanetaryAnalysis& planetary);

}  // namespace nightloom

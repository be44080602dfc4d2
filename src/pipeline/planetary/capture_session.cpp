/*
 * Repackages a capture analysis as a session, and exposes a job to the planetary steps through
 * callbacks. capture_session owns its argument, so it can move the larger parts out instead of
 * copying them; the planetary analysis must go last, because the session's fields are filled
 * through references into it.
 */
#include "pipeline/planetary/capture_session.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "lib/machine.hpp"
#include "util/uuid.hpp"

namespace nightloom::pipeline {

Session capture_session(planetary::CaptureAnalysis analysis) {
  Session s;
  PlanetaryAnalysis& p = analysis.analysis;
  const VideoInfo& info = p.info;
  SessionAnalysis& a = s.analysis;
  a.session_id = new_uuid_v4();
  p.session_id = a.session_id;
  a.name = info.file_name;
  Target t;
  t.id = "planetary";
  t.name = analysis.target_name;
  t.kind = TargetKind::solarSystem;
  t.confidence = 1.0f;
  t.source = "planetary video";
  a.target = std::move(t);
  a.total_files = info.frame_count;
  a.usable_files = p.grades.size();
  a.light_count = p.grades.size();
  a.recommended_frames = p.selected_frames;
  a.width = info.width;
  a.height = info.height;
  a.bit_depth = static_cast<std::int32_t>(info.bit_depth);
  // A single-channel video with a Bayer pattern counts as colour too.
  a.is_color = info.channels >= 3 || info.bayer_pattern.has_value();
  a.telescope = info.telescope;
  a.camera = info.instrument;
  a.quality_label = "Planetary";
  a.light_pollution = "Not applicable";
  a.calibration = fmt::format("{} · {} frames", info.codec, info.frame_count);
  a.warnings = p.warnings;
  a.capture = std::move(analysis.capture);
  a.already_processed = analysis.marks;
  s.video = std::move(analysis.source);
  s.source_paths = std::move(analysis.input_paths);
  s.lunar_surface = analysis.lunar_preset;
  s.planetary = std::move(p);
  return s;
}

planetary::PlanetaryJob planetary_job(Job& job) {
  planetary::PlanetaryJob pj;
  pj.cancel_flag = &job.cancel_flag;
  pj.processors = configured_processor_count();
  pj.set_stage = [&job](int stage) { set_job_stage(job, static_cast<JobStage>(stage)); };
  // The callback holds the job by reference; the lock keeps the three values consistent for a
  // reader that takes the same mutex.
  pj.progress = [&job](float percent, std::uint64_t done, std::uint64_t total) {
    std::lock_guard lock(job.status_mutex);
    job.status.progress = percent;
    job.status.files_processed = done;
    job.status.total_files = total;
  };
  return pj;
}

}  // namespace nightloom::pipeline

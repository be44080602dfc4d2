/*
 * Copies a session's first source path, palette, mid-capture time, stacked frame count and
 * equipment notes into one record for solar::caption_facts, after the predicate has shown that the
 * optionals dereferenced here are set.
 */
#include "pipeline/planetary/solar_caption.hpp"

namespace nightloom::pipeline {

bool has_solar_caption_facts(const Session& session) {
  return session.video && session.planetary_options && session.planetary_options->solar_palette &&
         session.planetary_result;
}

std::optional<solar::SolarCaptionFacts> solar_caption_facts(const Session& session) {
  if (!has_solar_caption_facts(session)) return std::nullopt;
  solar::SolarCaptionSources sources;
  // Without source paths, video_path keeps its default and the call still goes ahead.
  if (!session.source_paths.empty()) sources.video_path = session.source_paths.front();
  sources.palette = *session.planetary_options->solar_palette;
  sources.capture_mid_utc_ms = session.planetary_result->capture_mid_utc_ms;
  sources.frames_stacked = session.planetary_result->frames_stacked;
  sources.telescope = session.analysis.telescope;
  sources.camera = session.analysis.camera;
  return solar::caption_facts(sources);
}

}  // namespace nightloom::pipeline

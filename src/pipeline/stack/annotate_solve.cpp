/*
 * Gets the sky annotation of a session's master by one of two routes. annotate_solve hands a
 * stored plate solution straight to run_annotate_field if it still fits the master; otherwise
 * best_scored_frame picks the header that solve_master works from, and the fresh solution goes the
 * same way. The session is read only, so a fresh solution is not kept in it, and a later call
 * without a stored one solves again. Errors travel up as text from whichever step failed.
 */
#include "pipeline/stack/annotate_solve.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "engine/platesolve/solve.hpp"
#include "engine/stars/stars.hpp"

namespace nightloom::pipeline {

namespace {

bool debug_enabled() { return std::getenv("NIGHTLOOM_SOLVE_DEBUG") != nullptr; }

std::vector<stars::StarRecord> master_stars(const ImageBuf& master) {
  const std::vector<float> lum = imagebuf::luminance(master);
  return stars::detect_stars(lum, master.width, master.height, stars::wide_options()).stars;
}

}  // namespace

std::optional<std::uint64_t> best_scored_frame(const Session& session, std::span<const std::uint64_t> candidates) {
  std::optional<std::uint64_t> best;
  float best_score = 0.0f;
  for (const std::uint64_t i : candidates) {
    // Indices past the analysed frames are skipped, so a list that is not empty can still give no
    // frame.
    if (i >= session.analysis.frames.size()) continue;
    const float score = session.analysis.frames[i].quality.score;
    // The first valid candidate is taken whatever its score, since 0 is only a placeholder.
    // Candidates 2, 5 and 7 scoring 0.4, 0.9 and 0.9 give 7.
    if (!best || score >= best_score) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

std::expected<PlateSolution, std::string> solve_master(const ImageBuf& master, const FrameMeta& meta,
                                                       const SkyServices& services) {
  const auto detected = master_stars(master);
  if (debug_enabled()) {
    fmt::print(stderr, "annotate: master {}x{} frame {}x{} scale {} stars {}\n", master.width, master.height,
               meta.width, meta.height,
               meta.pixel_scale_arcsec ? fmt::format("{}", *meta.pixel_scale_arcsec) : std::string("none"),
               detected.size());
  }
  if (services.catalogue)
    return photometric::solve_and_calibrate(*services.catalogue, detected, master.width, master.height, meta);
  return photometric::solve_and_calibrate(detected, master.width, master.height, meta);
}

std::expected<AnnotationResult, std::string> run_annotate_field(const SkyServices& services, std::uint64_t width,
                                                                std::uint64_t height, const PlateSolution& solution,
                                                                const AnnotationOptions& options) {
  // Calling an empty std::function would throw, so it is tested first.
  if (services.annotate_field)
    return services.annotate_field(width, height, solution, solution.transform, solution.projection, options);
  return annotate::annotate_field(width, height, solution, solution.transform, solution.projection, options);
}

std::expected<AnnotationResult, std::string> annotate_solve(const Session& session, const AnnotationOptions& options,
                                                            const SkyServices& services) {
  if (!session.master) return std::unexpected(std::string("This session has no image yet."));
  const ImageBuf& master = *session.master;
  // A solution ties pixel positions to the sky, so one made for another picture size would put the
  // labels in the wrong places.
  if (session.plate_solution && !session.plate_solution_stale && session.plate_solution->width == master.width &&
      session.plate_solution->height == master.height) {
    return run_annotate_field(services, master.width, master.height, session.plate_solution->solution, options);
  }
  std::vector<std::uint64_t> candidates = selected_frame_indices(session);
  // With nothing selected, every analysed frame may supply the header.
  if (candidates.empty()) {
    for (std::uint64_t i = 0; i < session.analysis.frames.size(); ++i) candidates.push_back(i);
  }
  const auto frame = best_scored_frame(session, candidates);
  if (!frame) return std::unexpected(std::string("This session has no frames to read a pointing from."));
  // The index was checked against the frame list by best_scored_frame, so it is in range here.
  auto solution = solve_master(master, session.analysis.frames[*frame].meta, services);
  if (!solution) return std::unexpected(std::move(solution.error()));
  return run_annotate_field(services, master.width, master.height, *solution, options);
}

}  // namespace nightloom::pipeline

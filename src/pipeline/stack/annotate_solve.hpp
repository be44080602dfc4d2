// Plate solving a session's stacked master for annotation.
//
// Reuses the solution of the last processing run when it was made for a
// master of the same size and nothing has barred its reuse; otherwise
// detects the master's stars (wide preset) and solves them with the hints
// of the best-graded frame. The solution goes to `annotate::annotate_field`.
//
// Concurrency:  reads the session; the caller holds its lock. Runs on the
//               calling thread (star detection uses the data-parallel pool).
// Diagnostics:  NIGHTLOOM_SOLVE_DEBUG writes the master, frame, scale and
//               star count to standard error.
// Failure:      "This session has no image yet.", "This session has no
//               frames to read a pointing from.", the solver's sentences
//               and those of `annotate_field`, unchanged.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "engine/annotation/annotation.hpp"
#include "engine/platesolve/star_catalogue.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::pipeline {

/// The field annotation the solve hands its solution to.
using AnnotateField = std::function<std::expected<AnnotationResult, std::string>(
    std::uint64_t width, std::uint64_t height, const PlateSolution&, const AffineTransform&, const SkyProjection&,
    const AnnotationOptions&)>;

/// What a solve of a session's master works with: the catalogue (null: the
/// program's own) and the field annotation (empty: `annotate::annotate_field`).
struct SkyServices {
  const std::vector<photometric::CatalogueStar>* catalogue = nullptr;
  AnnotateField annotate_field;
};

/// Index of the frame whose header gives the hints: among `candidates`, the
/// highest grade score, the later frame on ties; nothing when empty.
[[nodiscard]] std::optional<std::uint64_t> best_scored_frame(const Session& session,
                                                             std::span<const std::uint64_t> candidates);

/// Solves and annotates the session's master.
[[nodiscard]] std::expected<AnnotationResult, std::string> annotate_solve(const Session& session,
                                                                          const AnnotationOptions& options,
                                                                          const SkyServices& services = {});

/// Solves the master's stars with the hints of `meta` through `services`.
[[nodiscard]] std::expected<PlateSolution, std::string> solve_master(const ImageBuf& master, const FrameMeta& meta,
                                                                     const SkyServices& services);

/// Runs the services' field annotation (or the program's).
[[nodiscard]] std::expected<AnnotationResult, std::string> run_annotate_field(const SkyServices& services,
                                                                              std::uint64_t width,
                                                                              std::uint64_t height,
                                                                              const PlateSolution& solution,
                                                                              const AnnotationOptions& options);

}  // namespace nightloom::pipeline

// Two small services of the finishing render: the notes that record each
// automatic change of a look parameter, and the circles of the catalogued
// deep-sky objects in a session's picture (which the palette step, the
// starless and stars-only layers and the layer export keep apart from the
// stars).
//
// Concurrency:  `session_object_regions` reads the session; the caller holds
//               its lock. Nothing here keeps state.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/annotation/annotation.hpp"
#include "engine/finishing/finishing_records.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::pipeline {

/// Appends {parameter, reason, from, to} when |to - from| > 1e-4; otherwise
/// nothing (a change too small to mention).
void push_tuning_note(std::string_view parameter, std::string_view reason, std::vector<TuningNote>& notes,
                      float from, float to);

/// One catalogued object's circle: centre and radius (at least 6) in pixels.
struct ObjectRegion {
  float x = 0.0f;
  float y = 0.0f;
  float radius = 0.0f;
};

/// Smallest radius of a region, in pixels.
inline constexpr float min_region_radius_px = 6.0f;

/// Solves a session's picture for annotation: the annotations, or the
/// sentence saying why the picture cannot be solved.
using AnnotateSolver =
    std::function<std::expected<std::vector<Annotation>, std::string>(const Session&, const AnnotationOptions&)>;

/// The options the regions are solved with: deep-sky catalogues on, stars
/// and grid off, star limit 7.5, at most 60 labels.
[[nodiscard]] AnnotationOptions object_region_options() noexcept;

/// The deep-sky annotations of the session's picture as regions, in the
/// solver's order; star and grid annotations are skipped. Empty when the
/// picture cannot be solved (the callers then go on without regions).
[[nodiscard]] std::vector<ObjectRegion> session_object_regions(const Session& session,
                                                               const AnnotateSolver& solve);

/// The same with the annotation solver (`pipeline::annotate_solve`).
[[nodiscard]] std::vector<ObjectRegion> session_object_regions(const Session& session);

}  // namespace nightloom::pipeline

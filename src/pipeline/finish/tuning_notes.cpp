/*
 * Records parameter changes that are large enough to mention, and turns a solver's deep-sky
 * annotations into circles. The one-argument region function wraps the stock solver and passes it
 * to the general one, so filtering and the radius limit live in a single place.
 */
#include "pipeline/finish/tuning_notes.hpp"

#include <cmath>

#include "pipeline/stack/annotate_solve.hpp"

namespace nightloom::pipeline {

void push_tuning_note(std::string_view parameter, std::string_view reason, std::vector<TuningNote>& notes,
                      float from, float to) {
  // Written as a negated test so that a NaN difference adds no note either.
  if (!(std::fabs(to - from) > 1e-4f)) return;
  notes.push_back(TuningNote{std::string(parameter), from, to, std::string(reason)});
}

AnnotationOptions object_region_options() noexcept {
  AnnotationOptions o;
  o.deep_sky = true;
  o.messier = true;
  o.ngc = true;
  o.ic = true;
  o.other_catalogues = true;
  o.stars = false;
  o.grid = false;
  o.star_limit_mag = 7.5f;
  o.max_labels = 60;
  return o;
}

std::vector<ObjectRegion> session_object_regions(const Session& session, const AnnotateSolver& solve) {
  std::vector<ObjectRegion> out;
  // Calling an empty std::function would throw, so a missing solver is treated like a failed
  // solve.
  if (!solve) return out;
  const auto solved = solve(session, object_region_options());
  if (!solved) return out;
  for (const Annotation& a : *solved) {
    // A caller can supply its own solver, so the kind is checked even though the options switch
    // stars and grid off.
    if (a.kind != AnnotationKind::deep_sky) continue;
    out.push_back({a.x, a.y, std::fmax(a.radius, min_region_radius_px)});
  }
  return out;
}

std::vector<ObjectRegion> session_object_regions(const Session& session) {
  return session_object_regions(
      session, [](const Session& s, const AnnotationOptions& o) -> std::expected<std::vector<Annotation>, std::string> {
        auto solved = annotate_solve(s, o);
        if (!solved) return std::unexpected(std::move(solved.error()));
        return std::move(solved->annotations);
      });
}

}  // namespace nightloom::pipeline

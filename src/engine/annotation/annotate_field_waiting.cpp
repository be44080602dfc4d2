// Field annotation is built with the export and annotation commands; until
// they are part of the program every caller gets this plain refusal and
// goes on without labels (the annotate command reports it, the plane
// gradient rule keeps the curved model). Remove this file when the real
// `annotate_field` lands.
#include "engine/annotation/annotation.hpp"

namespace nightloom::annotate {

std::expected<AnnotationResult, std::string> annotate_field(std::uint64_t, std::uint64_t, const PlateSolution&,
                                                           const AffineTransform&, const SkyProjection&,
                                                           const AnnotationOptions&) {
  return std::unexpected(std::string("Field annotation is not part of this build."));
}

}  // namespace nightloom::annotate

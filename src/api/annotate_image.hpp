// The `annotate_image` command: the labelled field of a session's stacked
// picture, solved afresh or with the session's stored plate solution.
//
// Arguments:   sessionId, options (an AnnotationOptions object, an array of
//              up to nine values in the order deepSky, messier, ngc, ic,
//              otherCatalogues, stars, starLimitMag, maxLabels, grid, or
//              null/absent for the defaults; an absent key takes its own
//              default). A value of the wrong type, a negative or fractional
//              maxLabels or a longer array is refused with the argument
//              sentence before anything is solved.
// Answer:      {annotations, solution, fieldDeg, note}; every annotation
//              carries kind, label, sublabel, x, y, radius, minorRadius,
//              angleDeg, priority (null where absent).
// Concurrency: runs on the blocking pool with the session's lock held for
//              the whole solve; nothing in the session changes.
// Errors:      "Unknown session.", the sentences of `annotate_solve`.
#pragma once

#include <expected>
#include <string>

#include "engine/annotation/annotation.hpp"
#include "lib/dispatcher.hpp"

namespace nightloom::api {

/// Reads an options value (null gives the defaults). Fails with
/// "invalid args `options` for command `annotate_image`: {why}".
[[nodiscard]] std::expected<AnnotationOptions, std::string> read_annotation_options(const Json& options);

/// The answer object of an annotation.
[[nodiscard]] Json serialize_annotation_result(const AnnotationResult& result);

[[nodiscard]] CommandResult annotate_image(const CommandServices& services, const CommandArgs& args);

}  // namespace nightloom::api

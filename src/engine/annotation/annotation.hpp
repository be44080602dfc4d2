// Field annotation records and the gnomonic projection of the sky into a
// picture's pixel frame.
//
// `project_to_pixel` maps a sky position through a `SkyProjection`; the plate
// solver, the photometric colour calibration and the field annotation all
// use it. `annotate_field` labels the catalogued objects and stars of a
// plate-solved picture.
//
// Determinism: pure functions of their arguments; no state between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/analysis/dso_catalogue.hpp"
#include "engine/export/export_records.hpp"
#include "engine/platesolve/plate_solution.hpp"
#include "engine/platesolve/star_catalogue.hpp"
#include "engine/registration/affine.hpp"

namespace nightloom {

// `Annotation` and `AnnotationKind` are the export request's label records
// (engine/export/export_records.hpp): the annotation makes exactly what an
// export draws.

/// What an annotation is asked to mark.
struct AnnotationOptions {
  bool deep_sky = true;
  bool messier = true;
  bool ngc = true;
  bool ic = true;
  bool other_catalogues = true;
  bool stars = true;
  float star_limit_mag = 7.5f;
  bool grid = false;
  std::uint64_t max_labels = 60;
};

/// The labels of a field, in priority order, with their one-sentence note.
struct AnnotationResult {
  std::vector<Annotation> annotations;
  std::string note;
  PlateSolution solution;
  double field_deg = 0.0;
};

}  // namespace nightloom

namespace nightloom::annotate {

/// Pixel position (0-based, f64) of (ra_deg, dec_deg) in the projection's
/// frame, or nothing when the point lies about 87.1 degrees or more from the
/// projection centre (cos c <= 0.05) or the WCS matrix is singular
/// (|det| < 1e-18).
[[nodiscard]] std::optional<std::pair<double, double>> project_to_pixel(const SkyProjection& projection,
                                                                        double ra_deg, double dec_deg) noexcept;

/// The catalogues a field is labelled from.
struct FieldCatalogues {
  std::span<const target::DsoEntry> deep_sky;                      ///< scanned in order
  std::span<const photometric::CatalogueStar> stars;               ///< sorted by declination
};

/// The program's catalogues (built on first use).
[[nodiscard]] FieldCatalogues program_catalogues();

/// Labels the catalogued objects and stars of a solved picture of
/// width x height pixels. `transform` maps picture pixels to the solution's
/// projection frame. Fails with "The plate solution could not be inverted."
/// for a singular (or non-finite) transform. Objects that do not project, and
/// catalogue rows holding a non-finite number, are left out silently. Where
/// the picture is too small for the marker bounds (shorter side under 56 px)
/// the upper bound wins. No grid records are made.
[[nodiscard]] std::expected<AnnotationResult, std::string> annotate_field(std::uint64_t width,
                                                                          std::uint64_t height,
                                                                          const PlateSolution& solution,
                                                                          const AffineTransform& transform,
                                                                          const SkyProjection& projection,
                                                                          const AnnotationOptions& options);

/// The same with the given catalogues.
[[nodiscard]] std::expected<AnnotationResult, std::string> annotate_field(
    std::uint64_t width, std::uint64_t height, const PlateSolution& solution, const AffineTransform& transform,
    const SkyProjection& projection, const AnnotationOptions& options, const FieldCatalogues& catalogues);

}  // namespace nightloom::annotate

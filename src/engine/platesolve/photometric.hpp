// Photometric colour calibration: plate-solves a linear colour stack,
// measures the red, green and blue fluxes of the catalogue stars it can
// identify, fits how the measured colours depend on the catalogue colour
// index and returns the red and blue gains that make a star of colour index
// 0.65 (the Sun's) come out white, green being the reference.
//
// Input:        a linear stack, planar f32, channels 0, 1, 2 = red, green,
//               blue; its detected stars; the frame header with the hints.
// Output:       gains clamped to 0.4..2.5 (green 1), the solution, the
//               star count, the fit scatter and the note for the user.
// Determinism:  the measurements run on the data-parallel pool over fixed
//               chunks of the catalogue selection, gathered in catalogue
//               order: bit-identical for any thread count.
// Memory:       annulus scratch per chunk; nothing per pixel.
// Failure:      "Photometric calibration needs a colour image.", the
//               solver's sentences, "The plate solution could not be
//               inverted." and the "at least 8" sentence.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "engine/platesolve/plate_solution.hpp"
#include "engine/platesolve/star_catalogue.hpp"
#include "engine/stars/stars.hpp"
#include "imagebuf/frame_meta.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::photometric {

/// Net fluxes of one catalogue star with its catalogue colour index.
struct MeasuredStar {
  float red = 0.0f;
  float green = 0.0f;
  float blue = 0.0f;
  float colour = 0.0f;
};

/// Aperture photometry of one catalogue star (magnitude 6.5..11.5) at the
/// detected, unsaturated star within 4 pixels of its predicted position:
/// aperture radius min(max(fwhm, 2.5), 14), median of the annulus from 1.8 r
/// to 3 r as background. Nothing when it cannot be measured or any net flux
/// is not positive. `inverse` maps the projection frame to stack pixels.
[[nodiscard]] std::optional<MeasuredStar> measure_catalogue_star(const ImageBuf& stack,
                                                                 std::span<const stars::StarRecord> detected,
                                                                 const SkyProjection& projection,
                                                                 const AffineTransform& inverse,
                                                                 const CatalogueStar& star);

/// (fitted value at colour index 0.65, scatter): Theil-Sen slope when there
/// are at least 12 points spread over 0.4 in colour, else `default_slope`;
/// the intercept is the median residual, the scatter its MAD sigma.
[[nodiscard]] std::pair<float, float> fit_colour_line(std::span<const std::array<float, 2>> points,
                                                      float default_slope);

/// The measurement and fit under a known solution, against `catalogue`.
[[nodiscard]] std::expected<PhotometricResult, std::string> calibrate_with_solution(
    std::span<const CatalogueStar> catalogue, const ImageBuf& stack, std::span<const stars::StarRecord> detected,
    const PlateSolution& solution);

/// The whole calibration against `catalogue`.
[[nodiscard]] std::expected<PhotometricResult, std::string> photometric_calibrate(
    std::span<const CatalogueStar> catalogue, const ImageBuf& stack, std::span<const stars::StarRecord> detected,
    const FrameMeta& meta);

/// The whole calibration against the program's catalogue.
[[nodiscard]] std::expected<PhotometricResult, std::string> photometric_calibrate(
    const ImageBuf& stack, std::span<const stars::StarRecord> detected, const FrameMeta& meta);

}  // namespace nightloom::photometric

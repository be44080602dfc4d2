// Camera raw frames: from the decoder's answer to a normalised, cropped
// frame with its metadata.
//
// Samples are normalised per 2 x 2 cell position with
//   v = (s - black[i]) / max(white[i] - black[i], 1), clamped to 0..1,
// i = 2 x (row mod 2) + (column mod 2), in 32-bit floats. A mosaic whose
// filter is a 2 x 2 Bayer cell stays one plane (the loader repairs and
// demosaics it); a 6 x 6 X-Trans mosaic is demosaiced by `xtrans::demosaic`;
// developed data (3 or more components) keeps its first three.
//
// Cropping keeps an even origin and an even size, so the 2 x 2 cell found
// for the first stored sample stays that of the cropped image.
//
// With NIGHTLOOM_DIAG_RAW set (to anything), one line per Bayer or
// filterless mosaic goes to standard error before the crop.
//
// Determinism:  pure functions of the decoder's answer.
// Memory:       the decoder's samples, then one float plane per component.
// Failures:     RawError (see decoded_raw.hpp) and the sentence
//   "{} {} raw files use a {} colour filter that Nightloom cannot demosaic
//    yet. Convert them to DNG with Adobe's free DNG Converter, or export
//    TIFFs, and drop those instead."
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "raw/decoded_raw.hpp"

namespace nightloom::raw {

/// Decodes the file with the camera raw decoder and develops the answer.
[[nodiscard]] std::expected<RawFrame, RawError> decode_raw(const std::string& path);

/// Everything `decode_raw` does after the decoder has answered.
[[nodiscard]] std::expected<RawFrame, RawError> develop(const DecodedRaw& raw,
                                                        const std::string& path);

/// The image cut to the decoder's crop area (else its active area) with an
/// even origin and even size; unchanged when neither is given, when the
/// area leaves 16 pixels or fewer on a side, or when it covers everything.
[[nodiscard]] ImageBuf crop_to_active_area(const ImageBuf& image, const DecodedRaw& raw);
/// The same, handing the samples on without a copy when nothing is cut.
[[nodiscard]] ImageBuf crop_to_active_area(ImageBuf&& image, const DecodedRaw& raw);

/// The frame's metadata: names, size W x H (callers replace it by the
/// cropped size), EXIF facts and the frame type from the path.
[[nodiscard]] FrameMeta meta_from_raw(std::string_view path, const DecodedRaw& raw,
                                      std::optional<CfaPattern> pattern);

/// Bias, dark, flat or light from the words of the holding folder's name,
/// then of the file name; light when nothing matches.
[[nodiscard]] FrameType frame_type_from_path(std::string_view path);

/// Black and white level per 2 x 2 position, i = 2 x (row mod 2) + (col mod 2):
/// the four given values, or the first one at every position.
struct CellLevels {
  float black[4] = {0, 0, 0, 0};
  float white[4] = {0, 0, 0, 0};
};
[[nodiscard]] CellLevels cell_levels(const DecodedRaw& raw);

}  // namespace nightloom::raw

// What the camera raw decoder hands over for one file, and how a failure to
// read a raw file is told to the user.
//
// `DecodedRaw` is the decoder's answer before anything of ours touches it:
// the full sensor area (masked margins included), the levels as the file
// states them, the colour-filter layout in the coordinates of the first
// stored sample, and the crop and active areas in the same coordinates.
// Everything we compute from it (normalisation, cropping, demosaicing,
// metadata) works on this record alone, so it can be tested without files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/raw/bayer.hpp"
#include "imagebuf/frame_meta.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::raw {

/// A level as the file states it: numerator / denominator.
struct Rational {
  std::int32_t numerator = 0;
  std::int32_t denominator = 1;
  [[nodiscard]] float value_f32() const noexcept {
    return static_cast<float>(numerator) / static_cast<float>(denominator);
  }
};

/// A rectangle in sample coordinates of the stored image.
struct Rect {
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

/// The colour filter in front of the sensor: a repeating cell of colour
/// codes (0 red, 1 green, 2 blue, 3 and above other filter colours), whose
/// entry (0, 0) covers the first stored sample.
struct ColourFilter {
  std::string name;  ///< e.g. "RGGB"; the 36 letters of a 6 x 6 cell
  std::size_t cell_rows = 2;
  std::size_t cell_cols = 2;
  std::vector<std::uint8_t> codes;  ///< cell_rows x cell_cols, row after row

  [[nodiscard]] int colour_at(std::size_t row, std::size_t col) const noexcept {
    return codes[(row % cell_rows) * cell_cols + col % cell_cols];
  }
};

/// The EXIF facts the decoder's metadata call gives; each may be missing.
struct DecodedRawMetadata {
  std::optional<double> exposure_time_s;    ///< missing when the rational's denominator is 0
  std::optional<std::uint16_t> iso_rating;  ///< the 16-bit ISO speed rating
  std::optional<std::uint32_t> iso_speed;   ///< the 32-bit ISO speed
  std::optional<double> focal_length_mm;
  std::optional<double> lens_min_focal_mm;   ///< shortest focal length of the lens
  std::optional<double> lens_max_focal_mm;   ///< longest focal length of the lens
  std::optional<std::uint16_t> orientation;  ///< EXIF code
};

struct DecodedRaw {
  std::size_t width = 0;       ///< W, samples per row
  std::size_t height = 0;      ///< H, rows
  std::size_t components = 1;  ///< per pixel: 1 for a mosaic, 3 or more for developed data
  /// Row-major, components interleaved.
  std::variant<std::vector<std::uint16_t>, std::vector<float>> samples;
  /// Four values in the order of the 2 x 2 cell (0,0), (0,1), (1,0), (1,1),
  /// or another count of which only the first is used.
  std::vector<Rational> black_levels;
  std::vector<std::uint32_t> white_levels;  ///< same convention
  std::optional<ColourFilter> cfa;          ///< none when the samples are not a mosaic
  std::optional<Rect> crop_area;
  std::optional<Rect> active_area;
  std::string make;  ///< as recorded in the file
  std::string model;
  std::string normalised_make;  ///< the decoder's normalised names
  std::string normalised_model;
  std::string photometric;  ///< only for the diagnostic line
  /// None when the metadata call failed.
  std::optional<DecodedRawMetadata> metadata;

  [[nodiscard]] std::size_t sample_count() const noexcept {
    return std::visit([](const auto& v) { return v.size(); }, samples);
  }
};

struct RawError {
  enum class Kind : std::uint8_t { Decode, NoPixels, Other };
  Kind kind = Kind::Other;
  std::string detail;  ///< the decoder's message (Decode) or the whole sentence (Other)

  /// "this camera raw file could not be decoded: {}", "the file is a raw
  /// image but holds no pixel data", or the sentence itself.
  [[nodiscard]] std::string message() const;

  [[nodiscard]] static RawError decode(std::string decoder_text) {
    return {Kind::Decode, std::move(decoder_text)};
  }
  [[nodiscard]] static RawError no_pixels() { return {Kind::NoPixels, {}}; }
  [[nodiscard]] static RawError other(std::string sentence) {
    return {Kind::Other, std::move(sentence)};
  }
};

/// A decoded frame: metadata, pixels normalised to 0..1 and, for a Bayer
/// mosaic, the 2 x 2 cell of its first sample.
struct RawFrame {
  FrameMeta meta;
  ImageBuf image;
  std::optional<CfaPattern> pattern;
};

}  // namespace nightloom::raw

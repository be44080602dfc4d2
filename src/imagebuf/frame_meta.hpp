// What a reader knows about one frame, whatever the file format.
//
// `FrameMeta` is a plain value record filled by the readers (FITS/XISF header,
// EXIF, raw container); a header-only probe returns it alone, a full load
// returns it with the pixels as a `LoadedFrame`. Its JSON form is fixed: all
// 33 keys, always, in the order of the members below; absent optional values
// and non-finite numbers are written as null.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "imagebuf/imagebuf.hpp"
#include "util/json.hpp"

namespace nightloom {

/// The kind of frame; the numeric value is its code.
enum class FrameType : std::uint8_t { Light = 0, Dark = 1, Flat = 2, Bias = 3, Unknown = 4 };

/// "light", "dark", "flat", "bias" or "unknown".
[[nodiscard]] std::string_view frame_type_text(FrameType t) noexcept;

/// The kind of file a frame came from; the numeric value is its code.
enum class FrameFormat : std::uint8_t {
  Fits = 0,
  Xisf = 1,
  CameraRaw = 2,
  Ser = 3,
  Avi = 4,
  Image = 5
};

/// A linear world-coordinate solution.
struct Wcs {
  std::array<double, 2> crpix{};  ///< reference pixel (x, y) as the header gives it
  std::array<double, 2> crval{};  ///< RA and Dec of the reference pixel, degrees
  /// Degrees per pixel, rows (CD1_1, CD1_2) and (CD2_1, CD2_2).
  std::array<std::array<double, 2>, 2> cd{};

  friend bool operator==(const Wcs&, const Wcs&) = default;
};

/// What a caller tells a loader about the white point.
struct WhitePointHint {
  enum class Kind : std::uint8_t { Auto = 0, Fixed = 1, Off = 2 };
  Kind kind = Kind::Auto;
  float fixed_white = 0.0f;  ///< meaningful only for Kind::Fixed

  [[nodiscard]] static WhitePointHint automatic() noexcept { return {}; }
  [[nodiscard]] static WhitePointHint fixed(float white) noexcept { return {Kind::Fixed, white}; }
  [[nodiscard]] static WhitePointHint off() noexcept { return {Kind::Off, 0.0f}; }
  /// The caller's white point for Kind::Fixed, none otherwise.
  [[nodiscard]] std::optional<float> fixed_value() const noexcept {
    return kind == Kind::Fixed ? std::optional<float>(fixed_white) : std::nullopt;
  }
};

struct FrameMeta {
  std::string path;       ///< as given to the reader, invalid UTF-8 replaced by U+FFFD
  std::string file_name;  ///< last path component, same conversion
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t channels = 0;  ///< channels as stored (1 for an undemosaiced mosaic)
  std::int32_t bit_depth = 0;  ///< FITS BITPIX, 16 for camera raw, 0 for ordinary images
  bool is_cfa = false;
  std::optional<std::string> bayer_pattern;  ///< "RGGB", "BGGR", "GRBG" or "GBRG"
  std::optional<double> exposure_s;
  std::optional<double> gain;
  std::optional<double> iso;
  std::optional<double> offset;
  std::optional<double> sensor_temp_c;
  std::optional<std::string> telescope;
  std::optional<std::string> camera;
  std::optional<double> focal_length_mm;     ///< telescope or optics, from an astronomy header
  std::optional<double> lens_focal_mm;       ///< photographic lens, from EXIF
  std::optional<std::uint16_t> orientation;  ///< EXIF code 1..8
  std::optional<double> aperture_mm;
  std::optional<double> pixel_size_um;
  std::optional<std::int64_t> binning;
  std::optional<std::string> date_obs;
  std::optional<std::string> filter;
  std::optional<std::string> object;
  std::optional<double> ra_deg;
  std::optional<double> dec_deg;
  FrameType frame_type = FrameType::Unknown;
  std::optional<std::string> software;
  std::optional<std::string> site;
  std::optional<double> pixel_scale_arcsec;
  std::optional<Wcs> wcs;
  bool is_plate = false;
  std::optional<float> full_scale;  ///< white point divided by, in the file's sample units
};

/// A frame with its pixels; the image is scaled so that the white point is 1.0.
struct LoadedFrame {
  FrameMeta meta;
  ImageBuf image;
  FrameFormat format = FrameFormat::Fits;
};

/// `bytes` as UTF-8 text, every ill-formed sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

/// The fixed JSON object of a FrameMeta (33 keys in order).
[[nodiscard]] Json frame_meta_to_json(const FrameMeta& meta);

}  // namespace nightloom

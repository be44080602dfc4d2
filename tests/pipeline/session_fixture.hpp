// Light, dark and stray files for the session analysis tests: small FITS
// star fields with the header cards a capture program writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "support/fits_writer.hpp"
#include "support/synth.hpp"

namespace nightloom::testsupport {

struct LightSpec {
  std::size_t width = 160;
  std::size_t height = 120;
  std::size_t stars = 30;
  std::uint64_t seed = 1;
  std::optional<std::string> filter;
  std::optional<std::string> imagetyp = std::string("Light Frame");
  std::optional<double> exptime = 60.0;
  std::optional<std::string> object;
  /// Store as 12-bit data in 16-bit words: samples up to 4095, a few of
  /// them clipped there, so the reader takes 4095 as the white point.
  bool twelve_bit = false;
  double ellipticity = 0.0;
};

/// A star field on a faint noisy sky, written as 16-bit FITS.
inline void write_light(const std::filesystem::path& path, const LightSpec& spec) {
  RandomStarOptions o;
  o.count = spec.stars;
  o.width = spec.width;
  o.height = spec.height;
  o.margin_px = 8;
  o.flux_min = 2.0;
  o.flux_max = 20.0;
  o.fwhm_px = 3.0;
  o.min_separation_px = 10;
  o.ellipticity = spec.ellipticity;
  o.angle_deg = 30.0;
  StarField field = random_star_field(o, {}, spec.seed);
  ImageBuf& image = field.image;
  for (float& v : image.data) v += 0.05f;
  add_gaussian_noise(image, 0.002, spec.seed + 100);
  for (float& v : image.data) v = std::clamp(v, 0.0f, spec.twelve_bit ? 0.9f : 1.0f);
  fits::EncodeOptions enc;
  enc.bitpix = 16;
  enc.white = spec.twelve_bit ? 4095.0 : 65535.0;
  // 12-bit cameras write signed words without an offset.
  enc.unsigned_offset = !spec.twelve_bit;
  fits::FitsFile file;
  file.primary = fits::image_hdu(image, enc);
  if (spec.twelve_bit) {
    const std::size_t clipped = spec.width * spec.height / 1000 + 1;
    for (std::size_t i = 0; i < clipped; ++i) file.primary.stored[i * 7] = 4095.0;
  }
  if (spec.imagetyp) file.primary.cards.push_back({"IMAGETYP", *spec.imagetyp, ""});
  if (spec.filter) file.primary.cards.push_back({"FILTER", *spec.filter, ""});
  if (spec.exptime) file.primary.cards.push_back({"EXPTIME", *spec.exptime, ""});
  if (spec.object) file.primary.cards.push_back({"OBJECT", *spec.object, ""});
  std::filesystem::create_directories(path.parent_path());
  const auto written = fits::write_file(path, file);
  ASSERT_TRUE(written.has_value()) << written.error();
}

inline void write_text_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace nightloom::testsupport

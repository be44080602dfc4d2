// A deep-sky capture folder written as 16-bit FITS with known truth: mono
// lights of one star sky seen through small shifts and turns, a few of them
// trailed (long, thin stars), optionally one unreadable file, and dark,
// flat and bias frames. The stars' true positions are given in the first
// light's pixels, with each light's map from there.
//
// Levels: bias 0.02, dark current 0.004 with hot pixels, sky 0.08 through
// 15 % vignetting; the calibration frames carry little noise, so the masters
// add next to nothing to a stack's noise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/synth.hpp"

namespace nightloom::testsupport {

struct DeepSkyFolderPlan {
  std::size_t width = 1200;
  std::size_t height = 800;
  std::size_t lights = 16;
  std::vector<std::size_t> trailed;  ///< light numbers drawn with trailed stars
  bool unreadable = true;            ///< one more light file that is not FITS
  std::size_t darks = 4;
  std::size_t flats = 4;
  std::size_t bias = 4;
  std::size_t stars = 400;
  double fwhm_px = 3.0;
  double light_noise = 0.004;  ///< sigma of a light's sky noise, image units
  double exposure_sec = 120.0;
  std::uint64_t seed = 11;
  /// Filter names written as FILTER, light i taking filters[i % size]; none
  /// when empty. Lights through `glow_filter` also show a round Gaussian
  /// glow (an emission nebula) of peak `glow_peak` and sigma `glow_sigma_px`
  /// centred on light 0's middle.
  std::vector<std::string> filters;
  std::string glow_filter;
  double glow_peak = 0.05;
  double glow_sigma_px = 40.0;
};

struct DeepSkyFolder {
  std::vector<std::string> light_names;  ///< readable lights, in number order
  std::vector<Star> sky;                 ///< the stars in light 0's pixels
  std::vector<Affine> maps;              ///< light 0 pixels -> light i pixels
  double light_noise = 0.0;
  std::vector<std::string> light_filters;  ///< per readable light; empty names without filters
};

/// Writes the folder (created as needed) and answers its truth.
[[nodiscard]] DeepSkyFolder write_deep_sky_folder(const std::filesystem::path& dir, const DeepSkyFolderPlan& plan);

}  // namespace nightloom::testsupport

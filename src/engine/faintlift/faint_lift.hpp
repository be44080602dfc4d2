// The faint-nebula lift: brightens faint extended nebulosity that a finished
// deep-sky picture shows just above its sky, without lifting the sky, its
// noise or the stars. It works on a coarse grid of star-free block means
// (about 270 cells on the shorter side): it measures the sky level and noise
// on the grid, weights the cells that stand clearly above the noise
// (optionally also by their emission colour), picks one gain that brings
// the typical weighted cell towards a target level and adds the gained
// signal to every channel through a bilinearly interpolated lift map.
//
// Input:        a finished picture (planar f32, 1 or 3 channels, 0..1), a
//               star mask of one value per pixel (usable below 0.2), discs
//               to exclude, and the `fill` / `emission` flags.
// Output:       the picture changed in place and a report when it lifted
//               (or, in emission mode, found emission worth reporting);
//               every case it cannot handle returns none and changes nothing.
// Determinism:  block means, the grids' filters and the apply on the pool
//               (every cell and pixel summed in a fixed order), the
//               statistics on the calling thread: bit-identical for any
//               thread count.
// Memory:       grids only (cells), cut from one working block per call
//               that is not cleared first and, from a megabyte on, is
//               handed to the next lift of the same size (the overwrite
//               allocator keeps it); the apply reads and writes only the
//               columns of each run of rows where the lift is not nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::faintlift {

struct StarDisc {
  float x = 0, y = 0, radius = 0;
};

struct FaintLiftOptions {
  float z_start = 3.0f;
  float z_full = 6.0f;
  float target_level = 0.1f;
  float max_gain = 3.0f;
};

struct FaintLiftReport {
  float gain = 1.0f;
  float area = 0.0f;
  float level = 0.0f;
  std::size_t bin = 0;
  float shown = 0.0f;
  friend bool operator==(const FaintLiftReport&, const FaintLiftReport&) = default;
};

/// "FaintLiftReport { gain: 3.0, area: 0.25, level: 0.02, bin: 2, shown: 0.06 }"
/// with each f32 in its shortest exact form (a whole number with ".0",
/// exponent form below 1e-4 and from 1e16 on).
[[nodiscard]] std::string debug_form(const FaintLiftReport& report);
/// "None" or "Some(" + debug_form + ")".
[[nodiscard]] std::string debug_form(const std::optional<FaintLiftReport>& report);
/// The f32 in that shortest form.
[[nodiscard]] std::string debug_f32(float v);

/// Block side for a picture: round(min(w, h) / 270) within 2..32.
[[nodiscard]] std::size_t block_side(std::size_t width, std::size_t height) noexcept;

[[nodiscard]] std::optional<FaintLiftReport> lift_faint_nebula(ImageBuf& picture, std::span<const float> star_mask,
                                                               std::span<const StarDisc> discs, bool fill,
                                                               bool emission, const FaintLiftOptions& options);

/// Means of the usable (mask < 0.2, finite) pixels of each b x b block; NaN
/// where fewer than b^2 / 4 are usable.
[[nodiscard]] std::vector<float> block_means(std::span<const float> plane, std::span<const float> mask,
                                             std::size_t width, std::size_t b, std::size_t gw, std::size_t gh);
/// (2r + 1)^2 box mean with edges replicated; radius 0 copies.
[[nodiscard]] std::vector<float> box_mean_grid(std::span<const float> grid, std::size_t gw, std::size_t gh,
                                               std::size_t r);
/// The bilinear value of a cell grid at pixel (x, y).
[[nodiscard]] float sample_grid_bilinear(std::span<const float> grid, std::size_t gw, std::size_t gh,
                                         std::size_t b, std::size_t x, std::size_t y) noexcept;

}  // namespace nightloom::faintlift

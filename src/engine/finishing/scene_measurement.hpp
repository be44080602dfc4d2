// The scene figures the finishing tunes its looks from, measured once on a
// linear, background-corrected picture: how much of the frame is sky, how
// strong and noisy the subject is, how crowded the stars are, how much is
// clipped, and whether faint structure or a coloured fill lies under the
// sky level.
//
// Input:        an ImageBuf of any channel count (its luminance is
//               measured; colour planes only for the fill hue) and an
//               optional sky mask (> 0.5 marks sky) of width x height values.
// Output:       a SceneMeasurement; never fails. Degenerate inputs give the
//               defaults named with each figure; non-finite samples are
//               skipped by every statistic.
// Cost:         strided samples (at most about 400000 sky samples and
//               200000 differences); star detection and the block passes
//               are the only full-picture work.
// Determinism:  bit-identical for any thread count.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "engine/finishing/finishing_records.hpp"
#include "engine/stars/stars.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::autotune {

/// Star detection used for the star density.
[[nodiscard]] constexpr stars::StarDetectOptions detect_options() noexcept {
  return {5, 900, 40000, 4000, 64, 5.0f, 0.985f, 30.0f, false};
}

/// Measurement for a picture with no pixel or no finite sample: sky fraction
/// 1, dynamic range 1, deep stack, everything else 0 or false.
[[nodiscard]] SceneMeasurement default_measurement() noexcept;

/// Measures the scene. A mask whose length is not width x height is ignored.
[[nodiscard]] SceneMeasurement measure_scene(const ImageBuf& image, std::span<const float> sky_mask = {});

/// Median of the finite values of each whole block of side `block` in a grid
/// of `across` x `down` blocks over a plane of `row_width` samples per row,
/// row by row; NaN for a block without a finite value.
[[nodiscard]] std::vector<float> block_medians(std::span<const float> plane, std::size_t across,
                                               std::size_t down, std::size_t block,
                                               std::size_t row_width);

}  // namespace nightloom::autotune

// Colour-dot repair of a stacked colour picture.
//
// A stack of very few frames, or of frames that hardly moved between
// exposures, cannot reject warm sensor pixels: each survives as one bright
// pixel of a single colour. `repair_colour_dots` finds them in the linear
// three-plane stack and clamps each 3 x 3 block to its surroundings.
//
// Contract:
//   - runs only when NIGHTLOOM_STACK_DOTS is not exactly "0", the frame count
//     and dither assessment say the stack could not reject them (2 or 3
//     frames always; 4 or more only with a phase spread below 0.15 or an
//     excursion below 1.5 px), and the picture has three planes of at least
//     8 x 8 pixels;
//   - every statistic reads a snapshot; nothing is written unless dots are
//     found and there are no more than 0.002 x width x height of them;
//   - never reads outside a plane (the search keeps 3 px from every edge);
//   - bit-identical for any thread count (the per-row search results are
//     concatenated in row order; noise and repair run on the calling thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/stacking/stack_report.hpp"
#include "imagebuf/imagebuf.hpp"
#include "lib/folders.hpp"

namespace nightloom::stackdots {

/// One found dot: the plane and the pixel.
struct ColourDot {
  std::uint64_t plane = 0;
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  friend bool operator==(const ColourDot&, const ColourDot&) = default;
};

/// Whether the frame count and dither assessment call for the repair.
[[nodiscard]] bool dots_wanted(std::uint64_t frames, const std::optional<DitherAssessment>& dither);

/// The noise of one plane of a three-plane picture (0: not searched): the
/// spread of the residuals against the distance-3 square's median.
[[nodiscard]] float plane_dot_noise(const ImageBuf& snapshot, std::size_t plane);

/// The dots of rows [y_begin, y_end) of `snapshot` (three planes, at least
/// 8 x 8) with the given plane noises, in column then plane order per row.
[[nodiscard]] std::vector<ColourDot> find_colour_dots(const ImageBuf& snapshot, const float (&noise)[3],
                                                      std::size_t y_begin, std::size_t y_end);

/// Repairs the dots in place; the note, or none when nothing was repaired.
[[nodiscard]] std::optional<std::string> repair_colour_dots(ImageBuf& image, std::uint64_t frames,
                                                            const std::optional<DitherAssessment>& dither,
                                                            const EnvLookup& env);

/// The same with the process environment.
[[nodiscard]] std::optional<std::string> repair_colour_dots(ImageBuf& image, std::uint64_t frames,
                                                            const std::optional<DitherAssessment>& dither);

}  // namespace nightloom::stackdots

// The learned denoise of one line plane of the dual-band separation: the
// general U-Net run tiled over the plane.
//
// Input:        width x height f32 samples, row-major.
// Output:       a new plane; where the network gives no finite value, or
//               when no U-Net is available (NIGHTLOOM_LEARNED_OFF, a failing
//               NIGHTLOOM_UNET_MODEL, or an empty packed slot), the input
//               sample. `DenoisedLine::learned` says whether the network ran,
//               so no caller reports a learned pass that did not happen.
// Concurrency:  the tiles run on the shared pool; the two line planes may be
//               denoised in a parallel join.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "lib/folders.hpp"

namespace nightloom::dualband {

struct DenoisedLine {
  std::vector<float> plane;
  bool learned = false;  ///< the U-Net ran over the plane
};

[[nodiscard]] DenoisedLine denoise_line(std::span<const float> plane, std::size_t width,
                                        std::size_t height);
[[nodiscard]] DenoisedLine denoise_line(std::span<const float> plane, std::size_t width,
                                        std::size_t height, const EnvLookup& env);

/// The same denoise written over `plane` itself (width*height samples): the
/// plane ends as DenoisedLine::plane would be, without a copy when no U-Net
/// runs. Answers whether the network ran.
bool denoise_line_in_place(std::span<float> plane, std::size_t width, std::size_t height, const EnvLookup& env);

}  // namespace nightloom::dualband

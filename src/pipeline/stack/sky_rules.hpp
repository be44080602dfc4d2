// Two small steps of the stacking driver's background stage: the rule that
// forces a plane sky-gradient model where a curved one would subtract real
// structure (the Milky Way of a nightscape, the outer parts of a large
// catalogued object in a joined mosaic), and the per-channel sky colour of
// a colour stack relative to its luminance.
//
// Concurrency:  run on the stacking driver's worker; star detection inside
//               uses the data-parallel pool. The session is read only; the
//               caller holds its lock.
// Failure:      none: a mosaic that cannot be solved or annotated keeps the
//               automatic model.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "imagebuf/imagebuf.hpp"
#include "pipeline/stack/annotate_solve.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::pipeline {

/// The background model code of the plane; every other code is curved.
inline constexpr std::uint8_t plane_model_code = 0;

/// The model code to use instead of the automatic `code`; appends one note
/// when it forces the plane.
[[nodiscard]] std::uint8_t force_plane_gradient(bool nightscape, std::uint8_t code, std::vector<std::string>& notes,
                                                std::uint64_t fields_joined, const Session& session,
                                                const ImageBuf& master, const SkyServices& services = {});

/// (red, green, blue) sky level minus the luminance of the three levels:
/// per channel the upper median of every f-th finite sample (f = N / 300000
/// when at least 2), only where `mask` exceeds 0.5 when a mask of one value
/// per pixel is given.
[[nodiscard]] std::array<float, 3> sky_colour_offsets(const ImageBuf& image, std::span<const float> mask = {});

}  // namespace nightloom::pipeline

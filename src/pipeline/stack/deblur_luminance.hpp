// The learned deblur of a linear deep-sky master, on its luminance only.
//
// The network's sharper luminance replaces the measured one, with three
// guards: saturated star cores and the bright region around them keep the
// measured luminance (faded in over a few pixels); the result never falls
// below the local background where the measured luminance does not; and the
// change is carried into each colour channel in proportion to the local
// colour, the ratio held to 0..5.
//
// Input:        a picture of at least one pixel (planar floats, white 1.0),
//               changed in place; the network borrowed; an optional weight
//               plane of one value per pixel (a plane of another size is
//               not used) and a strength.
// Failure:      a network that cannot run leaves the picture as it was.
// Memory:       at most ten working planes of width x height floats besides
//               the network's tiles, all released before returning.
// Determinism:  bit-identical for any thread count.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "engine/restoration/model_files.hpp"
#include "engine/restoration/tiled_restoration.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::pipeline {

/// The local floor grid: ceil(w / 8) x ceil(h / 8) medians (element k/2 of
/// the sorted finite samples, 0 when none) of the 32 x 32 windows centred
/// on every eighth pixel, row by row.
[[nodiscard]] std::vector<float> floor_grid(std::span<const float> plane, std::size_t width, std::size_t height);

/// The grid interpolated bilinearly to every pixel.
[[nodiscard]] std::vector<float> floor_plane(std::span<const float> grid, std::size_t width, std::size_t height);

/// Deblurs `picture` in place with `model`; with a weight plane the change
/// is scaled by strength x weight, without one strength scales it alone.
/// `progress` hears the share of the network's tiles done.
void deblur_luminance(ImageBuf& picture, const learned::Model& model, std::optional<std::span<const float>> weights,
                      float strength, const learned::TileProgress& progress = {});

}  // namespace nightloom::pipeline

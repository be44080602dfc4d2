// Evaluation of a loaded model on a list of planes: the 3x3 convolution
// layer (zero padding for the U-Net, edge repeat for the plain chain), 2x2
// average pooling, nearest-neighbour upsampling, the 11-layer U-Net with its
// two skip connections and residual output, and the plain chain.
//
// Input:        planes of width x height f32, row-major, all of one size.
// Output:       new planes; inputs are never changed.
// Arithmetic:   each output sample starts from its bias and accumulates, per
//               input plane in order and per kernel row and column in order,
//               with fused multiply-adds where the machine has them (AVX2 +
//               FMA), otherwise plain products and sums. Results agree with
//               a plain reference to about 1e-6 of the layer's largest value;
//               they do not depend on the thread count.
// Speed:        a register-blocked direct convolution: four output channels
//               by 24 pixels of one row per inner step; row bands of all
//               output channels run as pool tasks, so the input rows stay in
//               cache while every output channel reads them. Planes are kept
//               with a one-sample border inside the U-Net, so no padding is
//               made per layer.
// Memory:       the U-Net keeps its two skip lists alive until they are
//               concatenated; every other list is released after use.
// Failures:     a model whose layers do not fit the planes given, planes of
//               the wrong length, or a U-Net size that is not a multiple of
//               4, is refused with the internal-error sentence below before
//               any sample is read. Models that pass the readers always fit.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/restoration/model_files.hpp"

namespace nightloom::learned {

using Planes = std::vector<std::vector<float>>;
using Evaluated = std::expected<Planes, std::string>;

inline constexpr std::string_view evaluation_misuse_message =
    "Internal error: the learned model does not fit the planes it was given.";

/// One U-Net layer: `out_channels` planes; zero padding; with relu every
/// value becomes max(v, 0) and a NaN becomes 0. The list must hold exactly
/// `in_channels` planes.
[[nodiscard]] Evaluated conv3x3(const Planes& planes, std::size_t width, std::size_t height,
                                const Layer& layer, bool relu);

/// floor(width/2) x floor(height/2) planes of 2x2 means; an odd last row or column is dropped.
[[nodiscard]] Evaluated downsample2(const Planes& planes, std::size_t width, std::size_t height);

/// 2 width x 2 height planes, each sample repeated in a 2x2 block.
[[nodiscard]] Evaluated upsample2(const Planes& planes, std::size_t width, std::size_t height);

/// The U-Net's output: input plane k minus network plane k for k below the
/// smaller of the two counts. Width and height must be multiples of 4 (and
/// not 0); the model must have 11 layers that fit the planes.
[[nodiscard]] Evaluated unet_forward(const Model& model, const Planes& planes, std::size_t width,
                                     std::size_t height);

/// One layer of the plain chain: the edge sample is repeated outside the
/// plane; unless `last`, values below 0 become 0 (a NaN stays NaN).
[[nodiscard]] Evaluated chain_conv3x3(const Planes& planes, std::size_t width, std::size_t height,
                                      const Layer& layer, bool last);

/// Every layer of a plain chain in order, the last without its ReLU.
[[nodiscard]] Evaluated run_chain(const Model& model, const Planes& planes, std::size_t width,
                                  std::size_t height);

}  // namespace nightloom::learned

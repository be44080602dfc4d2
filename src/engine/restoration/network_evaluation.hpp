// Evaluation of a loaded model on a list of planes: the 3x3 convolution
// layer (zero padding for the U-Net, edge repeat for the plain chain), 2x2
// average pooling, nearest-neighbour upsampling, the 11-layer U-Net with its
// two skip connections and residual output, and the plain chain.
//
// Input:        planes of width x height f32, row-major, all of one size.
// Output:       new planes; inputs are never changed.
// Arithmetic:   each output sample starts from its bias and takes the input
//               planes in order. A U-Net layer adds, per kernel row inside
//               the plane, (w0 x left + w1 x centre) + w2 x right, a column
//               outside being left out; a chain layer adds the nine products
//               of a plane summed in the order of the weights. Products are
//               rounded on their own (no fused multiply-add), so the AVX-512,
//               AVX2 and plain kernels, chosen at run time, give the same bits
//               on every machine, whatever the thread count.
// Speed:        a register-blocked direct convolution: four output channels
//               by 64 pixels of one row per inner step (AVX-512; 8 with
//               AVX2); row bands of all output channels run as pool tasks, so
//               the input rows stay in cache while every output channel reads
//               them. Planes are kept with a one-sample border inside the
//               U-Net, so no padding is made per layer. A U-Net packed once
//               (`pack_unet`) and a scratch kept across calls spare the
//               weight packing and the fresh memory of every call.
// Memory:       the U-Net keeps its two skip lists alive until they are
//               concatenated; every other list is released after use. The
//               doubled planes of the last level are never made whole: each
//               row band of the layer that reads them doubles only the rows
//               it needs, so a full-size tile holds at most about 97 planes
//               (the 32-plane skip, the layer's 32 outputs and buffers
//               handed back) instead of 161.
// Failures:     a model whose layers do not fit the planes given, planes of
//               the wrong length, or a U-Net size that is not a multiple of
//               4, is refused with the internal-error sentence below before
//               any sample is read. Models that pass the readers always fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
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

/// A U-Net's weights arranged for the kernels; read-only, shareable between threads.
struct PackedUnet;

/// Packs a U-Net once; a model that does not fit is kept as such and every
/// evaluation with it is refused.
[[nodiscard]] std::shared_ptr<const PackedUnet> pack_unet(const Model& model);

/// Layer buffers kept between evaluations. One evaluation at a time may use
/// a scratch; it holds about one evaluation's worth of memory until destroyed.
class EvaluationScratch {
 public:
  EvaluationScratch();
  ~EvaluationScratch();
  EvaluationScratch(EvaluationScratch&&) noexcept;
  EvaluationScratch& operator=(EvaluationScratch&&) noexcept;
  struct Pool;

 private:
  friend Evaluated unet_forward(const PackedUnet&, const Planes&, std::size_t, std::size_t,
                                EvaluationScratch&);
  std::unique_ptr<Pool> pool_;
};

/// `unet_forward` with a packed model and reused buffers; the same result.
[[nodiscard]] Evaluated unet_forward(const PackedUnet& unet, const Planes& planes, std::size_t width,
                                     std::size_t height, EvaluationScratch& scratch);

/// One layer of the plain chain: the edge sample is repeated outside the
/// plane; unless `last`, values below 0 become 0 (a NaN stays NaN).
[[nodiscard]] Evaluated chain_conv3x3(const Planes& planes, std::size_t width, std::size_t height,
                                      const Layer& layer, bool last);

/// Every layer of a plain chain in order, the last without its ReLU.
[[nodiscard]] Evaluated run_chain(const Model& model, const Planes& planes, std::size_t width,
                                  std::size_t height);

namespace detail {

/// The convolution kernels, in rising order of what they need from the machine.
enum class Kernel : std::uint8_t { plain, avx2, avx512 };

/// For tests: evaluation uses `kernel`, or the best the machine has if it
/// lacks that one, until called with nullopt (the best again). Returns the
/// kernel now in use. Not for use while evaluations run.
Kernel force_kernel(std::optional<Kernel> kernel);

/// The kernel evaluations use now.
[[nodiscard]] Kernel kernel_in_use();

}  // namespace detail

}  // namespace nightloom::learned

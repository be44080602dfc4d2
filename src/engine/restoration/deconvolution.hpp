// Bounded Richardson-Lucy deconvolution of a picture blurred by a known
// Gaussian: the update works on the luminance, only where the picture holds
// signal, damped around bright and saturated pixels so they do not ring,
// optionally kept from falling below the local sky, and carried back to
// colour by a clamped per-pixel gain.
//
// Input:        an ImageBuf of 1 or 3 channels (linear or stretched), an
//               iteration count, the undershoot guard and the FWHM in pixels.
// Output:       a new picture; 0 iterations or FWHM <= 0 give an exact copy.
// Determinism:  per-pixel steps, both convolution passes and the protection
//               mask on the pool; the statistics on the calling thread.
// Memory:       about eight planes of the picture's size.
// Progress:     an optional hook hears the fraction of the iterations done,
//               on the calling thread, after each iteration.
// Failures:     none.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "imagebuf/imagebuf.hpp"
#include "util/overwrite_buffer.hpp"

namespace nightloom::deconvolve {

/// The normalised Gaussian taps for a FWHM: sigma = max(FWHM / 2.35482,
/// 0.4), radius ceil(3 sigma) clamped to 1..32.
[[nodiscard]] std::vector<float> psf_kernel(float fwhm_px);

/// Rows then columns with edge-clamped positions, taps summed in order.
[[nodiscard]] std::vector<float> convolve_separable(std::span<const float> plane, std::size_t width,
                                                    std::size_t height, std::span<const float> taps);

/// 0 up to two noise sigmas above the 5th percentile, 1 from ten sigmas.
[[nodiscard]] std::vector<float> signal_weight(std::span<const float> plane, std::size_t width,
                                               std::size_t height);

/// Hears the fraction (0..1) of the iterations done.
using IterationProgress = std::function<void(float)>;

[[nodiscard]] ImageBuf deconvolve(const ImageBuf& picture, std::size_t iterations,
                                  bool undershoot_guard, float fwhm_px,
                                  const IterationProgress& progress = {});

/// The deconvolution of one picture at several iteration counts: at(n)
/// equals deconvolve(picture, n, guard, fwhm). The luminance, signal weight,
/// protection and sky planes are made once; the estimates at the counts in
/// `keep` are kept on the way, so asking for the largest count first and
/// then for smaller kept ones costs one run. `picture` must outlive it.
/// Memory: about eight planes, plus one per kept count reached.
class Deconvolver {
 public:
  Deconvolver(const ImageBuf& picture, bool undershoot_guard, float fwhm_px,
              std::span<const std::size_t> keep = {});
  ~Deconvolver();
  Deconvolver(const Deconvolver&) = delete;
  Deconvolver& operator=(const Deconvolver&) = delete;

  [[nodiscard]] ImageBuf at(std::size_t iterations);
  /// Hears, after each iteration `at` runs, the share of its count done.
  void on_iteration(IterationProgress progress) { progress_ = std::move(progress); }

 private:
  void prepare();
  void advance(std::size_t iterations);
  [[nodiscard]] ImageBuf finish(std::span<const float> estimate);

  const ImageBuf& picture_;
  bool guard_;
  float fwhm_;
  std::vector<std::size_t> keep_;
  bool prepared_ = false;
  std::vector<float> taps_, L_, S_;
  util::OverwriteVector<float> P_, B_, E_;
  std::size_t done_ = 0;
  util::OverwriteVector<float> mid_, ratio_;
  std::vector<std::pair<std::size_t, util::OverwriteVector<float>>> kept_;
  std::vector<util::OverwriteVector<float>> channel_sky_;
  IterationProgress progress_;
};

}  // namespace nightloom::deconvolve

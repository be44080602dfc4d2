// The per-value arithmetic of the non-linear stretch: the black point and
// range, the arcsinh lift, the soft roll-off above 0.8 and the midtone
// transfer; plus the highlight shoulder and the clamp to [0, 1], which the
// finishing stages also call on their own, and the luminance sample the
// stretch fit measures.
//
// Input:        slices of f32 samples, changed in place (the samples of a
//               linear picture for the stretch; any values for the others).
// Determinism:  every kernel is element-wise (the colour kernel per pixel)
//               on the pool; the split does not change any result.
// Memory:       no allocation, except the sample list.
#pragma once

#include <cmath>
#include <span>
#include <vector>

#include "engine/finishing/finishing_records.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::stretch {

/// Start of the roll-off.
inline constexpr float rolloff_knee = 0.8f;
/// Width of the roll-off: 1 - 0.8 in single precision, one step below 0.2.
inline constexpr float rolloff_width = 0.19999999f;
/// Below this distance from the pole the midtone transfer keeps its input.
inline constexpr float mtf_tolerance = 1e-9f;

/// Midtone transfer: 0 at or below 0, 1 at or above 1; m <= 0 gives 1 and
/// m >= 1 gives 0; otherwise x (m - 1) / (x (2m - 1) - m), or x itself
/// within 1e-9 of the pole. m = 0.5 is the identity.
[[nodiscard]] float mtf(float m, float x) noexcept;

/// Soft roll-off: values above 0.8 approach 1 as 0.8 + w (1 - exp(-(x - 0.8)/w)).
[[nodiscard]] float rolloff(float x) noexcept;

/// Black point, arcsinh, roll-off and midtone on every value:
/// x = max((v - b)/range, 0); asinh(beta x)/asinh(beta) when beta > 0; then
/// rolloff and mtf(midtone, .).
void stretch_value(std::span<float> values, const StretchParams& params, float range);

/// The colour-preserving stretch of three equal planes: one arcsinh gain w
/// from the pixel's luminance (0 at or below 1e-8), then rolloff and midtone
/// per channel.
void stretch_colour(std::span<float> red, std::span<float> green, std::span<float> blue,
                    const StretchParams& params, float range);

/// Highlight shoulder of strength h: values above the knee k = clamp(1 - h,
/// 0.05, 0.99) are compressed, 1 stays 1; h <= 0 changes nothing.
void highlight_shoulder(std::span<float> values, float h);

/// min(max(v, 0), 1); NaN becomes 0.
void clamp_unit(std::span<float> values);

/// The finite luminance values at indices 0, s, 2s, ... with
/// s = max(n div 400000, 1): at most about 400000 values, in index order.
[[nodiscard]] std::vector<float> luminance_samples(const ImageBuf& image);

/// The same samples read in place: sample j is the luminance at index j s
/// (for j below count), taken when finite, with luminance_samples'
/// arithmetic. An unusable picture has no sample.
class LuminanceSampler {
 public:
  explicit LuminanceSampler(const ImageBuf& image) noexcept;
  [[nodiscard]] std::size_t count() const noexcept { return count_; }
  /// Stores sample j's luminance in y; true when it is finite.
  bool operator()(std::size_t j, float& y) const noexcept {
    const std::size_t i = j * step_;
    if (g_ == nullptr) {
      y = r_[i];
    } else {
      const float rr = r_[i] * 0.2126f;
      const float gg = g_[i] * 0.7152f;
      const float bb = b_[i] * 0.0722f;
      y = (rr + gg) + bb;
    }
    return std::isfinite(y);
  }

 private:
  const float* r_ = nullptr;
  const float* g_ = nullptr;
  const float* b_ = nullptr;
  std::size_t step_ = 1;
  std::size_t count_ = 0;
};

// Range forms, for drivers that chain several kernels over one chunk.
void stretch_value_range(std::span<float> values, const StretchParams& params, float range);
void stretch_colour_range(std::span<float> red, std::span<float> green, std::span<float> blue,
                          const StretchParams& params, float range);
void highlight_shoulder_range(std::span<float> values, float h);
void clamp_unit_range(std::span<float> values);

}  // namespace nightloom::stretch

// The display stretch of a linear picture: a black point under the sky, an
// arcsinh lift chosen so the sky reaches a share of the wanted level, a soft
// roll-off of the highlights and a midtone balance that brings the sky the
// rest of the way. `fit_stretch` measures a picture and returns the
// parameters; `apply_stretch` applies them to any picture of the same scale.
//
// Input:        linear ImageBufs (sky near 0); any channel count. The fit
//               reads at most about 400000 luminance samples.
// Output:       StretchParams; a new picture of the same size with every
//               sample in [0, 1]. Neither fails.
// Per thread:   the shadow clip factor k of the black point (2.8 on every
//               thread until a caller changes it around a fit; use
//               ShadowClipFactorScope). It is a per-thread value because the
//               finishing render and the proxy render set it for their own
//               final stretch only, without threading it through every caller.
// Environment:  NIGHTLOOM_ASINH_SHARE, read at every fit: the share of the
//               target background the arcsinh alone must reach (0.6 when
//               absent or not a number).
// Determinism:  element-wise passes; bit-identical for any thread count.
// Memory:       the output copy only.
#pragma once

#include <optional>
#include <string_view>

#include "engine/finishing/finishing_records.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::stretch {

/// Black-point factor of this thread's fits.
[[nodiscard]] float shadow_clip_factor() noexcept;

/// Sets this thread's factor while the object lives and restores the
/// previous value afterwards.
class ShadowClipFactorScope {
 public:
  explicit ShadowClipFactorScope(float factor) noexcept;
  ~ShadowClipFactorScope();
  ShadowClipFactorScope(const ShadowClipFactorScope&) = delete;
  ShadowClipFactorScope& operator=(const ShadowClipFactorScope&) = delete;

 private:
  float previous_;
};

/// A whole text parsed as a 32-bit number (an optional leading '+' or '-',
/// decimal or exponent form, "inf" or "nan"; beyond the range of f32 the
/// nearest value); none otherwise. Used for the stretch's environment values.
[[nodiscard]] std::optional<float> parse_f32(std::string_view s);

/// The share of the target background the arcsinh step must reach, from
/// NIGHTLOOM_ASINH_SHARE (0.6 when absent, not UTF-8 or not a number).
[[nodiscard]] float asinh_share();

/// Fits the stretch of `picture`. With `use_given_black` the black point is
/// `given_black` (still kept at least 1e-4 under the sky median and not
/// below 0); otherwise median - k sigma with k the thread's factor. No
/// finite sample gives {0, 0, 0.5, target, protection}.
[[nodiscard]] StretchParams fit_stretch(const ImageBuf& picture, bool use_given_black,
                                        float target_background, float highlight_protection,
                                        float given_black);

/// Applies fitted parameters: the colour-preserving pass on planes 0..2 of a
/// picture of three or more planes when arcsinh > 0 (further planes are left
/// as they are), else the per-sample pass on every sample; then the
/// highlight shoulder when protection > 0, and the clamp to [0, 1].
[[nodiscard]] ImageBuf apply_stretch(const ImageBuf& picture, const StretchParams& params);

}  // namespace nightloom::stretch

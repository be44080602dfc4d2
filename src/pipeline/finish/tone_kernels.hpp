// Tone kernels of the finishing stages: gain, the midtone contrast curve,
// an offset floored at 0 (the black point and the channel neutralisation),
// per-channel histograms, levels with a midtone gamma, the highlight
// desaturation and the removal of a linear tilt.
//
// Input:        f32 slices or planes (colour kernels take red, green and
//               blue), changed in place; the histograms only read.
// Determinism:  element-wise on the pool (the tilt removal by rows); the
//               histograms walk each plane once on the calling thread.
// Failures:     none.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::pipeline {

/// One list of 256 counts per channel, in channel order.
using ChannelHistograms = std::vector<std::vector<std::uint32_t>>;

/// v := k v.
void scale_plane(std::span<float> values, float k);

/// Midtone S-curve of strength e: g = clamp(v, 0, 1), h = e (g - 0.5)(1 - |2g - 1|),
/// v := clamp(g + 2h, 0, 1). Leaves 0, 0.5 and 1 fixed.
void contrast_curve(std::span<float> values, float e);

/// v := max(v + d, 0).
void lift_and_floor(std::span<float> values, float d);

/// Bin i of a channel counts its finite values with round(clamp(v, 0, 1) 255) = i.
[[nodiscard]] ChannelHistograms channel_histograms(const ImageBuf& image);

/// The levels arguments after their limits: lo in [0, 1], hi =
/// clamp(max(hi, lo + 0.001), 0, 1), the width hi - lo (at least 1e-6), the
/// midtone's place m in [0.01, 0.99] and gamma.
struct Levels {
  float lo = 0.0f;
  float hi = 1.0f;
  float width = 1.0f;
  float m = 0.5f;
  float gamma = 1.0f;
};

/// Works out the levels of (lo, mid, hi). A black level above 0.999 leaves
/// the white level no room above it; the width is then held at 1e-6, so
/// every sample at or below the black level becomes 0, every sample above
/// it 1, and nothing divides by zero.
[[nodiscard]] Levels levels_for(float lo, float mid, float hi) noexcept;

/// x = clamp((v - lo)/width, 0, 1); v := x at 0 or 1, else x^gamma, so
/// that `mid` lands at 0.5.
void apply_levels(std::span<float> values, float lo, float mid, float hi);

/// The stage's levels arguments from the look's optional fields: lo =
/// black or 0 and hi = white or 1, each clamped to [0, 1]; mid = the
/// midtone or (lo + hi)/2.
[[nodiscard]] std::array<float, 3> levels_arguments(std::optional<float> black, std::optional<float> mid,
                                                    std::optional<float> white) noexcept;

/// Pulls pixels whose largest channel exceeds 0.85 towards their luminance,
/// by a weight that grows with both that channel and the luminance.
void desaturate_highlights(std::span<float> red, std::span<float> green, std::span<float> blue);

/// v := max(v - (sx (2x/W - 1) + sy (2y/H - 1)), 0) for the pixel at
/// column x, row y, formed in double precision: the ramp in the sky fit's
/// own coordinates, so that the fitted slopes are what is taken away.
void remove_tilt(std::span<float> plane, std::size_t width, std::size_t height, float sx, float sy);

/// Offset of the black point: the look's target background minus the
/// median of the finite luminance values at indices 0, 9, 18, ...; none
/// without a finite value.
[[nodiscard]] std::optional<float> black_point_offset(std::span<const float> luminance, float target_background);

/// The same offset measured on the picture itself: its luminance is formed
/// only at the sampled pixels and the median is selected on the pool, so no
/// full luminance plane is made. Equal, bit for bit, to black_point_offset
/// on imagebuf::luminance(picture).
[[nodiscard]] std::optional<float> black_point_offset(const ImageBuf& picture, float target_background);

/// Elements 0, s, 2s, ... (s = max(stride, 1)) of imagebuf::luminance(picture),
/// formed on the pool at those pixels only, with the same arithmetic and for
/// every picture shape; non-finite values are kept.
[[nodiscard]] util::OverwriteVector<float> strided_luminance(const ImageBuf& picture, std::size_t stride);

/// Per-channel offsets of the neutralisation: clamp(mean - s_c, -0.1, 0.1),
/// and 0 where its magnitude is below 1e-6 (the channel is then left alone).
[[nodiscard]] std::array<float, 3> neutralisation_offsets(const std::array<float, 3>& sky) noexcept;

/// after = w after + (1 - w) before per pixel, the weight repeated for every
/// channel; nothing when the sizes differ. A nightscape's ground (weight 0)
/// keeps the picture it had before a step meant for the sky.
void blend_by_weight(ImageBuf& after, const ImageBuf& before, std::span<const float> weights);

}  // namespace nightloom::pipeline

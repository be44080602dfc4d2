// The restoration stages of the finishing chain: the learned pass (the
// general U-Net on the luminance, its change held back on bright pixels, on
// fine structure and around stars), the single-frame restoration (its own
// U-Net, repaired, mixed 70 : 30 with the plain finish and kept only when
// the restoration guard passes), the plain learned denoiser (applied to the
// sky and faint parts only), the noise-following wavelet denoise and the
// single-pixel repair of small-aperture deep stacks.
//
// Input:        the chain's working picture (C planes of W x H f32, white at
//               1.0), 0 pixels, one channel or non-finite samples included.
// Output:       the picture changed in place (or replaced); nothing fails: a
//               missing model takes the stage's no-model road, a measure
//               without data leaves the picture as it is. Non-finite samples
//               stay out of every statistic.
// Switches:     read through the EnvLookup handed in (the chain hands the
//               process environment); the checkpoints and the skip test read
//               the process environment themselves.
// Threads:      on the caller's thread; blurs, the network, the star
//               detection and the per-pixel passes on the shared pool.
// Determinism:  bit-identical for any thread count (statistics are taken on
//               the calling thread or by deterministic reductions).
// Memory:       the learned pass holds at most 12 planes of W x H f32 beside
//               the picture; the single-frame stage a copy of the picture
//               (the plain finish), the mix and about 10 planes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/restoration/model_files.hpp"
#include "engine/restoration/peak_measures.hpp"
#include "imagebuf/imagebuf.hpp"
#include "lib/folders.hpp"
#include "pipeline/finish/finish_style.hpp"

namespace nightloom::pipeline {

/// The single-frame stage's note when its model did not load.
inline constexpr std::string_view single_frame_missing_note =
    "Single-frame restoration: the model did not load, the plain finish kept.";

/// The 64-bit key of a luminance plane for the learned cache: FNV-1a from
/// (H + W 2^32) ^ offset basis over the bit patterns of the samples.
[[nodiscard]] std::uint64_t learned_cache_key(std::span<const float> plane, std::size_t width,
                                              std::size_t height) noexcept;

/// The change the learned pass takes from one pixel before its structure and
/// star holds, from its luminance l, restored luminance r, sky b, noise s and
/// floor factor k: l - r in full up to 10 s above the sky and none from 20 s
/// above it; a darkening change never takes l below b - k s (nor below 0 when
/// l is already there); 0 where r is not finite.
[[nodiscard]] float learned_pixel_change(float l, float r, float b, float s, float k) noexcept;

/// The learned pass: restores the luminance with `model` and applies the
/// held-back change to every channel; posts "pre_unet", "unet", runs the sky
/// tilt (unless "tilt" is skipped) and posts "tilt".
void learned_pass(ImageBuf& picture, const learned::Model& model, bool hold_stars,
                  const EnvLookup& env = process_environment());

/// True when NIGHTLOOM_SINGLE_FRAME is exactly "0" or NIGHTLOOM_SINGLE_FRAME_OFF is present.
[[nodiscard]] bool single_frame_switched_off(const EnvLookup& env);

struct SingleFrameResult {
  SingleFrameOutcome outcome = SingleFrameOutcome::not_run;
  /// The plain finish carried the learned pass (a general U-Net existed).
  bool plain_finish_learned = false;
};

/// The single-frame restoration with every gate of its own; writes the
/// render note slot; after a passed guard posts "single" and runs the tilt.
/// The caller posts "pre_single" when it calls this from the chain; called
/// on its own (tests) the stage posts it itself when `post_pre_single`.
[[nodiscard]] SingleFrameResult single_frame_restoration(ImageBuf& picture,
                                                         const std::optional<SceneMeasurement>& measurement,
                                                         std::uint8_t picture_source, bool learned,
                                                         const EnvLookup& env = process_environment());

/// Gives back the frame's stars that a restoration dimmed: each star (x, y,
/// frame height) whose height in `restored_blur` (the restored luminance
/// blurred with sigma 1) is below 0.6 of its frame height has the restored
/// plane raised, never lowered, towards `frame_blur` (the frame's luminance
/// blurred with sigma 1) over its 7 x 7 disc: fully out to radius 2, fading
/// to nothing at 3.5. Returns the number of stars given back.
std::size_t give_back_lost_stars(std::span<float> restored, std::span<const float> restored_blur,
                                 std::span<const float> frame_blur, std::span<const single_frame::Peak> stars,
                                 std::size_t width, std::size_t height);

/// The plain learned denoiser on the sky and faint parts; nothing without a model.
void learned_denoise(ImageBuf& picture, const EnvLookup& env = process_environment());
/// The same with the model handed in (no model: nothing changes).
void learned_denoise(ImageBuf& picture, const std::optional<learned::Model>& model);

/// The wavelet denoise whose strength follows the noise of the finest layer.
void wavelet_denoise_stage(ImageBuf& picture, float strength);
/// The strength factor the finest layer's sigma gives (0.4, 0.6, 0.8 or 1.2).
[[nodiscard]] float wavelet_noise_factor(float sigma) noexcept;

/// Replaces isolated bright and dark single-pixel outliers by their neighbours' median.
void repair_single_pixels(ImageBuf& picture);

/// NIGHTLOOM_DSO_DENOISE as an f32 when it parses, else 1.
[[nodiscard]] float dso_denoise_factor(const EnvLookup& env);

/// The chain's restoration row: the learned step (or its no-model road),
/// the wavelet denoise and the repair, per their gates; sets
/// `learned_restored`.
void restoration_stage(FinishContext& ctx, const EnvLookup& env = process_environment());

/// The chain's single-frame row.
[[nodiscard]] SingleFrameOutcome single_frame_stage(FinishContext& ctx,
                                                    const EnvLookup& env = process_environment());

}  // namespace nightloom::pipeline

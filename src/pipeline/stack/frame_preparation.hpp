// Frame preparation: how a light frame is loaded and cleaned before it is
// aligned and combined, always in this order: calibration with the master
// frames, repair of isolated hot pixels, removal of the session's
// fixed-pattern defects. Also the small per-frame tools the stacking uses
// around it: the calibration of one light and the robust level and spread
// of a frame (with a twin that looks at the sky of a nightscape only).
//
// Input:        linear frames as the loader gives them; masters of the
//               light's sample count (others are skipped without a message:
//               the stack reports mismatched masters before it starts).
// Determinism:  every loop is split over the shared pool, each task writing
//               its own samples; bit-identical for any thread count.
// Memory:       the frame is prepared in place after loading; calibration
//               allocates nothing, level and spread hold the luminance plane
//               and one sample in eleven.
// Failures:     only the loader's, passed on unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "engine/registration/affine.hpp"
#include "engine/stacking/fixed_pattern.hpp"
#include "engine/stacking/master_frame.hpp"
#include "imagebuf/frame_meta.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::pipeline {

/// A flat sample must exceed this to divide a light; darker (vignetted
/// away, dead or undefined) flat samples leave the light as it is.
inline constexpr float flat_floor = 0.15f;

/// What every frame of one stack is prepared with; shared read-only by the
/// per-frame workers.
struct PreparationContext {
  std::vector<std::string> frame_paths;  ///< one per session frame index
  WhitePointHint load_options;
  calibrate::CalibrationMasters calibration;
  std::vector<fixedpattern::Defect> defects;  ///< the session's fixed-pattern defects
};

/// Robust level (upper median) and spread (MAD sigma, at least 1e-7) of a
/// frame's luminance.
struct LevelAndSpread {
  float level = 0.0f;
  float spread = 1.0f;

  friend bool operator==(const LevelAndSpread&, const LevelAndSpread&) = default;
};

/// Loads frame `index` (which must be below frame_paths.size()), calibrates
/// it when any master is present, repairs its hot pixels
/// (cosmetic::repair_fixed_hot_pixels) and removes the fixed-pattern
/// defects when there are any. Fails with the loader's sentence.
[[nodiscard]] std::expected<ImageBuf, std::string> prepare_frame(const PreparationContext& context,
                                                                 std::size_t index);

/// In place: subtracts the dark (or, without a dark, the bias) and divides
/// by the flat where the flat exceeds `flat_floor`. A master applies only
/// when it holds exactly as many samples as the light; no scaling.
void calibrate_light(std::span<float> light, const calibrate::CalibrationMasters& masters);

/// Level and spread of every 11th finite luminance sample; level 0 and
/// spread 1 when there is none.
[[nodiscard]] LevelAndSpread level_and_spread(const ImageBuf& image);

/// As level_and_spread, over the first min(pixels, weights) indices, and a
/// sample counts only where its sky weight is not below 0.5.
[[nodiscard]] LevelAndSpread level_and_spread_masked(const ImageBuf& image,
                                                     std::span<const float> sky_weights);

/// The drizzle keep-mask of a frame against the ordinary stack of the same
/// frames (on the reference's grid) and how many pixels it leaves out.
struct OutlierMask {
  std::vector<std::uint8_t> mask;  ///< width x height bytes, 1 keep, 0 left out
  std::size_t left_out = 0;        ///< the number of 0 bytes
};

/// A pixel is left out when, in some channel, the frame's level-matched
/// value (sample x gain + offset) differs from the stack by more than three
/// noise sigmas (3 x max(gain x spread, 1e-7)) plus 35 % of the stack's
/// signal above `reference_level`. A frame with no samples, or with another
/// channel count than the stack, keeps every pixel. Rows run on the pool;
/// the mask is the same for any thread count.
[[nodiscard]] OutlierMask outlier_mask(const ImageBuf& frame, const AffineTransform& to_reference,
                                       const ImageBuf& stacked, float offset, float gain,
                                       float spread, float reference_level);

}  // namespace nightloom::pipeline

// Combining stacks of one planet captured at different moments of a night
// into one picture at the middle moment: every disc is measured, the
// sharpest stack gives the reference geometry, the turning direction is
// chosen by trying both, each stack's disc centre is refined against the
// reference, every stack is warped to the middle moment and the warped
// stacks are blended, weighted by sharpness and foreshortening, over the
// reference picture inside its disc.
//
// Input:        two or more stacks (any plane count), each with its capture
//               moment (Unix milliseconds) and sharpness; not changed.
// Output:       a picture of the reference's size and planes: its limb zone
//               (foreshortening cosine up to 0.2) and its sky are the
//               reference's own pixels; the moment, the chosen sense (+1 or
//               -1), one sentence for the user and the refined discs.
// Determinism:  warps, blurs and the blend run on the pool per pixel; the
//               detail-match sums are taken over fixed chunks folded in
//               order, so the result is the same for any thread count.
// Memory:       the discs, the reference's high-pass and facing map, one
//               trial warp at a time during the searches, then one warped
//               stack per input.
// Failures:     "derotation needs at least two captures",
//               "a planet's disc could not be measured in one of the stacks",
//               "nothing to combine" (the blend refuses the warped stacks:
//               any of them differs from the reference in size or planes).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "engine/derotate/globe.hpp"
#include "engine/derotate/warp.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::derotate {

struct CaptureStack {
  ImageBuf picture;
  std::int64_t capture_ms = 0;  ///< middle of the capture, Unix milliseconds
  float sharpness = 0.0f;
};

struct CombinedStack {
  ImageBuf picture;
  std::int64_t moment_ms = 0;
  double sense = 1.0;
  std::string note;
  std::vector<PlanetDisc> discs;  ///< per input stack, its disc with the refined centre
};

inline constexpr const char* too_few_captures = "derotation needs at least two captures";
inline constexpr const char* disc_not_measured = "a planet's disc could not be measured in one of the stacks";
inline constexpr const char* nothing_to_combine = "nothing to combine";

[[nodiscard]] std::expected<CombinedStack, std::string> combine_stacks(std::span<const CaptureStack> stacks,
                                                                       const PlanetRotation& rotation);

/// Correlation of the fine detail (luminance minus a Gaussian blur of sigma
/// 3) of A and B over the pixels where both masks are at least 0.5. 0 with
/// fewer than 100 such pixels, no detail in either, or pictures and masks
/// whose sizes differ.
[[nodiscard]] double detail_match(const ImageBuf& a, std::span<const float> mask_a, const ImageBuf& b,
                                  std::span<const float> mask_b);

/// Per pixel 0 up to a foreshortening cosine of 0.2 and off the globe, 1
/// from 0.6, a smooth step between.
[[nodiscard]] std::vector<float> limb_weights(const PlanetDisc& disc, std::size_t width, std::size_t height,
                                              double flattening);

/// The reference with, where the limb weight b is above 0, every plane (up to
/// four) replaced by b times the coverage- and weight-averaged warped value
/// plus (1 - b) times its own. Fails with "nothing to combine" when there is
/// no warped stack, when any warped stack differs from the reference in
/// width, height or planes, or when a weight count, coverage or limb map
/// does not fit.
[[nodiscard]] std::expected<ImageBuf, std::string> blend_stacks(std::span<const WarpedStack> warped,
                                                                std::span<const float> weights,
                                                                const ImageBuf& reference,
                                                                std::span<const float> limb);

}  // namespace nightloom::derotate

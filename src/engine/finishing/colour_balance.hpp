// Colour calibration of a linear, background-corrected colour picture:
// the sky is neutralised (all channels at the same sky level), then the
// picture is white-balanced from the colours of measured stars, and with a
// sky mask the foreground is balanced on its own.
//
// Input:        an ImageBuf; planes 0, 1, 2 are red, green and blue and are
//               changed in place; further planes are never touched.
// Zero rule:    every per-pixel pass leaves samples that are exactly 0
//               unchanged (the empty border of a registered stack stays 0).
// Output:       a report with one of seven sentences; the step never fails:
//               when it cannot balance it says why and leaves the picture
//               neutralised (when asked).
// Determinism:  per-pixel passes run on the pool, one plane at a time,
//               each sample depending only on itself; statistics are taken
//               on the calling thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engine/stars/stars.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::colour_balance {

struct ColourBalanceReport {
  std::string text;
  std::uint64_t stars = 0;                     ///< stars measured
  std::array<float, 3> offsets{0, 0, 0};       ///< added to R, G, B by the neutralisation
  std::array<float, 3> gains{1.0f, 1.0f, 1.0f};  ///< white-balance gains applied to R, G, B
};

/// Star detection used to find the candidates.
[[nodiscard]] constexpr stars::StarDetectOptions detect_options() noexcept {
  return {5, 900, 40000, 1500, 64, 5.0f, 0.985f, 30.0f, false};
}

/// Fewest measured stars a white balance needs.
inline constexpr std::uint64_t min_measured_stars = 12;

/// Neutralises and white-balances `image` in place. `filter` is only tested
/// for a narrowband name; `sky_mask` (width x height, > 0.5 sky, < 0.35
/// foreground) is used when it has that length and some value below 0.5.
/// With `neutralise` false the sky levels are measured but not changed.
ColourBalanceReport neutralise_and_balance(ImageBuf& image, const std::optional<std::string>& filter,
                                           std::span<const float> sky_mask, bool neutralise);

/// The gain decision from the median star ratios rho = R/G and beta = B/G:
/// trial gains t/rho, t, t/beta with t = (rho + 1 + beta)/3; `neutral` when
/// all lie in [0.45, 2.2]; the applied gains are the trial gains clamped to
/// [0.6, 1.7].
struct GainDecision {
  std::array<float, 3> trial{1, 1, 1};
  std::array<float, 3> applied{1, 1, 1};
  bool neutral = false;
};
[[nodiscard]] GainDecision star_gains(float rho, float beta) noexcept;

}  // namespace nightloom::colour_balance

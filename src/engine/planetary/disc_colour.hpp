// Three stages that prepare a planetary or lunar working picture before
// restoration and sharpening: the red and blue gains that balance the disc
// against green, the soft shoulder that pulls a globe burnt in a compressed
// video down so its belts show, and the lunar sharpening strength: a fixed
// base boost, then (with the seeing preset) the strongest of seven strengths
// whose grain in the flattest tenth of the surface stays under a target.
//
// Environment:  NIGHTLOOM_LUNAR_GRAIN_TARGET (a number, default 0.031; NaN
//               gives the default); NIGHTLOOM_DIAG_STATS prints the search.
// Statistics:   quantiles by selection on the calling thread.
// Determinism:  scaling and the shoulder run on the pool without reductions;
//               the grain measure and the search on the calling thread.
// Failures:     none; a stage whose conditions fail does nothing.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/planetary/planetary_records.hpp"
#include "imagebuf/imagebuf.hpp"
#include "lib/folders.hpp"

namespace nightloom::planetary {

/// The lunar base gains and the gains of a lunar strength s.
[[nodiscard]] WaveletParams lunar_base_gains() noexcept;
[[nodiscard]] WaveletParams lunar_strength_gains(float s) noexcept;
/// The options' wavelets are exactly the lunar seeing preset.
[[nodiscard]] bool is_seeing_preset(const WaveletParams& gains) noexcept;
inline constexpr std::array<float, 7> lunar_strengths{1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 3.5f, 4.0f};
inline constexpr float default_grain_target = 0.031f;

/// Planes 0..2 multiplied in place by their gains (one task a plane).
void scale_planes(ImageBuf& picture, const std::array<float, 3>& gains);

/// x = max(v, 0)^2.2 gain, v' = (x / (0.15 x + 1))^(1/2.2) for finite samples.
void globe_shoulder(std::span<float> samples, float gain);

/// One tile of the grain measure.
struct TileRecord {
  float gradient = 0.0f;
  float spread = 0.0f;
  float level = 0.0f;
};
/// Stable ascending insertion sort by gradient in the total order of floats.
void sort_tiles(std::vector<TileRecord>& tiles);

/// The disc colour stage: red and blue scaled by the disc's gains against
/// green when the picture is colour, not grey, not a lossy large disc, and
/// lunar or the stretched disc reaches the edge. True when it scaled
/// (`half_difference`, when given with 3 planes, is scaled alike).
bool neutralise_disc_colour(ImageBuf& working, const ImageBuf& stretched, bool grey, bool lossy_large_disc,
                            bool lunar, ImageBuf* half_difference);

/// The burnt-globe shoulder in place; its sentence when it acted.
[[nodiscard]] std::optional<std::string> burnt_globe(ImageBuf& working);

/// Grain of a luminance Y against its blurs G (sigma 2u) and H (1.5u): the
/// spread of Y - G over the tenth of the T-pixel tiles with the smallest
/// gradient of H, over their mean level; 0 when nothing can be measured.
[[nodiscard]] float grain_measure(std::span<const float> Y, std::span<const float> G, std::span<const float> H,
                                  std::size_t width, std::size_t height, std::size_t tile);

/// The strength search over `grain_of(strength)`: strength 1 is always
/// taken; each next strength is taken while its grain stays at or under the
/// target; the first above ends the search.
struct StrengthSearch {
  float chosen = 1.0f;
  std::vector<std::string> trials;  ///< "x{}: {:.4}" per strength tried
};
[[nodiscard]] StrengthSearch search_strength(const std::function<float(float)>& grain_of, float target);

/// The lunar stage's result: the boosted input of the final sharpening and its gains.
struct LunarStrength {
  ImageBuf input;
  WaveletParams gains;
  std::optional<float> chosen;  ///< with the seeing preset only
};
[[nodiscard]] LunarStrength lunar_strength(const ImageBuf& working, const WaveletParams& options_wavelets,
                                           float upscale, const EnvLookup& env);

}  // namespace nightloom::planetary

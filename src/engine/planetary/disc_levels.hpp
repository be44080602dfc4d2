// Display levels of planetary, lunar and solar pictures measured from the
// disc itself, and the disc operations other stages share: the rebuild of
// clipped red and blue planes, the per-channel sky offsets, the level
// mapping (also in batches of video frames with one set of levels), the disc
// mask, the edge test and the disc colour gains.
//
// Input:        ImageBufs of one or three planes, linear, nominally 0..1;
//               never changed (every operation returns new data).
// Statistics:   finite values only; the sky from every 5th luminance sample,
//               the little-sky test from every 3rd; medians are the element
//               at n/2, quantiles the element at round((n - 1) q) (32-bit
//               product), found by selection; the 99.9% level of a sorted
//               list is the element at min(n - 1, 999 n / 1000).
// Environment:  NIGHTLOOM_PLANET_HI (a number, read at each use): the highest
//               display level of a small disc's 90th percentile, default 0.58,
//               limited to 0.05..0.98.
// Determinism:  the mapping and the rebuild run on the pool without
//               reductions; the result is the same for any thread count.
// Memory:       the luminance plane and sample copies; one output picture.
// Failures:     none; each fallback is part of the result (sky 0 and span 1,
//               absent offsets, no mask, gains 1, a plane left unrepaired).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/planetary/frame_measures.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::planetary {

/// A value v maps to (v - sky) / span.
struct DiscLevels {
  float sky = 0.0f;
  float span = 1.0f;  ///< at least 1e-6
};

/// Sky level of each colour plane minus the luminance's sky: red, green, blue.
using ChannelSkyOffsets = std::optional<std::array<float, 3>>;

/// A crop of video frames as origin and size: columns x..x+width, rows y..y+height.
struct FrameCrop {
  std::size_t x = 0;
  std::size_t y = 0;
  std::size_t width = 0;
  std::size_t height = 0;
};

/// Default, lowest and highest display level of a small disc's 90th percentile.
inline constexpr float planet_hi_default = 0.58f;
inline constexpr float planet_hi_min = 0.05f;
inline constexpr float planet_hi_max = 0.98f;

/// The limit from a NIGHTLOOM_PLANET_HI value: the whole text must be a
/// decimal number; null, other text or NaN give the default; limited to 0.05..0.98.
[[nodiscard]] float parse_planet_hi(const char* value);
/// parse_planet_hi of the environment's current value.
[[nodiscard]] float planet_hi();

/// rebuild_clipped_channels, measure_levels, channel_sky_offsets and map_levels in turn.
[[nodiscard]] ImageBuf stretch_to_disc(const ImageBuf& picture, DiscMode mode = DiscMode::ordinary);

/// A copy with red and blue blended towards green times their measured ratio
/// above 95% of their maximum, where they have a clipped plateau (at least
/// 0.3% of the pixels and five times green's). Pictures without exactly three
/// planes are copied unchanged.
[[nodiscard]] ImageBuf rebuild_clipped_channels(const ImageBuf& picture);

/// Sky and span such that the disc's bright level maps to 0.8929 (0.9434 for
/// a disc whose box covers more than 55% of the frame).
[[nodiscard]] DiscLevels measure_levels(const ImageBuf& picture, DiscMode mode = DiscMode::ordinary);

/// Per-plane sky offsets of a three-plane picture with a small disc clear of the edge.
[[nodiscard]] ChannelSkyOffsets channel_sky_offsets(const ImageBuf& picture);

/// (v - sky - offset_c) / span per plane (offsets only for exactly three
/// planes), clamped to 0..1; NaN stays NaN.
[[nodiscard]] ImageBuf map_levels(const ImageBuf& picture, const ChannelSkyOffsets& offsets,
                                  float sky, float span);

/// map_levels of every frame, then the crop when one is given; input order.
[[nodiscard]] std::vector<ImageBuf> prepare_video_frames(std::span<const ImageBuf> frames,
                                                         float sky, float span,
                                                         const ChannelSkyOffsets& offsets,
                                                         const std::optional<FrameCrop>& crop);

/// 1 where the luminance is at least halfway from its median to its 99.9%
/// level; none with fewer than 256 finite values or a spread below 0.001.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> disc_mask(const ImageBuf& picture);

/// disc_mask of a luminance plane already at hand.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> disc_mask_of_luminance(std::span<const float> lum);

/// True when more than 2% of the border positions belong to the disc mask.
[[nodiscard]] bool disc_reaches_edge(const ImageBuf& picture);
/// The same test on a mask at hand (false for a mask shorter than w h).
[[nodiscard]] bool mask_reaches_edge(std::span<const std::uint8_t> mask, std::size_t width, std::size_t height);

/// Red, green and blue multipliers that bring the disc's colour medians
/// into line without brightening the disc; (1, 1, 1) when nothing applies.
[[nodiscard]] std::array<float, 3> disc_colour_gains(const ImageBuf& picture, bool force_neutral,
                                                     bool lift_blue);

/// max(median - 2 max(MAD sigma, 1e-7), 0) of every 5th finite sample; none without one.
[[nodiscard]] std::optional<float> sky_level(std::span<const float> values);

/// True when fewer than 10% of every 3rd finite sample lie below 5% of their
/// 99.9% level (false with fewer than 100 samples or a level of 1e-6 or less).
[[nodiscard]] bool lacks_dark_sky(std::span<const float> values);

}  // namespace nightloom::planetary

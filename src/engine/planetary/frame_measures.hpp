// The small measures nearly every planetary step starts from: where the
// bright subject (planet, Moon or Sun) of a plane sits and how large it is,
// the sky level and noise of a sample list, the sharpness of a region, the
// body a file or object name names, and two cropping operations.
//
// Input:        one row-major f32 plane (width*height samples, nominally
//               0..1) or an ImageBuf. Non-finite samples are left out of every
//               statistic.
// Sampling:     sky statistics use every 7th sample (flat indices 0, 7, ...).
// Solar mode:   a solar stack re-estimates the sky when nothing stands out
//               of the first estimate (a Sun filling the frame). The mode is
//               an argument, off by default, so that one job's solar stack
//               never changes the measures another job makes meanwhile.
// Safety:       a plane shorter than width*height measures as an empty one
//               (whole frame, sky 0); laplacian_energy and crop clip the
//               ranges they are given to what exists; a centre that is not
//               a number gives saturated (clipped) box corners.
// Determinism:  bit-identical for any thread count: sums are taken over fixed
//               row chunks and combined in row order.
// Memory:       find_disc_box keeps one smoothed copy of the plane; both disc
//               finders keep the sample list and one distance per bright pixel.
// Failures:     none; what cannot be measured gives the whole frame or none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::planetary {

/// How the disc finders treat a plane whose median is not sky.
enum class DiscMode : std::uint8_t {
  ordinary = 0,     ///< the median of the samples is the sky
  solar_stack = 1,  ///< a solar stack: a frame-filling Sun may hide the sky
};

/// Where the bright subject of a plane is, as find_disc_box measures it.
/// x1, y1 are exclusive; x1 >= x0 + 1 and y1 >= y0 + 1 unless the plane has
/// no columns or rows.
struct SubjectBox {
  std::size_t x0 = 0;
  std::size_t y0 = 0;
  std::size_t x1 = 0;
  std::size_t y1 = 0;
  float cx = 0.0f;   ///< subject centre, column (pixels)
  float cy = 0.0f;   ///< subject centre, row (pixels)
  float sky = 0.0f;  ///< the sky level used for the detection
};

/// A disc centre and the box round it, as find_disc measures it.
struct DiscEstimate {
  float cx = 0.0f;
  float cy = 0.0f;
  std::size_t x0 = 0;
  std::size_t y0 = 0;
  std::size_t x1 = 0;
  std::size_t y1 = 0;
};

/// A rectangle of a picture: columns x0..x1 and rows y0..y1, the ends exclusive.
struct CropRect {
  std::size_t x0 = 0;
  std::size_t y0 = 0;
  std::size_t x1 = 0;
  std::size_t y1 = 0;
  friend bool operator==(const CropRect&, const CropRect&) = default;
};

/// The subject's centre from a sky-weighted centroid above a core threshold,
/// its size from the 98th percentile of the distances of the (once smoothed)
/// pixels above an extent threshold; the box is 1.25 times that radius (at
/// least 3 px) each way, clipped to the frame.
[[nodiscard]] SubjectBox find_disc_box(std::span<const float> plane, std::size_t width,
                                       std::size_t height, DiscMode mode = DiscMode::ordinary);

/// The same with the plane's smoothing (wavelet::atrous_smooth at hole
/// step 1) already made by the caller, who needs it too; a smoothed plane
/// of another length is ignored and made afresh.
[[nodiscard]] SubjectBox find_disc_box(std::span<const float> plane,
                                       std::span<const float> smoothed, std::size_t width,
                                       std::size_t height, DiscMode mode = DiscMode::ordinary);

/// As find_disc_box with one threshold from the 99.9th percentile of the
/// samples and no smoothing; the box is 1.15 times the radius (at least 4 px).
[[nodiscard]] DiscEstimate find_disc(std::span<const float> plane, std::size_t width,
                                     std::size_t height, DiscMode mode = DiscMode::ordinary);

/// Sky and noise of finite samples (reordered): the upper median and its
/// MAD sigma, or the darker part's when the median already sits well towards
/// `peak` and the darker samples are tight.
[[nodiscard]] std::pair<float, float> sky_and_noise(std::span<float> samples, float peak);

/// Sum of squared 4-neighbour Laplacians over rows [y0, y1) and columns
/// [x0 + 2, x1 - 2) of a plane of `width` columns; rows y0 - 1 and y1 are read.
/// 0 for a region five columns wide or less. Ranges reaching beyond the plane
/// are clipped to it. Not normalised.
[[nodiscard]] double laplacian_energy(std::span<const float> plane, std::size_t width,
                                      std::size_t x0, std::size_t x1, std::size_t y0,
                                      std::size_t y1);

/// The body named by a whole word of `name` ("Jupiter", "Saturn", "Mars",
/// "Venus", "Mercury", "Uranus", "Neptune", "Pluto", "The Moon", "The Sun"),
/// or none. Words are runs of ASCII letters and digits; words holding a digit
/// are skipped; the first word found in the table decides.
[[nodiscard]] std::optional<std::string_view> body_from_name(std::string_view name);

/// A new picture holding columns x0..x1 and rows y0..y1 of every plane. A
/// rectangle reaching outside the picture is clipped to it first (an empty
/// rectangle gives a picture without samples).
[[nodiscard]] ImageBuf crop(const ImageBuf& image, const CropRect& rect);

/// The subject box of the luminance grown by 70% of its larger side (at
/// least 8 px) and clipped to the frame; none when that leaves 32 px or
/// less on a side or covers the whole frame.
[[nodiscard]] std::optional<CropRect> crop_box(const ImageBuf& image,
                                               DiscMode mode = DiscMode::ordinary);

}  // namespace nightloom::planetary

// Quarter turns, mirrors and crops of whole pictures, plane by plane, and
// the user's framing choice built from them.
//
// Input:        any ImageBuf; samples are moved, never changed (NaN included).
// Output:       a new ImageBuf with the input's channel count.
// Determinism:  pure data movement; identical for any thread count.
// Memory:       the output picture; flips work in place.
// Failures:     none; the crop rule never yields an empty rectangle.
//
// The plane kernels are shared with the EXIF orientation of opened pictures,
// which runs them on the calling thread.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "engine/pixels/adjustments.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::geometry {

/// Where a kernel runs: on the data-parallel pool (one output row per work
/// item) or on the calling thread.
enum class Threads { Pool, Caller };

/// Turns a plane of w x h by `quarter_turns` clockwise (modulo 4) into
/// `dst`, which holds w*h samples and is h x w for an odd count. Output
/// pixel (x', y') reads (y', h-1-x') for one turn, (w-1-x', h-1-y') for two
/// and (w-1-y', x') for three.
void turn_plane(std::span<const float> src, std::size_t w, std::size_t h, unsigned quarter_turns,
                std::span<float> dst, Threads threads);
/// Reverses every row of a plane of w x h, in place.
void flip_plane_h(std::span<float> plane, std::size_t w, std::size_t h, Threads threads);
/// Exchanges row i with row h-1-i for every i below h/2, in place, on the calling thread.
void flip_plane_v(std::span<float> plane, std::size_t w, std::size_t h);

/// Every plane turned `quarter_turns` clockwise (modulo 4) into a new picture.
[[nodiscard]] ImageBuf turn(const ImageBuf& image, unsigned quarter_turns, Threads threads);
/// Every plane mirrored left to right, in place.
void flip_h(ImageBuf& image, Threads threads);
/// Every plane mirrored top to bottom, in place, on the calling thread.
void flip_v(ImageBuf& image);

/// Pixel rectangle [x0, x1) x [y0, y1).
struct PixelRect {
  std::size_t x0 = 0;
  std::size_t y0 = 0;
  std::size_t x1 = 0;
  std::size_t y1 = 0;
};

/// Smallest crop kept on an axis that is at least this long.
inline constexpr std::size_t min_crop_px = 16;

/// The pixels a crop [x0, y0, x1, y1] (fractions of w and h, clamped to
/// 0..1, a NaN read as 0) keeps of a w x h picture: each fraction times the
/// size, rounded half away from zero; an axis shorter than 16 px is widened
/// to 16 px (or the whole axis) starting at the rounded start, moved back
/// to stay inside. The whole picture when the rectangle covers it.
[[nodiscard]] PixelRect crop_rectangle(std::size_t w, std::size_t h, const std::array<float, 4>& crop);

/// The framing choice applied to `image`: `rotate` modulo 4 quarter turns
/// clockwise, then the horizontal flip, then the vertical flip, then the
/// crop in the turned picture's coordinates.
[[nodiscard]] ImageBuf apply_frame_orientation(const ImageBuf& image, const Frame& frame);

}  // namespace nightloom::geometry

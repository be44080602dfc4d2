// The enhancement service's answer brought into the application's pictures:
// decoding its PNG bytes, making a picture three-plane, undoing the canvas
// the picture was sent on, and copying a rectangle out of a picture.
//
// Decoding:     PNG only (the protocol sends nothing else). The declared
//               size is checked from the header before anything is
//               allocated: each side at most 8192 and at most 16,777,216
//               pixels. Ancillary chunks are skipped unread, so memory is
//               bounded by the declared size. Grey is repeated into three
//               planes, alpha is dropped, 16-bit samples are reduced to 8
//               bits; samples become v / 255.
// Failures:     "The answer is not a PNG picture." (not PNG, truncated or
//               corrupt) and "The answer picture is too large ({} × {}
//               pixels)." Callers treat both as a decoding failure.
// Determinism:  pure functions; every result is new, inputs are unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "enhance/enhance_records.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::enhance {

/// Largest side, and largest pixel count, of an answer we decode.
inline constexpr std::uint32_t max_answer_side_px = 8192;
inline constexpr std::uint64_t max_answer_pixels = 16777216;

/// A three-plane picture from PNG bytes, or the sentence why not.
[[nodiscard]] std::expected<ImageBuf, std::string> decode_answer(std::span<const std::uint8_t> bytes);

/// One or two planes: three copies of plane 0; three: a copy; more: planes 0..2.
[[nodiscard]] ImageBuf to_rgb(const ImageBuf& picture);

/// The plane of a picture of `channels` planes that plane c (0..2) of its
/// three-plane form repeats (as `to_rgb`).
[[nodiscard]] constexpr std::size_t rgb_source_plane(std::size_t channels, std::size_t c) noexcept {
  return channels < 3 ? 0 : c;
}

/// `copy_region` of `to_rgb` of the picture, without the whole three-plane
/// copy: w x h, three planes (zero for a picture without planes).
[[nodiscard]] ImageBuf copy_region_rgb(const ImageBuf& picture, std::size_t x, std::size_t y, std::size_t w,
                                       std::size_t h);

/// The picture resized to the frame's canvas, made three-plane, and cut to
/// the content rectangle: scaled_w x scaled_h, three planes. A picture of
/// the canvas's size is cut without intermediate copies.
[[nodiscard]] ImageBuf resample_rgb(const ImageBuf& picture, const PictureFrame& frame);

/// A new w x h picture with the same planes, copied from (x, y). The
/// rectangle must lie inside the picture.
[[nodiscard]] ImageBuf copy_region(const ImageBuf& picture, std::size_t x, std::size_t y, std::size_t w,
                                   std::size_t h);

}  // namespace nightloom::enhance

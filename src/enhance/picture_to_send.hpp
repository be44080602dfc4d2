// The stages that make the picture sent to the enhancement service: the
// square round a disc, the fixed-shape canvas, the working size, and the
// PNG of the canvas.
//
// Disc box:    side 2 × the larger extent of the disc's box + 32, at least
//              64, at most the picture's width and height; centred on the
//              disc (halves away from zero) and moved inside the picture,
//              never cut. Never fails.
// Canvas:      3:2 when the region's aspect is above 1.25, 2:3 below 0.8,
//              1:1 otherwise; at most 2046 × 1364, 1364 × 2046 or
//              2048 × 2048; the region is reduced to fit, never enlarged,
//              made three-plane, and centred on the smallest canvas of the
//              exact shape; the margins repeat the outermost rows and
//              columns (never black).
// PNG:         8-bit RGB, bytes int(clamp(v, 0, 1) × 255 + 0.5), NaN 0; only
//              IHDR, IDAT and IEND.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "enhance/enhance_records.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::enhance {

/// (x, y, side, side) of the square sent round a disc.
[[nodiscard]] std::array<std::uint64_t, 4> disc_box(const ImageBuf& picture);

/// The canvas made from the region (x, y, w, h); the region must start
/// inside the picture and is cut to it.
[[nodiscard]] PictureFrame frame_picture(const ImageBuf& picture, std::uint64_t x, std::uint64_t y,
                                         std::uint64_t w, std::uint64_t h);

/// The working size of a crop: longer side 1024 when it is at most 1024,
/// 2048 when it is at least 2048, unchanged between.
[[nodiscard]] std::pair<std::uint64_t, std::uint64_t> working_size(std::uint64_t crop_w,
                                                                   std::uint64_t crop_h);

/// The PNG file of a picture (see above), or the encoder's message.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_picture(const ImageBuf& picture);

}  // namespace nightloom::enhance

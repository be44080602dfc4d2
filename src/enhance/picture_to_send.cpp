/*
 * Prepares a picture for upload in independent steps: finding a square round a disc, choosing a
 * working size, copying a region onto a canvas of fixed shape, and encoding a PNG. The functions
 * share no state and do not call one another, so the caller passes the square or the canvas on.
 * Besides the pixels, the canvas step records where the region came from, its scaled size and its
 * padding, which is what later code needs to find the region again in a returned picture.
 */
#include "enhance/picture_to_send.hpp"

#include <algorithm>
#include <cmath>

#include "engine/export/png_writer.hpp"
#include "engine/planetary/frame_measures.hpp"
#include "enhance/answer_picture.hpp"
#include "util/parallel.hpp"

namespace nightloom::enhance {

std::array<std::uint64_t, 4> disc_box(const ImageBuf& picture) {
  const std::uint64_t width = picture.width;
  const std::uint64_t height = picture.height;
  if (width == 0 || height == 0) return {0, 0, 0, 0};
  const auto grey = imagebuf::luminance(picture);
  const auto disc = planetary::find_disc(grey, picture.width, picture.height);
  // Subtracted as signed numbers, so a box whose ends are reversed gives 0 instead of a huge
  // unsigned extent.
  const std::int64_t dx = std::max<std::int64_t>(0, static_cast<std::int64_t>(disc.x1) - static_cast<std::int64_t>(disc.x0));
  const std::int64_t dy = std::max<std::int64_t>(0, static_cast<std::int64_t>(disc.y1) - static_cast<std::int64_t>(disc.y0));
  std::uint64_t side = static_cast<std::uint64_t>(2 * std::max(dx, dy) + 32);
  // The minimum comes before the picture's limits, so a picture narrower than 64 wins. A 300 x 280
  // disc asks for 2 * 300 + 32 = 632, which a 1920 x 500 picture cuts to 500.
  side = std::max<std::uint64_t>(side, 64);
  side = std::min(side, width);
  side = std::min(side, height);
  // The side was already cut to both extents, so extent - side cannot wrap. With side 632 and
  // centre 200 the origin is -116 and becomes 0.
  const auto place = [side](float centre, std::uint64_t extent) {
    const double origin = std::round(static_cast<double>(centre) - static_cast<double>(side) / 2.0);
    const double most = static_cast<double>(extent - side);
    return static_cast<std::uint64_t>(std::clamp(origin, 0.0, most));
  };
  return {place(disc.cx, width), place(disc.cy, height), side, side};
}

std::pair<std::uint64_t, std::uint64_t> working_size(std::uint64_t crop_w, std::uint64_t crop_h) {
  const std::uint64_t m = std::max<std::uint64_t>(std::max(crop_w, crop_h), 1);
  // An 800 x 600 crop takes t = 1024 and k = 1.28, giving 1024 x 768; a longer side of 1500 keeps
  // k at 1.
  const std::uint64_t t = m <= 1024 ? 1024 : (m >= 2048 ? 2048 : m);
  const float k = static_cast<float>(t) / static_cast<float>(m);
  const auto scaled = [k](std::uint64_t v) {
    return std::max<std::uint64_t>(static_cast<std::uint64_t>(std::round(k * static_cast<float>(v))), 1);
  };
  return {scaled(crop_w), scaled(crop_h)};
}

PictureFrame frame_picture(const ImageBuf& picture, std::uint64_t x, std::uint64_t y, std::uint64_t w,
                           std::uint64_t h) {
  PictureFrame frame;
  // Unsigned subtraction: with x beyond the width the room would wrap to a huge number and no
  // longer limit the region.
  const std::uint64_t region_w = std::min<std::uint64_t>(picture.width - x, w);
  const std::uint64_t region_h = std::min<std::uint64_t>(picture.height - y, h);
  frame.region_x = x;
  frame.region_y = y;
  frame.region_w = region_w;
  frame.region_h = region_h;
  const float aspect = static_cast<float>(region_w) / static_cast<float>(std::max<std::uint64_t>(region_h, 1));
  std::uint64_t rw = 1;
  std::uint64_t rh = 1;
  if (aspect > 1.25f) {
    rw = 3;
    rh = 2;
  } else if (aspect < 0.8f) {
    rw = 2;
    rh = 3;
  }
  // Whole-number division keeps the box an exact multiple of the ratio: 2048 / 3 = 682, so 3:2
  // gives 2046 x 1364.
  const std::uint64_t unit = 2048 / std::max(rw, rh);
  const std::uint64_t box_w = rw * unit;
  const std::uint64_t box_h = rh * unit;
  // The last term, 1, is what prevents enlarging. A 3000 x 1500 region gets f = min(0.682, 0.909,
  // 1) and becomes 2046 x 1023.
  const float f = std::min({static_cast<float>(box_w) / static_cast<float>(std::max<std::uint64_t>(region_w, 1)),
                            static_cast<float>(box_h) / static_cast<float>(std::max<std::uint64_t>(region_h, 1)), 1.0f});
  const auto fit = [f](std::uint64_t v, std::uint64_t most) {
    auto s = static_cast<std::uint64_t>(std::round(f * static_cast<float>(v)));
    return std::max<std::uint64_t>(std::min(s, most), 1);
  };
  frame.scaled_w = fit(region_w, box_w);
  frame.scaled_h = fit(region_h, box_h);
  // The scaled region, made without copies it does not need: the picture
  // itself when the region is all of it at its own size, the region's copy
  // when only cut, and the resampled region otherwise. Its planes are
  // repeated or chosen into three as `to_rgb` does, while filling the canvas.
  const bool whole = x == 0 && y == 0 && region_w == picture.width && region_h == picture.height;
  const bool same_size = frame.scaled_w == region_w && frame.scaled_h == region_h;
  ImageBuf made;
  if (!whole && same_size) {
    made = copy_region(picture, x, y, region_w, region_h);
  } else if (whole && !same_size) {
    made = picture.resize_clamped(frame.scaled_w, frame.scaled_h);
  } else if (!whole) {
    made = copy_region(picture, x, y, region_w, region_h).resize_clamped(frame.scaled_w, frame.scaled_h);
  }
  const ImageBuf& scaled = whole && same_size ? picture : made;
  // Rounded-up division finds the smallest multiple of the ratio that holds both sides. For 2046 x
  // 1023 at 3:2 it is max(682, 512) = 682, so the canvas is 2046 x 1364 with 170 rows of padding
  // above and 171 below.
  const std::uint64_t k = std::max((frame.scaled_w + rw - 1) / rw, (frame.scaled_h + rh - 1) / rh);
  frame.canvas_w = k * rw;
  frame.canvas_h = k * rh;
  frame.pad_x = (frame.canvas_w - frame.scaled_w) / 2;
  frame.pad_y = (frame.canvas_h - frame.scaled_h) / 2;

  ImageBuf canvas = ImageBuf::for_overwrite(frame.canvas_w, frame.canvas_h, 3);
  const std::size_t cw = frame.canvas_w;
  const std::size_t sw = frame.scaled_w;
  const std::size_t sh = frame.scaled_h;
  const auto px = static_cast<std::int64_t>(frame.pad_x);
  const auto py = static_cast<std::int64_t>(frame.pad_y);
  par::for_rows(frame.canvas_h, cw, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t j = y0; j < y1; ++j) {
        float* dst = &canvas.data[c * cw * frame.canvas_h + j * cw];
        if (scaled.channels == 0) {
          std::fill_n(dst, cw, 0.0f);
          continue;
        }
        // Clamping the source row fills the margins: with 170 rows of padding, canvas rows 0 to
        // 170 read source row 0. The difference must be signed, as it is negative in the upper
        // margin.
        const auto sy = static_cast<std::size_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(j) - py, 0,
                                                                          static_cast<std::int64_t>(sh) - 1));
        const float* src = &scaled.data[rgb_source_plane(scaled.channels, c) * sw * sh + sy * sw];
        for (std::size_t i = 0; i < cw; ++i) {
          const auto sx = static_cast<std::size_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(i) - px, 0,
                                                                            static_cast<std::int64_t>(sw) - 1));
          dst[i] = src[sx];
        }
      }
    }
  });
  frame.picture = std::move(canvas);
  return frame;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_picture(const ImageBuf& picture) {
  // These pictures are passed on as an image without size, so the result is the encoder's answer
  // to that. Ruling out zero channels here also keeps channels - 1 below from wrapping.
  if (picture.width == 0 || picture.height == 0 || picture.channels == 0 || picture.width > UINT32_MAX ||
      picture.height > UINT32_MAX)
    return exporting::encode_png_rgb8(exporting::Rgb8Image{});
  auto rgb = exporting::Rgb8Image::for_overwrite(static_cast<std::uint32_t>(picture.width),
                                                 static_cast<std::uint32_t>(picture.height));
  const std::size_t w = picture.width;
  const std::size_t plane = picture.plane_size();
  // One plane is read three times, two planes are read as 0, 1, 1, and three or more as 0, 1, 2.
  const std::size_t g_plane = picture.channels == 1 ? 0 : 1;
  const std::size_t b_plane = std::min<std::size_t>(picture.channels - 1, 2);
  const std::array<std::size_t, 3> planes{0, g_plane, b_plane};
  std::uint8_t* out = rgb.view_mut().data();
  par::for_rows(picture.height, w, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        for (std::size_t c = 0; c < 3; ++c) {
          const float v = picture.data[planes[c] * plane + y * w + x];
          // NaN is tested first because clamp lets it through and converting it to a byte is
          // undefined. Adding 0.5 before the cut rounds to nearest, so 0.25 gives 64.25 and byte
          // 64; 1.0 gives 255.5, which the next line limits to 255.
          float s = std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f;
          out[3 * (y * w + x) + c] = static_cast<std::uint8_t>(std::min(s, 255.0f));
        }
      }
    }
  });
  return exporting::encode_png_rgb8(rgb);
}

}  // namespace nightloom::enhance

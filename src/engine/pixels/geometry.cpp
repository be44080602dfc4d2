/*
 * Moves samples between positions without altering their values, working one plane at a time. The
 * picture-level functions loop over channels and hand each plane to a kernel, and the kernels fill
 * or reverse whole rows, so rows can run in parallel without sharing output. Turns write to a new
 * picture while flips overwrite their own. The framing entry point chains turn, flips and crop in
 * that order, since crop fractions refer to the already oriented picture.
 */
#include "engine/pixels/geometry.hpp"

#include <algorithm>
#include <cstdint>

#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::geometry {

namespace {

// Runs fn(row) for every row in [0, rows): one row per work item on the
// pool, or in order on the calling thread.
template <class Fn>
void each_row(std::size_t rows, Threads threads, Fn&& fn) {
  // Rows may run at the same time and in no fixed order here, so fn must write to nothing but its
  // own row.
  if (threads == Threads::Pool) {
    par::for_each_index(rows, fn);
  } else {
    for (std::size_t y = 0; y < rows; ++y) fn(y);
  }
}

}  // namespace

// Each output row gathers its samples from `src`, so `dst` must be separate memory. With w = 3, h
// = 2 and one turn, the output is 2 wide and 3 high, and its row 0 reads src[3] then src[0], the
// left column from bottom to top.
void turn_plane(std::span<const float> src, std::size_t w, std::size_t h, unsigned quarter_turns,
                std::span<float> dst, Threads threads) {
  const unsigned q = quarter_turns % 4;
  const std::size_t out_w = q % 2 == 1 ? h : w;
  const std::size_t out_h = q % 2 == 1 ? w : h;
  each_row(out_h, threads, [&](std::size_t y) {
    float* row = dst.data() + y * out_w;
    switch (q) {
      case 0:
        std::copy_n(src.data() + y * w, w, row);
        break;
      case 1:  // (x', y') <- (y', h-1-x')
        for (std::size_t x = 0; x < out_w; ++x) row[x] = src[(h - 1 - x) * w + y];
        break;
      case 2:  // (x', y') <- (w-1-x', h-1-y')
        for (std::size_t x = 0; x < out_w; ++x) row[x] = src[(h - 1 - y) * w + (w - 1 - x)];
        break;
      default:  // (x', y') <- (w-1-y', x')
        for (std::size_t x = 0; x < out_w; ++x) row[x] = src[x * w + (w - 1 - y)];
        break;
    }
  });
}

void flip_plane_h(std::span<float> plane, std::size_t w, std::size_t h, Threads threads) {
  each_row(h, threads, [&](std::size_t y) {
    float* row = plane.data() + y * w;
    std::reverse(row, row + w);
  });
}

void flip_plane_v(std::span<float> plane, std::size_t w, std::size_t h) {
  // Stopping at h / 2 swaps each pair once; going on to h would undo the flip. With an odd h the
  // middle row stays put.
  for (std::size_t y = 0; y < h / 2; ++y) {
    std::swap_ranges(plane.begin() + static_cast<std::ptrdiff_t>(y * w),
                     plane.begin() + static_cast<std::ptrdiff_t>((y + 1) * w),
                     plane.begin() + static_cast<std::ptrdiff_t>((h - 1 - y) * w));
  }
}

ImageBuf turn(const ImageBuf& image, unsigned quarter_turns, Threads threads) {
  const bool odd = quarter_turns % 2 == 1;
  ImageBuf out(odd ? image.height : image.width, odd ? image.width : image.height, image.channels);
  for (std::size_t c = 0; c < image.channels; ++c) {
    turn_plane(image.plane(c), image.width, image.height, quarter_turns, out.plane_mut(c), threads);
  }
  return out;
}

void flip_h(ImageBuf& image, Threads threads) {
  for (std::size_t c = 0; c < image.channels; ++c) flip_plane_h(image.plane_mut(c), image.width, image.height, threads);
}

void flip_v(ImageBuf& image) {
  for (std::size_t c = 0; c < image.channels; ++c) flip_plane_v(image.plane_mut(c), image.width, image.height);
}

PixelRect crop_rectangle(std::size_t w, std::size_t h, const std::array<float, 4>& crop) {
  const auto to_px = [](float fraction, std::size_t size) {
    const float product = num::clamp(fraction, 0.0f, 1.0f) * static_cast<float>(size);
    return num::round_sat<std::int64_t>(product);
  };
  // Both ends derive from the unmoved start. On a 100 px axis, 95..99 is too short: the start
  // moves back to 84 and the end is capped at 100, giving 16 px. An inverted 50..20 becomes
  // 50..66, and a 10 px axis is kept whole as 0..10.
  const auto axis = [](std::int64_t start, std::int64_t end, std::int64_t size) {
    constexpr auto min = static_cast<std::int64_t>(min_crop_px);
    const std::int64_t s = end < start + min ? std::max(std::min(start + min, size) - min, std::int64_t{0}) : start;
    const std::int64_t e = std::min(std::max(end, start + min), size);
    return std::pair{static_cast<std::size_t>(s), static_cast<std::size_t>(e)};
  };
  const auto sw = static_cast<std::int64_t>(w);
  const auto sh = static_cast<std::int64_t>(h);
  const auto [x0, x1] = axis(to_px(crop[0], w), to_px(crop[2], w), sw);
  const auto [y0, y1] = axis(to_px(crop[1], h), to_px(crop[3], h), sh);
  return {x0, y0, x1, y1};
}

ImageBuf apply_frame_orientation(const ImageBuf& image, const Frame& frame) {
  ImageBuf out = turn(image, frame.rotate % 4u, Threads::Pool);
  if (frame.flip_h) flip_h(out, Threads::Pool);
  if (frame.flip_v) flip_v(out);
  if (!frame.crop) return out;

  const PixelRect r = crop_rectangle(out.width, out.height, *frame.crop);
  // A crop that keeps everything returns the oriented picture directly, sparing a second
  // allocation and copy.
  if (r.x0 == 0 && r.y0 == 0 && r.x1 == out.width && r.y1 == out.height) return out;
  const std::size_t cw = r.x1 - r.x0;
  const std::size_t ch = r.y1 - r.y0;
  ImageBuf cropped(cw, ch, out.channels);
  for (std::size_t c = 0; c < out.channels; ++c) {
    const float* src = out.plane(c).data();
    float* dst = cropped.plane_mut(c).data();
    par::for_each_index(ch, [&](std::size_t y) {
      std::copy_n(src + (r.y0 + y) * out.width + r.x0, cw, dst + y * cw);
    });
  }
  return cropped;
}

}  // namespace nightloom::geometry

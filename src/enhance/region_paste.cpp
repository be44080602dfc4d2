/*
 * Adds a stored low-resolution correction to a rectangle of an image, in place. The record is
 * checked first, its fractions become a pixel rectangle, and the sampling positions for columns
 * and rows are worked out once for all planes. Each plane then goes through two parallel passes
 * that share one buffer: the first blurs along rows into it, the second finishes the blur down
 * columns and rewrites the image. The first must end before the second starts, because the blur
 * needs the plane's original values.
 */
#include "enhance/region_paste.hpp"

#include <algorithm>
#include <cmath>

#include "engine/pixels/blur.hpp"
#include "engine/pixels/separable_fir.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::enhance {
namespace {

/// Bilinear taps along one axis: lower index, upper index, weight of the upper.
struct Tap {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  float frac = 0;
};

// Maps output pixel centres to plane positions, s being output pixels per plane pixel. With s = 2,
// pixel 0 falls at -0.25 and is clamped to 0, while pixel 1 falls at 0.25, a quarter of the way
// from sample 0 to sample 1. The frame must be at least 1, or frame - 1 wraps.
std::vector<Tap> taps(std::size_t count, float s, std::uint64_t frame) {
  std::vector<Tap> out(count);
  const float last = static_cast<float>(frame - 1);
  for (std::size_t i = 0; i < count; ++i) {
    const float u = num::clamp((static_cast<float>(i) + 0.5f) / s - 0.5f, 0.0f, last);
    const auto lo = static_cast<std::uint32_t>(std::floor(u));
    out[i] = {lo, static_cast<std::uint32_t>(std::min<std::uint64_t>(lo + 1, frame - 1)),
              u - static_cast<float>(lo)};
  }
  return out;
}

// Reads without bounds checks: the taps must have been built for this frame size, and the plane
// must hold the whole frame.
float bilinear(const float* p, std::uint64_t fw, const Tap& tx, const Tap& ty) {
  const float a = p[ty.lo * fw + tx.lo], b = p[ty.lo * fw + tx.hi];
  const float c = p[ty.hi * fw + tx.lo], d = p[ty.hi * fw + tx.hi];
  const float top = a + (b - a) * tx.frac;
  const float bottom = c + (d - c) * tx.frac;
  return top + (bottom - top) * ty.frac;
}

bool usable(const RegionEnhance& r) {
  for (float v : {r.x, r.y, r.w, r.h}) {
    if (!std::isfinite(v) || v < 0.0f) return false;
  }
  if (r.frame_w == 0 || r.frame_h == 0) return false;
  std::size_t n = 0;
  // The product is checked for overflow before it serves as the length every plane must reach; a
  // wrapped product could let short planes pass.
  if (!num::mul_fits(r.frame_w, r.frame_h, n)) return false;
  for (const auto& p : r.planes) {
    if (p.size() < n) return false;
  }
  return r.weights.size() >= n;
}

}  // namespace

void apply_region(const RegionEnhance& region, ImageBuf& image) {
  const std::size_t W = image.width, H = image.height;
  if (image.channels == 0 || W == 0 || H == 0 || image.data.size() < W * H * image.channels ||
      !usable(region)) {
    return;
  }
  const auto x0 = num::round_sat<std::int64_t>(region.x * static_cast<float>(W));
  const auto y0 = num::round_sat<std::int64_t>(region.y * static_cast<float>(H));
  // The rectangle is cut at the far edges. In a 1000 pixel wide image, x = 0.9 and w = 0.2 start
  // at 900 with room for 100, so rw is 100 and not 200.
  const std::int64_t room_x = std::max<std::int64_t>(static_cast<std::int64_t>(W) - x0, 0);
  const std::int64_t room_y = std::max<std::int64_t>(static_cast<std::int64_t>(H) - y0, 0);
  const std::int64_t rw = std::min(room_x, num::round_sat<std::int64_t>(region.w * static_cast<float>(W)));
  const std::int64_t rh = std::min(room_y, num::round_sat<std::int64_t>(region.h * static_cast<float>(H)));
  // Passing this test also proves that x0 and y0 lie inside the image, since the room beyond them
  // is more than 3 pixels; the unsigned casts below depend on it.
  if (rw <= 3 || rh <= 3) return;
  const auto rwu = static_cast<std::size_t>(rw), rhu = static_cast<std::size_t>(rh);
  const auto ox = static_cast<std::size_t>(x0), oy = static_cast<std::size_t>(y0);

  // A 400 x 300 rectangle gets a feather of 24 pixels.
  const float feather = region.feather ? std::max(0.08f * static_cast<float>(std::min(rw, rh)), 2.0f) : 0.0f;
  // The scale comes from the widths and also serves the rows, so the frame is taken to have the
  // rectangle's proportions. A rectangle 1000 wide from a frame 500 wide gives s = 2 and sigma 4.
  const float s = static_cast<float>(rw) / static_cast<float>(region.frame_w);
  const float sigma = std::max(2.0f * s, 0.5f);
  const std::vector<Tap> tx = taps(rwu, s, region.frame_w);
  const std::vector<Tap> ty = taps(rhu, s, region.frame_h);
  const std::uint64_t fw = region.frame_w;

  // The low-pass is the Gaussian blur of the rectangle (planetary::gaussian_blur,
  // bit for bit: its kernel, its mirrored edges, its tap order), made here in
  // two passes so that no copy of the rectangle is needed: the row pass reads
  // the picture and fills `rows`; the column pass makes one low-pass row at a
  // time, which is used at once while that row of the picture is rewritten
  // (the column pass reads only `rows`).
  const std::int32_t cap = num::sat_int<std::int32_t>(std::max(std::max(rwu, rhu), planetary::min_radius_cap_px));
  const std::int32_t radius = planetary::gaussian_radius(sigma, cap);
  const std::vector<float> kernel = planetary::gaussian_kernel(sigma, radius);
  const bool blurred = sigma > 0.0f && sigma * (sigma + sigma) > 0.0f;
  const std::size_t taps = kernel.size();
  const auto r = static_cast<std::size_t>(radius);
  const std::size_t padded = rwu + 2 * r;
  // Entry q stands for position q - radius, so entry r is pixel 0 and the first r entries are
  // mirrored positions before the edge.
  std::vector<std::size_t> pad_source(padded);
  for (std::size_t q = 0; q < padded; ++q) pad_source[q] = planetary::mirror_index(static_cast<std::int64_t>(q) - radius, rw);
  std::vector<std::size_t> row_source(rhu + 2 * r);
  for (std::size_t q = 0; q < row_source.size(); ++q) row_source[q] = planetary::mirror_index(static_cast<std::int64_t>(q) - radius, rh);

  util::OverwriteVector<float> rows(rwu * rhu);
  const bool mono = image.channels <= 2;
  for (std::size_t p = 0; p < image.channels; ++p) {
    float* plane = image.data.data() + p * W * H;
    if (blurred) {
      par::for_rows(rhu, rwu, [&](std::size_t j0, std::size_t j1) {
        std::vector<float> pad(padded);
        for (std::size_t j = j0; j < j1; ++j) {
          const float* in = plane + (oy + j) * W + ox;
          for (std::size_t q = 0; q < r; ++q) pad[q] = in[pad_source[q]];
          std::copy_n(in, rwu, pad.data() + r);
          for (std::size_t q = r + rwu; q < padded; ++q) pad[q] = in[pad_source[q]];
          fir::strided_taps(pad.data(), rows.data() + j * rwu, rwu, kernel.data(), taps, 1);
        }
      });
    }
    const float* change = region.planes[std::min<std::size_t>(p, 2)].data();
    par::for_rows(rhu, rwu, [&](std::size_t j0, std::size_t j1) {
      std::vector<float> low(rwu);
      std::vector<const float*> src(taps);
      for (std::size_t j = j0; j < j1; ++j) {
        float* out = plane + (oy + j) * W + ox;
        if (blurred) {
          // The window runs from r rows above row j to r rows below it; k = r is row j itself.
          for (std::size_t k = 0; k < taps; ++k) src[k] = rows.data() + row_source[j + k] * rwu;
          fir::row_taps(src.data(), low.data(), rwu, kernel.data(), taps);
        } else {
          std::copy_n(out, rwu, low.data());
        }
        const Tap& v = ty[j];
        const std::size_t ej = std::min(j, rhu - 1 - j);
        for (std::size_t i = 0; i < rwu; ++i) {
          const Tap& u = tx[i];
          float d;
          if (mono) {
            d = 0.2126f * bilinear(region.planes[0].data(), fw, u, v) +
                0.7152f * bilinear(region.planes[1].data(), fw, u, v) +
                0.0722f * bilinear(region.planes[2].data(), fw, u, v);
          } else {
            d = bilinear(change, fw, u, v);
          }
          const float g = bilinear(region.weights.data(), fw, u, v);
          const auto e = static_cast<float>(std::min(std::min(i, rwu - 1 - i), ej));
          const float f = feather > 0.0f ? std::min(e / feather, 1.0f) : 1.0f;
          const float o = out[i], l = low[i];
          // With o = 0.6, l = 0.5, d = 0.1 and g = 0.5, next is 0.5 + 0.1 + 0.05 = 0.65. Six
          // pixels inside a 24 pixel feather f is 0.25, so the pixel becomes 0.6125. With a
          // feather, a border pixel has f = 0 and changes only if it lay outside 0 to 1.
          const float next = l + d + g * (o - l);
          out[i] = num::clamp(o + f * (next - o), 0.0f, 1.0f);
        }
      }
    });
  }
}

}  // namespace nightloom::enhance

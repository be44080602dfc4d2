/*
 * Brings one frame onto the output grid and returns a picture with the weights behind it. One way
 * pushes each input pixel forward as a square, collects weighted sums and divides them at the end.
 * The other reads the raw mosaic again and, for each output pixel, pulls a value per colour from
 * nearby raw pixels of that colour, then multiplies the weights by those of the offset field.
 * Parallel tasks write only their own lists or output ranges, and the forward sums are added by
 * one thread in a fixed order.
 */
#include "engine/planetary/drizzle.hpp"

#include <algorithm>
#include <cmath>

#include "util/numeric.hpp"
#include "util/parallel.hpp"
#include "video/frames.hpp"

namespace nightloom::planetary {
namespace {

// Added to the squared distance, so a point exactly on the pixel has the finite weight 1/64 and
// one 8 pixels away has half of that, 1/128.
constexpr float idw_soft = 64.0f;
/// Input rows whose drops are made at once before they are added in order;
/// bounds the drop lists held.
constexpr std::size_t drop_band_rows = 32;

// One input pixel's share in one output pixel, so a square across several output pixels makes
// several of these. The 32-bit index limits the output grid to 2^32 pixels.
struct Drop {
  std::uint32_t pixel;  ///< output pixel index
  std::uint32_t x;      ///< input column (the row is the list's)
  float a;              ///< the drop's weight
};

}  // namespace

// Each input pixel takes its offset and weight from an inverse-distance mean over the kept points,
// then spreads that weight over the output pixels its square overlaps. Without kept points nothing
// is dropped.
FrameContribution drizzle_frame(const ImageBuf& frame, std::span<const KeptPoint> kept,
                                const AlignmentPlan& plan, float pixfrac) {
  const std::size_t w = frame.width, h = frame.height, ch = frame.channels;
  const std::size_t ow = plan.out_width, oh = plan.out_height;
  const float s = plan.upscale;
  const float p = num::clamp(pixfrac, 0.05f, 1.0f);
  // Half the square's side in output pixels: a pixfrac of 0.7 at upscale 1.5 gives 0.525, a side
  // of 1.05 and an area of 1.1025.
  const float e = p / 2.0f * s;
  const float area = std::max((2.0f * e) * (2.0f * e), 1e-9f);
  const auto owf = static_cast<float>(ow), ohf = static_cast<float>(oh);
  FrameContribution out{ImageBuf(ow, oh, ch), ImageBuf(ow, oh, 1)};
  // The lists are cleared and reused from band to band, which keeps their allocations.
  std::vector<std::vector<Drop>> drops(std::min(drop_band_rows, h));
  for (std::size_t band = 0; band < h; band += drop_band_rows) {
    const std::size_t rows = std::min(drop_band_rows, h - band);
    par::for_each_index(rows, [&](std::size_t r) {
      const std::size_t y = band + r;
      std::vector<Drop>& list = drops[r];
      list.clear();
      // A square with a side of up to one output pixel touches at most four; larger ones let the
      // list grow.
      list.reserve(4 * w);
      const auto yf = static_cast<float>(y);
      for (std::size_t x = 0; x < w; ++x) {
        const auto xf = static_cast<float>(x);
        float sh = 0.0f, sw = 0.0f, sx = 0.0f, sy = 0.0f;
        for (const KeptPoint& k : kept) {
          const float ddx = xf - k.x, ddy = yf - k.y;
          const float hk = 1.0f / (ddx * ddx + ddy * ddy + idw_soft);
          sh += hk;
          sw += hk * k.weight;
          sx += hk * k.dx;
          sy += hk * k.dy;
        }
        // Written as a negation so that a NaN sum is skipped as well as a zero one.
        if (!(sh > 0.0f)) continue;
        const float m = num::clamp(sw / sh, 0.0f, 1.0f);
        if (!(m > 1e-4f)) continue;
        // The offset is subtracted and the pixel centre scaled: column 10 with offset 0.25 at
        // upscale 2 lands at 20.5, so a half side of 0.5 fills exactly output column 20.
        const float cx = (xf - sx / sh + 0.5f) * s, cy = (yf - sy / sh + 0.5f) * s;
        if (!std::isfinite(cx) || !std::isfinite(cy)) continue;
        // Squares wholly off the grid are dropped here, which also keeps the casts to unsigned
        // below in range.
        if (cx + e <= 0.0f || cy + e <= 0.0f || cx - e >= owf || cy - e >= ohf) continue;
        const auto x0 = static_cast<std::size_t>(std::max(std::floor(cx - e), 0.0f));
        const auto y0 = static_cast<std::size_t>(std::max(std::floor(cy - e), 0.0f));
        const auto x1 = static_cast<std::size_t>(std::min(std::ceil(cx + e), owf));
        const auto y1 = static_cast<std::size_t>(std::min(std::ceil(cy + e), ohf));
        for (std::size_t Y = y0; Y < y1; ++Y) {
          const auto Yf = static_cast<float>(Y);
          const float oy = std::max(std::min(cy + e, Yf + 1.0f) - std::max(cy - e, Yf), 0.0f);
          if (!(oy > 0.0f)) continue;
          for (std::size_t X = x0; X < x1; ++X) {
            const auto Xf = static_cast<float>(X);
            const float ox = std::max(std::min(cx + e, Xf + 1.0f) - std::max(cx - e, Xf), 0.0f);
            if (!(ox > 0.0f)) continue;
            // The overlap's share of the square times the pixel's weight, so the shares of a
            // square wholly inside the grid add up to about m. An overlap of 0.5 by 1 from an area
            // of 1 with m 0.8 gives 0.4.
            const float a = ox * oy / area * m;
            if (a > 1e-6f) {
              list.push_back({static_cast<std::uint32_t>(Y * ow + X), static_cast<std::uint32_t>(x), a});
            }
          }
        }
      }
    });
    // Added in row order, each row's drops in their own order.
    for (std::size_t r = 0; r < rows; ++r) {
      // This loop stays serial because neighbouring rows can hit the same output pixel and float
      // sums depend on the order of addition.
      const std::size_t y = band + r;
      for (const Drop& d : drops[r]) {
        out.weight.data[d.pixel] += d.a;
        for (std::size_t c = 0; c < ch; ++c) {
          const float v = frame.data[c * w * h + y * w + d.x];
          if (std::isfinite(v)) out.picture.data[c * ow * oh + d.pixel] += v * d.a;
        }
      }
    }
  }
  const std::size_t plane = ow * oh;
  // Turns the sums into means, so it must follow the last band. Pixels with almost no weight
  // become 0 instead of a quotient of tiny numbers.
  par::for_chunks(plane, 1 << 15, [&](std::size_t b, std::size_t e2) {
    for (std::size_t i = b; i < e2; ++i) {
      const float wsum = out.weight.data[i];
      for (std::size_t c = 0; c < ch; ++c) {
        float& v = out.picture.data[c * plane + i];
        v = wsum > 1e-6f ? v / wsum : 0.0f;
      }
    }
  });
  return out;
}

// An empty optional means the source offers no mosaic, an error means that the frame could not be
// had.
std::expected<std::optional<RawMosaic>, VideoError> read_raw_mosaic(const VideoSource& source,
                                                                    std::uint64_t index) {
  if (!source.cfa || !source.stills.empty()) return std::optional<RawMosaic>{};
  if (index >= source.frame_index.size()) {
    return std::unexpected(VideoError::frame_out_of_range(index, source.frame_index.size()));
  }
  auto bytes = video::read_frame_bytes(source, index);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto planes = video::frame_bytes_to_planes(source, *bytes);
  if (!planes) return std::unexpected(std::move(planes.error()));
  // A frame decoded to several planes already has its colours and is not a mosaic.
  if (planes->channels != 1) return std::optional<RawMosaic>{};
  return std::optional<RawMosaic>{RawMosaic{std::move(*planes), *source.cfa}};
}

// Works backwards from the output: each pixel's place in the mosaic is found, and the raw pixels
// of colour c among its four neighbours are averaged with bilinear weights. The buffers start
// unfilled, so both branches at the end must write.
BayerPlanes bayer_gather(const RawMosaic& mosaic, const OffsetField& field, std::size_t out_width,
                         std::size_t out_height, float inv_scale) {
  BayerPlanes out{ImageBuf::for_overwrite(out_width, out_height, 3),
                  ImageBuf::for_overwrite(out_width, out_height, 3)};
  const std::size_t mw = mosaic.plane.width, mh = mosaic.plane.height;
  const auto mwi = static_cast<std::int64_t>(mw), mhi = static_cast<std::int64_t>(mh);
  const std::size_t plane = out_width * out_height;
  for (int c = 0; c < 3; ++c) {
    par::for_rows(out_height, out_width, [&](std::size_t j0, std::size_t j1) {
      for (std::size_t j = j0; j < j1; ++j) {
        // Maps pixel centres to pixel centres: row 3 with inv_scale 0.5 gives 1.25, between raw
        // rows 1 and 2.
        const float by = (static_cast<float>(j) + 0.5f) * inv_scale - 0.5f;
        for (std::size_t i = 0; i < out_width; ++i) {
          const std::size_t p = j * out_width + i;
          const float x = (static_cast<float>(i) + 0.5f) * inv_scale - 0.5f + field.dx[p];
          const float y = by + field.dy[p];
          float wsum = 0.0f, ssum = 0.0f;
          // Tested before the casts, since a NaN or huge position has no valid integer. The margin
          // is loose; the tests on r and k decide exactly.
          if (std::isfinite(x) && std::isfinite(y) && x > -2.0f && y > -2.0f &&
              x < static_cast<float>(mw) + 1.0f && y < static_cast<float>(mh) + 1.0f) {
            const auto fx = static_cast<std::int64_t>(std::floor(x));
            const auto fy = static_cast<std::int64_t>(std::floor(y));
            for (std::int64_t r = fy; r <= fy + 1; ++r) {
              if (r < 0 || r >= mhi) continue;
              for (std::int64_t k = fx; k <= fx + 1; ++k) {
                if (k < 0 || k >= mwi) continue;
                if (mosaic.pattern.colour_at(static_cast<std::size_t>(k), static_cast<std::size_t>(r)) != c) {
                  continue;
                }
                const float v = mosaic.plane.data[static_cast<std::size_t>(r) * mw + static_cast<std::size_t>(k)];
                if (!std::isfinite(v)) continue;
                // A raw pixel at (0, 0) seen from (0.25, 0.5) gets 0.75 times 0.5, or 0.375.
                const float t = std::max(1.0f - std::fabs(y - static_cast<float>(r)), 0.0f) *
                                std::max(1.0f - std::fabs(x - static_cast<float>(k)), 0.0f);
                wsum += t;
                ssum += t * v;
              }
            }
          }
          const std::size_t o = static_cast<std::size_t>(c) * plane + p;
          // Dividing restores the brightness although other colours were left out; how near the
          // used pixels were remains in the weight. A place without a pixel of this colour gets
          // weight 0.
          if (wsum > 1e-6f) {
            out.values.data[o] = num::clamp(ssum / wsum, 0.0f, 1.0f);
            out.weights.data[o] = wsum;
          } else {
            out.values.data[o] = 0.0f;
            out.weights.data[o] = 0.0f;
          }
        }
      }
    });
  }
  return out;
}

void scale_colour_weights(ImageBuf& colour_weights, std::span<const float> weight) {
  const std::size_t plane = colour_weights.plane_size();
  // A weight picture that is too short leaves the colour weights as they are, without a signal.
  if (weight.size() < plane) return;
  par::for_chunks(plane, 1 << 15, [&](std::size_t b, std::size_t e) {
    for (std::size_t c = 0; c < colour_weights.channels; ++c) {
      float* dst = colour_weights.data.data() + c * plane;
      for (std::size_t i = b; i < e; ++i) dst[i] *= weight[i];
    }
  });
}

std::optional<FrameContribution> bayer_drizzle(const VideoSource& source, std::uint64_t index,
                                               std::size_t width, std::size_t height,
                                               const OffsetField& field, std::size_t out_width,
                                               std::size_t out_height, float inv_scale) {
  auto mosaic = read_raw_mosaic(source, index);
  // A read error and a source without a mosaic both end as no contribution; the error itself is
  // dropped.
  if (!mosaic || !*mosaic) return std::nullopt;
  const RawMosaic& m = **mosaic;
  // The offsets belong to a frame of the given size, so another size would be sampled in the wrong
  // places.
  if (m.plane.width != width || m.plane.height != height) return std::nullopt;
  // The gather indexes the field once per output pixel without a check of its own.
  if (field.dx.size() < out_width * out_height) return std::nullopt;
  BayerPlanes b = bayer_gather(m, field, out_width, out_height, inv_scale);
  scale_colour_weights(b.weights, field.weight);
  return FrameContribution{std::move(b.values), std::move(b.weights)};
}

}  // namespace nightloom::planetary

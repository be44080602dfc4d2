#include "engine/stacking/drizzle.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom {

DrizzleAccumulator DrizzleAccumulator::create(std::size_t width, std::size_t height,
                                              std::size_t channels, float scale, float pixfrac) {
  DrizzleAccumulator acc;
  acc.scale = num::clamp(scale, drizzle::min_scale, drizzle::max_scale);
  acc.pixfrac = num::clamp(pixfrac, drizzle::min_pixfrac, drizzle::max_pixfrac);
  const auto out_size = [&](std::size_t n) {
    const float v = std::round(acc.scale * static_cast<float>(n));
    return std::max<std::uint64_t>(num::sat_cast<std::uint64_t>(v), 1);
  };
  acc.out_width = out_size(width);
  acc.out_height = out_size(height);
  acc.channels = channels;
  const std::size_t plane = acc.out_width * acc.out_height;
  // Both are accumulated into, so they start at zero; the zeros are written
  // by the pool (gigabytes at 2x of a large sensor).
  acc.sums = SampleVector(plane * channels);
  acc.weights = SampleVector(plane);
  const auto zero = [](SampleVector& v) {
    par::for_chunks(v.size(), std::size_t{1} << 20, [&](std::size_t lo, std::size_t hi) {
      std::fill(v.begin() + static_cast<std::ptrdiff_t>(lo),
                v.begin() + static_cast<std::ptrdiff_t>(hi), 0.0f);
    });
  };
  zero(acc.sums);
  zero(acc.weights);
  return acc;
}

namespace drizzle {

namespace {

// Output rows per band of `add_frame`. Every band scans the input rows for
// the pixels that reach it, and a drop straddling two bands is visited by
// both, so bands are kept tall; the split never changes the result.
constexpr std::size_t min_band_rows = 64;
constexpr std::size_t band_samples = std::size_t{1} << 18;

// Input columns [begin, end) of row y whose drop centre row Y can reach the
// output rows [r0, r1) (drop half-size h). Worked out in double with a
// margin of one output pixel; the exact test is made per pixel, so the
// range only has to be wide enough.
struct ColumnRange {
  std::size_t begin = 0;
  std::size_t end = 0;
};

ColumnRange columns_reaching(const AffineTransform& t, float scale, float h, std::size_t y,
                             std::size_t width, std::size_t r0, std::size_t r1) {
  const double s = scale;
  const double base = (static_cast<double>(t.d) * static_cast<double>(y) + t.ty + 0.5) * s;
  const double slope = static_cast<double>(t.c) * s;
  const double lo = static_cast<double>(r0) - h - 1.0;
  const double hi = static_cast<double>(r1) + h + 1.0;
  if (!std::isfinite(base) || !std::isfinite(slope)) return {0, width};
  if (std::abs(slope) < 1e-12) {
    if (base > lo && base < hi) return {0, width};
    return {0, 0};
  }
  double xa = (lo - base) / slope;
  double xb = (hi - base) / slope;
  if (xa > xb) std::swap(xa, xb);
  const double w = static_cast<double>(width);
  if (xb < -2.0 || xa > w + 2.0) return {0, 0};
  const double first = std::max(std::floor(xa) - 1.0, 0.0);
  const double last = std::min(std::ceil(xb) + 2.0, w);
  if (!(first < last)) return {0, 0};
  return {static_cast<std::size_t>(first), static_cast<std::size_t>(last)};
}

// [floor(lo), ceil(hi)) clipped to [0, n), as indices. The callers have
// checked lo < n and hi > 0 for finite lo and hi = lo + at most 3, so both
// fit a signed 64-bit cast (much cheaper than an unsigned one).
void cell_range(float lo, float hi, std::size_t n, std::size_t& first, std::size_t& end) {
  first = static_cast<std::size_t>(static_cast<std::int64_t>(std::max(std::floor(lo), 0.0f)));
  end = std::min(static_cast<std::size_t>(static_cast<std::int64_t>(std::ceil(hi))), n);
}

// One frame's pouring into the output rows of one band. Every output sum
// is accumulated in input row order, then column order, so the result does
// not depend on how the rows are split into bands. `Channels` fixes the
// channel count at compile time for the common cases (0: any).
struct Pour {
  const AffineTransform& t;
  float s;
  float h;
  float owf;
  float ohf;
  std::size_t ow;
  std::size_t oh;
  std::size_t plane;
  std::size_t channels;
  std::size_t width;
  std::size_t height;
  std::size_t in_plane;
  const float* samples;
  const std::uint8_t* mask;
  float gain;
  float offset;
  float* weights;
  float* sums;

  // A drop is at most 2 * 1.5 output pixels wide, so it meets at most 4
  // columns; the spare entries keep the bound obvious.
  static constexpr std::size_t max_columns = 8;

  template <std::size_t Channels>
  void band(std::size_t r0, std::size_t r1) const {
    constexpr std::size_t fixed = Channels == 0 ? 1 : Channels;
    const std::size_t nc = Channels == 0 ? channels : Channels;
    std::vector<float> dyn_values(Channels == 0 ? channels : 0);
    std::vector<std::uint8_t> dyn_finite(Channels == 0 ? channels : 0);
    std::array<float, fixed> fixed_values{};
    std::array<std::uint8_t, fixed> fixed_finite{};
    float* const values = Channels == 0 ? dyn_values.data() : fixed_values.data();
    std::uint8_t* const finite = Channels == 0 ? dyn_finite.data() : fixed_finite.data();
    std::array<float, max_columns> ox{};

    for (std::size_t y = 0; y < height; ++y) {
      const ColumnRange cols = columns_reaching(t, s, h, y, width, r0, r1);
      if (cols.begin >= cols.end) continue;
      const float yf = static_cast<float>(y);
      const float by = t.b * yf;
      const float dy = t.d * yf;
      const std::uint8_t* const mask_row = mask + y * width;
      for (std::size_t x = cols.begin; x < cols.end; ++x) {
        if ((mask_row[x] & 1u) == 0) continue;
        const float xf = static_cast<float>(x);
        const float cx = (((t.a * xf + by) + t.tx) + 0.5f) * s;
        const float cy = (((t.c * xf + dy) + t.ty) + 0.5f) * s;
        if (!std::isfinite(cx) || !std::isfinite(cy)) continue;
        const float left = cx - h, right = cx + h, top = cy - h, bottom = cy + h;
        if (right <= 0.0f || bottom <= 0.0f || left >= owf || top >= ohf) continue;
        std::size_t row_first = 0, row_end = 0;
        cell_range(top, bottom, oh, row_first, row_end);
        row_first = std::max(row_first, r0);
        row_end = std::min(row_end, r1);
        if (row_first >= row_end) continue;
        std::size_t col_first = 0, col_end = 0;
        cell_range(left, right, ow, col_first, col_end);
        col_end = std::min(col_end, col_first + max_columns);
        const float area = std::max((right - left) * (bottom - top), 1e-9f);
        for (std::size_t c = col_first; c < col_end; ++c) {
          const float cf = static_cast<float>(c);
          ox[c - col_first] = std::max(std::min(cf + 1.0f, right) - std::max(cf, left), 0.0f);
        }
        const std::size_t i = y * width + x;
        for (std::size_t k = 0; k < nc; ++k) {
          const float v = samples[k * in_plane + i];
          finite[k] = std::isfinite(v) ? 1 : 0;
          values[k] = v * gain + offset;
        }
        for (std::size_t r = row_first; r < row_end; ++r) {
          const float rf = static_cast<float>(r);
          const float oy = std::max(std::min(rf + 1.0f, bottom) - std::max(rf, top), 0.0f);
          if (oy == 0.0f) continue;
          float* const weight_row = weights + r * ow;
          float* const sum_row = sums + r * ow;
          for (std::size_t c = col_first; c < col_end; ++c) {
            const float oxc = ox[c - col_first];
            if (oxc == 0.0f) continue;
            const float f = oxc * oy / area;
            if (f <= min_share) continue;
            weight_row[c] += f;
            for (std::size_t k = 0; k < nc; ++k) {
              if (finite[k] != 0) sum_row[k * plane + c] += f * values[k];
            }
          }
        }
      }
    }
  }
};

}  // namespace

OutlierTolerance outlier_tolerance(float gain, float noise_sigma, float sky_level) {
  OutlierTolerance t;
  t.absolute = 3.0f * num::fmax_nan(gain * noise_sigma, 1e-7f);
  t.relative = relative_tolerance;
  t.sky_level = sky_level;
  return t;
}

void outlier_mask_row(const ImageBuf& frame, const AffineTransform& transform,
                      const ImageBuf& stacked, float gain, float offset,
                      const OutlierTolerance& tolerance, std::size_t row,
                      std::span<std::uint8_t> out) {
  const std::size_t width = std::min(frame.width, out.size());
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(width), std::uint8_t{1});
  if (stacked.width == 0 || stacked.height == 0 || row >= frame.height) return;
  const std::size_t channels = std::min(frame.channels, stacked.channels);
  const float max_x = static_cast<float>(stacked.width - 1);
  const float max_y = static_cast<float>(stacked.height - 1);
  const float yf = static_cast<float>(row);
  for (std::size_t x = 0; x < width; ++x) {
    const Point2f p = transform.apply(static_cast<float>(x), yf);
    // Outside the stack (or nowhere at all): nothing to compare with.
    if (!(p.x >= 0.0f && p.y >= 0.0f && p.x <= max_x && p.y <= max_y)) continue;
    for (std::size_t k = 0; k < channels; ++k) {
      const float v = frame.at(k, x, row);
      if (!std::isfinite(v)) continue;
      const float r = stacked.sample_bilinear(k, p.x, p.y);
      if (!std::isfinite(r)) continue;
      const float allowed =
          tolerance.absolute + tolerance.relative * std::max(r - tolerance.sky_level, 0.0f);
      if (std::abs(v * gain + offset - r) > allowed) {
        out[x] = 0;
        break;
      }
    }
  }
}

std::vector<std::uint8_t> outlier_mask(const ImageBuf& frame, const AffineTransform& transform,
                                       const ImageBuf& stacked, float gain, float offset,
                                       const OutlierTolerance& tolerance) {
  const std::size_t n = frame.plane_size();
  if (n == 0 || frame.channels != stacked.channels) return std::vector<std::uint8_t>(n, 1);
  std::vector<std::uint8_t> mask(n);  // every row writes all its bytes
  par::for_rows(frame.height, frame.width, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      outlier_mask_row(frame, transform, stacked, gain, offset, tolerance, y,
                       std::span<std::uint8_t>(mask).subspan(y * frame.width, frame.width));
    }
  });
  return mask;
}

void add_frame(DrizzleAccumulator& acc, const ImageBuf& frame, const AffineTransform& transform,
               std::span<const std::uint8_t> mask, float offset, float gain) {
  if (frame.channels != acc.channels || mask.size() != frame.plane_size()) return;
  const std::size_t ow = acc.out_width;
  const std::size_t oh = acc.out_height;
  const std::size_t plane = ow * oh;
  const std::size_t channels = acc.channels;
  if (acc.weights.size() != plane || acc.sums.size() != plane * channels) return;

  const float s = acc.scale;
  const float h = s * std::max(acc.pixfrac * 0.5f, 0.01f);
  const float owf = static_cast<float>(ow);
  const float ohf = static_cast<float>(oh);
  const AffineTransform& t = transform;
  const std::size_t w = frame.width;
  const std::size_t in_plane = frame.plane_size();
  float* const weights = acc.weights.data();
  float* const sums = acc.sums.data();
  const float* const samples = frame.data.data();

  const std::size_t band_rows =
      std::max(min_band_rows,
               (band_samples + std::max<std::size_t>(ow, 1) - 1) / std::max<std::size_t>(ow, 1));
  const Pour pour{t,       s,           h,        owf,    ohf,          ow,
                  oh,      plane,       channels, w,      frame.height, in_plane,
                  samples, mask.data(), gain,     offset, weights,      sums};
  par::for_chunks(oh, band_rows, [&](std::size_t r0, std::size_t r1) {
    switch (channels) {
      case 1:
        pour.band<1>(r0, r1);
        break;
      case 3:
        pour.band<3>(r0, r1);
        break;
      default:
        pour.band<0>(r0, r1);
        break;
    }
  });
  ++acc.frames_added;
}

ImageBuf drizzle_frames(DrizzleAccumulator acc) {
  const std::size_t ow = acc.out_width;
  const std::size_t oh = acc.out_height;
  const std::size_t plane = ow * oh;
  const std::size_t channels = acc.channels;
  if (acc.weights.size() != plane || acc.sums.size() != plane * channels) {
    return ImageBuf(ow, oh, channels);
  }
  ImageBuf out(std::move(acc.sums), ow, oh, channels);
  const SampleVector& weights = acc.weights;
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  par::for_rows(oh, ow, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t k = 0; k < channels; ++k) {
      float* p = out.data.data() + k * plane;
      for (std::size_t i = y0 * ow; i < y1 * ow; ++i) {
        p[i] = weights[i] > min_weight ? p[i] / weights[i] : nan;
      }
    }
  });
  if (channels == 0) return out;

  std::vector<std::size_t> holes;
  for (std::size_t i = 0; i < plane; ++i) {
    if (!std::isfinite(out.data[i])) holes.push_back(i);
  }
  if (holes.empty()) return out;

  // The fills of a plane are all worked out before any is written, so each
  // hole sees the unfilled plane whatever order the holes are taken in.
  std::vector<float> fills(holes.size());
  for (std::size_t k = 0; k < channels; ++k) {
    float* p = out.data.data() + k * plane;
    par::for_chunks(holes.size(), 4096, [&](std::size_t b, std::size_t e) {
      for (std::size_t j = b; j < e; ++j) {
        const std::size_t x = holes[j] % ow;
        const std::size_t y = holes[j] / ow;
        const std::size_t xa = x >= 2 ? x - 2 : 0, xb = std::min(x + 3, ow);
        const std::size_t ya = y >= 2 ? y - 2 : 0, yb = std::min(y + 3, oh);
        float sum = 0.0f;
        std::size_t count = 0;
        for (std::size_t yy = ya; yy < yb; ++yy) {
          for (std::size_t xx = xa; xx < xb; ++xx) {
            const float v = p[yy * ow + xx];
            if (std::isfinite(v)) {
              sum += v;
              ++count;
            }
          }
        }
        fills[j] = count > 0 ? sum / static_cast<float>(count) : 0.0f;
      }
    });
    for (std::size_t j = 0; j < holes.size(); ++j) p[holes[j]] = fills[j];
  }
  return out;
}

}  // namespace drizzle
}  // namespace nightloom

#include "video/demosaic.hpp"

#include <array>
#include <cstdint>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom::video {
namespace {

constexpr std::array<float, 256> make_byte_scale() {
  std::array<float, 256> t{};
  for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = static_cast<float>(i) / 255.0f;
  return t;
}
constexpr std::array<float, 256> byte_scale = make_byte_scale();

/// Samples of a float plane, or of bytes over 255 (the same floats the
/// byte conversion gives).
struct FloatSamples {
  const float* p;
  float operator[](std::ptrdiff_t i) const { return p[i]; }
  FloatSamples operator+(std::size_t k) const { return {p + k}; }
};
struct ByteSamples {
  const std::uint8_t* p;
  float operator[](std::ptrdiff_t i) const { return byte_scale[p[i]]; }
  ByteSamples operator+(std::size_t k) const { return {p + k}; }
};

/// One pixel by the general rule (frame edges).
template <class S>
void edge_pixel(S s, std::size_t w, std::size_t h, CfaPattern p, std::size_t x,
                std::size_t y, float out[3]) {
  const float own = s[y * w + x];
  const int c = p.colour_at(x, y);
  float sum[3] = {0.0f, 0.0f, 0.0f};
  int count[3] = {0, 0, 0};
  const std::size_t y0 = y > 0 ? y - 1 : 0, y1 = y + 1 < h ? y + 1 : y;
  const std::size_t x0 = x > 0 ? x - 1 : 0, x1 = x + 1 < w ? x + 1 : x;
  for (std::size_t yy = y0; yy <= y1; ++yy) {
    for (std::size_t xx = x0; xx <= x1; ++xx) {
      if (yy == y && xx == x) continue;
      const int k = p.colour_at(xx, yy);
      sum[k] += s[yy * w + xx];
      ++count[k];
    }
  }
  for (int k = 0; k < 3; ++k) {
    out[k] = k == c ? own : (count[k] > 0 ? sum[k] / static_cast<float>(count[k]) : own);
  }
}

template <class S>
ImageBuf demosaic(S s, std::size_t w, std::size_t h, CfaPattern p) {
  SampleVector data(w * h * 3);
  const std::size_t n = w * h;
  float* planes[3] = {data.data(), data.data() + n, data.data() + 2 * n};
  const auto sw = static_cast<std::ptrdiff_t>(w);
  par::for_rows(h, w * 3, [&](std::size_t y_begin, std::size_t y_end) {
    float v[3];
    auto edge = [&](std::size_t x, std::size_t y) {
      edge_pixel(s, w, h, p, x, y, v);
      const std::size_t i = y * w + x;
      planes[0][i] = v[0];
      planes[1][i] = v[1];
      planes[2][i] = v[2];
    };
    for (std::size_t y = y_begin; y < y_end; ++y) {
      if (y == 0 || y + 1 >= h || w < 3) {
        for (std::size_t x = 0; x < w; ++x) edge(x, y);
        continue;
      }
      edge(0, y);
      edge(w - 1, y);
      for (std::size_t parity = 0; parity < 2; ++parity) {
        const std::size_t x_first = 1 + parity;
        const int own = p.colour_at(x_first, y);
        float* own_plane = planes[own];
        if (own != 1) {
          float* other = planes[2 - own];
          float* green = planes[1];
          for (std::size_t x = x_first; x + 1 < w; x += 2) {
            const S c = s + (y * w + x);
            const std::size_t i = y * w + x;
            own_plane[i] = c[0];
            other[i] = (((c[-sw - 1] + c[-sw + 1]) + c[sw - 1]) + c[sw + 1]) / 4.0f;
            green[i] = (((c[-sw] + c[-1]) + c[1]) + c[sw]) / 4.0f;
          }
        } else {
          float* across = planes[p.colour_at(x_first + 1, y)];
          float* along = planes[p.colour_at(x_first, y + 1)];
          for (std::size_t x = x_first; x + 1 < w; x += 2) {
            const S c = s + (y * w + x);
            const std::size_t i = y * w + x;
            own_plane[i] = c[0];
            across[i] = (c[-1] + c[1]) / 2.0f;
            along[i] = (c[-sw] + c[sw]) / 2.0f;
          }
        }
      }
    }
  });
  return ImageBuf(std::move(data), w, h, 3);
}

/// The interior of one mosaic row (columns 1 .. w - 2) from three rows of
/// samples already divided by 255: `up`, `mid` (the row itself) and `down`.
/// The sums are formed in the same order as the general rule, so the
/// values are the same bit for bit. Four columns at a time, every candidate
/// is computed and each lane takes its site's own, so each plane's row is
/// written front to back.
void interior_row(const float* up, const float* mid, const float* down, std::size_t w,
                  std::size_t y, CfaPattern p, float* const out[3]) {
  // Colour k on the row's non-green sites, k2 on the other non-green colour.
  const int first = p.colour_at(1, y);
  const int second = p.colour_at(2, y);
  const int k = first != 1 ? first : second;
  const int k2 = 2 - k;
  const std::size_t k_parity = first != 1 ? 1 : 0;  // x % 2 of the k sites
  float* __restrict ok = out[k];
  float* __restrict og = out[1];
  float* __restrict ok2 = out[k2];
  std::size_t x = 1;
#if defined(__SSE2__)
  // Four columns at a time: lanes x .. x + 3 have parities 1, 0, 1, 0.
  const __m128 k_lanes = _mm_castsi128_ps(
      k_parity == 1 ? _mm_set_epi32(0, -1, 0, -1) : _mm_set_epi32(-1, 0, -1, 0));
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 quarter = _mm_set1_ps(0.25f);
  auto pick = [&](__m128 on_k, __m128 on_g) {
    return _mm_or_ps(_mm_and_ps(k_lanes, on_k), _mm_andnot_ps(k_lanes, on_g));
  };
  for (; x + 5 <= w; x += 4) {
    const __m128 m = _mm_loadu_ps(mid + x);
    const __m128 ml = _mm_loadu_ps(mid + x - 1);
    const __m128 mr = _mm_loadu_ps(mid + x + 1);
    const __m128 u = _mm_loadu_ps(up + x);
    const __m128 d = _mm_loadu_ps(down + x);
    const __m128 across = _mm_mul_ps(_mm_add_ps(ml, mr), half);
    const __m128 along = _mm_mul_ps(_mm_add_ps(u, d), half);
    const __m128 cross = _mm_mul_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(u, ml), mr), d), quarter);
    const __m128 diag = _mm_mul_ps(
        _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_loadu_ps(up + x - 1), _mm_loadu_ps(up + x + 1)),
                              _mm_loadu_ps(down + x - 1)),
                   _mm_loadu_ps(down + x + 1)),
        quarter);
    _mm_storeu_ps(ok + x, pick(m, across));
    _mm_storeu_ps(og + x, pick(cross, m));
    _mm_storeu_ps(ok2 + x, pick(diag, along));
  }
#endif
  for (; x + 1 < w; ++x) {
    const float m = mid[x];
    const bool k_site = (x & 1) == k_parity;
    if (k_site) {
      ok[x] = m;
      og[x] = (((up[x] + mid[x - 1]) + mid[x + 1]) + down[x]) * 0.25f;
      ok2[x] = (((up[x - 1] + up[x + 1]) + down[x - 1]) + down[x + 1]) * 0.25f;
    } else {
      ok[x] = (mid[x - 1] + mid[x + 1]) * 0.5f;
      og[x] = m;
      ok2[x] = (up[x] + down[x]) * 0.5f;
    }
  }
}

/// One row of bytes over 255 (the same floats as the byte table).
void scale_row(const std::uint8_t* bytes, std::size_t w, float* out) {
  for (std::size_t x = 0; x < w; ++x) out[x] = static_cast<float>(bytes[x]) / 255.0f;
}

/// The byte mosaic in row bands: each band turns the rows it needs into
/// floats once, in a ring of three rows, instead of looking every sample
/// up again for each of its neighbours.
ImageBuf demosaic_bytes(const std::uint8_t* bytes, std::size_t w, std::size_t h, CfaPattern p) {
  if (w < 3 || h < 3) return demosaic(ByteSamples{bytes}, w, h, p);
  SampleVector data(w * h * 3);
  const std::size_t n = w * h;
  float* planes[3] = {data.data(), data.data() + n, data.data() + 2 * n};
  const ByteSamples s{bytes};
  par::for_rows(h, w * 3, [&](std::size_t y_begin, std::size_t y_end) {
    util::OverwriteVector<float> ring(3 * w);
    float* rows[3] = {ring.data(), ring.data() + w, ring.data() + 2 * w};
    float v[3];
    auto edge = [&](std::size_t x, std::size_t y) {
      edge_pixel(s, w, h, p, x, y, v);
      const std::size_t i = y * w + x;
      planes[0][i] = v[0];
      planes[1][i] = v[1];
      planes[2][i] = v[2];
    };
    // rows[k] holds source row (y - 1 + k) for the row y in hand.
    std::size_t have = 0;  // rows of the ring that are current
    for (std::size_t y = y_begin; y < y_end; ++y) {
      if (y == 0 || y + 1 >= h) {
        for (std::size_t x = 0; x < w; ++x) edge(x, y);
        have = 0;
        continue;
      }
      if (have == 3) {
        float* oldest = rows[0];
        rows[0] = rows[1];
        rows[1] = rows[2];
        rows[2] = oldest;
        scale_row(bytes + (y + 1) * w, w, rows[2]);
      } else {
        for (std::size_t k = 0; k < 3; ++k) scale_row(bytes + (y - 1 + k) * w, w, rows[k]);
        have = 3;
      }
      edge(0, y);
      edge(w - 1, y);
      float* const out[3] = {planes[0] + y * w, planes[1] + y * w, planes[2] + y * w};
      interior_row(rows[0], rows[1], rows[2], w, y, p, out);
    }
  });
  return ImageBuf(std::move(data), w, h, 3);
}

}  // namespace

ImageBuf debayer_bilinear_rows(std::span<const float> samples, std::size_t w, std::size_t h,
                               CfaPattern p) {
  if (samples.size() != w * h) return ImageBuf(w, h, 3);
  return demosaic(FloatSamples{samples.data()}, w, h, p);
}

ImageBuf debayer_bilinear_bytes(std::span<const std::uint8_t> bytes, std::size_t w, std::size_t h,
                                CfaPattern p) {
  if (bytes.size() < w * h) return ImageBuf(w, h, 3);
  return demosaic_bytes(bytes.data(), w, h, p);
}

}  // namespace nightloom::video

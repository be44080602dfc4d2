#include "engine/export/convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/parallel.hpp"

namespace nightloom::exporting {

namespace {

/// Interleaves pixels [lo, hi) of the image's planes into out[0 .. 3*(hi-lo)).
template <class Sample, class Map>
void interleave_range(const ImageBuf& image, std::size_t lo, std::size_t hi, Sample* out, Map map) {
  const std::size_t n = image.plane_size();
  const bool grey = image.channels < 3;
  const float* r = image.data.data();
  const float* g = grey ? r : r + n;
  const float* b = grey ? r : r + 2 * n;
  Sample* __restrict o = out;
  const float* __restrict rr = r + lo;
  const float* __restrict gg = g + lo;
  const float* __restrict bb = b + lo;
  const std::size_t count = hi - lo;
  // The samples are mapped a block at a time (a plain loop the compiler
  // vectorises; a quantiser's whole numbers are narrowed only when spread)
  // and then spread to their interleaved places.
  const auto stage = [&map](float v) {
    if constexpr (requires { map.whole(v); }) {
      return map.whole(v);
    } else {
      return map(v);
    }
  };
  using Stage = decltype(stage(0.0f));
  const auto stage_block = [&](const float* in, Stage* to, std::size_t m) {
    if constexpr (requires { map.whole_block(in, to, m); }) {
      map.whole_block(in, to, m);
    } else {
      for (std::size_t i = 0; i < m; ++i) to[i] = stage(in[i]);
    }
  };
  constexpr std::size_t block = 256;
  Stage q[3][block];
  for (std::size_t s = 0; s < count; s += block) {
    const std::size_t m = std::min(block, count - s);
    Sample* __restrict os = o + 3 * s;
    if (grey) {
      stage_block(rr + s, q[0], m);
      for (std::size_t i = 0; i < m; ++i) {
        const auto v = static_cast<Sample>(q[0][i]);
        os[3 * i] = v;
        os[3 * i + 1] = v;
        os[3 * i + 2] = v;
      }
      continue;
    }
    stage_block(rr + s, q[0], m);
    stage_block(gg + s, q[1], m);
    stage_block(bb + s, q[2], m);
    for (std::size_t i = 0; i < m; ++i) {
      os[3 * i] = static_cast<Sample>(q[0][i]);
      os[3 * i + 1] = static_cast<Sample>(q[1][i]);
      os[3 * i + 2] = static_cast<Sample>(q[2][i]);
    }
  }
}

template <class Sample, class Map>
void interleave(const ImageBuf& image, Sample* out, Map map) {
  const std::size_t n = image.plane_size();
  if (n == 0 || image.channels == 0) return;
  par::for_chunks(n, 4 * par::min_band_samples,
                  [&](std::size_t lo, std::size_t hi) { interleave_range(image, lo, hi, out + 3 * lo, map); });
}

/// trunc(clamp01(v)*scale + 0.5) with NaN taken as 0. Written with
/// selects rather than branches so the loop vectorises; v <= 1 keeps the
/// result within `scale`.
template <class Sample, int Scale>
struct Quantise {
  /// The quantised level as a whole number, before narrowing to Sample.
  std::int32_t whole(float v) const noexcept {
    float c = v > 0.0f ? v : 0.0f;  // NaN fails the comparison and becomes 0
    c = c < 1.0f ? c : 1.0f;
    return static_cast<std::int32_t>(c * static_cast<float>(Scale) + 0.5f);
  }
  Sample operator()(float v) const noexcept { return static_cast<Sample>(whole(v)); }
  /// whole() of m samples. With SSE2, four at a time: MAXPS(v, 0) is
  /// v > 0 ? v : 0 (NaN gives 0) and MINPS(c, 1) is c < 1 ? c : 1, so the
  /// numbers are those of whole().
  void whole_block(const float* in, std::int32_t* out, std::size_t m) const noexcept {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
    const __m128 scale = _mm_set1_ps(static_cast<float>(Scale)), half = _mm_set1_ps(0.5f);
    for (; i + 4 <= m; i += 4) {
      const __m128 c = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(in + i), zero), one);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(c, scale), half)));
    }
#endif
    for (; i < m; ++i) out[i] = whole(in[i]);
  }
};

template <class Sample, int Scale>
RgbImage<Sample> quantise(const ImageBuf& image) {
  auto out = RgbImage<Sample>::for_overwrite(static_cast<std::uint32_t>(image.width),
                                             static_cast<std::uint32_t>(image.height));
  if (image.channels == 0) {
    // No planes to read: a black picture of the stated size.
    for (Sample& s : out.view_mut()) s = 0;
    return out;
  }
  interleave(image, out.samples.get(), Quantise<Sample, Scale>{});
  return out;
}

template <class Sample, int Scale>
RgbRows<Sample> quantised_rows(const ImageBuf& image) {
  const std::size_t w = image.width;
  return {static_cast<std::uint32_t>(image.width), static_cast<std::uint32_t>(image.height),
          [&image, w](std::size_t y, Sample* out) {
            if (image.channels == 0) {
              std::fill(out, out + 3 * w, Sample{0});
              return;
            }
            interleave_range(image, y * w, (y + 1) * w, out, Quantise<Sample, Scale>{});
          }};
}

}  // namespace

RgbRows<std::uint8_t> rgb8_rows(const ImageBuf& image) { return quantised_rows<std::uint8_t, 255>(image); }

RgbRows<std::uint16_t> rgb16_rows(const ImageBuf& image) { return quantised_rows<std::uint16_t, 65535>(image); }

Rgb8Image to_rgb8(const ImageBuf& image) { return quantise<std::uint8_t, 255>(image); }

Rgb16Image to_rgb16(const ImageBuf& image) { return quantise<std::uint16_t, 65535>(image); }

void quantise16_uncached(std::span<const float> samples, std::uint16_t* out) {
  const Quantise<std::uint16_t, 65535> q;
  const float* in = samples.data();
  const std::size_t n = samples.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i < n && reinterpret_cast<std::uintptr_t>(out + i) % 16 != 0; ++i) out[i] = q(in[i]);
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), scale = _mm_set1_ps(65535.0f),
               half = _mm_set1_ps(0.5f);
  const __m128i bias = _mm_set1_epi32(32768);
  const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
  // whole_block's numbers; the signed pack is exact on levels moved down by
  // 32768, moved back by flipping the top bit.
  const auto four = [&](const float* p) {
    const __m128 c = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(p), zero), one);
    return _mm_sub_epi32(_mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(c, scale), half)), bias);
  };
  for (; i + 8 <= n; i += 8) {
    const __m128i packed = _mm_xor_si128(_mm_packs_epi32(four(in + i), four(in + i + 4)), flip);
    _mm_stream_si128(reinterpret_cast<__m128i*>(out + i), packed);
  }
  _mm_sfence();
#endif
  for (; i < n; ++i) out[i] = q(in[i]);
}

void convert_rows(const ImageBuf& image, std::span<float> out) {
  if (out.size() != image.plane_size() * 3) return;
  if (image.channels == 0) {
    for (float& v : out) v = 0.0f;
    return;
  }
  interleave(image, out.data(), [](float v) noexcept { return std::isfinite(v) && v > 0.0f ? v : 0.0f; });
}

}  // namespace nightloom::exporting

#include "engine/export/convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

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
  if (grey) {
    for (std::size_t i = 0; i < count; ++i) {
      const Sample v = map(rr[i]);
      o[3 * i] = v;
      o[3 * i + 1] = v;
      o[3 * i + 2] = v;
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    o[3 * i] = map(rr[i]);
    o[3 * i + 1] = map(gg[i]);
    o[3 * i + 2] = map(bb[i]);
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
  Sample operator()(float v) const noexcept {
    float c = v > 0.0f ? v : 0.0f;  // NaN fails the comparison and becomes 0
    c = c < 1.0f ? c : 1.0f;
    return static_cast<Sample>(static_cast<std::int32_t>(c * static_cast<float>(Scale) + 0.5f));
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

void convert_rows(const ImageBuf& image, std::span<float> out) {
  if (out.size() != image.plane_size() * 3) return;
  if (image.channels == 0) {
    for (float& v : out) v = 0.0f;
    return;
  }
  interleave(image, out.data(), [](float v) noexcept { return std::isfinite(v) && v > 0.0f ? v : 0.0f; });
}

}  // namespace nightloom::exporting

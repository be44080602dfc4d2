#include "engine/export/convert.hpp"

#include <cmath>
#include <cstdint>

#include "util/parallel.hpp"

namespace nightloom::exporting {

namespace {

template <class Sample, class Map>
void interleave(const ImageBuf& image, Sample* out, Map map) {
  const std::size_t n = image.plane_size();
  if (n == 0 || image.channels == 0) return;
  const bool grey = image.channels < 3;
  const float* r = image.data.data();
  const float* g = grey ? r : r + n;
  const float* b = grey ? r : r + 2 * n;
  par::for_chunks(n, 4 * par::min_band_samples, [&](std::size_t lo, std::size_t hi) {
    Sample* __restrict o = out + 3 * lo;
    const float* __restrict rr = r + lo;
    const float* __restrict gg = g + lo;
    const float* __restrict bb = b + lo;
    const std::size_t count = hi - lo;
    for (std::size_t i = 0; i < count; ++i) {
      const Sample sr = map(rr[i]);
      const Sample sg = grey ? sr : map(gg[i]);
      const Sample sb = grey ? sr : map(bb[i]);
      o[3 * i] = sr;
      o[3 * i + 1] = sg;
      o[3 * i + 2] = sb;
    }
  });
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

}  // namespace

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

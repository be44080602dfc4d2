#include "engine/export/convert.hpp"

#include <cmath>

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
  par::for_chunks(n, par::min_band_samples, [&](std::size_t lo, std::size_t hi) {
    Sample* o = out + 3 * lo;
    if (grey) {
      for (std::size_t i = lo; i < hi; ++i, o += 3) o[0] = o[1] = o[2] = map(r[i]);
    } else {
      for (std::size_t i = lo; i < hi; ++i, o += 3) {
        o[0] = map(r[i]);
        o[1] = map(g[i]);
        o[2] = map(b[i]);
      }
    }
  });
}

/// trunc(clamp01(v)*scale + 0.5) with NaN taken as 0; the result never
/// exceeds `scale` because v <= 1.
template <class Sample, int Scale>
struct Quantise {
  Sample operator()(float v) const noexcept {
    // NaN fails both comparisons and becomes 0 through the first branch.
    if (!(v > 0.0f)) return 0;
    if (v > 1.0f) v = 1.0f;
    const float q = v * static_cast<float>(Scale) + 0.5f;
    return q >= static_cast<float>(Scale) ? static_cast<Sample>(Scale) : static_cast<Sample>(q);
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

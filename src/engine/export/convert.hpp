// Integer and interleaved conversions of a float picture for the encoders.
//
// Input:        any ImageBuf. One or two planes count as grey (plane 0 goes
//               to R, G and B); three or more as RGB from planes 0, 1, 2.
// to_rgb8:      NaN and values below 0 become 0, above 1 become 1; the byte
//               is trunc(v*255 + 0.5) in 32-bit floats, capped at 255.
// to_rgb16:     the same with 65535 (quantise16_uncached: one run of samples).
// convert_rows: values that are not finite and negative values become 0;
//               everything else (also above 1) passes unchanged.
// Output:       interleaved R, G, B per pixel, rows top to bottom.
// Determinism:  element-wise on the shared pool; bit-identical for any
//               thread count.
// Memory:       the output only; allocated for overwrite, never zero-filled.
//               rgb8_rows/rgb16_rows convert single rows on demand instead,
//               for encoders that stream a picture at its own size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "engine/export/big_buffer.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::exporting {

/// Interleaved 8-bit or 16-bit RGB: width*height*3 samples, pixel (x, y)
/// starts at 3*(y*width + x).
template <class Sample>
struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  BigBuffer<Sample> samples;

  [[nodiscard]] std::size_t sample_count() const noexcept {
    return std::size_t{width} * height * 3;
  }
  [[nodiscard]] std::span<const Sample> view() const noexcept { return {samples.get(), sample_count()}; }
  [[nodiscard]] std::span<Sample> view_mut() noexcept { return {samples.get(), sample_count()}; }
  /// Storage for width*height*3 samples, left for the caller to fill.
  [[nodiscard]] static RgbImage for_overwrite(std::uint32_t w, std::uint32_t h) {
    RgbImage out;
    out.width = w;
    out.height = h;
    out.samples = make_big_buffer<Sample>(out.sample_count());
    return out;
  }
};

using Rgb8Image = RgbImage<std::uint8_t>;
using Rgb16Image = RgbImage<std::uint16_t>;

/// The 8-bit picture of the previews and the JPEG writer. Pictures larger
/// than 2^32-1 on a side cannot exist here (the ImageBuf would not fit).
[[nodiscard]] Rgb8Image to_rgb8(const ImageBuf& image);

/// The 16-bit picture of the PNG and TIFF writers.
[[nodiscard]] Rgb16Image to_rgb16(const ImageBuf& image);

/// to_rgb16's levels of `samples` as they lie (no planes, no interleaving),
/// into out[0 .. samples.size()). Written past the caches (on x86-64), for
/// levels read again only much later; on the calling thread.
void quantise16_uncached(std::span<const float> samples, std::uint16_t* out);

/// A picture handed to an encoder row by row: fill(y, out) writes the
/// width*3 interleaved samples of row y. Different rows may be filled at
/// the same time from different threads. The source (an ImageBuf or an
/// RgbImage) must outlive the object.
template <class Sample>
struct RgbRows {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::function<void(std::size_t y, Sample* out)> fill;
};

/// The rows of to_rgb8(image) / to_rgb16(image), converted on demand, so an
/// encoder can stream a picture without the whole converted copy.
[[nodiscard]] RgbRows<std::uint8_t> rgb8_rows(const ImageBuf& image);
[[nodiscard]] RgbRows<std::uint16_t> rgb16_rows(const ImageBuf& image);

/// The rows of an already converted picture.
template <class Sample>
[[nodiscard]] RgbRows<Sample> rows_of(const RgbImage<Sample>& image) {
  const std::size_t n = std::size_t{image.width} * 3;
  const Sample* base = image.samples.get();
  return {image.width, image.height, [base, n](std::size_t y, Sample* out) {
            std::copy(base + y * n, base + (y + 1) * n, out);
          }};
}

/// Fills `out` (width*height*3 floats) with the interleaved RGB of `image`;
/// does nothing when `out` has another length.
void convert_rows(const ImageBuf& image, std::span<float> out);

}  // namespace nightloom::exporting

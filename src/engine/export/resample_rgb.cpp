#include "engine/export/resample_rgb.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "engine/pixels/resample.hpp"
#include "util/numeric.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom::exporting {

namespace {

/// The horizontal pass of one row: `in` (a row of the vertical sums) into
/// `out` (a row of the result).
template <class Sample>
void horizontal_row(const float* in, const planetary::ResampleTable& across, std::size_t channels,
                    Sample* out, std::size_t new_width) {
  constexpr float top = static_cast<float>(std::numeric_limits<Sample>::max());
  for (std::size_t x = 0; x < new_width; ++x) {
    const float* w = across.weights.data() + across.offset[x];
    const float* first = in + across.first[x] * channels;
    for (std::size_t c = 0; c < channels; ++c) {
      float sum = 0.0f;
      for (std::size_t t = 0; t < across.count[x]; ++t) sum += w[t] * first[t * channels + c];
      // Halves away from zero; the clamp keeps Lanczos overshoot in range
      // and maps NaN (impossible from integer input) to 0.
      out[x * channels + c] = static_cast<Sample>(num::clamp(std::round(sum), 0.0f, top));
    }
  }
}

template <class Sample>
void horizontal_pass(const float* mid, std::size_t row, const planetary::ResampleTable& across,
                     std::size_t channels, std::span<Sample> dst, std::size_t new_width,
                     std::size_t new_height) {
  const std::size_t new_row = new_width * channels;
  par::for_rows(new_height, new_row, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      horizontal_row(mid + y * row, across, channels, dst.data() + y * new_row, new_width);
    }
  });
}

template <class Sample>
void resample(std::span<const Sample> src, std::size_t width, std::size_t height,
              std::size_t channels, std::span<Sample> dst, std::size_t new_width,
              std::size_t new_height) {
  std::size_t row = 0, new_row = 0, src_count = 0, dst_count = 0, mid_count = 0;
  if (width == 0 || height == 0 || new_width == 0 || new_height == 0 || channels == 0) return;
  if (!num::mul_fits(width, channels, row) || !num::mul_fits(row, height, src_count) ||
      src.size() != src_count) {
    return;
  }
  if (!num::mul_fits(new_width, channels, new_row) || !num::mul_fits(new_row, new_height, dst_count) ||
      dst.size() != dst_count) {
    return;
  }
  if (!num::mul_fits(new_height, row, mid_count)) return;

  const planetary::ResampleTable down = planetary::lanczos3_table(height, new_height);
  const planetary::ResampleTable across = planetary::lanczos3_table(width, new_width);
  // Written in full by the vertical pass before the horizontal pass reads it.
  const auto mid = std::make_unique_for_overwrite<float[]>(mid_count);

  par::for_rows(new_height, row, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      float* out = mid.get() + y * row;
      for (std::size_t i = 0; i < row; ++i) out[i] = 0.0f;
      const float* w = down.weights.data() + down.offset[y];
      for (std::size_t t = 0; t < down.count[y]; ++t) {
        const Sample* in = src.data() + (down.first[y] + t) * row;
        const float wt = w[t];
        for (std::size_t i = 0; i < row; ++i) out[i] += wt * static_cast<float>(in[i]);
      }
    }
  });

  horizontal_pass<Sample>(mid.get(), row, across, channels, dst, new_width, new_height);
}

}  // namespace

void resample_lanczos3(std::span<const std::uint8_t> src, std::size_t width, std::size_t height,
                       std::size_t channels, std::span<std::uint8_t> dst, std::size_t new_width,
                       std::size_t new_height) {
  resample(src, width, height, channels, dst, new_width, new_height);
}

void resample_lanczos3(const RgbRows<std::uint8_t>& rows, std::span<std::uint8_t> dst, std::size_t new_width,
                       std::size_t new_height) {
  const std::size_t width = rows.width, height = rows.height, channels = 3;
  std::size_t row = 0, new_row = 0, dst_count = 0;
  if (width == 0 || height == 0 || new_width == 0 || new_height == 0 || !rows.fill) return;
  if (!num::mul_fits(width, channels, row)) return;
  if (!num::mul_fits(new_width, channels, new_row) || !num::mul_fits(new_row, new_height, dst_count) ||
      dst.size() != dst_count) {
    return;
  }

  const planetary::ResampleTable down = planetary::lanczos3_table(height, new_height);
  const planetary::ResampleTable across = planetary::lanczos3_table(width, new_width);

  // Bands of output rows; each converts the source rows its taps reach once,
  // into a window of its own, and sums each output row exactly as the
  // whole-picture pass into one row of vertical sums, which it passes across
  // at once: neither the converted picture nor the vertical sums of the
  // whole picture are ever held.
  constexpr std::size_t band_rows = 32;
  par::for_chunks(new_height, band_rows, [&](std::size_t y0, std::size_t y1) {
    std::size_t lo = height, hi = 0;
    for (std::size_t y = y0; y < y1; ++y) {
      if (down.count[y] == 0) continue;
      lo = std::min<std::size_t>(lo, down.first[y]);
      hi = std::max<std::size_t>(hi, down.first[y] + down.count[y]);
    }
    util::OverwriteVector<std::uint8_t> window;
    if (hi > lo) {
      window.resize((hi - lo) * row);
      for (std::size_t r = lo; r < hi; ++r) rows.fill(r, window.data() + (r - lo) * row);
    }
    // Cleared and summed for each row before the pass across reads it.
    const auto sums = std::make_unique_for_overwrite<float[]>(row);
    float* out = sums.get();
    for (std::size_t y = y0; y < y1; ++y) {
      for (std::size_t i = 0; i < row; ++i) out[i] = 0.0f;
      const float* w = down.weights.data() + down.offset[y];
      for (std::size_t t = 0; t < down.count[y]; ++t) {
        const std::uint8_t* in = window.data() + (down.first[y] + t - lo) * row;
        const float wt = w[t];
        for (std::size_t i = 0; i < row; ++i) out[i] += wt * static_cast<float>(in[i]);
      }
      horizontal_row(out, across, channels, dst.data() + y * new_row, new_width);
    }
  });
}

void resample_lanczos3(std::span<const std::uint16_t> src, std::size_t width, std::size_t height,
                       std::size_t channels, std::span<std::uint16_t> dst, std::size_t new_width,
                       std::size_t new_height) {
  resample(src, width, height, channels, dst, new_width, new_height);
}

}  // namespace nightloom::exporting

/*
 * Finds damaged margins along the four edges of an image and turns them into a smooth weight map
 * that is 0 there and 1 well inside. A luminance plane is reduced to a level and a roughness for
 * each row and column. Lines near an edge are then compared with those of the middle half to
 * measure how wide each margin is. Those widths, with a ramp length, drive the weight map, from
 * which the indices of the fully weighted pixels can be listed.
 */
#include "engine/narrowband/coverage.hpp"

#include <algorithm>
#include <cmath>

#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::dualband {

namespace {

// The 0.5-quantile: index round(0.5 (n - 1)) is n / 2, the upper median.
float median_of(std::span<float> values) { return stats::upper_median(values); }

// The statistics of a line of d samples from its every-second samples
// (`even`, in line order; reordered here), with the caller's scratch.
LineStats stats_of_even(std::span<float> even, std::size_t d, std::vector<float>& diffs) {
  diffs.clear();
  // ceil((d - 2) / 2) differences for d >= 3, i.e. one fewer than the samples.
  if (d >= 3)
    for (std::size_t i = 0; i + 1 < even.size(); ++i)
      diffs.push_back(std::fabs(even[i] - even[i + 1]));
  LineStats out;
  // The differences depend on neighbouring samples, so they are collected above while even is
  // still in line order; taking its median on the next line reorders it.
  out.roughness = median_of(diffs);
  out.level = median_of(even);
  return out;
}

// line_stats with the caller's scratch, so a band of lines allocates once.
LineStats stats_with(std::span<const float> y, std::size_t first, std::size_t stride, std::size_t d,
                     std::vector<float>& even, std::vector<float>& diffs) {
  even.clear();
  for (std::size_t i = 0; i < d; i += 2) even.push_back(y[first + i * stride]);
  return stats_of_even(even, d, diffs);
}

// Columns per task of column_stats: their every-second samples are gathered
// row by row (a contiguous run of each row), not column by column.
constexpr std::size_t kColumnStrip = 64;

}  // namespace

std::vector<float> coverage_luminance(const ImageBuf& image) {
  const std::size_t n = image.plane_size();
  // A buffer too short for its stated size gives an empty result, which row_stats and column_stats
  // then answer with default statistics.
  if (image.channels == 0 || image.data.size() < n * image.channels) return {};
  if (image.channels < 3) {
    const auto p = image.plane(0);
    return {p.begin(), p.end()};
  }
  std::vector<float> y(n);
  const float* r = image.data.data();
  const float* g = r + n;
  const float* b = g + n;
  par::for_chunks(n, par::min_band_samples, [&](std::size_t lo, std::size_t hi) {
    // Green and blue are averaged and share one coefficient. For 0.1, 0.2 and 0.4 this gives
    // 0.02126 + 0.7874 * 0.3, about 0.2575.
    for (std::size_t i = lo; i < hi; ++i) y[i] = 0.2126f * r[i] + 0.7874f * ((g[i] + b[i]) * 0.5f);
  });
  return y;
}

// Row r is first = r * width with stride 1; column c is first = c with stride = width.
LineStats line_stats(std::span<const float> y, std::size_t first, std::size_t stride,
                     std::size_t d) {
  std::vector<float> even, diffs;
  return stats_with(y, first, stride, d, even, diffs);
}

std::vector<LineStats> row_stats(std::span<const float> y, std::size_t width, std::size_t height) {
  std::vector<LineStats> out(height);
  if (y.size() < width * height) return out;
  par::for_rows(height, width, [&](std::size_t b, std::size_t e) {
    std::vector<float> even, diffs;
    for (std::size_t r = b; r < e; ++r) out[r] = stats_with(y, r * width, 1, width, even, diffs);
  });
  return out;
}

std::vector<LineStats> column_stats(std::span<const float> y, std::size_t width,
                                    std::size_t height) {
  std::vector<LineStats> out(width);
  if (y.size() < width * height) return out;
  // Rounded up so that an odd height keeps its last row: height 5 gives rows 0, 2 and 4.
  const std::size_t m = (height + 1) / 2;
  par::for_chunks(width, kColumnStrip, [&](std::size_t b, std::size_t e) {
    // Column c's samples 0, 2, 4, ... at even[(c - b) * m + k], in line order.
    std::vector<float> even((e - b) * m), diffs;
    for (std::size_t k = 0; k < m; ++k) {
      const float* row = y.data() + 2 * k * width;
      for (std::size_t c = b; c < e; ++c) even[(c - b) * m + k] = row[c];
    }
    for (std::size_t c = b; c < e; ++c)
      out[c] = stats_of_even(std::span<float>(even).subspan((c - b) * m, m), height, diffs);
  });
  return out;
}

// Counts the lines from one edge up to the last ragged one found. The middle half of the lines
// sets what is normal, and only the outer tenth is examined, so the answer never exceeds n / 10.
std::size_t ragged_width(std::span<const LineStats> lines, WalkFrom from) {
  const std::size_t n = lines.size();
  if (n < 10) return 0;
  std::vector<float> levels, spread, rough;
  for (std::size_t i = n / 4; i < 3 * n / 4; ++i) {
    levels.push_back(lines[i].level);
    rough.push_back(lines[i].roughness);
  }
  const float l0 = median_of(levels);
  for (std::size_t i = n / 4; i < 3 * n / 4; ++i) spread.push_back(std::fabs(lines[i].level - l0));
  const float mad = median_of(spread);
  const float r0 = median_of(rough);
  // 1.4826 turns a median absolute deviation into a standard deviation for normally distributed
  // values. The floor keeps perfectly even lines from making the tolerance 0.
  const float s = num::fmax_nan(1.4826f * mad, 0.00001f);
  const float r1 = num::fmax_nan(r0, 0.000001f);

  const auto is_ragged = [&](const LineStats& line) {
    const bool level_off = std::fabs(line.level - l0) > 6.0f * s;
    const bool texture_in = line.roughness >= 0.5f * r1 && line.roughness <= 1.5f * r1;
    // A line must be off in level and also unlike the middle in texture. One that is merely
    // brighter, say through a gradient, keeps its normal roughness and is not cut.
    return level_off && !texture_in;
  };
  const std::size_t examined = n / 10;
  std::size_t width = 0, good_run = 0;
  for (std::size_t k = 0; k < examined; ++k) {
    const LineStats& line = lines[from == WalkFrom::first ? k : n - 1 - k];
    if (is_ragged(line)) {
      // Good lines between ragged ones are included: ragged at k = 0 and 4 with good lines between
      // gives 5. The eighth good line in a row ends the walk.
      width = k + 1;
      good_run = 0;
    } else if (good_run == 7) {
      break;
    } else {
      ++good_run;
    }
  }
  return width;
}

RaggedWidths ragged_widths(std::span<const float> y, std::size_t width, std::size_t height) {
  const std::vector<LineStats> rows = row_stats(y, width, height);
  const std::vector<LineStats> cols = column_stats(y, width, height);
  return {ragged_width(rows, WalkFrom::first), ragged_width(rows, WalkFrom::last),
          ragged_width(cols, WalkFrom::first), ragged_width(cols, WalkFrom::last)};
}

float ramp_width(std::size_t width, std::size_t height) {
  return std::max(0.01f * static_cast<float>(std::min(width, height)), 1.0f);
}

std::vector<float> coverage_weight(std::size_t width, std::size_t height,
                                   const RaggedWidths& widths, float ramp_px) {
  std::vector<float> e(width * height);
  coverage_weight_into(width, height, widths, ramp_px, e);
  return e;
}

void coverage_weight_into(std::size_t width, std::size_t height, const RaggedWidths& widths, float ramp_px,
                          std::span<float> e) {
  if (e.size() < width * height) return;
  // The tiny floor avoids dividing by 0; a ramp of 0 then acts as a hard step.
  const float span = num::fmax_nan(ramp_px, 1e-9f);
  const float top = static_cast<float>(widths.top), bottom = static_cast<float>(widths.bottom);
  const float left = static_cast<float>(widths.left), right = static_cast<float>(widths.right);
  const float last_x = static_cast<float>(width) - 1.0f;
  const float last_y = static_cast<float>(height) - 1.0f;
  par::for_rows(height, width, [&](std::size_t b, std::size_t end) {
    for (std::size_t y = b; y < end; ++y) {
      const float fy = static_cast<float>(y);
      // Distance to the nearest usable edge, negative inside a margin. With top = 5, row 4 gives
      // -1 and is clamped to weight 0.
      const float dy = std::min(fy - top, (last_y - fy) - bottom);
      float* row = e.data() + y * width;
      for (std::size_t x = 0; x < width; ++x) {
        const float fx = static_cast<float>(x);
        const float d = std::min(dy, std::min(fx - left, (last_x - fx) - right));
        const float t = num::clamp(d / span, 0.0f, 1.0f);
        // Smoothstep, flat at both ends so that the ramp leaves no visible crease: t = 0.25 gives
        // 0.15625.
        row[x] = t * t * (3.0f - 2.0f * t);
      }
    }
  });
}

std::vector<std::size_t> coverage_interior(std::span<const float> coverage) {
  // Counted first: the list of a full frame is large, and growing it by
  // doubling would copy it several times.
  std::size_t count = 0;
  // Must use the same threshold as the loop below, or the reserved size would not fit the list.
  for (const float c : coverage) count += c > 0.99f ? 1 : 0;
  std::vector<std::size_t> out;
  out.reserve(count);
  for (std::size_t i = 0; i < coverage.size(); ++i)
    if (coverage[i] > 0.99f) out.push_back(i);
  return out;
}

}  // namespace nightloom::dualband

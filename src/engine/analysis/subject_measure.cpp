/*
 * Finds the bright object in a luminance plane and rates how much of the picture it covers. The
 * picture overload only extracts luminance; the plane overload takes a box from find_disc, derives
 * one threshold from sky and box brightness, and reuses it for the bright share and the border
 * test. is_large_subject judges the finished measure and needs the size of the same picture.
 */
#include "engine/analysis/subject_measure.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/planetary/frame_measures.hpp"
#include "imagebuf/imagebuf.hpp"
#include "util/overwrite_buffer.hpp"

namespace nightloom {
namespace {

// Partially reorders v, so callers pass a copy whose order no longer matters; k must be below
// v.size().
float select_at(std::vector<float>& v, std::size_t k) {
  const auto it = v.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(v.begin(), it, v.end());
  return *it;
}

// Needs n of at least 1, since n - 1 would wrap at zero; 101 samples at 0.98 give index 98.
std::size_t rounded_position(std::size_t n, double p) {
  return static_cast<std::size_t>(std::round(static_cast<double>(n - 1) * p));
}

}  // namespace

namespace target {

SubjectMeasure measure_subject(const ImageBuf& image) {
  if (image.width == 0 || image.height == 0 || image.channels == 0) return {};
  util::OverwriteVector<float> scratch;
  return measure_subject_of(imagebuf::luminance_plane(image, scratch), image.width, image.height);
}

SubjectMeasure measure_subject_of(std::span<const float> lum, std::size_t w, std::size_t h) {
  SubjectMeasure m;
  if (w == 0 || h == 0 || lum.size() != w * h) return m;
  const planetary::DiscEstimate box = planetary::find_disc(lum, w, h);
  // The box is clipped to the plane before it is used for indexing, while extent_px below keeps
  // the unclipped size.
  const std::size_t x1 = std::min(box.x1, w);
  const std::size_t y1 = std::min(box.y1, h);
  const std::size_t bw = x1 > box.x0 ? x1 - box.x0 : 0;
  const std::size_t bh = y1 > box.y0 ? y1 - box.y0 : 0;
  m.extent_px = static_cast<float>(std::max(box.x1 > box.x0 ? box.x1 - box.x0 : std::size_t{0},
                                            box.y1 > box.y0 ? box.y1 - box.y0 : std::size_t{0}));

  std::vector<float> samples;
  samples.reserve(lum.size() / 5 + 1);
  for (std::size_t i = 0; i < lum.size(); i += 5) samples.push_back(lum[i]);
  const float sky = samples.empty() ? 0.0f : select_at(samples, rounded_position(samples.size(), 0.05));

  float peak = sky;
  if (bw > 0 && bh > 0) {
    std::vector<float> inside;
    inside.reserve(bw * bh);
    for (std::size_t y = box.y0; y < y1; ++y) {
      for (std::size_t x = box.x0; x < x1; ++x) inside.push_back(lum[y * w + x]);
    }
    peak = select_at(inside, rounded_position(inside.size(), 0.98));
  }
  // With sky 0.1 and peak 0.5 the threshold is 0.2; a peak below the sky counts as no contrast,
  // which leaves the threshold at the sky level.
  const float t = sky + 0.25f * std::max(peak - sky, 0.0f);
  std::size_t above = 0;
  for (float v : lum) above += v > t ? 1 : 0;
  m.bright_fraction = static_cast<float>(above) / static_cast<float>(std::max<std::size_t>(w * h, 1));

  if (w > 2 && h > 2) {
    const auto row_counts = [&](std::size_t y) {
      std::size_t n = 0;
      for (std::size_t x = 0; x < w; ++x) n += lum[y * w + x] > t ? 1 : 0;
      return static_cast<float>(n) >= 0.2f * static_cast<float>(w);
    };
    const auto col_counts = [&](std::size_t x) {
      std::size_t n = 0;
      for (std::size_t y = 0; y < h; ++y) n += lum[y * w + x] > t ? 1 : 0;
      return static_cast<float>(n) >= 0.2f * static_cast<float>(h);
    };
    // Each test yields 0 or 1, hence a sum of 0 to 4.
    m.edges_touched = static_cast<std::uint64_t>(row_counts(1)) + row_counts(h - 2) +
                      col_counts(1) + col_counts(w - 2);
  }
  return m;
}

bool is_large_subject(const SubjectMeasure& m, std::size_t width, std::size_t height) {
  if (m.extent_px >= 1000.0f) return true;
  return std::max(width, height) >= 1000 && m.bright_fraction >= 0.3f && m.edges_touched >= 2;
}

}  // namespace target
}  // namespace nightloom

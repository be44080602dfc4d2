/*
 * Two measurements over a few decoded frames of a capture, each storing its result in the
 * VideoSource. One derives channel weights for a grey mix when a colour channel is almost empty;
 * the other masks small bright spots near the border that stay the same through the capture. Both
 * work from luminance and take their thresholds from sampled percentiles. When the evidence is too
 * thin they return without touching the source, so its fields keep their earlier values.
 */
#include "video/capture_measures.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "imagebuf/imagebuf.hpp"
#include "video/frames.hpp"

namespace nightloom::video {
namespace {

// The value at `rank_of(count)` of every `step`-th sample, sorted.
template <class Rank>
float sampled_rank(const std::vector<float>& values, std::size_t step, Rank rank_of) {
  std::vector<float> s;
  s.reserve(values.size() / step + 1);
  for (std::size_t i = 0; i < values.size(); i += step) s.push_back(values[i]);
  if (s.empty()) return 0.0f;
  // The clamp keeps the rank inside the sample; nth_element then places that one value without
  // sorting the rest.
  const std::size_t k = std::min(rank_of(s.size()), s.size() - 1);
  std::nth_element(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(k), s.end(),
                   [](float a, float b) { return a < b; });
  return s[k];
}

// The product is formed in 128 bits, so a huge frame count cannot overflow. With num below den the
// result stays below any non-zero n and is a valid frame index.
std::uint64_t fraction_of(std::uint64_t n, unsigned num, unsigned den) {
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(n) * num / den);
}

// Grows a mask by `r` pixels in every direction (a (2r+1)^2 box), separably.
std::vector<std::uint8_t> grow_mask(const std::vector<std::uint8_t>& mask, std::size_t w,
                                    std::size_t h, std::size_t r) {
  std::vector<std::uint8_t> rows(mask.size(), 0);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      if (mask[y * w + x] == 0) continue;
      // Subtracting first would wrap around for unsigned x < r. With r = 4, a pixel at x = 2 marks
      // columns 0 to 6.
      const std::size_t lo = x >= r ? x - r : 0;
      const std::size_t hi = std::min(w - 1, x + r);
      std::fill(rows.begin() + static_cast<std::ptrdiff_t>(y * w + lo),
                rows.begin() + static_cast<std::ptrdiff_t>(y * w + hi + 1), std::uint8_t{1});
    }
  }
  std::vector<std::uint8_t> out(mask.size(), 0);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      if (rows[y * w + x] == 0) continue;
      const std::size_t lo = y >= r ? y - r : 0;
      const std::size_t hi = std::min(h - 1, y + r);
      for (std::size_t yy = lo; yy <= hi; ++yy) out[yy * w + x] = 1;
    }
  }
  return out;
}

}  // namespace

void measure_grey_mix(VideoSource& source) {
  const std::uint64_t n = source.info.frame_count;
  std::array<double, 3> sums{};
  std::array<std::uint64_t, 3> saturated{};
  std::uint64_t count = 0;
  for (unsigned j = 0; j < 3; ++j) {
    // Takes the middle of each third of the capture: of 600 frames, 100, 300 and 500. A frame that
    // fails to decode or lacks three channels is passed over.
    auto frame = decode_frame(source, fraction_of(n, 2 * j + 1, 6));
    if (!frame || frame->channels != 3) continue;
    const std::vector<float> lum = imagebuf::luminance(*frame);
    const float p = sampled_rank(lum, 5, [](std::size_t c) { return c * 999 / 1000; });
    if (!(p > 0.0f)) continue;
    const std::size_t plane = frame->plane_size();
    const float* r = frame->data.data();
    for (std::size_t i = 0; i < plane; i += 3) {
      // Only pixels at least half as bright as the 99.9th percentile count, so the dark background
      // does not dilute the channel means.
      if (!(lum[i] >= 0.5f * p)) continue;
      for (std::size_t c = 0; c < 3; ++c) {
        const float v = r[c * plane + i];
        sums[c] += v;
        if (v >= 0.97f) ++saturated[c];
      }
      ++count;
    }
  }
  if (count < 500) return;
  std::array<double, 3> means{};
  for (std::size_t c = 0; c < 3; ++c) means[c] = sums[c] / static_cast<double>(count);
  const double floor = 0.03 * std::max({means[0], means[1], means[2], 0.0});
  // If every channel holds at least 3% of the strongest mean, no special mix is needed.
  if (means[0] >= floor && means[1] >= floor && means[2] >= floor) return;
  std::array<bool, 3> usable{};
  std::size_t k = 0;
  double total = 0.0;
  for (std::size_t c = 0; c < 3; ++c) {
    // A channel is left out if a quarter or more of its samples are near clipping or if it is
    // almost empty.
    usable[c] = saturated[c] * 4 < count && means[c] >= floor;
    if (usable[c]) {
      ++k;
      total += means[c];
    }
  }
  if (k == 0) return;
  const double target = total / static_cast<double>(k);
  for (std::size_t c = 0; c < 3; ++c) {
    // Scales each usable channel to the same share of the target. Unsaturated means 0.6, 0.2 and
    // 0.01 give a floor of 0.018 and a target of 0.4, hence weights 0.333, 1.0 and 0; the weighted
    // sum is 0.2 + 0.2 = 0.4.
    source.grey_weights[c] =
        usable[c] ? static_cast<float>(target / std::max(means[c], 1e-6) / static_cast<double>(k)) : 0.0f;
  }
  source.grey_mix = true;
}

// Regions are found in an early frame alone and then compared with a middle and a late one. All
// three must decode to the same size, because pixels are compared by index.
void find_static_blobs(VideoSource& source) {
  const std::uint64_t n = source.info.frame_count;
  std::array<std::vector<float>, 3> lum;
  std::size_t w = 0;
  std::size_t h = 0;
  const std::array<std::uint64_t, 3> picks{n / 10, n / 2, fraction_of(n, 9, 10)};
  for (std::size_t j = 0; j < 3; ++j) {
    auto frame = decode_frame(source, picks[j]);
    if (!frame) return;
    if (j == 0) {
      w = frame->width;
      h = frame->height;
    } else if (frame->width != w || frame->height != h) {
      return;
    }
    lum[j] = imagebuf::luminance(*frame);
  }
  const std::vector<float>& l0 = lum[0];
  if (w == 0 || h == 0 || l0.size() != w * h) return;
  const float sky = sampled_rank(l0, 7, [](std::size_t c) { return c / 10; });
  const float top = sampled_rank(l0, 7, [](std::size_t c) { return c * 999 / 1000; });
  const float span = top - sky;
  const float bright = sky + 0.3f * span;
  const float dark = sky + 0.1f * span;

  // 4-connected regions in raster order of their first pixel, labelled
  // through an explicit queue; `pixels` holds each region's pixels in turn.
  constexpr std::uint32_t none = 0xFFFFFFFFu;
  std::vector<std::uint32_t> label(w * h, none);
  std::vector<std::uint32_t> pixels;
  std::vector<std::size_t> starts;
  for (std::size_t seed = 0; seed < w * h; ++seed) {
    if (label[seed] != none || !(l0[seed] > bright)) continue;
    const auto id = static_cast<std::uint32_t>(starts.size());
    starts.push_back(pixels.size());
    label[seed] = id;
    pixels.push_back(static_cast<std::uint32_t>(seed));
    // The loop's bound grows as visit appends neighbours. Indices are used because push_back may
    // move the storage.
    for (std::size_t q = starts.back(); q < pixels.size(); ++q) {
      const std::size_t i = pixels[q];
      const std::size_t x = i % w;
      const std::size_t y = i / w;
      const auto visit = [&](std::size_t j) {
        // Labelling a pixel when it is queued, not when it is processed, keeps it from being
        // queued twice.
        if (label[j] == none && l0[j] > bright) {
          label[j] = id;
          pixels.push_back(static_cast<std::uint32_t>(j));
        }
      };
      if (x > 0) visit(i - 1);
      if (x + 1 < w) visit(i + 1);
      if (y > 0) visit(i - w);
      if (y + 1 < h) visit(i + w);
    }
  }
  const std::size_t regions = starts.size();
  // The largest region is taken as the subject and never masked, so a lone region leaves nothing
  // to test.
  if (regions < 2) return;
  // This end marker lets starts[r + 1] - starts[r] give the size of the last region too.
  starts.push_back(pixels.size());
  std::size_t largest = 0;
  for (std::size_t r = 1; r < regions; ++r) {
    if (starts[r + 1] - starts[r] >= starts[largest + 1] - starts[largest]) largest = r;
  }
  const std::size_t largest_size = starts[largest + 1] - starts[largest];
  constexpr std::array<std::array<int, 2>, 8> probes{
      {{5, 0}, {-5, 0}, {0, 5}, {0, -5}, {4, 4}, {4, -4}, {-4, 4}, {-4, -4}}};
  std::vector<std::uint8_t> mask(w * h, 0);
  bool any = false;
  for (std::size_t r = 0; r < regions; ++r) {
    const std::size_t size = starts[r + 1] - starts[r];
    // With a largest region of 8000 pixels, only regions of 20 to 400 pixels go on.
    if (r == largest || size < 20 || largest_size < 20 * size) continue;
    double change = 0.0;
    double sx = 0.0;
    double sy = 0.0;
    std::uint64_t probe_count = 0;
    std::uint64_t dark_count = 0;
    for (std::size_t q = starts[r]; q < starts[r + 1]; ++q) {
      const std::size_t i = pixels[q];
      const std::size_t x = i % w;
      const std::size_t y = i / w;
      change += (std::abs(l0[i] - lum[1][i]) + std::abs(l0[i] - lum[2][i])) / 2.0;
      sx += static_cast<double>(x);
      sy += static_cast<double>(y);
      for (const auto& [dx, dy] : probes) {
        const auto px = static_cast<std::ptrdiff_t>(x) + dx;
        const auto py = static_cast<std::ptrdiff_t>(y) + dy;
        if (px < 0 || py < 0 || px >= static_cast<std::ptrdiff_t>(w) ||
            py >= static_cast<std::ptrdiff_t>(h)) {
          continue;
        }
        const std::size_t j = static_cast<std::size_t>(py) * w + static_cast<std::size_t>(px);
        // Probes that land in the region itself say nothing about its surroundings.
        if (label[j] == r) continue;
        ++probe_count;
        if (l0[j] <= dark) ++dark_count;
      }
    }
    const double count = static_cast<double>(size);
    change /= count;
    const double mx = sx / count;
    const double my = sy / count;
    // Nine tenths in whole numbers: 45 dark probes of 50 just pass.
    const bool surrounded = probe_count > 0 && dark_count * 10 >= probe_count * 9;
    // Tests the centroid against the outer 15% on each side: in a frame 640 wide, x below 96 or
    // above 544.
    const bool near_edge = mx < 0.15 * static_cast<double>(w) || mx > 0.85 * static_cast<double>(w) ||
                           my < 0.15 * static_cast<double>(h) || my > 0.85 * static_cast<double>(h);
    if (surrounded && near_edge && change < 4.0 / 255.0) {
      for (std::size_t q = starts[r]; q < starts[r + 1]; ++q) mask[pixels[q]] = 1;
      any = true;
    }
  }
  if (!any) return;
  // Growing by 4 pixels takes in the soft rim that lies below the `bright` threshold.
  source.static_mask = grow_mask(mask, w, h, 4);
  source.static_fill = sky;
}

}  // namespace nightloom::video

/*
 * Resamples, warps, converts and measures planar float pictures. A warp traces an output pixel
 * back to a source position and lets the bilinear sampler turn that into a value; both point
 * samplers clamp the position to the picture before they index. The pixel passes run in parallel
 * over separate index ranges, so tasks share their inputs and write without locks. The plane
 * statistics rank a reduced list, either thinned samples or tile sky levels, and leave the picture
 * untouched.
 */
#include "imagebuf/imagebuf.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "engine/finishing/background.hpp"
#include "engine/pixels/resample.hpp"
#include "engine/stars/star_background.hpp"
#include "imagebuf/grid_plane.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom {

namespace {

// Pixels per work item of the element-wise passes.
constexpr std::size_t pixel_chunk = 65536;

}  // namespace

// The view points into this picture's storage, so it must not outlive it or a reallocation of
// `data`. The assert compares against the real sample count, not `channels`, and disappears in
// builds with NDEBUG; callers must pass an existing plane.
std::span<const float> ImageBuf::plane(std::size_t c) const {
  const std::size_t n = width * height;
  assert((c + 1) * n <= data.size());
  return {data.data() + c * n, n};
}

std::span<float> ImageBuf::plane_mut(std::size_t c) {
  const std::size_t n = width * height;
  assert((c + 1) * n <= data.size());
  return {data.data() + c * n, n};
}

ImageBuf ImageBuf::mono_to_rgb() const {
  const std::size_t n = plane_size();
  ImageBuf out(width, height, 3);
  // A picture whose data is shorter than one plane yields three planes of zeros at the stated
  // size.
  if (n == 0 || data.size() < n) return out;
  for (std::size_t c = 0; c < 3; ++c) {
    std::copy_n(data.begin(), n, out.data.begin() + static_cast<std::ptrdiff_t>(c * n));
  }
  return out;
}

ImageBuf ImageBuf::resize_clamped(std::size_t new_width, std::size_t new_height) const {
  if (new_width == width && new_height == height) return clone();
  ImageBuf out;
  out.width = new_width;
  out.height = new_height;
  out.channels = channels;
  // Planes are appended in order, which gives the planar layout; reserving the full size first
  // avoids reallocating between planes.
  out.data.reserve(new_width * new_height * channels);
  for (std::size_t c = 0; c < channels; ++c) {
    const std::vector<float> p =
        planetary::resample_separable(plane(c), width, height, new_width, new_height);
    out.data.insert(out.data.end(), p.begin(), p.end());
  }
  // Lanczos weights have negative lobes, so values next to a sharp edge can overshoot the input
  // range; the clamp removes that.
  clamp01_par(out.data);
  return out;
}

// Needs a non-empty picture: with a width or height of 0, the unsigned `width - 1` would wrap
// around. The plane index is not checked.
float ImageBuf::sample_bilinear(std::size_t c, float x, float y) const {
  const float max_x = static_cast<float>(width - 1);
  const float max_y = static_cast<float>(height - 1);
  x = num::clamp_keep_nan(x, 0.0f, max_x);
  y = num::clamp_keep_nan(y, 0.0f, max_y);
  const std::size_t x0 = num::sat_cast<std::size_t>(std::floor(x));
  const std::size_t y0 = num::sat_cast<std::size_t>(std::floor(y));
  // At the far edge the right neighbour folds onto the same column. With width 4 and x = 3.7, x is
  // clamped to 3, x0 and x1 are both 3 and fx is 0.
  const std::size_t x1 = std::min(x0 + 1, width - 1);
  const std::size_t y1 = std::min(y0 + 1, height - 1);
  const float fx = x - static_cast<float>(x0);
  const float fy = y - static_cast<float>(y0);
  const float* p = data.data() + c * width * height;
  const float p00 = p[y0 * width + x0];
  const float p10 = p[y0 * width + x1];
  const float p01 = p[y1 * width + x0];
  const float p11 = p[y1 * width + x1];
  // Blends along x on both rows, then along y between the results. With p00 = 0.2, p10 = 0.6 and
  // fx = 0.25, top is 0.3.
  const float top = p00 + fx * (p10 - p00);
  const float bottom = p01 + fx * (p11 - p01);
  return top + fy * (bottom - top);
}

namespace {
// Catmull-Rom (a = -0.5) weights for a fraction t.
void catmull_rom_weights(float t, float w[4]) {
  // The weights belong to the taps at -1, 0, +1 and +2 and sum to 1. For t = 0 they are 0, 1, 0,
  // 0, so a whole coordinate returns the stored sample; for t = 0.5 they are -0.0625, 0.5625,
  // 0.5625, -0.0625.
  const float t2 = t * t;
  const float t3 = t2 * t;
  w[0] = (t2 - 0.5f * t3) - 0.5f * t;
  w[1] = (1.5f * t3 - 2.5f * t2) + 1.0f;
  w[2] = 0.5f * t + (2.0f * t2 - 1.5f * t3);
  w[3] = 0.5f * t3 - 0.5f * t2;
}
}  // namespace

// The outer weights can be negative, so the result may lie outside the range of the 16 samples
// read; it is returned unclamped. Needs a non-empty picture, like sample_bilinear.
float ImageBuf::sample_bicubic(std::size_t c, float x, float y) const {
  x = num::clamp_keep_nan(x, 0.0f, static_cast<float>(width - 1));
  y = num::clamp_keep_nan(y, 0.0f, static_cast<float>(height - 1));
  const float fx = std::floor(x);
  const float fy = std::floor(y);
  // Signed indices are required because the first tap is one before the base and is -1 at the left
  // or top edge.
  const std::int64_t ix = num::sat_cast<std::int64_t>(fx);
  const std::int64_t iy = num::sat_cast<std::int64_t>(fy);
  float wx[4], wy[4];
  catmull_rom_weights(x - fx, wx);
  catmull_rom_weights(y - fy, wy);
  const std::int64_t max_x = static_cast<std::int64_t>(width) - 1;
  const std::int64_t max_y = static_cast<std::int64_t>(height) - 1;
  const float* p = data.data() + c * width * height;
  float result = 0.0f;
  for (int j = 0; j < 4; ++j) {
    // Taps beyond the border repeat the edge sample: in a picture at least three wide, ix = 0
    // reads columns 0, 0, 1 and 2.
    const std::int64_t row = num::clamp<std::int64_t>(iy - 1 + j, 0, max_y);
    float acc = 0.0f;
    for (int i = 0; i < 4; ++i) {
      const std::int64_t col = num::clamp<std::int64_t>(ix - 1 + i, 0, max_x);
      acc += p[row * static_cast<std::int64_t>(width) + col] * wx[i];
    }
    result += acc * wy[j];
  }
  return result;
}

void clamp01_par(std::span<float> samples) {
  par::for_chunks(samples.size(), pixel_chunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) samples[i] = num::clamp_keep_nan(samples[i], 0.0f, 1.0f);
  });
}

std::vector<float> grid_to_plane_par(const stars::BackgroundGrid& grid) {
  std::vector<float> out(grid.width * grid.height);
  // `out` was sized from the same grid, so the length check cannot refuse it and the result can be
  // ignored.
  grid_to_plane_into(grid, out);
  return out;
}

bool grid_to_plane_into(const stars::BackgroundGrid& grid, std::span<float> out) {
  const std::size_t w = grid.width;
  const std::size_t h = grid.height;
  if (out.size() != w * h) return false;
  par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      // The grid is sampled in coordinates where pixel 0 spans 0 to 1, hence the half-pixel offset
      // to its centre.
      const float cy = static_cast<float>(y) + 0.5f;
      float* row = out.data() + y * w;
      for (std::size_t x = 0; x < w; ++x) {
        row[x] = stars::sample_background(grid, grid.levels, static_cast<float>(x) + 0.5f, cy);
      }
    }
  });
  return true;
}

namespace imagebuf {

std::vector<float> luminance(const ImageBuf& image) {
  const std::size_t n = image.plane_size();
  if (image.channels <= 1) {
    // The minimum keeps the copy inside the data when a picture holds fewer samples than its size
    // implies.
    return {image.data.begin(), image.data.begin() + static_cast<std::ptrdiff_t>(std::min(n, image.data.size()))};
  }
  std::vector<float> out(n);
  luminance_into(image, out);
  return out;
}

std::span<const float> luminance_plane(const ImageBuf& image, util::OverwriteVector<float>& scratch) {
  const std::size_t n = image.plane_size();
  // A grey picture returns a view of its own samples and leaves `scratch` untouched, so later
  // writes to the picture show through the span.
  if (image.channels <= 1) return {image.data.data(), std::min(n, image.data.size())};
  scratch.resize(n);
  // An empty span here means the picture holds fewer samples than its planes need.
  if (!luminance_into(image, scratch)) return {};
  return scratch;
}

bool luminance_into(const ImageBuf& image, std::span<float> out) {
  const std::size_t n = image.plane_size();
  // Index of the plane used as blue: 1 for two planes, 2 for three or more, so a fourth plane is
  // ignored. With zero channels the subtraction wraps, but the next line rejects that shape before
  // any plane is read.
  const std::size_t last = std::min<std::size_t>(image.channels - 1, 2);
  if (image.channels < 2 || out.size() != n || image.data.size() < (last + 1) * n) return false;
  const float* r = image.data.data();
  const float* g = r + n;
  const float* b = r + last * n;
  par::for_chunks(n, pixel_chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) out[i] = luminance_of(r[i], g[i], b[i]);
  });
  return true;
}

ImageBuf warp_similarity(const ImageBuf& image, const SimilarityWarp& warp,
                         const ImageBuf& fallback) {
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  const std::size_t channels = image.channels;
  // The zero fill matters: pixels outside the source keep it when there is no fallback.
  ImageBuf out(w, h, channels);
  if (w == 0 || h == 0 || channels == 0) return out;
  const float rad = warp.angle_deg * 0.017453292f;
  const float s = std::sin(rad);
  const float k = std::cos(rad);
  const float max_x = static_cast<float>(w - 1);
  const float max_y = static_cast<float>(h - 1);
  const float fw = static_cast<float>(fallback.width);
  const float fh = static_cast<float>(fallback.height);
  const bool has_fallback = fallback.width > 0 && fallback.height > 0 && fallback.channels > 0;
  const std::size_t n = w * h;
  par::for_rows(h, w * channels, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const float dy = static_cast<float>(y) - warp.out_centre_y;
      for (std::size_t x = 0; x < w; ++x) {
        const float dx = static_cast<float>(x) - warp.out_centre_x;
        // Rotates the offset from the output centre and scales it into source pixels. Since this
        // maps output to source, a scale of 2 with no turn moves 20 source pixels for 10 output
        // pixels and shows the source at half size.
        const float rx = (k * dx - s * dy) * warp.scale;
        const float ry = (s * dx + k * dy) * warp.scale;
        const float sx = warp.shift_x + (warp.src_centre_x + rx);
        const float sy = warp.shift_y + (warp.src_centre_y + ry);
        const std::size_t o = y * w + x;
        // The bounds are tested before sampling because the sampler would otherwise smear the edge
        // pixels outwards. A NaN position fails these comparisons and takes the fallback path.
        if (sx >= 0.0f && sx <= max_x && sy >= 0.0f && sy <= max_y) {
          for (std::size_t c = 0; c < channels; ++c) out.data[c * n + o] = image.sample_bilinear(c, sx, sy);
        } else if (has_fallback) {
          // Stretches the fallback over the output and stops at its last pixel: for an output 100
          // wide and a fallback 50 wide, x = 99 gives 49.5, limited to 49.
          const float fxp = std::min(static_cast<float>(x) * fw / static_cast<float>(w), fw - 1.0f);
          const float fyp = std::min(static_cast<float>(y) * fh / static_cast<float>(h), fh - 1.0f);
          for (std::size_t c = 0; c < channels; ++c) {
            // A fallback with fewer planes repeats its last one, so a grey fallback fills all
            // planes of a colour output.
            out.data[c * n + o] = fallback.sample_bilinear(std::min(c, fallback.channels - 1), fxp, fyp);
          }
        }
      }
    }
  });
  return out;
}

void scale_about_level(std::span<float> samples, float level, float gain) {
  par::for_chunks(samples.size(), pixel_chunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      // `level` is the fixed point. With level 0.1 and gain 2, a sample of 0.3 becomes 0.5, while
      // 0.02 would become -0.06 and is raised to 0.
      const float d = samples[i] - level;
      const float scaled = d * gain;
      samples[i] = num::fmax_nan(level + scaled, 0.0f);
    }
  });
}

namespace {
// Every third sample of plane c from its first that passes `keep`.
template <class Keep>
std::vector<float> every_third(const ImageBuf& image, std::size_t c, Keep keep) {
  std::vector<float> v;
  if (c >= image.channels) return v;
  const auto p = image.plane(c);
  v.reserve(p.size() / 3 + 1);
  // The step is taken before the filter, so a rejected sample is not replaced by its neighbour and
  // the list may come out shorter than a third of the plane.
  for (std::size_t i = 0; i < p.size(); i += 3) {
    if (keep(p[i])) v.push_back(p[i]);
  }
  return v;
}
}  // namespace

float plane_percentile80(const ImageBuf& image, std::size_t c) {
  // Non-finite samples must go before ranking, as they would shift the percentile position.
  std::vector<float> v = every_third(image, c, [](float s) { return std::isfinite(s); });
  if (v.empty()) return 0.0f;
  // Ranked in the total order like every other selection here, so -0 stands before +0.
  return stats::select_in_place(v, (4 * v.size()) / 5);
}

float plane_median_positive(const ImageBuf& image, std::size_t c) {
  // Leaving out zeros keeps unfilled areas, such as those a warp leaves without a fallback, from
  // pulling the median down.
  std::vector<float> v = every_third(image, c, [](float s) { return std::isfinite(s) && s > 0.0f; });
  if (v.empty()) return 0.0f;
  return stats::upper_median(v);
}

std::optional<float> masked_plane_median(const ImageBuf& image, std::size_t c,
                                         std::span<const float> mask) {
  const std::size_t n = image.plane_size();
  if (mask.size() != n || c >= image.channels) return std::nullopt;
  const auto p = image.plane(c);
  // Thins large planes: 1,000,000 pixels give a stride of 5 and 200,000 candidates. Below 200,000
  // pixels the division gives 0, and the maximum restores a stride of 1 so that the loop advances.
  const std::size_t stride = std::max<std::size_t>(n / 200000, 1);
  std::vector<float> v;
  v.reserve(n / stride + 1);
  for (std::size_t i = 0; i < n; i += stride) {
    const float s = p[i];
    if (mask[i] > 0.5f && std::isfinite(s) && s != 0.0f) v.push_back(s);
  }
  // Too few values return none, not 0, so the caller can tell a missing estimate from a measured
  // one.
  if (v.size() < 256) return std::nullopt;
  return stats::upper_median(v);
}

float plane_sky_median(const ImageBuf& image, std::size_t c) {
  if (c >= image.channels || image.plane_size() == 0) return 0.0f;
  // Tile side follows the width within limits: 480 gives 20, raised to 24; 1,200 gives 50; 6,000
  // gives 250, lowered to 128.
  const std::size_t tile = num::clamp<std::size_t>(image.width / 24, 24, 128);
  const stars::BackgroundGrid grid =
      stars::background_grid(image.plane(c), image.width, image.height, tile);
  std::vector<float> sky = background::sky_samples(grid.coverage, grid.levels);
  if (sky.empty()) return 0.0f;
  return stats::upper_median(sky);
}

}  // namespace imagebuf
}  // namespace nightloom

#include "pipeline/stack/frame_preparation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/raw/cosmetic.hpp"
#include "engine/stacking/drizzle.hpp"
#include "imagebuf/loader.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {
namespace {

/// Level and spread look at one luminance sample in this many.
constexpr std::size_t sample_stride = 11;
constexpr float spread_floor = 1e-7f;

/// Level and spread of a sample list (may be reordered); level 0 and
/// spread 1 for an empty one.
LevelAndSpread of_samples(std::vector<float>& samples) {
  if (samples.empty()) return {};
  std::vector<float> work = samples;
  const float level = stats::upper_median(work);
  // fmax_nan ignores a NaN spread, giving the floor.
  const float spread = num::fmax_nan(stats::mad_sigma(samples, level), spread_floor);
  return {level, spread};
}

}  // namespace

std::expected<ImageBuf, std::string> prepare_frame(const PreparationContext& context,
                                                   std::size_t index) {
  if (index >= context.frame_paths.size()) {
    std::fputs("prepare_frame: frame index beyond the session's frames\n", stderr);
    std::abort();
  }
  ImageBuf image;
  {
    // Only the image is kept; the metadata is released here.
    auto loaded = load_frame(context.frame_paths[index], context.load_options);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    image = std::move(loaded->image);
  }
  const auto& masters = context.calibration;
  if (masters.bias || masters.dark || masters.flat) calibrate_light(image.data, masters);
  (void)cosmetic::repair_fixed_hot_pixels(image);
  if (!context.defects.empty()) fixedpattern::remove_fixed_pattern(image, context.defects);
  return image;
}

void calibrate_light(std::span<float> light, const calibrate::CalibrationMasters& masters) {
  const std::size_t n = light.size();
  // The dark already holds the bias; the bias stands in only when there is no dark.
  const calibrate::MasterFrame& offset = masters.dark ? masters.dark : masters.bias;
  if (offset && offset->data.size() == n) {
    const float* m = offset->data.data();
    par::for_chunks(n, par::min_band_samples, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) light[i] -= m[i];
    });
  }
  if (masters.flat && masters.flat->data.size() == n) {
    const float* f = masters.flat->data.data();
    par::for_chunks(n, par::min_band_samples, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i)
        if (f[i] > flat_floor) light[i] /= f[i];  // a NaN flat is not above the floor
    });
  }
}

LevelAndSpread level_and_spread(const ImageBuf& image) {
  // Only every sample_stride-th grey value is needed: each is formed where
  // it is read, as imagebuf::luminance forms it, instead of a whole plane.
  const std::size_t n = image.plane_size();
  std::vector<float> samples;
  samples.reserve(n / sample_stride + 1);
  const auto keep = [&](float v) {
    if (std::isfinite(v)) samples.push_back(v);
  };
  if (image.channels <= 1) {
    const std::size_t m = std::min(n, image.data.size());
    for (std::size_t i = 0; i < m; i += sample_stride) keep(image.data[i]);
  } else if (const std::size_t last = std::min<std::size_t>(image.channels - 1, 2);
             image.data.size() >= (last + 1) * n) {
    const float* r = image.data.data();
    const float* g = r + n;
    const float* b = r + last * n;
    for (std::size_t i = 0; i < n; i += sample_stride) keep(imagebuf::luminance_of(r[i], g[i], b[i]));
  }
  return of_samples(samples);
}

LevelAndSpread level_and_spread_masked(const ImageBuf& image, std::span<const float> sky_weights) {
  const std::vector<float> lum = imagebuf::luminance(image);
  const std::size_t n = std::min(lum.size(), sky_weights.size());
  std::vector<float> samples;
  samples.reserve(n / sample_stride + 1);
  for (std::size_t i = 0; i < n; i += sample_stride)
    if (std::isfinite(lum[i]) && !(sky_weights[i] < 0.5f)) samples.push_back(lum[i]);
  return of_samples(samples);
}

OutlierMask outlier_mask(const ImageBuf& frame, const AffineTransform& to_reference,
                         const ImageBuf& stacked, float offset, float gain, float spread,
                         float reference_level) {
  OutlierMask out;
  out.mask = drizzle::outlier_mask(frame, to_reference, stacked, gain, offset,
                                   drizzle::outlier_tolerance(gain, spread, reference_level));
  out.left_out = static_cast<std::size_t>(std::count(out.mask.begin(), out.mask.end(), std::uint8_t{0}));
  return out;
}

}  // namespace nightloom::pipeline

#include "pipeline/session/frame_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/finishing/background.hpp"
#include "imagebuf/imagebuf.hpp"
#include "imagebuf/loader.hpp"
#include "engine/analysis/capture_recognition.hpp"

namespace nightloom::pipeline {
namespace {

/// Value at sorted position n / 2 (the upper middle for even n), by
/// selection; the input is reordered. 0 for an empty list.
float upper_median(std::vector<float>& v) {
  if (v.empty()) return 0.0f;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

float select_at(std::vector<float>& v, std::size_t k) {
  const auto it = v.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(v.begin(), it, v.end());
  return *it;
}

constexpr float min_noise = 0.0000001f;

}  // namespace

stars::StarDetectOptions frame_detect_options(bool pre_smooth) noexcept {
  stars::StarDetectOptions o = stars::standard_options();
  o.min_pixels = 5;
  o.max_star_pixels = 900;
  o.fill_cap = 40000;
  o.max_stars = 1500;
  o.tile_size = 64;
  o.threshold_sigma = 5.0f;
  o.saturation = 0.985f;
  o.max_fwhm = 30.0f;
  o.pre_smooth = pre_smooth;
  return o;
}

bool taken_with_small_smart_telescope(const FrameMeta& meta) {
  std::vector<std::optional<std::string>> texts;
  if (meta.camera) texts.push_back(meta.camera);
  if (meta.telescope) texts.push_back(meta.telescope);
  if (texts.empty()) return false;
  const auto model = capture_class::recognise_smart_telescope(texts);
  return model && model->aperture_mm && *model->aperture_mm <= 80.0;
}

FrameMetrics frame_metrics_of(std::span<const float> luminance, const stars::StarList& detection) {
  FrameMetrics m;
  const auto& all = detection.stars;
  m.star_count = all.size();
  m.streak_count = detection.blobs.size();
  for (const auto& b : detection.blobs) m.longest_streak = std::max(m.longest_streak, b.length);
  m.elongation_coherence = detection.elongation_coherence;
  m.eccentricity_centre = detection.eccentricity_centre;
  m.eccentricity_edge = detection.eccentricity_edge;
  m.saturated_fraction = detection.saturated_fraction;
  m.extended_fraction = detection.extended_fraction;

  // The star medians use the unsaturated stars when at least five remain.
  std::size_t unsaturated = 0;
  for (const auto& s : all) unsaturated += s.saturated ? 0 : 1;
  const bool only_unsaturated = unsaturated >= 5;
  std::vector<float> fwhm, ecc, ratio, peak;
  fwhm.reserve(all.size());
  ecc.reserve(all.size());
  ratio.reserve(all.size());
  peak.reserve(all.size());
  for (const auto& s : all) {
    if (only_unsaturated && s.saturated) continue;
    fwhm.push_back(s.fwhm);
    ecc.push_back(s.eccentricity);
    ratio.push_back(s.axis_ratio);
    peak.push_back(s.peak);
  }
  m.fwhm = upper_median(fwhm);
  m.eccentricity = upper_median(ecc);
  m.roundness = upper_median(ratio);

  const auto& grid = detection.background;
  auto levels = background::sky_samples(grid.coverage, grid.levels);
  auto noises = background::sky_samples(grid.coverage, grid.noises);
  m.background_level = upper_median(levels);
  m.background_noise = noises.empty() ? min_noise : std::max(upper_median(noises), min_noise);
  m.background_gradient = background::sky_spread(grid);

  if (all.size() < 5) {
    std::vector<float> finite;
    finite.reserve(luminance.size());
    for (float v : luminance) {
      if (std::isfinite(v)) finite.push_back(v);
    }
    if (!finite.empty()) {
      const std::size_t n = finite.size();
      const auto p99_at = static_cast<std::size_t>(std::round(static_cast<double>(n - 1) * 0.99));
      const float p99 = select_at(finite, p99_at);
      const float median = select_at(finite, n / 2);
      m.snr = std::max((p99 - median) / m.background_noise, 0.0f);
    }
  } else {
    for (float& p : peak) p /= m.background_noise;
    m.snr = upper_median(peak);
  }
  return m;
}

FrameAnalysis unreadable_frame(const std::string& path, std::string error) {
  FrameAnalysis a;
  if (auto info = read_frame_info(path)) {
    a.meta = std::move(*info);
  } else {
    a.meta.path = lossy_utf8(path);
    a.meta.file_name = path_file_name(path);
  }
  a.error = std::move(error);
  return a;
}

FrameAnalysis measure_frame(const std::string& path, std::optional<float> white_override) {
  const WhitePointHint hint =
      white_override ? WhitePointHint::fixed(*white_override) : WhitePointHint::automatic();
  auto loaded = load_frame(path, hint);
  if (!loaded) return unreadable_frame(path, std::move(loaded.error()));

  FrameAnalysis a;
  a.meta = std::move(loaded->meta);
  const ImageBuf& image = loaded->image;
  const bool smooth = a.meta.bayer_pattern.has_value() && taken_with_small_smart_telescope(a.meta);
  util::OverwriteVector<float> scratch;
  const std::span<const float> lum = imagebuf::luminance_plane(image, scratch);
  stars::StarList detection =
      stars::detect_stars(lum, image.width, image.height, frame_detect_options(smooth));
  a.metrics = frame_metrics_of(lum, detection);
  a.stars = std::move(detection.stars);
  a.blobs = std::move(detection.blobs);
  return a;
}

}  // namespace nightloom::pipeline

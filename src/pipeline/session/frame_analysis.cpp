#include "pipeline/session/frame_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/analysis/capture_recognition.hpp"
#include "engine/finishing/background.hpp"
#include "lib/memory_budget.hpp"
#include "imagebuf/imagebuf.hpp"
#include "imagebuf/loader.hpp"
#include "util/numeric.hpp"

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

/// One star's shape under a round Gaussian window: the ellipticity vector's
/// squared length less the share its pixel noise adds to it, that noise
/// share, and the windowed variance per axis.
struct WindowedShape {
  double excess = 0;    ///< e1^2 + e2^2 - noise share
  double noise = 0;     ///< expected e1^2 + e2^2 of pure noise
  double variance = 0;  ///< windowed second moment per axis, px^2
};

/// Measures one star with a round Gaussian window of variance `window_var`
/// centred on its windowed centroid (three refinements from the detection's
/// centroid). Nothing when the window leaves the plane or holds no light.
/// `wx` and `wy` hold the window's factors along the patch's columns and
/// rows (2 radius + 1 each), kept by the caller from star to star.
std::optional<WindowedShape> windowed_shape(std::span<const float> plane,
                                            const stars::BackgroundGrid& grid,
                                            const stars::StarRecord& star, double window_var,
                                            int radius, std::span<double> wx,
                                            std::span<double> wy) {
  const auto width = static_cast<std::int64_t>(grid.width);
  const auto height = static_cast<std::int64_t>(grid.height);
  const float level = stars::sample_background(grid, grid.levels, star.x + 0.5f, star.y + 0.5f);
  const float noise = stars::sample_background(grid, grid.noises, star.x + 0.5f, star.y + 0.5f);
  double cx = star.x, cy = star.y;
  // The window is separable: its factors along the patch's columns and rows.
  const std::size_t side = 2 * static_cast<std::size_t>(radius) + 1;
  const auto patch = [&](auto&& visit) {
    const auto x0 = static_cast<std::int64_t>(std::lround(cx)) - radius;
    const auto y0 = static_cast<std::int64_t>(std::lround(cy)) - radius;
    if (x0 < 0 || y0 < 0 || x0 + 2 * radius >= width || y0 + 2 * radius >= height) return false;
    for (std::size_t k = 0; k < side; ++k) {
      const double dx = static_cast<double>(x0) + static_cast<double>(k) - cx;
      const double dy = static_cast<double>(y0) + static_cast<double>(k) - cy;
      wx[k] = std::exp(-dx * dx / (2.0 * window_var));
      wy[k] = std::exp(-dy * dy / (2.0 * window_var));
    }
    for (std::size_t j = 0; j < side; ++j) {
      const auto y = y0 + static_cast<std::int64_t>(j);
      const float* row = plane.data() + static_cast<std::size_t>(y * width + x0);
      const double dy = static_cast<double>(y) - cy;
      for (std::size_t k = 0; k < side; ++k) {
        const float v = row[k];
        if (!std::isfinite(v)) continue;
        const double dx = static_cast<double>(x0) + static_cast<double>(k) - cx;
        visit(dx, dy, wx[k] * wy[j], static_cast<double>(v - level));
      }
    }
    return true;
  };
  for (int pass = 0; pass < 3; ++pass) {
    double sum = 0, sx = 0, sy = 0;
    if (!patch([&](double dx, double dy, double w, double i) {
          sum += w * i;
          sx += w * i * dx;
          sy += w * i * dy;
        })) {
      return std::nullopt;
    }
    if (!(sum > 0)) return std::nullopt;
    cx += sx / sum;
    cy += sy / sum;
  }
  // The moments, and beside them the sums that carry independent pixel
  // noise into e1 and e2 to first order: the variance of e1 is
  // noise^2 sum w^2 (a - e1 r^2)^2 / trace^2 with a = dx^2 - dy^2 (b = 2 dx dy
  // for e2), expanded so that one pass over the patch does.
  double sum = 0, qxx = 0, qyy = 0, qxy = 0;
  double aa = 0, ar = 0, bb = 0, br = 0, rr = 0;
  if (!patch([&](double dx, double dy, double w, double i) {
        const double xx = dx * dx, yy = dy * dy, xy = dx * dy;
        sum += w * i;
        qxx += w * i * xx;
        qyy += w * i * yy;
        qxy += w * i * xy;
        const double w2 = w * w, a = xx - yy, b = 2.0 * xy, r2 = xx + yy;
        aa += w2 * a * a;
        ar += w2 * a * r2;
        bb += w2 * b * b;
        br += w2 * b * r2;
        rr += w2 * r2 * r2;
      })) {
    return std::nullopt;
  }
  const double trace = qxx + qyy;
  if (!(sum > 0) || !(trace > 0)) return std::nullopt;
  const double e1 = (qxx - qyy) / trace, e2 = 2.0 * qxy / trace;
  const double v1 = aa - 2.0 * e1 * ar + e1 * e1 * rr;
  const double v2 = bb - 2.0 * e2 * br + e2 * e2 * rr;
  const double share =
      static_cast<double>(noise) * noise * std::max(v1 + v2, 0.0) / (trace * trace);
  return WindowedShape{e1 * e1 + e2 * e2 - share, share, trace / sum / 2.0};
}

/// The frame's eccentricity from its stars' shapes under one round Gaussian
/// window of 1.5 times the median star's width. A star's isophote moments
/// come from the few pixels above the detection threshold, so a faint round
/// star reads as elongated and their median sits near 0.5 whatever the
/// focus. Here each star's squared ellipticity is freed of its expected noise
/// share, the stars' weighted median is taken, and it is widened back by the
/// window's known narrowing of a Gaussian star before it becomes an
/// eccentricity, sqrt(1 - minor^2 / major^2). Nothing when no star can be
/// measured (every window leaves the plane).
std::optional<float> windowed_eccentricity(std::span<const float> plane,
                                           const stars::StarList& detection,
                                           std::span<const stars::StarRecord* const> stars,
                                           float median_fwhm) {
  const auto& grid = detection.background;
  if (stars.empty() || grid.width == 0 || plane.size() < grid.width * grid.height) {
    return std::nullopt;
  }
  const double sigma = std::max(static_cast<double>(median_fwhm), 1.0) / 2.3548;
  const double window_var = 2.25 * sigma * sigma;
  const int radius = static_cast<int>(std::min(std::ceil(3.0 * 1.5 * sigma) + 1.0, 40.0));
  // The brightest stars decide: a faint star's noise share gives it a
  // weight hundreds of times smaller, so past the brightest 600 the median
  // hardly moves while the work grows.
  std::vector<const stars::StarRecord*> brightest(stars.begin(), stars.end());
  constexpr std::size_t most = 600;
  if (brightest.size() > most) {
    std::nth_element(brightest.begin(), brightest.begin() + most, brightest.end(),
                     [](const stars::StarRecord* a, const stars::StarRecord* b) {
                       if (a->flux != b->flux) return num::TotalOrderLess{}(b->flux, a->flux);
                       return a < b;
                     });
    brightest.resize(most);
  }
  std::vector<WindowedShape> shapes;
  shapes.reserve(brightest.size());
  std::vector<double> wx(2 * static_cast<std::size_t>(radius) + 1), wy(wx.size());
  for (const auto* s : brightest) {
    if (auto shape = windowed_shape(plane, grid, *s, window_var, radius, wx, wy)) {
      shapes.push_back(*shape);
    }
  }
  // Stars whose noise alone would give an ellipticity above 0.25 say little.
  std::vector<WindowedShape> usable;
  for (const auto& s : shapes) {
    if (s.noise < 0.0625) usable.push_back(s);
  }
  if (usable.size() < 5) usable = std::move(shapes);
  if (usable.empty()) return std::nullopt;

  std::vector<float> excess, variances;
  excess.reserve(usable.size());
  variances.reserve(usable.size());
  for (const auto& s : usable) {
    excess.push_back(static_cast<float>(s.excess));
    variances.push_back(static_cast<float>(s.variance));
  }
  const double typical = std::sqrt(std::max(static_cast<double>(upper_median(excess)), 0.0));
  // The weighted median of the excesses: a star counts by the inverse square
  // of its excess's spread (its noise terms, plus a floor for shapes that
  // truly differ across the field, so that a few bright stars do not decide
  // alone). A median, because blends and small galaxies only ever add.
  std::vector<std::pair<double, double>> weighted;
  weighted.reserve(usable.size());
  double total = 0;
  for (const auto& s : usable) {
    const double spread = s.noise + 2.0 * typical * std::sqrt(s.noise) + 0.002;
    weighted.emplace_back(s.excess, 1.0 / (spread * spread));
    total += weighted.back().second;
  }
  std::sort(weighted.begin(), weighted.end());
  double below = 0, middle = 0;
  for (const auto& [value, weight] : weighted) {
    below += weight;
    middle = value;
    if (below >= total / 2) break;
  }
  const double windowed = std::sqrt(std::max(middle, 0.0));
  // A Gaussian star of variance v seen through a window of variance w has
  // variance vw / (v + w) and its ellipticity is narrowed by w / (v + w).
  const double seen = std::min(static_cast<double>(upper_median(variances)), 0.9 * window_var);
  const double measured = windowed * window_var / (window_var - seen);
  // Eccentricity climbs steeply from round (an ellipticity of 0.004 already
  // reads 0.09), so frames of equally round stars would differ by chance far
  // more than the grading's trailing steps. A floor of 0.105, about what
  // optics and seeing leave in real stars, is added in quadrature: round
  // frames read about 0.44 and steadily, the scale the grading's trailing
  // step (0.12) and the session's elongation sentence (from 0.45) are set
  // for; an ellipticity of 0.10 reads about 0.50, within the trailing step,
  // and one of 0.30 about 0.69, well beyond it.
  constexpr double floor = 0.105;
  const double ellipticity = std::min(std::hypot(measured, floor), 0.999);
  return static_cast<float>(std::sqrt(2.0 * ellipticity / (1.0 + ellipticity)));
}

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
  std::vector<float> fwhm, ratio, peak;
  std::vector<const stars::StarRecord*> used;
  fwhm.reserve(all.size());
  ratio.reserve(all.size());
  peak.reserve(all.size());
  used.reserve(all.size());
  for (const auto& s : all) {
    if (only_unsaturated && s.saturated) continue;
    fwhm.push_back(s.fwhm);
    ratio.push_back(s.axis_ratio);
    peak.push_back(s.peak);
    used.push_back(&s);
  }
  m.fwhm = upper_median(fwhm);
  // Stars too near the edges to be measured under a window keep the median
  // of their own moments.
  const auto windowed = windowed_eccentricity(luminance, detection, used, m.fwhm);
  if (windowed) {
    m.eccentricity = *windowed;
  } else {
    std::vector<float> ecc;
    ecc.reserve(used.size());
    for (const auto* s : used) ecc.push_back(s->eccentricity);
    m.eccentricity = upper_median(ecc);
  }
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

std::uint64_t measure_frame_cost_bytes(const PictureShape& shape) {
  // Measured on 16-bit FITS lights of 24 to 61 megapixels: a grey read
  // holds 9 bytes a pixel at its peak, a colour one (three planes, or a
  // mosaic demosaiced into three) 21. Counted: the float planes, the
  // luminance of a colour picture, the detection's thresholds (4 bytes) and
  // visited marks (1 byte), and a further plane for the smoothed copy of a
  // small telescope's mosaic or the sorted copy of a frame with few stars.
  // While it loads, the decoder's samples sit beside the planes (and a
  // mosaic's own plane beside the demosaiced ones). The fixed part is the
  // read's thread: its stack, heap and star lists.
  constexpr std::uint64_t plane = 4;
  const std::uint64_t planes = std::max<std::uint64_t>(shape.planes, 1);
  const std::uint64_t luminance = planes > 1 ? plane : 0;
  const std::uint64_t loading = shape.decoded_bytes_per_pixel + plane * planes + luminance;
  const std::uint64_t measuring = plane * planes + luminance + 5 + plane;
  return working_memory_bytes(shape.width, shape.height, std::max(loading, measuring), std::uint64_t{16} << 20);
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

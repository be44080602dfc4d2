/*
 * Finds where the bright subject of a plane lies, scores its sharpness, reads a body's name from a
 * text and crops a picture round the subject. The box and disc searches follow one path: a sparse
 * sampling gives sky and noise, these and a peak set thresholds, the centroid of the samples above
 * gives the centre, and the 98th percentile of distances gives the radius. When a step finds
 * nothing to measure they fall back to the whole frame. The crop rectangle is the found box,
 * widened and limited to the picture. The functions share no mutable state, so they can be called
 * in any order.
 */
#include "engine/planetary/frame_measures.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "engine/pixels/wavelet.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {

namespace {

constexpr std::size_t sky_stride = 7;
constexpr float pi_f = std::numbers::pi_v<float>;

/// Rows per reduction chunk: fixed by the width alone, so the partial sums
/// (and their order) never depend on the thread count.
std::size_t rows_per_chunk(std::size_t width) {
  // A plane wider than min_band_samples still gets one row per chunk, and a width of 0 does not
  // divide by zero.
  return std::max<std::size_t>(1, par::min_band_samples / std::max<std::size_t>(width, 1));
}

/// width*height when it fits and the plane holds that many samples; 0 otherwise.
std::size_t usable_count(std::span<const float> plane, std::size_t width, std::size_t height) {
  std::size_t n = 0;
  // The product is tested before use, as a wrapped one could pass the size check. A result of 0
  // leaves the callers an empty plane, which leads to their whole-frame answer.
  if (!num::mul_fits(width, height, n) || plane.size() < n) return 0;
  return n;
}

std::vector<float> every_seventh_finite(std::span<const float> plane) {
  std::vector<float> out;
  out.reserve(plane.size() / sky_stride + 1);
  // Steps through the plane as one run, not row by row: at width 100 the first row gives columns
  // 0, 7, ... 98 and the second starts at column 5.
  for (std::size_t i = 0; i < plane.size(); i += sky_stride) {
    if (std::isfinite(plane[i])) out.push_back(plane[i]);
  }
  return out;
}

/// Box corners round (cx, cy) at `half`, clipped to the frame; a NaN centre
/// saturates to the frame's edges.
void set_box(float cx, float cy, float half, std::size_t width, std::size_t height,
             std::size_t& x0, std::size_t& y0, std::size_t& x1, std::size_t& y1) {
  const auto fw = static_cast<float>(width);
  const auto fh = static_cast<float>(height);
  x0 = num::sat_cast<std::size_t>(num::fmax_nan(cx - half, 0.0f));
  y0 = num::sat_cast<std::size_t>(num::fmax_nan(cy - half, 0.0f));
  x1 = num::sat_cast<std::size_t>(num::fmin_nan(cx + half, fw));
  y1 = num::sat_cast<std::size_t>(num::fmin_nan(cy + half, fh));
  // A centre far outside the frame can still give corners beyond it, so each is limited to the
  // frame size.
  x0 = std::min(x0, width);
  y0 = std::min(y0, height);
  x1 = std::min(x1, width);
  y1 = std::min(y1, height);
  // Keeps the box at least one pixel wide and high, so x1 - x0 and y1 - y0 neither wrap nor reach
  // zero.
  if (x1 < x0 + 1) x1 = x0 + 1;
  if (y1 < y0 + 1) y1 = y0 + 1;
}

// Running sums for a centroid: w is the total weight, sx / w and sy / w the centre, n the sample
// count. They are doubles because a float sum over millions of samples loses the small terms.
struct Moments {
  double w = 0.0;
  double sx = 0.0;
  double sy = 0.0;
  std::size_t n = 0;
};

/// Sky-weighted moments of the samples above `threshold`, in row order.
Moments centroid_above(std::span<const float> plane, std::size_t width, std::size_t height,
                       float threshold, float sky) {
  return par::reduce_chunks(
      height, rows_per_chunk(width), Moments{},
      [&](std::size_t r0, std::size_t r1) {
        Moments m;
        for (std::size_t y = r0; y < r1; ++y) {
          const float* row = plane.data() + y * width;
          double row_w = 0.0, row_sx = 0.0, row_sy = 0.0;
          const auto fy = static_cast<double>(y);
          for (std::size_t x = 0; x < width; ++x) {
            const float v = row[x];
            if (v > threshold) {
              // Weighting by height above the sky keeps the background level out of the centre.
              // With sky 0.1, samples of 0.5 at x = 10 and 0.3 at x = 12 weigh 0.4 and 0.2 and
              // give x = 10.67. NaN fails the threshold test and is left out.
              const auto wt = static_cast<double>(v - sky);
              row_w += wt;
              row_sx += static_cast<double>(x) * wt;
              row_sy += fy * wt;
              ++m.n;
            }
          }
          // Sums go by row, then by chunk. This grouping is part of the result: another one would
          // change the last bits.
          m.w += row_w;
          m.sx += row_sx;
          m.sy += row_sy;
        }
        return m;
      },
      [](Moments a, const Moments& b) {
        a.w += b.w;
        a.sx += b.sx;
        a.sy += b.sy;
        a.n += b.n;
        return a;
      });
}

/// Distances (f32) from (cx, cy) of the samples above `threshold`.
std::vector<float> distances_above(std::span<const float> plane, std::size_t width,
                                   std::size_t height, float threshold, float cx, float cy) {
  // Each chunk returns a list of one list, so merging moves whole lists and the samples are copied
  // only once, into the final vector.
  std::vector<std::vector<float>> parts = par::reduce_chunks(
      height, rows_per_chunk(width), std::vector<std::vector<float>>{},
      [&](std::size_t r0, std::size_t r1) {
        std::vector<std::vector<float>> one(1);
        for (std::size_t y = r0; y < r1; ++y) {
          const float dy = static_cast<float>(y) - cy;
          const float* row = plane.data() + y * width;
          for (std::size_t x = 0; x < width; ++x) {
            if (row[x] > threshold) {
              const float dx = static_cast<float>(x) - cx;
              one[0].push_back(std::sqrt(dx * dx + dy * dy));
            }
          }
        }
        return one;
      },
      [](std::vector<std::vector<float>> acc, std::vector<std::vector<float>> part) {
        // Only part[0] is taken over, so the right operand has to be a single chunk's result.
        // Merging two gathered accumulators would lose lists.
        if (!part[0].empty()) acc.push_back(std::move(part[0]));
        return acc;
      });
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();
  std::vector<float> out;
  out.reserve(total);
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

/// The largest finite sample, or `start` when none is larger. Eight lanes
/// keep the loop free of branches; the maximum is the same in any order.
float finite_max(std::span<const float> values, float start) {
  constexpr float none = -std::numeric_limits<float>::infinity();
  std::array<float, 8> lane;
  lane.fill(start);
  std::size_t i = 0;
  for (; i + 8 <= values.size(); i += 8) {
    for (std::size_t j = 0; j < 8; ++j) {
      const float v = values[i + j];
      // NaN and infinities become minus infinity, which can never win the comparison.
      const float c = std::isfinite(v) ? v : none;
      lane[j] = lane[j] < c ? c : lane[j];
    }
  }
  float m = start;
  for (const float l : lane) m = m < l ? l : m;
  // Handles the up to seven samples left over: of 20 values, 16 go through the lanes and 4 through
  // here.
  for (; i < values.size(); ++i) {
    if (std::isfinite(values[i]) && values[i] > m) m = values[i];
  }
  return m;
}

bool any_above(std::span<const float> plane, float threshold) {
  return par::reduce_chunks(
             plane.size(), par::min_band_samples, 0,
             [&](std::size_t lo, std::size_t hi) {
               for (std::size_t i = lo; i < hi; ++i) {
                 // A chunk stops at its first hit; the others still run, and the results are
                 // joined with or.
                 if (plane[i] > threshold) return 1;
               }
               return 0;
             },
             [](int a, int b) { return a | b; }) != 0;
}

/// Sky and noise of the shared sampling: the upper median and its MAD sigma
/// (at least 1e-6; NaN counts as 1e-6).
std::pair<float, float> sampled_sky(std::vector<float>& samples) {
  const float sky = stats::upper_median(samples);
  const float noise = num::fmax_nan(stats::mad_sigma(samples, sky), 1e-6f);
  return {sky, std::isnan(noise) ? 1e-6f : noise};
}

SubjectBox whole_frame_box(std::size_t width, std::size_t height, float sky) {
  SubjectBox b;
  b.x1 = width;
  b.y1 = height;
  b.cx = static_cast<float>(width) * 0.5f;
  b.cy = static_cast<float>(height) * 0.5f;
  b.sky = sky;
  return b;
}

// Takes the centre as an argument because find_disc may already have a centroid when it gives up
// on the radius.
DiscEstimate whole_frame_disc(std::size_t width, std::size_t height, float cx, float cy) {
  DiscEstimate d;
  d.cx = cx;
  d.cy = cy;
  d.x1 = width;
  d.y1 = height;
  return d;
}

/// The solar re-estimation: when nothing of the plane stands above the first
/// thresholds, the sky and noise are taken again with sky_and_noise.
void solar_reestimate(std::span<const float> plane, std::vector<float>& samples, float peak,
                      float& sky, float& noise) {
  // If the disc fills most of the frame, the median lies on the disc itself. With sky 0.6, noise
  // 0.05 and peak 0.8 the threshold is max(0.65, 0.9) = 0.9, above everything, and the search
  // would find nothing. sky and noise change only in that case.
  const float t = num::fmax_nan(sky + 0.25f * (peak - sky), sky + 6.0f * noise);
  if (!any_above(plane, t)) {
    const auto [s, n] = sky_and_noise(samples, peak);
    sky = s;
    noise = n;
  }
}

}  // namespace

// Starts from the plain median and its spread, then checks whether the median sits on the subject
// instead of the sky; if so, and if the dark samples form a tight group, their median and spread
// are returned instead.
std::pair<float, float> sky_and_noise(std::span<float> samples, float peak) {
  if (samples.empty()) return {0.0f, 1e-6f};
  const float m = stats::upper_median(samples);
  const float sigma = num::fmax_nan(stats::mad_sigma(samples, m), 1e-6f);
  std::vector<float> copy(samples.begin(), samples.end());
  const float p10 = stats::percentile(copy, 0.1f);
  // A median more than a quarter of the way from the 10th percentile to the peak is suspect. With
  // median 0.6, percentile 0.05 and peak 0.8, 0.55 exceeds 0.1875, and samples below the midpoint
  // 0.325 are taken as dark.
  if (m - p10 > num::fmax_nan(peak - p10, 1e-6f) * 0.25f) {
    const float cut = (m + p10) / 2.0f;
    std::vector<float> dark;
    for (const float v : samples) {
      if (v < cut) dark.push_back(v);
    }
    // Fewer than 64 dark samples are too few for a steady median and spread.
    if (dark.size() >= 64) {
      const float m2 = stats::upper_median(dark);
      const float s2 = num::fmax_nan(stats::mad_sigma(dark, m2), 1e-6f);
      // The dark group must be narrow against its distance from the old median: for a gap of 0.55
      // its sigma has to be below 0.0275. A smooth gradient fails this and keeps the first
      // estimate.
      if (s2 < 0.05f * (m - m2)) return {m2, s2};
    }
  }
  return {m, sigma};
}

namespace {

SubjectBox disc_box_impl(std::span<const float> plane, std::span<const float> given_smooth,
                         std::size_t width, std::size_t height, DiscMode mode) {
  const std::size_t n = usable_count(plane, width, height);
  plane = plane.first(n);
  std::vector<float> samples = every_seventh_finite(plane);
  if (samples.empty()) return whole_frame_box(width, height, 0.0f);
  auto [sky, noise] = sampled_sky(samples);

  std::vector<float> own;
  // A given smoothed plane is used only when its size matches the sample count exactly. own has to
  // live as long as the smooth span that may point into it.
  if (given_smooth.size() != n) own = wavelet::atrous_smooth(plane, width, height, 1);
  const std::span<const float> smooth = given_smooth.size() == n ? given_smooth : own;
  const float start = sky;
  // Starting from the sky means the peak is never below it, so peak - sky cannot turn the
  // thresholds downward.
  const float peak = par::reduce_chunks(
      smooth.size(), par::min_band_samples, start,
      [&](std::size_t lo, std::size_t hi) { return finite_max(smooth.subspan(lo, hi - lo), start); },
      [](float a, float b) { return std::max(a, b); });

  if (mode == DiscMode::solar_stack) solar_reestimate(plane, samples, peak, sky, noise);

  // Two thresholds: the high one picks the bright core for the centre, the low one reaches the
  // faint rim for the size. With sky 0.1, peak 0.9 and noise 0.005 they are 0.3 and 0.132; the 6
  // sigma floor takes over when the noise is larger.
  const float core = num::fmax_nan(sky + 0.25f * (peak - sky), sky + 6.0f * noise);
  const float extent = num::fmax_nan(sky + 0.04f * (peak - sky), sky + 6.0f * noise);

  const Moments m = centroid_above(plane, width, height, core, sky);
  if (!(m.w > 0.0) || m.n == 0) return whole_frame_box(width, height, sky);
  const auto cx = static_cast<float>(m.sx / m.w);
  const auto cy = static_cast<float>(m.sy / m.w);

  std::vector<float> dist = distances_above(smooth, width, height, extent, cx, cy);
  // If no smoothed sample passes, the radius is that of a circle with the core's area: 314 samples
  // give about 10 px. Otherwise the 98th percentile keeps a few stray bright pixels far away from
  // stretching the box.
  const float r = dist.empty() ? std::sqrt(static_cast<float>(m.n) / pi_f)
                               : stats::percentile(dist, 0.98f);
  // Adds a quarter as margin: a radius of 40 gives a half side of 50, and it never falls below
  // 3.75.
  const float half = num::fmax_nan(r, 3.0f) * 1.25f;

  SubjectBox b;
  set_box(cx, cy, half, width, height, b.x0, b.y0, b.x1, b.y1);
  b.cx = cx;
  b.cy = cy;
  b.sky = sky;
  return b;
}

}  // namespace

SubjectBox find_disc_box(std::span<const float> plane, std::size_t width, std::size_t height,
                         DiscMode mode) {
  // The empty span cannot match a plane that has samples, so the smoothing is done inside.
  return disc_box_impl(plane, {}, width, height, mode);
}

SubjectBox find_disc_box(std::span<const float> plane, std::span<const float> smoothed,
                         std::size_t width, std::size_t height, DiscMode mode) {
  return disc_box_impl(plane, smoothed, width, height, mode);
}

// Unlike the box search, this uses the plane unsmoothed and a single threshold for both the centre
// and the radius, so faint outskirts do not count towards the disc.
DiscEstimate find_disc(std::span<const float> plane, std::size_t width, std::size_t height,
                       DiscMode mode) {
  const std::size_t n = usable_count(plane, width, height);
  plane = plane.first(n);
  const float half_w = static_cast<float>(width) * 0.5f;
  const float half_h = static_cast<float>(height) * 0.5f;
  std::vector<float> samples = every_seventh_finite(plane);
  if (samples.empty()) return whole_frame_disc(width, height, half_w, half_h);
  auto [sky, noise] = sampled_sky(samples);
  // The percentile works on a copy because solar_reestimate still needs the samples.
  std::vector<float> copy = samples;
  // The 99.9th percentile stands in for the maximum, so a few hot pixels do not raise the
  // threshold.
  const float peak = stats::percentile(copy, 0.999f);

  if (mode == DiscMode::solar_stack) solar_reestimate(plane, samples, peak, sky, noise);

  const float t = num::fmax_nan(sky + 0.25f * (peak - sky), sky + 6.0f * noise);
  const Moments m = centroid_above(plane, width, height, t, sky);
  // Written as a negation so that a NaN weight also ends here.
  if (!(m.w > 0.0)) return whole_frame_disc(width, height, half_w, half_h);
  const auto cx = static_cast<float>(m.sx / m.w);
  const auto cy = static_cast<float>(m.sy / m.w);

  std::vector<float> dist = distances_above(plane, width, height, t, cx, cy);
  if (dist.empty()) return whole_frame_disc(width, height, cx, cy);
  const float r = stats::percentile(dist, 0.98f);
  // The margin is 15 percent: a radius of 100 gives a half side of 115, with 4.6 as the least.
  const float half = num::fmax_nan(r, 4.0f) * 1.15f;

  DiscEstimate d;
  d.cx = cx;
  d.cy = cy;
  set_box(cx, cy, half, width, height, d.x0, d.y0, d.x1, d.y1);
  return d;
}

// Sums the squared difference between four times a pixel and its four neighbours. Flat areas and
// even ramps give 0, fine detail gives much. The result is a sum, not a mean, so scores compare
// only between regions of the same size.
double laplacian_energy(std::span<const float> plane, std::size_t width, std::size_t x0,
                        std::size_t x1, std::size_t y0, std::size_t y1) {
  if (width == 0) return 0.0;
  const std::size_t rows = plane.size() / width;
  x1 = std::min(x1, width);
  // Two columns are skipped at each side; a region of five columns or fewer
  // is too narrow to score.
  if (x1 <= x0 || x1 - x0 <= 5) return 0.0;
  if (rows < 3) return 0.0;
  // Rows y0 - 1 and y1 are read: keep both inside the plane.
  y0 = std::max<std::size_t>(y0, 1);
  y1 = std::min(y1, rows - 1);
  if (y1 <= y0) return 0.0;
  // For x0 = 0 and x1 = 10 the scored columns are 2 to 7.
  const std::size_t cx0 = x0 + 2;
  const std::size_t cx1 = x1 - 2;
  const float* p = plane.data();
  return par::reduce_chunks(
      y1 - y0, rows_per_chunk(width), 0.0,
      [&](std::size_t r0, std::size_t r1) {
        double sum = 0.0;
        for (std::size_t y = y0 + r0; y < y0 + r1; ++y) {
          const float* row = p + y * width;
          const float* up = row - width;
          const float* down = row + width;
          double row_sum = 0.0;
          for (std::size_t x = cx0; x < cx1; ++x) {
            const float c = row[x];
            // A lone pixel 0.1 above flat surroundings gives 0.4 here and adds 0.16, and each of
            // its four neighbours adds 0.01.
            const float l = 4.0f * c - row[x - 1] - row[x + 1] - up[x] - down[x];
            row_sum += static_cast<double>(l * l);
          }
          sum += row_sum;
        }
        return sum;
      },
      [](double a, double b) { return a + b; });
}

// Compares whole words, not parts: "sunset" does not match "sun". The first matching word in the
// name decides, not the table order, so "moon_jup" gives The Moon. The returned view points into
// the static table and stays valid.
std::optional<std::string_view> body_from_name(std::string_view name) {
  struct Word {
    std::string_view word;
    std::string_view body;
  };
  static constexpr std::array<Word, 19> table{{
      {"jupiter", "Jupiter"}, {"jup", "Jupiter"},   {"jove", "Jupiter"},  {"saturn", "Saturn"},
      {"sat", "Saturn"},      {"mars", "Mars"},     {"venus", "Venus"},   {"ven", "Venus"},
      {"mercury", "Mercury"}, {"merc", "Mercury"},  {"uranus", "Uranus"}, {"neptune", "Neptune"},
      {"nept", "Neptune"},    {"pluto", "Pluto"},   {"moon", "The Moon"}, {"luna", "The Moon"},
      {"lunar", "The Moon"},  {"sun", "The Sun"},   {"sol", "The Sun"},
  }};
  // Plain ASCII ranges do not depend on the locale; bytes of other characters act as separators.
  const auto is_alnum = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
  };
  std::size_t i = 0;
  std::array<char, 16> lower{};
  while (i < name.size()) {
    if (!is_alnum(name[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    bool digit = false;
    while (j < name.size() && is_alnum(name[j])) {
      digit = digit || (name[j] >= '0' && name[j] <= '9');
      ++j;
    }
    const std::size_t len = j - i;
    // Words with a digit are skipped, so "jup1" does not match. The length test keeps the copy
    // inside the 16-byte buffer; table words are much shorter, so no match is lost.
    if (!digit && len <= lower.size()) {
      for (std::size_t k = 0; k < len; ++k) {
        const char ch = name[i + k];
        lower[k] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
      }
      const std::string_view word(lower.data(), len);
      for (const Word& w : table) {
        if (w.word == word) return w.body;
      }
    }
    i = j;
  }
  return std::nullopt;
}

ImageBuf crop(const ImageBuf& image, const CropRect& rect) {
  // The far corners are limited first and the near ones to them, so the sizes cannot wrap. A
  // rectangle wholly outside the image becomes empty.
  const std::size_t x1 = std::min(rect.x1, image.width);
  const std::size_t y1 = std::min(rect.y1, image.height);
  const std::size_t x0 = std::min(rect.x0, x1);
  const std::size_t y0 = std::min(rect.y0, y1);
  const std::size_t w = x1 - x0;
  const std::size_t h = y1 - y0;
  // Counts the planes the data really holds, so a channel count larger than the data does not read
  // past its end.
  const std::size_t planes =
      image.plane_size() == 0 ? 0 : std::min(image.channels, image.data.size() / image.plane_size());
  ImageBuf out;
  out.width = w;
  out.height = h;
  out.channels = image.channels;
  out.data.resize(w * h * image.channels);
  for (std::size_t c = 0; c < planes; ++c) {
    const float* src = image.data.data() + c * image.plane_size();
    float* dst = out.data.data() + c * w * h;
    for (std::size_t y = 0; y < h; ++y) {
      std::copy_n(src + (y0 + y) * image.width + x0, w, dst + y * w);
    }
  }
  return out;
}

std::optional<CropRect> crop_box(const ImageBuf& image, DiscMode mode) {
  const std::vector<float> lum = imagebuf::luminance(image);
  const SubjectBox b = find_disc_box(lum, image.width, image.height, mode);
  // The margin is 70 percent of the longer side, at least 8 px: a 100 x 60 box gets 70 px on every
  // side and becomes 240 x 200 before it meets the frame's edges.
  std::size_t m = std::max(b.x1 - b.x0, b.y1 - b.y0) * 7 / 10;
  if (m <= 8) m = 8;
  CropRect r;
  // Saturating steps stop at 0 near the left and top edges, where a plain subtraction would wrap
  // to a huge value.
  r.x0 = num::sat_sub(b.x0, m);
  r.y0 = num::sat_sub(b.y0, m);
  r.x1 = std::min(num::sat_add(b.x1, m), image.width);
  r.y1 = std::min(num::sat_add(b.y1, m), image.height);
  // A crop has to be more than 32 px along both axes to be worth returning.
  if (r.x1 <= r.x0 + 32 || r.y1 <= r.y0 + 32) return std::nullopt;
  // A rectangle covering the whole picture cuts nothing. This is also where a failed search ends,
  // since its whole-frame box widens to the full size.
  if (r.x1 - r.x0 >= image.width && r.y1 - r.y0 >= image.height) return std::nullopt;
  return r;
}

}  // namespace nightloom::planetary

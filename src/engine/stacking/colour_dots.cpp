/*
 * Finds single pixels that stand out in one colour plane of a stacked three-channel picture and
 * lowers them to the level of their surroundings. The repair first decides from the frame count
 * and the dither measurement whether such dots are to be expected, then clones the picture. Noise
 * is estimated per plane on that clone, bands of rows are searched in parallel against it, and the
 * joined list of dots drives the writes into the live picture. Searching and ring medians read
 * only the clone, so no repair can change a later decision. A note for the user comes back only
 * when something was repaired.
 */
#include "engine/stacking/colour_dots.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <span>

#include "imagebuf/stats.hpp"
#include "util/parallel.hpp"

namespace nightloom::stackdots {

namespace {

// Height a dot needs above its surroundings, in units of the plane's noise; half of it is applied
// to the local ring's own spread.
constexpr float dot_k = 6.0f;
// Equals the radius of the widest ring, so a centre this far from every edge can be gathered
// without bounds checks.
constexpr std::size_t margin = 3;

struct Offset {
  int dx;
  int dy;
};

// The square ring of pixels at Chebyshev distance d; its order plays no part.
template <int D>
constexpr std::array<Offset, 8 * D> ring() {
  // The ring fills the array exactly: 5*5 - 3*3 = 16 offsets for D = 2, and 7*7 - 5*5 = 24 for D =
  // 3.
  std::array<Offset, 8 * D> out{};
  std::size_t n = 0;
  for (int dy = -D; dy <= D; ++dy) {
    for (int dx = -D; dx <= D; ++dx) {
      if (std::max(dx < 0 ? -dx : dx, dy < 0 ? -dy : dy) == D) out[n++] = {dx, dy};
    }
  }
  return out;
}

constexpr auto ring2 = ring<2>();
constexpr auto ring3 = ring<3>();

// The finite ring values around (x, y) in `buf`; returns their count.
template <std::size_t N>
std::size_t gather(std::span<const float> plane, std::size_t width, std::size_t x, std::size_t y,
                   const std::array<Offset, N>& offsets, std::array<float, N>& buf) {
  // The sums are signed so that negative offsets work. Nothing is checked against the picture's
  // edges: the caller must keep (x, y) at least the ring's radius inside.
  std::size_t n = 0;
  const auto cx = static_cast<std::ptrdiff_t>(x);
  const auto cy = static_cast<std::ptrdiff_t>(y);
  const auto w = static_cast<std::ptrdiff_t>(width);
  for (const Offset& o : offsets) {
    const float v = plane[static_cast<std::size_t>((cy + o.dy) * w + cx + o.dx)];
    if (std::isfinite(v)) buf[n++] = v;
  }
  return n;
}

// Upper median of the first n values of buf (NaN when n is 0).
template <std::size_t N>
float upper_median_of(std::array<float, N>& buf, std::size_t n) {
  if (n == 0) return std::numeric_limits<float>::quiet_NaN();
  return stats::upper_median(std::span<float>(buf.data(), n));
}

template <std::size_t N>
float ring_median(std::span<const float> plane, std::size_t width, std::size_t x, std::size_t y,
                  const std::array<Offset, N>& offsets) {
  std::array<float, N> buf;
  const std::size_t n = gather(plane, width, x, y, offsets, buf);
  return upper_median_of(buf, n);
}

// Runs the cheap rejections first and the medians of further rings last. For v = 0.5 over a ring
// median of 0.1, e is 0.4: noise must be below 0.067, the ring at distance 2 at most 0.16, the
// side neighbours at most 0.348 and the corners at most 0.268 on average.
bool test_dot(const ImageBuf& snap, const float (&noise)[3], std::size_t t, std::size_t x, std::size_t y) {
  const std::size_t w = snap.width;
  const auto plane = snap.plane(t);
  const std::size_t i = y * w + x;
  const float v = plane[i];
  const float n = noise[t];
  // The comparisons here and below are written negated so that a NaN on either side rejects the
  // pixel. A noise of 0 switches the whole plane off.
  if (!std::isfinite(v) || !(n > 0.0f)) return false;
  // A local maximum: no direct neighbour above it (an undefined one never blocks).
  const float up = plane[i - w];
  const float down = plane[i + w];
  const float left = plane[i - 1];
  const float right = plane[i + 1];
  const float ul = plane[i - w - 1];
  const float ur = plane[i - w + 1];
  const float dl = plane[i + w - 1];
  const float dr = plane[i + w + 1];
  for (const float nb : {up, down, left, right, ul, ur, dl, dr}) {
    if (v < nb) return false;
  }
  std::array<float, 24> sq3;
  const std::size_t n3 = gather(plane, w, x, y, ring3, sq3);
  if (n3 == 0) return false;
  // The median is not below the ring's smallest value, so v - min bounds e
  // from above: most noise peaks fail here without a selection.
  const float lowest = *std::min_element(sq3.begin(), sq3.begin() + static_cast<std::ptrdiff_t>(n3));
  if (!(v - lowest > dot_k * n)) return false;
  const float rm = stats::upper_median(std::span<float>(sq3.data(), n3));
  const float e = v - rm;
  if (!std::isfinite(e) || !(e > dot_k * n)) return false;
  std::array<float, 24> dev;
  for (std::size_t k = 0; k < n3; ++k) dev[k] = std::fabs(sq3[k] - rm);
  // 1.4826 scales a median absolute deviation to a standard deviation for normal noise. The dot
  // must exceed three of these, which guards against textured surroundings that the plane-wide
  // noise does not reflect.
  const float sr = 1.4826f * stats::upper_median(std::span<float>(dev.data(), n3));
  if (!std::isfinite(sr) || !(e > dot_k / 2.0f * sr)) return false;
  const float r2 = ring_median(plane, w, x, y, ring2);
  if (!std::isfinite(r2) || !(r2 - rm <= 0.15f * e)) return false;
  // Side and corner neighbours may hold part of the peak, but a broad one, such as a star, exceeds
  // these shares. An undefined neighbour makes the mean NaN and so rejects the pixel.
  const float edge = ((up - rm) + (down - rm) + (left - rm) + (right - rm)) / 4.0f;
  if (!(edge <= 0.62f * e)) return false;
  const float diag = ((ul - rm) + (ur - rm) + (dl - rm) + (dr - rm)) / 4.0f;
  if (!(diag <= 0.42f * e)) return false;
  for (std::size_t p = 0; p < 3; ++p) {
    if (p == t) continue;
    const auto other = snap.plane(p);
    // A real source tends to show in several colours, so a rise of more than a quarter of e at the
    // same place in another plane rejects the dot. An undefined rise does not.
    const float d = other[i] - ring_median(other, w, x, y, ring3);
    if (std::isfinite(d) && !(4.0f * d <= e)) return false;
  }
  return true;
}

}  // namespace

// Fewer than two frames never qualify. Four or more qualify only with an assessment of at least
// four frames that shows little movement.
bool dots_wanted(std::uint64_t frames, const std::optional<DitherAssessment>& dither) {
  if (!dither || dither->frames < 4) return frames == 2 || frames == 3;
  if (frames < 2) return false;
  if (frames <= 3) return true;
  return dither->phase_spread < 0.15f || dither->excursion < 1.5f;
}

// Spread of the pixels about their ring medians, so that smooth gradients and sky level cancel
// out. A result of 0 makes test_dot reject the whole plane.
float plane_dot_noise(const ImageBuf& snapshot, std::size_t plane_index) {
  const std::size_t w = snapshot.width;
  const std::size_t h = snapshot.height;
  if (w < 2 * margin + 1 || h < 2 * margin + 1) return 0.0f;
  const auto plane = snapshot.plane(plane_index);
  // Samples large planes sparsely: 6000 x 4000 pixels give a step of 120, while below 400000
  // pixels the step is 1.
  const std::size_t q = std::max<std::size_t>(w * h / 200000, 1);
  std::vector<float> residuals;
  residuals.reserve(200000);
  std::array<float, 24> buf;
  for (std::size_t i = margin * w + margin; i < (h - margin) * w; i += q) {
    const std::size_t x = i % w;
    if (x < margin || x >= w - margin) continue;
    const float v = plane[i];
    if (!std::isfinite(v)) continue;
    const std::size_t n = gather(plane, w, x, i / w, ring3, buf);
    if (n == 0) continue;
    const float r = stats::upper_median(std::span<float>(buf.data(), n));
    if (std::isfinite(r)) residuals.push_back(v - r);
  }
  if (residuals.empty()) return 0.0f;
  // The selection gets a writable span, so it works on a copy and leaves the residuals for the
  // steps below.
  std::vector<float> work = residuals;
  const float c = stats::upper_median(work);
  const float sigma = stats::mad_sigma(residuals, c);
  if (sigma > 0.0f) return sigma;
  // More than half of the residuals are equal: the root mean square of the
  // smallest 99 % keeps a lone outlier from deciding the noise.
  for (float& r : residuals) r = std::fabs(r);
  std::sort(residuals.begin(), residuals.end());
  const std::size_t keep = std::max<std::size_t>(residuals.size() * 99 / 100, 1);
  double sum = 0.0;
  for (std::size_t k = 0; k < keep; ++k) sum += static_cast<double>(residuals[k]) * residuals[k];
  return static_cast<float>(std::sqrt(sum / static_cast<double>(keep)));
}

// Any row range is accepted, since it is clamped to the rows where the widest ring fits.
std::vector<ColourDot> find_colour_dots(const ImageBuf& snapshot, const float (&noise)[3], std::size_t y_begin,
                                        std::size_t y_end) {
  std::vector<ColourDot> dots;
  const std::size_t w = snapshot.width;
  const std::size_t h = snapshot.height;
  if (snapshot.channels != 3 || w < 2 * margin + 1 || h < 2 * margin + 1) return dots;
  y_begin = std::max(y_begin, margin);
  y_end = std::min(y_end, h - margin);
  for (std::size_t y = y_begin; y < y_end; ++y) {
    for (std::size_t x = margin; x < w - margin; ++x) {
      for (std::size_t t = 0; t < 3; ++t) {
        if (test_dot(snapshot, noise, t, x, y)) dots.push_back({t, x, y});
      }
    }
  }
  return dots;
}

std::optional<std::string> repair_colour_dots(ImageBuf& image, std::uint64_t frames,
                                              const std::optional<DitherAssessment>& dither, const EnvLookup& env) {
  if (env) {
    if (const auto value = env("NIGHTLOOM_STACK_DOTS"); value && *value == "0") return std::nullopt;
  }
  if (!dots_wanted(frames, dither)) return std::nullopt;
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  if (image.channels != 3 || w < 8 || h < 8 || image.data.size() != w * h * 3) return std::nullopt;

  const ImageBuf snapshot = image.clone();
  float noise[3];
  for (std::size_t p = 0; p < 3; ++p) noise[p] = plane_dot_noise(snapshot, p);

  const std::size_t rows = h - 2 * margin;
  // A row holds 3 * w samples, so the quotient turns the minimum work per chunk into rows; very
  // wide pictures come down to one row.
  const std::size_t band = std::max<std::size_t>(1, par::min_band_samples / (3 * w) + 1);
  std::vector<ColourDot> dots = par::reduce_chunks(
      rows, band, std::vector<ColourDot>{},
      [&](std::size_t b, std::size_t e) { return find_colour_dots(snapshot, noise, b + margin, e + margin); },
      [](std::vector<ColourDot> acc, std::vector<ColourDot> part) {
        acc.insert(acc.end(), part.begin(), part.end());
        return acc;
      });
  if (dots.empty()) return std::nullopt;
  // More than 0.2 % of the pixel count, such as 48000 dots in 6000 x 4000, leaves the picture
  // untouched. Below 500 pixels even one dot is over the limit.
  if (static_cast<double>(dots.size()) > 0.002 * static_cast<double>(w) * static_cast<double>(h)) {
    return std::nullopt;
  }

  std::uint64_t repaired = 0;
  for (const ColourDot& dot : dots) {
    const std::size_t x = static_cast<std::size_t>(dot.x);
    const std::size_t y = static_cast<std::size_t>(dot.y);
    const float r = ring_median(snapshot.plane(dot.plane), w, x, y, ring2);
    if (!std::isfinite(r)) continue;
    auto plane = image.plane_mut(dot.plane);
    for (std::size_t yy = y - 1; yy <= y + 1; ++yy) {
      for (std::size_t xx = x - 1; xx <= x + 1; ++xx) {
        float& s = plane[yy * w + xx];
        // Values are only ever lowered, and NaN stays as it is. Where the squares of two dots
        // overlap the smaller median wins, so the order of the list does not matter.
        if (s > r) s = r;
      }
    }
    ++repaired;
  }
  if (repaired == 0) return std::nullopt;
  // With four or more frames only poor dithering can have led here, so the advice differs from
  // that for a short stack.
  if (frames >= 4) {
    return fmt::format(
        "Repaired {} single-pixel colour dots: warm sensor pixels that stayed in the same place because the frames "
        "barely moved between exposures. Dithering the mount between frames lets the stack remove them.",
        repaired);
  }
  return fmt::format(
      "Repaired {} single-pixel colour dots: warm sensor pixels that a stack of {} frames cannot reject. More "
      "frames, or dark frames, remove them.",
      repaired, frames);
}

std::optional<std::string> repair_colour_dots(ImageBuf& image, std::uint64_t frames,
                                              const std::optional<DitherAssessment>& dither) {
  return repair_colour_dots(image, frames, dither, process_environment());
}

}  // namespace nightloom::stackdots

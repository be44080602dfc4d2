/*
 * Finds the transform that lays one picture over another from their content. Both luminance planes
 * are binned, high-passed and windowed, and the frame's plane is turned through a row of trial
 * angles, each correlated against one shared reference spectrum. The resulting peaks are sorted
 * and a few are tried in turn: star pairs near a peak's predicted positions must yield a precise
 * transform that still agrees with the peak. If none does, the strongest peak is used to warp the
 * full-size frame, shifts measured in separate tiles are fitted, and that fit is checked before it
 * is returned. Parallel tasks write to their own slots or rows, which are gathered in index order
 * afterwards, so the thread count does not affect the outcome.
 */
#include "engine/registration/correlate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "engine/registration/fft.hpp"
#include "engine/registration/match.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::corralign {
namespace {

constexpr float deg_to_rad = 0.017453292f;
constexpr float rad_to_deg = 57.29578f;

// ---- alignment constants
constexpr std::size_t reduced_size = 256;      // longer side of the coarse planes, at most
// With half-degree steps this reaches 20 degrees either side of the centre, 81 turns in total.
constexpr std::int64_t trial_half_span = 40;   // trial steps either side of the centre
constexpr float min_peak_ratio = 3.0f;         // a clear peak
constexpr float min_hinted_peak_ratio = 2.0f;  // a peak that agrees with the hint
constexpr float hint_agreement_deg = 1.0f;  // a candidate this close to the hint is the hinted one
constexpr float star_turn_agreement_deg = 1.0f;  // star solution vs. candidate turn
constexpr float star_hint_agreement_deg =
    1.5f;  // star solution vs. hint, for a weak hinted candidate
constexpr std::size_t tries_from_top = 3;
// Half of one half-degree trial step, so the largest turn error the angle grid leaves when the
// true turn lies within its range.
constexpr float quarter_degree_rad = 0.004363323f;
constexpr std::size_t min_star_pairs = 5;
constexpr float star_fit_scale_min = 0.99f;
constexpr float star_fit_scale_max = 1.01f;
constexpr float min_overlap = 0.25f;
// Used twice: as the least frame side accepted at all, and as the least tile side the fine step
// works with.
constexpr std::size_t min_tile_side = 128;
constexpr std::size_t max_tile_side = 512;
constexpr std::size_t min_good_tiles = 3;
constexpr float max_tile_residual_px = 1.0f;
constexpr float max_tile_turn_deg = 0.5f;
constexpr float tile_scale_min = 0.995f;
constexpr float tile_scale_max = 1.005f;

// The eleven normalised Gaussian weights of sigma 1.5 for offsets -5..5.
constexpr std::array<float, 11> smooth_weights{
    0.0010283804f, 0.0075987563f, 0.036000773f, 0.10936069f,   0.21300554f,  0.26601174f,
    0.21300554f,   0.10936069f,   0.036000773f, 0.0075987563f, 0.0010283804f};

// Gives 1 for an input of 0 or 1, and v itself when it already is a power of two. For example 500
// gives 512. The input must not exceed the largest power of two that std::size_t can hold, as the
// loop ends when p reaches it.
std::size_t next_power_of_two(std::size_t v) {
  std::size_t p = 1;
  while (p < v) p <<= 1;
  return p;
}

// ---- correlation internals

struct Spectrum {
  std::vector<float> re;
  std::vector<float> im;
};

// Forward transform of a real plane. A plane shorter than n * n is filled up with zeros and a
// longer one is cut, so both arrays have exactly the size fft2 is given.
Spectrum spectrum_of(std::span<const float> plane, std::size_t n) {
  Spectrum s;
  s.re.assign(plane.begin(),
              plane.begin() + static_cast<std::ptrdiff_t>(std::min(plane.size(), n * n)));
  s.re.resize(n * n, 0.0f);
  s.im.assign(n * n, 0.0f);
  fft2(s.re, s.im, n, false);
  return s;
}

// Cyclic distance between two indices along an axis of length n.
std::size_t cyclic_distance(std::size_t u, std::size_t v, std::size_t n) {
  // Adding n before subtracting keeps the unsigned difference from wrapping; u and v must be below
  // n. For n = 512, u = 510 and v = 1, a is 509 and b is 3, so the distance is 3 across the
  // border.
  const std::size_t a = (u + n - v) % n, b = (v + n - u) % n;
  return std::min(a, b);
}

// Peak, second peak and sub-pixel position of a correlation surface.
std::optional<Correlation> analyse_peak(std::span<const float> r, std::size_t n) {
  float p = -std::numeric_limits<float>::infinity();
  std::size_t px = 0, py = 0;
  for (std::size_t i = 0; i < n * n; ++i) {
    // NaN compares false and is passed over, and the strict comparison keeps the first of several
    // equal maxima in row order.
    if (r[i] > p) {
      p = r[i];
      px = i % n;
      py = i / n;
    }
  }
  if (!std::isfinite(p) || !(p > 0.0f)) return std::nullopt;
  // Starts at 0, so the runner-up is never negative. The 7 x 7 block around the peak is left out,
  // wrapping at the borders, because the flanks of the peak itself would otherwise be taken for a
  // rival.
  float q = 0.0f;
  for (std::size_t y = 0; y < n; ++y) {
    const bool far_y = cyclic_distance(y, py, n) > 3;
    for (std::size_t x = 0; x < n; ++x) {
      const float v = r[y * n + x];
      if (!std::isfinite(v)) continue;
      if ((far_y || cyclic_distance(x, px, n) > 3) && v > q) q = v;
    }
  }
  // Vertex of the parabola through the peak p and its two neighbours l and g, as an offset from
  // the peak index. With l = 0.5, p = 1.0 and g = 0.7, den is -0.8 and the offset 0.125, towards
  // the higher neighbour. A nearly flat triple has no usable vertex and gives 0.
  const auto offset = [p](float l, float g) {
    const float den = (l - 2.0f * p) + g;
    if (std::fabs(den) < 1e-9f) return 0.0f;
    return num::clamp((l - g) * 0.5f / den, -0.5f, 0.5f);
  };
  const float ddx = offset(r[py * n + (px + n - 1) % n], r[py * n + (px + 1) % n]);
  const float ddy = offset(r[((py + n - 1) % n) * n + px], r[((py + 1) % n) * n + px]);
  // The surface is cyclic, so indices above n / 2 stand for negative shifts: with n = 512, index
  // 500 means -12, while 256 stays +256.
  const auto whole = [n](std::size_t v) {
    return v > n / 2
               ? static_cast<float>(static_cast<std::int64_t>(v) - static_cast<std::int64_t>(n))
               : static_cast<float>(v);
  };
  // The floor on q keeps the division finite when nothing outside the neighbourhood is positive;
  // the score is then very large.
  return Correlation{whole(px) + ddx, whole(py) + ddy, p / std::max(q, 1e-9f)};
}

// Correlates two spectra; `b` is consumed as scratch.
std::optional<Correlation> correlate_spectra(const Spectrum& a, Spectrum b, std::size_t n,
                                             bool normalise) {
  par::for_rows(n, n, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t i = y0 * n; i < y1 * n; ++i) {
      const float ar = a.re[i], ai = a.im[i], br = b.re[i], bi = b.im[i];
      // This is a times the complex conjugate of b. The order matters: it puts the peak at the
      // shift that carries b onto a, and swapping the two would flip the sign of dx and dy.
      float cr = ar * br + ai * bi;
      float ci = ai * br - ar * bi;
      if (normalise) {
        const float m = std::sqrt(cr * cr + ci * ci);
        // A bin of almost no magnitude has no meaningful phase, and dividing by it would raise
        // rounding noise to full weight. Such bins are dropped, as are those whose magnitude is
        // NaN, since the comparison then fails.
        if (m > 1e-12f) {
          cr /= m;
          ci /= m;
        } else {
          cr = 0.0f;
          ci = 0.0f;
        }
      }
      b.re[i] = cr;
      b.im[i] = ci;
    }
  });
  // Back to the spatial domain. Both planes were real, so the surface is read from the real part
  // alone.
  fft2(b.re, b.im, n, true);
  return analyse_peak(b.re, n);
}

std::unexpected<CorrAlignError> refuse(CorrAlignError e) { return std::unexpected(e); }

CorrAlignError too_small() { return {CorrAlignError::Kind::TooSmall}; }

CorrAlignError no_clear_peak(float ratio, float turn_deg) {
  CorrAlignError e{CorrAlignError::Kind::NoClearPeak};
  e.ratio = ratio;
  e.turn = turn_deg;
  return e;
}

CorrAlignError small_overlap(float fraction) {
  CorrAlignError e{CorrAlignError::Kind::SmallOverlap};
  e.percent = 100.0f * fraction;
  return e;
}

std::vector<Point2f> positions_of(std::span<const stars::StarRecord> list) {
  std::vector<Point2f> p;
  p.reserve(list.size());
  for (const auto& s : list) p.push_back({s.x, s.y});
  return p;
}

// Recovers the turn from the first matrix column. For a transform made by coarse_transform, where
// a is the cosine and c the sine, it returns that angle in degrees, between -180 and 180.
float turn_deg_of(const AffineTransform& t) { return std::atan2(t.c, t.a) * rad_to_deg; }

}  // namespace

// ------------------------------------------------------------ primitives

std::vector<float> bin_plane(std::span<const float> plane, std::size_t w, std::size_t h,
                             std::size_t bf) {
  if (bf == 0) return {};
  std::size_t n = 0;
  // The product is checked first because a wrapped w * h would let a short plane pass the size
  // test below.
  if (!num::mul_fits(w, h, n)) return {};
  const std::size_t ow = w / bf, oh = h / bf;
  // A plane shorter than its stated size is a programming error: zeros
  // rather than reads past its end.
  if (plane.size() < n) return std::vector<float>(ow * oh, 0.0f);
  if (bf == 1) return {plane.begin(), plane.begin() + static_cast<std::ptrdiff_t>(n)};
  std::vector<float> out(ow * oh);
  // The divisor stays bf * bf even when samples are missing, so gaps darken their block: with bf =
  // 2 the samples 4, 4, 4 and NaN give 3.
  const float inv = 1.0f / static_cast<float>(bf * bf);
  par::for_rows(oh, ow * bf * bf, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t oy = y0; oy < y1; ++oy) {
      for (std::size_t ox = 0; ox < ow; ++ox) {
        float sum = 0.0f;
        for (std::size_t y = oy * bf; y < (oy + 1) * bf; ++y) {
          for (std::size_t x = ox * bf; x < (ox + 1) * bf; ++x) {
            const float v = plane[y * w + x];
            if (std::isfinite(v)) sum += v;
          }
        }
        out[oy * ow + ox] = sum * inv;
      }
    }
  });
  return out;
}

std::vector<float> prepare_plane(std::span<const float> plane, std::size_t w, std::size_t h,
                                 std::size_t n) {
  std::vector<float> out(n * n, 0.0f);
  // A plane larger than the padded size is a programming error; it gets
  // no data rather than writes past the rows.
  if (w == 0 || h == 0 || w > n || h > n || plane.size() < w * h) return out;
  // The box grows with the plane, 16 samples for a side of 256, and the floor of 2 keeps it wider
  // than a single sample on small planes.
  const std::size_t r = std::max<std::size_t>(std::max(w, h) / 16, 2);

  // Summed-area table in f64, non-finite samples as 0; entry (x, y) holds
  // the sum of the samples above and left of (x, y).
  const std::size_t sw = w + 1;
  // The extra row and column of zeros let boxes touching the top or left edge use the same
  // four-corner formula. Double precision matters because a box sum is a small difference of large
  // running totals.
  std::vector<double> sat(sw * (h + 1), 0.0);
  for (std::size_t y = 0; y < h; ++y) {
    double row = 0.0;
    for (std::size_t x = 0; x < w; ++x) {
      const float v = plane[y * w + x];
      if (std::isfinite(v)) row += static_cast<double>(v);
      sat[(y + 1) * sw + x + 1] = sat[y * sw + x + 1] + row;
    }
  }

  // High-pass against the box mean.
  std::vector<float> hp(w * h);
  par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      // The box is half-open, from ya up to but excluding yb, and is cut at the plane's edges.
      // With r = 16 the first row of a plane at least 17 high averages rows 0 to 16, and count
      // below shrinks to match, so the edges are not biased by absent rows.
      const std::size_t ya = y >= r ? y - r : 0, yb = std::min(y + r, h - 1) + 1;
      for (std::size_t x = 0; x < w; ++x) {
        const float v = plane[y * w + x];
        // A gap enters the high-passed plane as 0 and is therefore part of the sample from which
        // the median is taken.
        if (!std::isfinite(v)) {
          hp[y * w + x] = 0.0f;
          continue;
        }
        const std::size_t xa = x >= r ? x - r : 0, xb = std::min(x + r, w - 1) + 1;
        const double sum =
            sat[yb * sw + xb] - sat[ya * sw + xb] - sat[yb * sw + xa] + sat[ya * sw + xa];
        const double count = static_cast<double>((xb - xa) * (yb - ya));
        hp[y * w + x] = static_cast<float>(static_cast<double>(v) - sum / count);
      }
    }
  });

  // Robust location and scale from a regular sample.
  const std::size_t total = w * h;
  // Takes every step-th value: 256 x 256 = 65536 samples give a step of 3 and 21846 values. Small
  // planes get a step of 1 and are used whole.
  const std::size_t step = std::max<std::size_t>(total / 20000, 1);
  std::vector<float> sample;
  sample.reserve(total / step + 1);
  for (std::size_t i = 0; i < total; i += step) sample.push_back(hp[i]);
  float m = 0.0f, sigma = 1e-6f;
  if (!sample.empty()) {
    const std::size_t mid = sample.size() / 2;
    // A partial sort is enough for a median. It reorders the sample, which does no harm as the
    // same values are then overwritten by their distances from m.
    std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(mid),
                     sample.end());
    m = sample[mid];
    for (float& v : sample) v = std::fabs(v - m);
    std::nth_element(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(mid),
                     sample.end());
    // The factor 1.4826 turns a median absolute deviation into a standard deviation for normally
    // distributed noise. The floor avoids dividing by zero on a flat plane.
    sigma = std::max(1.4826f * sample[mid], 1e-6f);
  }
  // The range is lopsided since stars stand far above the background: they keep much of their
  // contrast, yet a single very bright one cannot dominate the correlation.
  const float lo = m - 8.0f * sigma, hi = m + 40.0f * sigma;

  // Hann window along each axis.
  const auto window = [](std::size_t len) {
    std::vector<float> wv(len, 1.0f);
    if (len > 1) {
      for (std::size_t i = 0; i < len; ++i) {
        wv[i] = static_cast<float>(0.5 -
                                   0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) /
                                                  static_cast<double>(len - 1)));
      }
    }
    return wv;
  };
  const std::vector<float> wx = window(w), wy = window(h);
  par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        const float v = (num::clamp(hp[y * w + x], lo, hi) - m) / sigma;
        out[y * n + x] = (wy[y] * v) * wx[x];
      }
    }
  });
  return out;
}

std::vector<float> gaussian_smooth(std::span<const float> plane, std::size_t w, std::size_t h) {
  std::size_t n = 0;
  if (!num::mul_fits(w, h, n)) return {};
  // A plane shorter than its stated size is a programming error: zeros
  // rather than reads past its end.
  if (plane.size() < n) return std::vector<float>(n, 0.0f);
  std::vector<float> rows(n), out(n);
  if (w == 0 || h == 0) return out;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Signed bounds, because x + o and y + o go below 0 near the first column and row before they
  // are clamped.
  const auto last_x = static_cast<std::int64_t>(w) - 1, last_y = static_cast<std::int64_t>(h) - 1;
  par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const float* in = plane.data() + y * w;
      for (std::size_t x = 0; x < w; ++x) {
        if (!std::isfinite(in[x])) {
          rows[y * w + x] = nan;
          continue;
        }
        float sum = 0.0f;
        // Clamping repeats the edge sample. At x = 0, in a plane at least six wide, the offsets -5
        // to 0 all read sample 0, giving it about 0.633 of the total weight.
        for (std::int64_t o = -5; o <= 5; ++o) {
          const std::int64_t xi =
              std::clamp<std::int64_t>(static_cast<std::int64_t>(x) + o, 0, last_x);
          const float v = in[xi];
          if (std::isfinite(v)) sum += smooth_weights[static_cast<std::size_t>(o + 5)] * v;
        }
        rows[y * w + x] = sum;
      }
    }
  });
  // The column pass reads the finished row pass, so the two cannot be merged. Gaps were stored as
  // NaN in rows, which is how this pass recognises them.
  par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        if (!std::isfinite(rows[y * w + x])) {
          out[y * w + x] = nan;
          continue;
        }
        float sum = 0.0f;
        for (std::int64_t o = -5; o <= 5; ++o) {
          const std::int64_t yi =
              std::clamp<std::int64_t>(static_cast<std::int64_t>(y) + o, 0, last_y);
          const float v = rows[static_cast<std::size_t>(yi) * w + x];
          if (std::isfinite(v)) sum += smooth_weights[static_cast<std::size_t>(o + 5)] * v;
        }
        out[y * w + x] = sum;
      }
    }
  });
  return out;
}

std::vector<float> rotate_plane(std::span<const float> padded, std::size_t n, std::size_t bw,
                                std::size_t bh, float angle_rad) {
  std::vector<float> out(n * n, 0.0f);
  if (bw > n || bh > n || padded.size() < n * n) return out;  // programming error: no data
  const float cx = static_cast<float>(bw) / 2.0f, cy = static_cast<float>(bh) / 2.0f;
  const float cs = std::cos(angle_rad), sn = std::sin(angle_rad);
  const float x_end = static_cast<float>(bw) - 1.0f, y_end = static_cast<float>(bh) - 1.0f;
  par::for_rows(bh, bw, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      // Works backwards: each output pixel is turned by the negative angle to find its source,
      // which leaves no holes. The content thus turns the same way as in coarse_transform, so a
      // peak found on this plane describes the transform built from the same angle.
      const float ry = static_cast<float>(y) - cy;
      for (std::size_t x = 0; x < bw; ++x) {
        const float rx = static_cast<float>(x) - cx;
        const float xs = (cx + rx * cs) + ry * sn;
        const float ys = (cy + ry * cs) - rx * sn;
        // The strict upper bounds guarantee that the neighbours at ix + 1 and iy + 1 lie inside
        // the used area. Written as a negation, the test also rejects NaN coordinates before they
        // are cast to an index.
        if (!(xs >= 0.0f && xs < x_end && ys >= 0.0f && ys < y_end)) continue;
        const auto ix = static_cast<std::size_t>(xs), iy = static_cast<std::size_t>(ys);
        const float fx = xs - static_cast<float>(ix), fy = ys - static_cast<float>(iy);
        // Rows are n apart, not bw, since the plane is padded; p[n] is the sample directly below.
        const float* p = padded.data() + iy * n + ix;
        const float top = (1.0f - fx) * p[0] + fx * p[1];
        const float bottom = (1.0f - fx) * p[n] + fx * p[n + 1];
        out[y * n + x] = (1.0f - fy) * top + fy * bottom;
      }
    }
  });
  return out;
}

std::optional<Correlation> phase_correlate(std::span<const float> a, std::span<const float> b,
                                           std::size_t n, bool normalise) {
  if (!is_power_of_two(n)) return std::nullopt;
  return correlate_spectra(spectrum_of(a, n), spectrum_of(b, n), n, normalise);
}

// Looks at the centre alone, so a pure turn about it gives 1. In a 1000 x 1000 frame, moving the
// centre by (500, 400) gives 0.5 * 0.6 = 0.3. A NaN factor fails the comparison and yields 0.
float overlap_fraction(const AffineTransform& t, std::size_t w, std::size_t h) {
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  const Point2f c = t.apply(fw / 2.0f, fh / 2.0f);
  const float fx = 1.0f - std::fabs(c.x - fw / 2.0f) / fw;
  const float fy = 1.0f - std::fabs(c.y - fh / 2.0f) / fh;
  return fx > 0.0f && fy > 0.0f ? fx * fy : 0.0f;
}

// target must be at least as long as source, and source must not be empty, as the mean would then
// be 0 / 0.
float fit_residual(const AffineTransform& t, std::span<const Point2f> source,
                   std::span<const Point2f> target) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < source.size(); ++i) {
    const float ex = ((t.a * source[i].x + t.b * source[i].y) + t.tx) - target[i].x;
    const float ey = ((t.c * source[i].x + t.d * source[i].y) + t.ty) - target[i].y;
    sum += ex * ex + ey * ey;
  }
  return std::sqrt(sum / static_cast<float>(source.size()));
}

// -------------------------------------------------------------- alignment

std::string CorrAlignError::message() const {
  switch (kind) {
    case Kind::TooSmall:
      return "the frames differ in size or are too small";
    case Kind::NoClearPeak:
      return fmt::format(
          "no clear peak: the best was {:.1f} times the next at a turn of {:.1f} degrees (at least "
          "{:.0f} is needed)",
          ratio, turn, min_peak_ratio);
    case Kind::SmallOverlap:
      return fmt::format("the match would leave only {:.0f}% of the frame overlapping", percent);
    case Kind::TooFewTiles:
      return fmt::format(
          "only {} of {} tiles gave a clear, consistent peak (at least {} are needed)", good, tiles,
          min_good_tiles);
    case Kind::TilesDisagree:
      return fmt::format(
          "the tiles disagree: residual {:.2f} px, turn off by {:.2f} degrees, scale {:.4f}",
          residual, turn, scale);
  }
  return {};
}

// A 6000 x 4000 frame gets bf = 24, planes of 250 x 166 and n = 512. Doubling the longer side
// before rounding up leaves room for shifts of up to a whole plane without the picture wrapping
// onto itself.
CoarseGeometry coarse_geometry(std::size_t w, std::size_t h) {
  CoarseGeometry g;
  g.bf = std::max<std::size_t>((std::max(w, h) + reduced_size - 1) / reduced_size, 1);
  g.bw = w / g.bf;
  g.bh = h / g.bf;
  g.n = next_power_of_two(2 * std::max(g.bw, g.bh));
  return g;
}

std::pair<std::int64_t, std::int64_t> trial_steps(std::optional<float> hint_deg) {
  // A hint of 12.3 degrees gives k0 = 25 and steps -15 to 65, or -7.5 to 32.5 degrees. Rounding
  // saturates to 32 bits and is then widened, so adding the half span cannot overflow.
  const std::int64_t k0 = hint_deg ? num::round_sat<std::int32_t>(2.0f * *hint_deg) : 0;
  return {k0 - trial_half_span, k0 + trial_half_span};
}

AffineTransform coarse_transform(float angle_rad, float dx, float dy, std::size_t bf, std::size_t w,
                                 std::size_t h) {
  const float cx = static_cast<float>(w) / 2.0f, cy = static_cast<float>(h) / 2.0f;
  const float cs = std::cos(angle_rad), sn = std::sin(angle_rad);
  const float fbf = static_cast<float>(bf);
  // The last two terms take away where the turn alone would put the centre, so that the centre
  // ends up at itself plus bf times the shift. Without a turn, dx = 2 at bf = 24 gives a
  // translation of 48 pixels.
  return {cs,
          -sn,
          sn,
          cs,
          (fbf * dx + cx) - (cx * cs - cy * sn),
          (fbf * dy + cy) - (cy * cs + cx * sn)};
}

TileLayout tile_layout(std::size_t w, std::size_t h) {
  TileLayout layout;
  const std::size_t half = std::min(w, h) / 2;
  std::size_t t = 0;
  // A 6000 x 4000 frame stops at 512 through the cap; a short side of 200 gives 64. When half is 0
  // the loop never runs and t stays 0.
  for (std::size_t p = 1; p <= half && p <= max_tile_side; p <<= 1) t = p;
  layout.side = t;
  if (t == 0 || t > w || t > h) return layout;
  constexpr std::array<std::array<double, 2>, 5> places{
      {{0.5, 0.5}, {0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}}};
  // Centres a tile on the given fraction of the axis, then keeps it inside. For a length of 6000
  // and a side of 512, the fraction 0.25 gives 1500 - 256 = 1244. The negative case is caught
  // before the cast to an unsigned type.
  const auto origin = [t](double f, std::size_t len) {
    const double v = std::trunc(f * static_cast<double>(len) - static_cast<double>(t / 2));
    const std::size_t o = v < 0.0 ? 0 : static_cast<std::size_t>(v);
    return std::min(o, len - t);
  };
  for (const auto& [fx, fy] : places) {
    const std::pair<std::size_t, std::size_t> o{origin(fx, w), origin(fy, h)};
    // In tiny frames different places can round to one origin, and a tile listed twice would count
    // twice in the fit.
    if (std::find(layout.origins.begin(), layout.origins.end(), o) == layout.origins.end()) {
      layout.origins.push_back(o);
    }
  }
  return layout;
}

void sort_candidates(std::vector<CorrCandidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const CorrCandidate& a, const CorrCandidate& b) {
                     // A plain comparison of floats is no valid sort order once a NaN is present;
                     // the integer keys always are.
                     return num::total_order_key(a.score) > num::total_order_key(b.score);
                   });
}

std::expected<TryPlan, CorrAlignError> plan_tries(std::span<const CorrCandidate> sorted,
                                                  std::optional<float> hint_deg) {
  if (sorted.empty()) return refuse(no_clear_peak(0.0f, 0.0f));
  const CorrCandidate& top = sorted.front();
  TryPlan plan;
  if (hint_deg) {
    // The list is sorted, so the first hit is also the strongest candidate near the hint.
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (std::fabs(sorted[i].angle * rad_to_deg - *hint_deg) <= hint_agreement_deg &&
          sorted[i].score >= min_hinted_peak_ratio) {
        plan.hinted = i;
        break;
      }
    }
  }
  if (!plan.hinted && top.score < min_peak_ratio)
    return refuse(no_clear_peak(top.score, top.angle * rad_to_deg));
  for (std::size_t i = 0; i < sorted.size() && plan.tries.size() < tries_from_top; ++i) {
    if (sorted[i].score >= min_peak_ratio) plan.tries.push_back(i);
  }
  // Compares turns instead of indices. For example, with scores 5.0, 4.1, 3.6 and 2.4 and the last
  // one near the hint, the tries are 0, 1, 2 and then 3. A plan that is returned holds at least
  // one try.
  if (plan.hinted && std::none_of(plan.tries.begin(), plan.tries.end(), [&](std::size_t i) {
        return sorted[i].angle == sorted[*plan.hinted].angle;
      })) {
    plan.tries.push_back(*plan.hinted);
  }
  return plan;
}

std::expected<AffineTransform, CorrAlignError> align_by_correlation(
    const ImageBuf& frame, const ImageBuf& reference,
    std::span<const stars::StarRecord> frame_stars,
    std::span<const stars::StarRecord> reference_stars, std::optional<float> hint_deg) {
  const std::size_t w = frame.width, h = frame.height;
  if (w != reference.width || h != reference.height || w < min_tile_side || h < min_tile_side) {
    return refuse(too_small());
  }
  // A picture without samples has no luminance plane to read.
  if (frame.channels == 0 || reference.channels == 0 || frame.data.size() < w * h * frame.channels ||
      reference.data.size() < w * h * reference.channels) {
    return refuse(too_small());
  }

  // Coarse planes.
  const std::vector<float> lr = imagebuf::luminance(reference);
  const std::vector<float> lf = imagebuf::luminance(frame);
  const CoarseGeometry g = coarse_geometry(w, h);
  // Both pictures go through the same geometry, so a shift between the planes has one meaning for
  // the two of them.
  const std::vector<float> pr = prepare_plane(bin_plane(lr, w, h, g.bf), g.bw, g.bh, g.n);
  const std::vector<float> pf = prepare_plane(bin_plane(lf, w, h, g.bf), g.bw, g.bh, g.n);

  // Angle search: one correlation per trial turn, all against one reference spectrum.
  const Spectrum ref_spectrum = spectrum_of(pr, g.n);
  const auto [k_first, k_last] = trial_steps(hint_deg);
  const auto turns = static_cast<std::size_t>(k_last - k_first + 1);
  // One slot per turn, filled in any order but read back in turn order, which is what the stable
  // sort relies on to break ties.
  std::vector<std::optional<CorrCandidate>> slots(turns);
  par::for_each_index(turns, [&](std::size_t i) {
    const std::int64_t k = k_first + static_cast<std::int64_t>(i);
    const float theta = (static_cast<float>(k) / 2.0f) * deg_to_rad;
    // The zero turn uses the plane directly, avoiding both the interpolation and the last row and
    // column that rotate_plane leaves empty.
    const Spectrum moving =
        k == 0 ? spectrum_of(pf, g.n) : spectrum_of(rotate_plane(pf, g.n, g.bw, g.bh, theta), g.n);
    if (const auto r = correlate_spectra(ref_spectrum, moving, g.n, true)) {
      slots[i] = CorrCandidate{theta, r->dx, r->dy, r->score};
    }
  });
  std::vector<CorrCandidate> cands;
  for (const auto& s : slots) {
    if (s) cands.push_back(*s);
  }
  sort_candidates(cands);

  // Choosing what to try.
  const auto plan = plan_tries(cands, hint_deg);
  if (!plan) return refuse(plan.error());
  const std::optional<std::size_t> hinted = plan->hinted;
  // Valid because plan_tries has already refused an empty list.
  const CorrCandidate& top = cands.front();

  // Star confirmation.
  const std::vector<Point2f> ref_pos = positions_of(reference_stars);
  const std::vector<Point2f> frame_pos = positions_of(frame_stars);
  // Sums the position errors a correct candidate may have: a quarter degree seen at the frame's
  // corner, half a binned pixel, and 2 pixels of slack. For 6000 x 4000 with bf = 24 this is about
  // 15.7 + 12 + 2 = 29.7 pixels.
  const float pair_radius =
      std::hypot(static_cast<float>(w) / 2.0f, static_cast<float>(h) / 2.0f) * quarter_degree_rad +
      static_cast<float>(g.bf) / 2.0f + 2.0f;
  const reg::ReferenceGrid grid = reg::build_reference_grid(ref_pos, std::max(pair_radius, 1.0f));
  // Turns a coarse peak into a precise transform or gives nothing, in which case the next
  // candidate is tried. The pairs near the predicted positions give a first fit, which
  // match_to_transform then refines with the full star lists.
  const auto confirm = [&](const CorrCandidate& c,
                           bool weak_hinted) -> std::optional<AffineTransform> {
    const AffineTransform t = coarse_transform(c.angle, c.dx, c.dy, g.bf, w, h);
    if (overlap_fraction(t, w, h) < min_overlap) return std::nullopt;
    const reg::PointPairs pairs = reg::nearest_pairs(grid, ref_pos, frame_pos, t, pair_radius);
    if (pairs.frame.size() < min_star_pairs) return std::nullopt;
    const auto fit = reg::fit_affine(pairs.frame, pairs.reference);
    if (!fit) return std::nullopt;
    const float s = fit->scale();
    if (!(std::isfinite(s) && s >= star_fit_scale_min && s <= star_fit_scale_max))
      return std::nullopt;
    const auto m = reg::match_to_transform(*fit, reference_stars, frame_stars, w, h);
    if (!m) return std::nullopt;
    const float phi = turn_deg_of(m->transform);
    // A refined turn that has drifted from the peak means the stars settled on a different
    // solution, so stars and picture content no longer support each other.
    if (std::fabs(phi - c.angle * rad_to_deg) > star_turn_agreement_deg) return std::nullopt;
    // Reading the hint is valid here: weak_hinted requires a hinted candidate, and plan_tries sets
    // one only when there is a hint.
    if (weak_hinted && std::fabs(phi - *hint_deg) > star_hint_agreement_deg) return std::nullopt;
    // Checked again because the refinement may have moved the centre since the coarse test.
    if (overlap_fraction(m->transform, w, h) < min_overlap) return std::nullopt;
    return m->transform;
  };
  for (std::size_t i : plan->tries) {
    const bool weak_hinted = hinted && i == *hinted && cands[i].score < min_peak_ratio;
    if (auto t = confirm(cands[i], weak_hinted)) return *t;
  }
  // A top score below 3 gets this far only with the help of the hint, and that help ends with the
  // star check. From here on the top candidate has a clear peak.
  if (hinted && top.score < min_peak_ratio)
    return refuse(no_clear_peak(top.score, top.angle * rad_to_deg));

  // Fine step on the top candidate.
  const AffineTransform coarse = coarse_transform(top.angle, top.dx, top.dy, g.bf, w, h);
  if (const float o = overlap_fraction(coarse, w, h); o < min_overlap)
    return refuse(small_overlap(o));
  const TileLayout layout = tile_layout(w, h);
  // Frames with a shorter side from 128 to 255 pass the first size test but get tiles of 64, so
  // they can be aligned through their stars but not by this step.
  if (layout.side < min_tile_side) return refuse(too_small());
  // After the warp, frame and reference share one pixel grid, so the same origin cuts matching
  // tiles from both and just a small remaining shift has to be measured.
  const ImageBuf warped = reg::warp_affine(frame, coarse, w, h);
  const std::vector<float> sr = gaussian_smooth(lr, w, h);
  const std::vector<float> sf = gaussian_smooth(imagebuf::luminance(warped), w, h);
  const std::size_t ts = layout.side;
  const std::size_t n2 = next_power_of_two(2 * ts);
  std::vector<std::optional<TileShift>> tile_slots(layout.origins.size());
  par::for_each_index(layout.origins.size(), [&](std::size_t i) {
    const auto [x0, y0] = layout.origins[i];
    std::vector<float> fwin(ts * ts), rwin(ts * ts);
    std::size_t finite = 0;
    for (std::size_t y = 0; y < ts; ++y) {
      for (std::size_t x = 0; x < ts; ++x) {
        const std::size_t src = (y0 + y) * w + x0 + x;
        fwin[y * ts + x] = sf[src];
        rwin[y * ts + x] = sr[src];
        if (std::isfinite(sf[src])) ++finite;
      }
    }
    // At least 98% of the frame tile must hold data.
    if (finite * 50 < ts * ts * 49) return;
    // The reference tile goes first, so the shift carries the frame tile onto it. The spectrum
    // keeps its magnitudes here, unlike in the angle search.
    const auto r = phase_correlate(prepare_plane(rwin, ts, ts, n2), prepare_plane(fwin, ts, ts, n2),
                                   n2, false);
    if (!r || !(r->score >= min_peak_ratio)) return;
    const float cx = static_cast<float>(x0 + ts / 2), cy = static_cast<float>(y0 + ts / 2);
    const float rho =
        std::hypot(cx - static_cast<float>(w) / 2.0f, cy - static_cast<float>(h) / 2.0f);
    // The warp should leave a small error that grows with the distance from the centre. For a tile
    // at (1500, 1000) in a 6000 x 4000 frame with bf = 24, rho is about 1803 and the limit about
    // 44 pixels; a longer shift is taken as a false peak.
    if (!(std::hypot(r->dx, r->dy) <= 0.01f * rho + static_cast<float>(g.bf) + 2.0f)) return;
    tile_slots[i] = TileShift{cx, cy, r->dx, r->dy, r->score};
  });
  std::vector<TileShift> good;
  for (const auto& s : tile_slots) {
    if (s) good.push_back(*s);
  }
  if (good.size() < min_good_tiles) {
    CorrAlignError e{CorrAlignError::Kind::TooFewTiles};
    e.good = good.size();
    e.tiles = layout.origins.size();
    return refuse(e);
  }
  const auto back = coarse.inverse();
  if (!back) return refuse(too_small());
  std::vector<Point2f> sources, targets;
  for (const TileShift& t : good) {
    // What the reference shows at the tile centre lies at the centre minus the shift in the warped
    // frame. The inverse takes that point back to the original frame, so the fit maps frame pixels
    // to reference pixels directly and needs no combining with the coarse transform.
    sources.push_back(back->apply(t.cx - t.dx, t.cy - t.dy));
    targets.push_back({t.cx, t.cy});
  }
  const auto fit = reg::fit_affine(sources, targets);
  if (!fit) return refuse(too_small());
  const float residual = fit_residual(*fit, sources, targets);
  const float turn = std::fabs(turn_deg_of(*fit) - top.angle * rad_to_deg);
  const float scale = fit->scale();
  // The explicit finiteness test is needed because a NaN scale would pass both range comparisons.
  if (residual > max_tile_residual_px || turn > max_tile_turn_deg || scale > tile_scale_max ||
      scale < tile_scale_min || !std::isfinite(scale)) {
    CorrAlignError e{CorrAlignError::Kind::TilesDisagree};
    e.residual = residual;
    e.turn = turn;
    e.scale = scale;
    return refuse(e);
  }
  // The fit can differ from the coarse transform tested earlier, so the final result has to meet
  // the overlap limit itself.
  if (const float o = overlap_fraction(*fit, w, h); o < min_overlap)
    return refuse(small_overlap(o));
  return *fit;
}

}  // namespace nightloom::corralign

/*
 * Resizes an answer picture to its crop of a render, corrects it against the render's own pixels,
 * and hands back a picture the size of the render. When the crop is the whole render, the
 * corrected answer is the result; otherwise it is blended into the render with a soft edge.
 * Corrections work in place on the answer and in a fixed order: render detail, then lost glow,
 * colour and invented stars, the last three only for deep-sky and nightscape pictures covering the
 * whole render. Each step overwrites one shared scratch plane, so nothing in it may be relied on
 * from one step to the next.
 */
#include "enhance_request/boost_answer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <tbb/task_group.h>

#include "enhance/answer_picture.hpp"
#include "enhance_geometry/shape_measures.hpp"
#include "engine/finishing/rank_select.hpp"
#include "engine/pixels/blur.hpp"
#include "engine/stars/stars.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom::enhance {

// Largest value within r of the point minus the upper median of the ring between r and 2r, floored
// at 0. Infinity means it could not be measured; remove_invented_stars then leaves the star alone,
// because no peak exceeds infinity.
float peak_above_ring(std::span<const float> grey, std::size_t width, std::size_t height, float x, float y,
                      float r) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  if (width == 0 || height == 0 || grey.size() < width * height || !std::isfinite(x) || !std::isfinite(y) ||
      !std::isfinite(r)) {
    return inf;
  }
  // The bounds are cut to the plane in double before they become unsigned, since casting a
  // negative value would be undefined. With x = 3 and r = 2.5 the columns run from 0 (floor of -2,
  // raised) to 8.
  const double lo_x = std::max(std::floor(static_cast<double>(x) - 2.0 * r), 0.0);
  const double hi_x = std::min(std::ceil(static_cast<double>(x) + 2.0 * r), static_cast<double>(width - 1));
  const double lo_y = std::max(std::floor(static_cast<double>(y) - 2.0 * r), 0.0);
  const double hi_y = std::min(std::ceil(static_cast<double>(y) + 2.0 * r), static_cast<double>(height - 1));
  // A window wholly off the plane ends up reversed: x = -20 with r = 2.5 gives 0 to -15.
  if (lo_x > hi_x || lo_y > hi_y) return inf;
  float disc_max = -inf;
  bool has_disc = false;
  std::vector<float> ring;
  for (auto row = static_cast<std::size_t>(lo_y); row <= static_cast<std::size_t>(hi_y); ++row) {
    for (auto col = static_cast<std::size_t>(lo_x); col <= static_cast<std::size_t>(hi_x); ++col) {
      const float dx = static_cast<float>(col) - x, dy = static_cast<float>(row) - y;
      const float d = std::sqrt(dx * dx + dy * dy);
      const float v = grey[row * width + col];
      if (d <= r) {
        disc_max = has_disc ? num::fmax_nan(disc_max, v) : v;
        has_disc = true;
      } else if (d <= 2.0f * r) {
        ring.push_back(v);
      }
    }
  }
  // A median of fewer than eight ring samples is not used as a background.
  if (!has_disc || ring.size() < 8) return inf;
  const float median = stats::upper_median(ring);
  return std::max(disc_max - median, 0.0f);
}

}  // namespace nightloom::enhance

namespace nightloom::enhance_request {
namespace {

using enhance::SubjectClass;

constexpr std::size_t kChunk = std::size_t{1} << 16;

// Planes lie one after another, so in a 100 x 50 picture plane 2 starts at sample 10000. The
// channel is not checked; callers pass 0 to 2 on three-plane pictures.
float* plane_ptr(ImageBuf& image, std::size_t c) { return image.data.data() + c * image.plane_size(); }
const float* plane_ptr(const ImageBuf& image, std::size_t c) { return image.data.data() + c * image.plane_size(); }

/// A = blur(A, sigma) + C - blur(C, sigma), plane by plane, optionally
/// clamped. Each plane of A is blurred where it lies; `work` (one plane)
/// takes the blur of C's.
void keep_render_detail(ImageBuf& A, const ImageBuf& C, float sigma, bool clamp, std::span<float> work) {
  // The size of A's planes also indexes C and work, so all must match.
  const std::size_t n = A.plane_size();
  for (std::size_t c = 0; c < 3; ++c) {
    float* a = plane_ptr(A, c);
    const float* cc = plane_ptr(C, c);
    (void)planetary::gaussian_blur_into({a, n}, A.width, A.height, sigma, {a, n});
    (void)planetary::gaussian_blur_into({cc, n}, C.width, C.height, sigma, work);
    const float* bc = work.data();
    par::for_chunks(n, kChunk, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        // Coarse structure comes from the answer and fine structure from the render: a blurred
        // answer of 0.30 with a render sample of 0.50 over its own blur of 0.42 gives 0.38.
        const float v = a[i] + cc[i] - bc[i];
        a[i] = clamp ? num::clamp(v, 0.0f, 1.0f) : v;
      }
    });
  }
}

/// Lost glow: d = max(blur(C - A, sigma), 0) added where positive, A capped
/// at 1. The blur is linear, so this equals blur(C) - blur(A) within
/// rounding, at one blur per plane. The difference is formed and blurred in
/// `work` (one plane). Answers the sum of d.
double restore_glow(ImageBuf& A, const ImageBuf& C, float sigma, std::span<float> work) {
  const std::size_t n = A.plane_size();
  double total = 0;
  float* diff = work.data();
  for (std::size_t c = 0; c < 3; ++c) {
    float* a = plane_ptr(A, c);
    const float* cc = plane_ptr(C, c);
    par::for_chunks(n, kChunk, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) diff[i] = cc[i] - a[i];
    });
    (void)planetary::gaussian_blur_into(work, A.width, A.height, sigma, work);
    const float* d = diff;
    total += par::reduce_chunks(
        n, kChunk, 0.0,
        [&](std::size_t b, std::size_t e) {
          double s = 0;
          for (std::size_t i = b; i < e; ++i) {
            // Only positive differences count, so this step never darkens a sample. The sum takes
            // the whole of d even where the cap cuts it: 0.95 with d = 0.1 becomes 1.0 but adds
            // 0.1.
            if (d[i] > 0.0f) {
              a[i] = std::min(a[i] + d[i], 1.0f);
              s += d[i];
            }
          }
          return s;
        },
        [](double acc, double p) { return acc + p; });
  }
  return total;
}

// Spread of the three channels over the largest: 0.4, 0.3, 0.2 gives 0.5. Near-black pixels count
// as 0, which also avoids dividing by zero.
float saturation_at(const ImageBuf& image, std::size_t i) {
  const std::size_t n = image.plane_size();
  const float r = image.data[i], g = image.data[n + i], b = image.data[2 * n + i];
  const float mx = std::max(std::max(r, g), b), mn = std::min(std::min(r, g), b);
  return mx <= 1e-4f ? 0.0f : (mx - mn) / mx;
}

/// Pulls colour back to 1.3 times the render's bright-pixel saturation, `g`
/// being the render's grey plane. Answers the measured ratio, or 0 with fewer
/// than 64 bright pixels. The medians are exact rank selections (the elements
/// a total-order selection places at half the count) taken on the pool
/// without gathering the samples; `work` (one plane) takes A's grey plane.
float limit_chroma(ImageBuf& A, const ImageBuf& C, std::span<const float> g, std::span<float> work) {
  const std::size_t n = g.size();
  // Must come before the first selection, whose result is read without a test.
  if (n == 0) return 0.0f;
  const auto half = [](std::size_t count) { return count / 2; };
  const float m = rank::select(n, [&](std::size_t i, float& v) { v = g[i]; return true; }, half)->value;
  // The spread below the median: the median of m - v over v <= m.
  const auto dev = rank::select(
      n,
      [&](std::size_t i, float& v) {
        // Written as a negation so that a NaN sample is left out too.
        if (!(g[i] <= m)) return false;
        v = m - g[i];
        return true;
      },
      half);
  // The factor 1.4826 turns a median deviation into a standard deviation for normal noise, and the
  // threshold sits three of those above the median: m = 0.10 with a deviation of 0.01 gives about
  // 0.1445. The 1e-4 floor keeps it at least 0.0003 above the median on a flat sky, the same
  // margin as the fallback.
  const float T = dev ? m + 3.0f * std::max(1.4826f * dev->value, 1e-4f) : m + 0.0003f;
  // Pixels are chosen by the render's grey plane whichever picture is measured, so both medians
  // cover the same pixels.
  const auto bright_median = [&](const ImageBuf& image) {
    return rank::select(
        n,
        [&](std::size_t i, float& v) {
          if (!(g[i] > T)) return false;
          v = saturation_at(image, i);
          return true;
        },
        half);
  };
  const auto sc = bright_median(C);
  if (!sc || sc->count < 64) return 0.0f;
  // The floor keeps the ratio finite for a colourless render; a coloured answer then gets a huge
  // ratio and is pulled almost to grey.
  const float s_c = std::max(sc->value, 1e-4f);
  // Read without a test because the selection passes the same pixels as for C, at least 64 of
  // them.
  const float s_a = bright_median(A)->value;
  const float ratio = s_a / s_c;
  if (ratio > 1.3f) {
    // Scales the distance from grey. Medians of 0.2 in the render and 0.4 in the answer give a
    // ratio of 2 and f = 0.65, so a sample of 0.7 over a grey of 0.5 becomes 0.63.
    const float f = 1.3f * s_c / std::max(s_a, 1e-6f);
    (void)imagebuf::luminance_into(A, work);
    // The grey plane is taken before any channel changes, so all three move towards the same
    // value.
    const float* la = work.data();
    for (std::size_t c = 0; c < 3; ++c) {
      float* a = plane_ptr(A, c);
      par::for_chunks(n, kChunk, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) a[i] = num::clamp(la[i] + f * (a[i] - la[i]), 0.0f, 1.0f);
      });
    }
  }
  // This is the ratio before the pull, not what remains after it.
  return ratio;
}

// Kept for the diagnostic printout only, at most four per call.
struct Painted {
  float x, y, peak, fwhm, rho;
};

/// Paints one invented star over with the render's values, matched to the
/// answer's level on the ring around it.
void paint_star(ImageBuf& A, const ImageBuf& C, float x, float y, float rho, std::vector<float>& ring_a,
                std::vector<float>& ring_c) {
  // The casts below need a centre inside the picture; the caller's 16-pixel margin provides that.
  const std::size_t W = A.width, H = A.height;
  const auto x0 = static_cast<std::size_t>(std::max(std::floor(x - 2.0f * rho), 0.0f));
  const auto x1 = static_cast<std::size_t>(std::min(std::ceil(x + 2.0f * rho), static_cast<float>(W - 1)));
  const auto y0 = static_cast<std::size_t>(std::max(std::floor(y - 2.0f * rho), 0.0f));
  const auto y1 = static_cast<std::size_t>(std::min(std::ceil(y + 2.0f * rho), static_cast<float>(H - 1)));
  for (std::size_t c = 0; c < 3; ++c) {
    float* a = plane_ptr(A, c);
    const float* cc = plane_ptr(C, c);
    // The buffers belong to the caller, which reuses their storage from star to star; they must be
    // emptied for each plane.
    ring_a.clear();
    ring_c.clear();
    for (std::size_t row = y0; row <= y1; ++row) {
      for (std::size_t col = x0; col <= x1; ++col) {
        const float dx = static_cast<float>(col) - x, dy = static_cast<float>(row) - y;
        const float d = std::sqrt(dx * dx + dy * dy);
        if (d > rho && d <= 2.0f * rho) {
          ring_a.push_back(a[row * W + col]);
          ring_c.push_back(cc[row * W + col]);
        }
      }
    }
    // With too few ring samples to match levels, this plane keeps the answer's values.
    if (ring_a.size() < 4) continue;
    const float ma = stats::upper_median(ring_a), mc = stats::upper_median(ring_c);
    for (std::size_t row = y0; row <= y1; ++row) {
      for (std::size_t col = x0; col <= x1; ++col) {
        const float dx = static_cast<float>(col) - x, dy = static_cast<float>(row) - y;
        const float d = std::sqrt(dx * dx + dy * dy);
        if (d > rho) continue;
        const std::size_t i = row * W + col;
        // The render's sample shifted by the difference in sky level: ring medians of 0.12 and
        // 0.10 turn a render value of 0.11 into 0.13.
        const float t = num::clamp(ma - mc + cc[i], 0.0f, 1.0f);
        // The weight 1 - q * q is 1 at the centre, 0.75 at half the radius and 0 at rho, so the
        // patch ends without a step.
        const float q = d / rho;
        a[i] = a[i] + (1.0f - q * q) * (t - a[i]);
      }
    }
  }
}

/// Stars of the answer that the render does not hold, painted over; `gc` is
/// the render's grey plane, `work` (one plane) takes the answer's. The two
/// detections run side by side (each gives the same list on any number of
/// threads).
std::uint64_t remove_invented_stars(ImageBuf& A, const ImageBuf& C, std::span<const float> gc, float s, bool diag,
                                    std::span<float> work) {
  const std::size_t W = A.width, H = A.height;
  stars::StarDetectOptions options = stars::standard_options();
  options.max_stars = 100000;
  (void)imagebuf::luminance_into(A, work);
  std::vector<stars::StarRecord> mine, theirs;
  {
    tbb::task_group group;
    group.run([&] { mine = stars::detect_stars(gc, W, H, options).stars; });
    theirs = stars::detect_stars(work, W, H, options).stars;
    // The task writes mine and refers to locals, so it has to finish before the list is read.
    group.wait();
  }
  // Stars of mine filed in 8-pixel cells; a non-finite centre is never filed.
  const std::size_t gw = W / 8 + 1, gh = H / 8 + 1;
  // The extra cell in each direction holds the remainder: a width of 100 gives 13 columns, and x =
  // 99 falls in column 12.
  std::vector<std::vector<std::uint32_t>> cells(gw * gh);
  for (std::size_t k = 0; k < mine.size(); ++k) {
    const auto& st = mine[k];
    if (!std::isfinite(st.x) || !std::isfinite(st.y) || st.x < 0.0f || st.y < 0.0f) continue;
    const auto cx = static_cast<std::size_t>(st.x) / 8, cy = static_cast<std::size_t>(st.y) / 8;
    if (cx < gw && cy < gh) cells[cy * gw + cx].push_back(static_cast<std::uint32_t>(k));
  }
  // Serves as match radius, as disc radius for the render's peak and as smallest paint radius. At
  // s = 2 it is 4 pixels; up to s = 1.25 the floor of 2.5 holds.
  const float R = std::max(2.0f * std::max(s, 1.0f), 2.5f);
  const float wf = static_cast<float>(W), hf = static_cast<float>(H);
  std::uint64_t faint = 0, invented = 0;
  std::vector<Painted> painted;
  std::vector<float> ring_a, ring_c;
  for (const auto& st : theirs) {
    // Bright stars and those near the border are never touched. The negated test also skips NaN
    // positions and peaks, and what passes can be cast to unsigned below.
    if (!(st.peak < 0.6f && st.x >= 16.0f && st.x < wf - 16.0f && st.y >= 16.0f && st.y < hf - 16.0f)) continue;
    ++faint;
    const auto cx = static_cast<std::int64_t>(static_cast<std::size_t>(st.x) / 8);
    const auto cy = static_cast<std::int64_t>(static_cast<std::size_t>(st.y) / 8);
    bool matched = false;
    for (std::int64_t j = cy - 1; j <= cy + 1 && !matched; ++j) {
      for (std::int64_t i = cx - 1; i <= cx + 1 && !matched; ++i) {
        if (i < 0 || j < 0 || i >= static_cast<std::int64_t>(gw) || j >= static_cast<std::int64_t>(gh)) continue;
        for (std::uint32_t k : cells[static_cast<std::size_t>(j) * gw + static_cast<std::size_t>(i)]) {
          const float dx = mine[k].x - st.x, dy = mine[k].y - st.y;
          if (std::sqrt(dx * dx + dy * dy) <= R) {
            matched = true;
            break;
          }
        }
      }
    }
    if (matched) continue;
    // A second chance for stars the render shows but its detection did not list. If the render
    // rises 0.05 above its ring there, the answer's peak must exceed 0.104 to count as invented.
    if (!(2.0f * enhance::peak_above_ring(gc, W, H, st.x, st.y, R) + 0.004f < st.peak)) continue;
    const float rho = std::max(2.0f * st.fwhm, R);
    // Painting changes A alone. The star lists and the render's grey plane stay as they were, so
    // one painted star cannot alter the verdict on the next.
    paint_star(A, C, st.x, st.y, rho, ring_a, ring_c);
    ++invented;
    if (diag && painted.size() < 4) painted.push_back({st.x, st.y, st.peak, st.fwhm, rho});
  }
  if (diag) {
    // A fresh grey plane, because the scratch plane still shows the answer before painting.
    const std::vector<float> la = imagebuf::luminance(A);
    for (const Painted& p : painted) {
      float disc = -std::numeric_limits<float>::infinity();
      std::vector<float> ring;
      const auto x0 = static_cast<std::size_t>(std::max(std::floor(p.x - 2.0f * p.rho), 0.0f));
      const auto x1 = static_cast<std::size_t>(std::min(std::ceil(p.x + 2.0f * p.rho), wf - 1.0f));
      const auto y0 = static_cast<std::size_t>(std::max(std::floor(p.y - 2.0f * p.rho), 0.0f));
      const auto y1 = static_cast<std::size_t>(std::min(std::ceil(p.y + 2.0f * p.rho), hf - 1.0f));
      for (std::size_t row = y0; row <= y1; ++row) {
        for (std::size_t col = x0; col <= x1; ++col) {
          const float dx = static_cast<float>(col) - p.x, dy = static_cast<float>(row) - p.y;
          const float d = std::sqrt(dx * dx + dy * dy);
          if (d <= p.rho) disc = num::fmax_nan(disc, la[row * W + col]);
          else if (d <= 2.0f * p.rho) ring.push_back(la[row * W + col]);
        }
      }
      const float ring_median = ring.empty() ? 0.0f : stats::upper_median(ring);
      std::fputs(fmt::format("  painted star at ({:.0f},{:.0f}) peak {:.3f} fwhm {:.1f} rad {:.1f}: after, disc max "
                             "{:.3f} ring median {:.3f}\n",
                             p.x, p.y, p.peak, p.fwhm, p.rho, disc, ring_median)
                     .c_str(),
                 stderr);
    }
    std::fputs(fmt::format("boost invented stars: mine {} theirs {} faint {} unmatched {} painted {}\n", mine.size(),
                           theirs.size(), faint, invented, invented)
                   .c_str(),
               stderr);
  }
  return invented;
}

/// Matches the render's sky to the answer's beside the body and blends the
/// crop in across a smooth edge.
void place_crop(ImageBuf& R, const ImageBuf& A, const CropRect& crop) {
  const std::size_t W = R.width, H = R.height, n = W * H;
  const std::vector<float> grey = imagebuf::luminance(R);
  // The low level of 0.08 takes in much of the body's faint rim, keeping it out of the sky
  // samples.
  const auto mask = enhance_geometry::body_mask(grey, W, H, 0.08f);
  std::vector<float> m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = mask[i] != 0 ? 1.0f : 0.0f;
  // A crop whose shorter side is 400 gives 10 pixels; below 80 the floor of 2 applies.
  const float sigma = std::max(static_cast<float>(std::min(crop.w, crop.h)) / 40.0f, 2.0f);
  const std::vector<float> M = planetary::gaussian_blur(m, W, H, sigma);
  std::vector<float> sr, sa;
  for (std::size_t c = 0; c < 3; ++c) {
    float* r = plane_ptr(R, c);
    const float* a = plane_ptr(A, c);
    sr.clear();
    sa.clear();
    for (std::size_t j = 0; j < crop.h; ++j) {
      for (std::size_t i = 0; i < crop.w; ++i) {
        const std::size_t k = (crop.y + j) * W + crop.x + i;
        // M runs from 0 in the sky to 1 deep in the body. Both lists take the same positions, so
        // their medians describe the same patch of sky.
        if (M[k] < 0.02f) {
          sr.push_back(r[k]);
          sa.push_back(a[j * crop.w + i]);
        }
      }
    }
    // Too little sky in the crop leaves this channel without an offset.
    if (sr.size() < 64) continue;
    const float offset = stats::upper_median(sa) - stats::upper_median(sr);
    par::for_chunks(n, kChunk, [&](std::size_t b, std::size_t e) {
      // The sky moves by the full offset and the body's interior hardly at all, over the whole
      // render and not just the crop. This precedes the blend, so that the edge joins skies
      // already at one level.
      for (std::size_t i = b; i < e; ++i) r[i] += offset * (1.0f - M[i]);
    });
  }
  // Width of the blended border: 50 pixels when the crop's shorter side is 400.
  const float F = std::max(static_cast<float>(std::min(crop.w, crop.h)) / 8.0f, 2.0f);
  for (std::size_t c = 0; c < 3; ++c) {
    float* r = plane_ptr(R, c);
    const float* a = plane_ptr(A, c);
    par::for_rows(crop.h, crop.w, [&](std::size_t j0, std::size_t j1) {
      for (std::size_t j = j0; j < j1; ++j) {
        const std::size_t ej = std::min<std::size_t>(j, crop.h - 1 - j);
        for (std::size_t i = 0; i < crop.w; ++i) {
          // Distance to the nearest crop edge. With F = 50, an edge pixel has weight 0 and stays
          // the render's, 10 pixels in gives 0.104, 25 gives 0.5, and from 50 on the answer stands
          // alone.
          const auto e = static_cast<float>(std::min<std::size_t>(std::min<std::size_t>(i, crop.w - 1 - i), ej));
          const float t = std::min(e / F, 1.0f);
          const float w = t * t * (3.0f - 2.0f * t);
          float& v = r[(crop.y + j) * W + crop.x + i];
          v = v + w * (a[j * crop.w + i] - v);
        }
      }
    });
  }
}

ImageBuf luminance_picture(const ImageBuf& rgb) {
  std::vector<float> g = imagebuf::luminance(rgb);
  return ImageBuf(SampleVector(g), rgb.width, rgb.height, 1);
}

}  // namespace

std::string debug_text(const DeepSkyCorrection& c) {
  return fmt::format("DeepSkyCorrection {{ glow_restored: {}, chroma_ratio: {}, stars_removed: {} }}",
                     c.glow_restored, c.chroma_ratio, c.stars_removed);
}

// Runs the corrections and also reports what they measured.
BoostOutcome boost_answer_measured(const ImageBuf& render, const CropRect& crop, std::uint64_t render_w,
                                   std::uint64_t render_h, const ImageBuf& answer, SubjectClass cls, float content) {
  BoostOutcome out;
  const std::size_t W = render.width, H = render.height;
  // With an empty picture or a crop that is empty or leaves the render, the result is an unchanged
  // copy of the render and no correction is recorded.
  if (render.channels == 0 || W == 0 || H == 0 || answer.channels == 0 || answer.plane_size() == 0 ||
      crop.w == 0 || crop.h == 0 || crop.x + crop.w > W || crop.y + crop.h > H) {
    out.picture = render.clone();
    return out;
  }
  // The crop must match both the stated render size and the actual planes; otherwise the blending
  // path is taken.
  const bool whole = crop.x == 0 && crop.y == 0 && crop.w == render_w && crop.h == render_h && crop.w == W &&
                     crop.h == H;
  const bool deep = cls == SubjectClass::deepsky || cls == SubjectClass::nightscape;
  // From here on A and C agree pixel for pixel, which all the corrections rely on.
  ImageBuf sized = answer.resize_clamped(crop.w, crop.h);
  ImageBuf A = sized.channels == 3 ? std::move(sized) : enhance::to_rgb(sized);
  // The whole-render path reads a three-plane render where it lies: C is it.
  std::optional<ImageBuf> R;
  ImageBuf own_c;
  const ImageBuf* source = &own_c;
  if (whole) {
    if (render.channels == 3) {
      source = &render;
    } else {
      own_c = enhance::to_rgb(render);
    }
  } else {
    // Set on this branch alone, the one that reaches place_crop below; C is a separate copy, so R
    // stays whole until then.
    R = enhance::to_rgb(render);
    own_c = enhance::copy_region(*R, crop.x, crop.y, crop.w, crop.h);
  }
  const ImageBuf& C = *source;
  // Crop pixels per unit of content: a crop 2048 wide with content 1024 gives s = 2. Below 1.25 no
  // render detail is carried over.
  const float s = static_cast<float>(crop.w) / std::max(content, 1.0f);
  // One plane of scratch, reused by every step below.
  util::OverwriteVector<float> work_plane;
  const auto work = [&] {
    work_plane.resize(A.plane_size());
    return std::span<float>(work_plane);
  };

  // At s = 2 disc classes swap detail finer than a 1-pixel blur, unclamped, while deep pictures
  // use a 6-pixel blur and clamp.
  if (enhance::is_disc_class(cls) && s >= 1.25f) {
    keep_render_detail(A, C, 0.5f * s, false, work());
  } else if (deep && whole && s >= 1.25f) {
    keep_render_detail(A, C, 3.0f * s, true, work());
  }

  if (deep && whole) {
    DeepSkyCorrection corr;
    const auto longest = static_cast<float>(std::max(W, H));
    // The wide blur goes first, and the finer one then adds only what is still missing: 80 and 20
    // pixels for a longest side of 3200.
    double glow = restore_glow(A, C, std::max(longest / 40.0f, 2.0f), work());
    glow += restore_glow(A, C, std::max(longest / 160.0f, 2.0f), work());
    // Mean lift per sample over the three planes, both passes together.
    corr.glow_restored = static_cast<float>(glow / (3.0 * static_cast<double>(W) * static_cast<double>(H)));
    // The corrections leave C alone, so one grey plane serves both the colour and the star step.
    util::OverwriteVector<float> gc(C.plane_size());
    (void)imagebuf::luminance_into(C, gc);
    corr.chroma_ratio = limit_chroma(A, C, gc, work());
    // The variable only has to exist; its value is not looked at.
    const bool diag = std::getenv("NIGHTLOOM_DIAG_STATS") != nullptr;
    corr.stars_removed = remove_invented_stars(A, C, gc, s, diag, work());
    if (diag) std::fputs(fmt::format("boost deep-sky correction: {}\n", debug_text(corr)).c_str(), stderr);
    out.correction = corr;
  }

  ImageBuf result;
  if (whole) {
    clamp01_par(A.data);
    result = std::move(A);
  } else {
    place_crop(*R, A, crop);
    result = std::move(*R);
  }
  // A one-plane render gets a one-plane picture back, though the work was done on three.
  out.picture = render.channels == 1 ? luminance_picture(result) : std::move(result);
  return out;
}

// The same work for callers that need only the picture; the measurements are dropped.
ImageBuf boost_answer(const ImageBuf& render, const CropRect& crop, std::uint64_t render_w, std::uint64_t render_h,
                      const ImageBuf& answer, SubjectClass cls, float content) {
  return boost_answer_measured(render, crop, render_w, render_h, answer, cls, content).picture;
}

}  // namespace nightloom::enhance_request

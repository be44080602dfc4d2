/*
 * Corrects the edge and the sky of a sharpened picture by comparing it with other pictures of the
 * same shape. limb_stages passes one picture through the stages in turn, so each works on what the
 * one before left. limit_limb_band marks the disc in the sharpened picture, clamps samples near it
 * to envelopes of the input, then lets fall_off walk outward from the same marks. keep_sky finds
 * the planet in the reference instead and shifts the sky by a blurred difference. Both leave their
 * arguments alone and return a plain clone when their conditions do not hold.
 */
#include "engine/planetary/limb_band.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/pixels/blur.hpp"
#include "engine/planetary/disc_levels.hpp"
#include "engine/planetary/env_switch.hpp"
#include "engine/planetary/late_stages.hpp"
#include "engine/planetary/rim_cap.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {
namespace {

constexpr std::size_t band_sample_chunk = 1 << 16;

/// The largest band the 16-bit distance map can hold with room for its cap.
constexpr std::uint32_t max_band_px = 60000;

std::size_t finite_count(std::span<const float> v) {
  return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](float x) { return std::isfinite(x); }));
}

/// round() with halves away from zero, as an unsigned count (negative and NaN give 0).
std::size_t rounded(float v) {
  if (!(v > 0.0f)) return 0;
  // The limit of 1e9 keeps the conversion in range, since casting a float too large for the
  // integer type is undefined.
  return static_cast<std::size_t>(std::min(std::round(v), 1e9f));
}

/// The ring of sky pixels just outside the marked region (side neighbours),
/// each brightness capped at the brightest marked pixel of its 3 x 3
/// neighbourhood, `passes` rings outward. Marks: 1 marked, 0 not, 2 queued.
void fall_off(std::span<float> V, std::vector<std::uint8_t> m, std::size_t w, std::size_t h,
              std::size_t passes) {
  // The marks come in by value, so the walk can rewrite them while the caller's mask stays as it
  // was for the next channel.
  std::vector<std::size_t> ring;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t i = y * w + x;
      if (m[i] != 0) continue;
      if ((x > 0 && m[i - 1] == 1) || (x + 1 < w && m[i + 1] == 1) || (y > 0 && m[i - w] == 1) ||
          (y + 1 < h && m[i + w] == 1)) {
        ring.push_back(i);
      }
    }
  }
  for (const std::size_t i : ring) m[i] = 2;
  std::vector<float> caps;
  std::vector<std::size_t> next;
  for (std::size_t pass = 0; pass < passes && !ring.empty(); ++pass) {
    caps.assign(ring.size(), std::numeric_limits<float>::quiet_NaN());
    for (std::size_t k = 0; k < ring.size(); ++k) {
      const std::size_t x = ring[k] % w, y = ring[k] / w;
      float cap = std::numeric_limits<float>::quiet_NaN();
      for (std::size_t yy = y > 0 ? y - 1 : 0; yy <= std::min(y + 1, h - 1); ++yy) {
        for (std::size_t xx = x > 0 ? x - 1 : 0; xx <= std::min(x + 1, w - 1); ++xx) {
          const std::size_t j = yy * w + xx;
          // Ring pixels still carry mark 2 here, so they do not feed each other's caps; a cap
          // comes from the region inside the ring alone. The start from NaN stands for "no cap
          // found yet".
          if (m[j] == 1) cap = num::fmax_nan(cap, V[j]);
        }
      }
      caps[k] = cap;
    }
    for (std::size_t k = 0; k < ring.size(); ++k) {
      float& v = V[ring[k]];
      if (v > caps[k]) v = caps[k];  // false for NaN on either side
    }
    // The ring joins the region only once its samples are lowered, so the next ring is capped by
    // the new values. With 0.5 at the edge and 0.7 then 0.6 outside it along a uniform limb, both
    // end at 0.5; a 0.3 would stay and hold the next ring to 0.3.
    for (const std::size_t i : ring) m[i] = 1;
    next.clear();
    for (const std::size_t i : ring) {
      const std::size_t x = i % w, y = i / w;
      const auto queue = [&](std::size_t j) {
        // Mark 2 keeps a pixel that touches two ring members from being listed twice.
        if (m[j] == 0) {
          m[j] = 2;
          next.push_back(j);
        }
      };
      if (x > 0) queue(i - 1);
      if (x + 1 < w) queue(i + 1);
      if (y > 0) queue(i - w);
      if (y + 1 < h) queue(i + w);
    }
    // Rings are sets: the pixel order does not change any value, but a
    // sorted ring keeps the memory walk forward.
    std::sort(next.begin(), next.end());
    ring.swap(next);
  }
}

}  // namespace

// Works in two passes, along the rows and then down the columns over the row results, so the cost
// per pixel grows with r and not with the window's area.
Envelope same_side_envelope(std::span<const float> plane, std::span<const std::uint8_t> mask, std::size_t w,
                            std::size_t h, std::size_t r) {
  const std::size_t n = w * h;
  Envelope hz{std::vector<float>(n), std::vector<float>(n)};
  // Too short a plane or mask gives two empty vectors, so a caller must know the sizes fit before
  // it indexes them; limit_limb_band checks its pictures first.
  if (plane.size() < n || mask.size() < n) return {};
  par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::size_t row = y * w;
      for (std::size_t x = 0; x < w; ++x) {
        const std::uint8_t side = mask[row + x];
        float lo = plane[row + x], hi = lo;
        // The coordinates are unsigned, so x - r is taken only when it cannot wrap. At the border
        // the window is cut: x = 1 with r = 2 covers columns 0 to 3.
        const std::size_t a = x >= r ? x - r : 0, b = std::min(x + r, w - 1);
        for (std::size_t j = a; j <= b; ++j) {
          if (mask[row + j] != side) continue;
          lo = num::fmin_nan(lo, plane[row + j]);
          hi = num::fmax_nan(hi, plane[row + j]);
        }
        hz.lo[row + x] = lo;
        hz.hi[row + x] = hi;
      }
    }
  });
  Envelope out{std::vector<float>(n), std::vector<float>(n)};
  par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::size_t a = y >= r ? y - r : 0, b = std::min(y + r, h - 1);
      for (std::size_t x = 0; x < w; ++x) {
        const std::size_t i = y * w + x;
        const std::uint8_t side = mask[i];
        float lo = hz.lo[i], hi = hz.hi[i];
        for (std::size_t yy = a; yy <= b; ++yy) {
          const std::size_t j = yy * w + x;
          // The row result at j was gathered for j's own side. Skipping rows where that side
          // differs from the centre's therefore keeps samples from across the limb out of the
          // joined range.
          if (mask[j] != side) continue;
          lo = num::fmin_nan(lo, hz.lo[j]);
          hi = num::fmax_nan(hi, hz.hi[j]);
        }
        out.lo[i] = lo;
        out.hi[i] = hi;
      }
    }
  });
  return out;
}

ImageBuf limit_limb_band(const ImageBuf& result, const ImageBuf& input, float band) {
  const std::size_t w = result.width, h = result.height, n = result.plane_size();
  // Written as a negated test so that a NaN band is turned away as well as zero and negative ones.
  if (!(band > 0.0f) || w != input.width || h != input.height || result.channels != input.channels ||
      result.data.size() != input.data.size() || result.data.size() < n * result.channels || n == 0) {
    return result.clone();
  }
  if (disc_reaches_edge(input)) return result.clone();
  const std::vector<float> L = imagebuf::luminance(result);
  if (finite_count(L) < 256) return result.clone();
  const float P = stats::percentile_999(L);
  std::vector<std::uint8_t> M(n);
  // The disc is what exceeds a fifth of the 99.9 % level: with P at 0.8 the line lies at 0.16. A
  // NaN luminance fails the comparison and counts as sky.
  for (std::size_t i = 0; i < n; ++i) M[i] = L[i] > 0.2f * P ? 1 : 0;

  const float B = std::min(band, static_cast<float>(max_band_px));
  const auto K = static_cast<std::uint32_t>(std::max(std::ceil(B), 1.0f));
  // The map is capped past both the far-sky limit (K + 1) and the band's
  // fade (1.5 B), so a capped value never lies inside the band.
  const auto cap = static_cast<std::uint16_t>(std::max<std::uint32_t>(
      K + 2, static_cast<std::uint32_t>(std::floor(1.5f * B)) + 1));
  const std::vector<std::uint16_t> dist = chessboard_distance(M, w, h, cap);
  // For a band of 2 the radius is 1, K is 2, the distance cap is 4 and the fall-off makes 6
  // passes, so it reaches further out than the clamp, which ends at 1.5 B.
  const std::size_t r = std::max<std::size_t>(rounded(B / 2.0f), 1);
  const std::size_t passes = static_cast<std::size_t>(std::ceil(3.0f * B));

  ImageBuf out = result.clone();
  std::vector<float> sky;
  for (std::size_t c = 0; c < result.channels; ++c) {
    const std::span<const float> res = result.plane(c);
    sky.clear();
    for (std::size_t i = 0; i < n; ++i) {
      if (M[i] == 0 && dist[i] > K + 1) sky.push_back(res[i]);
    }
    std::optional<float> median;
    // Selection reorders the samples, which is harmless because the list is refilled for each
    // channel. With fewer than 256 far-sky pixels there is no median and the local envelope gives
    // the lower bound.
    if (sky.size() >= 256) median = stats::select_in_place(sky, sky.size() / 2);
    const Envelope env = same_side_envelope(input.plane(c), M, w, h, r);
    std::span<float> V = out.plane_mut(c);
    par::for_chunks(n, band_sample_chunk, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        if (M[i] != 0) continue;
        const float d = dist[i];
        if (!(d <= 1.5f * B)) continue;
        // Full weight up to B, then a linear fade to zero at 1.5 B. With B = 4, distances 1 to 4
        // get 1, distance 5 gets (6 - 5) / 2 = 0.5 and distance 6 gets 0.
        const float G = d <= B ? 1.0f : num::clamp((1.5f * B - d) / (0.5f * B), 0.0f, 1.0f);
        const float hi = env.hi[i];
        // The far-sky median is held to at most hi, so the clamp's bounds cannot cross. With a
        // median of 0.01 and hi at 0.10, a dark ring sample of 0.005 rises to 0.01 and a bright
        // one of 0.15 falls to 0.10.
        const float lower = median ? num::fmin_nan(*median, hi) : env.lo[i];
        const float v = V[i];
        V[i] = v + (num::clamp_keep_nan(v, lower, hi) - v) * G;
      }
    });
    // Has to follow the clamp, as it takes its caps from the disc's edge outward and must see the
    // band's final values.
    fall_off(V, M, w, h, passes);
  }
  return out;
}

ImageBuf keep_sky(const ImageBuf& result, const ImageBuf& reference, float upscale) {
  const std::size_t w = result.width, h = result.height, n = result.plane_size();
  if (result.data.size() != reference.data.size() || w != reference.width || h != reference.height ||
      result.channels != reference.channels || n == 0 || result.data.size() < n * result.channels) {
    return result.clone();
  }
  const std::vector<float> Lr = imagebuf::luminance(reference);
  std::vector<float> sample;
  sample.reserve(n / 7 + 1);
  for (std::size_t i = 0; i < Lr.size(); i += 7) {
    if (std::isfinite(Lr[i])) sample.push_back(Lr[i]);
  }
  if (sample.size() < 64) return result.clone();
  // Equals size * 995 / 1000 rounded down, split so that the product cannot overflow: 2500 samples
  // give 2 * 995 + 497 = 2487.
  const std::size_t hi_index = sample.size() / 1000 * 995 + sample.size() % 1000 * 995 / 1000;
  const float p995 = stats::select_in_place(sample, hi_index);
  const std::size_t mid = sample.size() / 2;
  // Searches the part in front of hi_index only, which relies on the first selection having left
  // the lower values there.
  const float med = mid == hi_index ? p995 : stats::select_in_place(std::span<float>(sample.data(), hi_index), mid);
  // Fades the whole correction in with the sky's level: a median of 0.003 gives half strength and
  // 0.004 or more gives full strength.
  const float t = num::clamp((med - 0.002f) / 0.002f, 0.0f, 1.0f);
  // A sky at or below 0.002 is left exactly as it is.
  if (!(t > 0.0f)) return result.clone();
  // A quarter of the way from the median to the 99.5 % level, and at least 0.01 above the median
  // even in a nearly flat picture. A median of 0.01 and a level of 0.61 put it at 0.16.
  const float bright_at = med + 0.25f * std::max(p995 - med, 0.04f);

  constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> left(h, none), right(h, 0), top(w, none), bottom(w, 0);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      if (!(Lr[y * w + x] > bright_at)) continue;
      if (left[y] == none) left[y] = x;
      right[y] = x;
      if (top[x] == none) top[x] = y;
      bottom[x] = y;
    }
  }
  std::vector<float> dist(n, std::numeric_limits<float>::infinity());
  std::size_t filled = 0;
  for (std::size_t y = 0; y < h; ++y) {
    if (left[y] == none) continue;
    for (std::size_t x = left[y]; x <= right[y]; ++x) {
      // A pixel belongs to the planet when it lies between the first and last bright pixel of both
      // its row and its column, so dark markings enclosed by bright pixels are filled in.
      if (top[x] != none && top[x] <= y && y <= bottom[x]) {
        dist[y * w + x] = 0.0f;
        ++filled;
      }
    }
  }
  // Fewer than 64 planet pixels also ends the stage. Past this test there is at least one zero to
  // start from, so the two sweeps below leave no distance infinite.
  if (filled < 64 || 10 * filled > 6 * n) return result.clone();

  // Two sweeps, down-right and then up-left, add 1 for a side step and 1.4142 for a diagonal one.
  // Three columns and one row away gives 2 + 1.4142 = 3.4142. Each pixel reads neighbours updated
  // in the same sweep, so the order matters.
  constexpr float diag = 1.4142f;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      float& d = dist[y * w + x];
      if (d == 0.0f) continue;
      if (x > 0) d = std::min(d, dist[y * w + x - 1] + 1.0f);
      if (y > 0) {
        if (x > 0) d = std::min(d, dist[(y - 1) * w + x - 1] + diag);
        d = std::min(d, dist[(y - 1) * w + x] + 1.0f);
        if (x + 1 < w) d = std::min(d, dist[(y - 1) * w + x + 1] + diag);
      }
    }
  }
  for (std::size_t y = h; y-- > 0;) {
    for (std::size_t x = w; x-- > 0;) {
      float& d = dist[y * w + x];
      if (d == 0.0f) continue;
      if (x + 1 < w) d = std::min(d, dist[y * w + x + 1] + 1.0f);
      if (y + 1 < h) {
        if (x + 1 < w) d = std::min(d, dist[(y + 1) * w + x + 1] + diag);
        d = std::min(d, dist[(y + 1) * w + x] + 1.0f);
        if (x > 0) d = std::min(d, dist[(y + 1) * w + x - 1] + diag);
      }
    }
  }

  const float s = std::max(upscale, 1.0f);
  const float near = static_cast<float>(std::max<std::size_t>(rounded(12.0f * s), 6));
  const float fade = static_cast<float>(std::max<std::size_t>(rounded(6.0f * s), 3));
  // An upscale of 1.5 gives a near zone of 18 px, a fade of 9 px and a sigma of 3.
  const float sigma = std::max(2.0f * s, 2.0f);
  ImageBuf out = result.clone();
  for (std::size_t c = 0; c < result.channels; ++c) {
    const std::vector<float> Bres = gaussian_blur(result.plane(c), w, h, sigma);
    const std::vector<float> Bref = gaussian_blur(reference.plane(c), w, h, sigma);
    std::span<float> V = out.plane_mut(c);
    par::for_chunks(n, band_sample_chunk, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        if (!(dist[i] > 0.0f)) continue;
        // Only the difference of the blurred planes is added, so the sky's level moves while the
        // fine structure of the sample stays.
        const float d = Bref[i] - Bres[i];
        const float H = num::clamp((dist[i] - near) / fade, 0.0f, 1.0f);
        // At upscale 1 and t = 1, a loss of 0.01 is given back at any distance. A gain of 0.01 is
        // left alone at 12 px, halved at 15 px and removed from 18 px on.
        const float J = t * (std::max(d, 0.0f) * (1.0f - H) + d * H);
        V[i] = std::max(V[i] + J, 0.0f);
      }
    });
  }
  return out;
}

ImageBuf limb_stages(ImageBuf result, const LimbStagesInputs& in, const EnvLookup& env) {
  if (in.planet_path || in.input == nullptr || in.reference == nullptr) return result;
  const float s = in.upscale;
  if (!in.little_sky) {
    // The setting counts in pixels before upscaling; zero or a negative number switches the stage
    // off.
    const float band = env_number(env, "NIGHTLOOM_LIMB_BAND").value_or(2.0f) * s;
    if (band > 0.0f) result = limit_limb_band(result, *in.input, band);
    const float depth = env_number(env, "NIGHTLOOM_RIM_DEPTH").value_or(6.0f) * s;
    if (depth >= 1.0f) result = cap_limb_rim(result, *in.reference, *in.input, depth, env);
    if (env_default_on(env, "NIGHTLOOM_KEEP_SKY")) result = keep_sky(result, *in.reference, s);
  }
  // Outside the little_sky test, so this hold also applies to pictures with little sky. A
  // reference sample of 0.5 allows 0.46 to 0.54.
  if (in.clipped_share > 0.03f && env_default_on(env, "NIGHTLOOM_CLIPPED_DISC")) {
    result = limit_to_reference(result, in.reference->data, 0.08f);
  }
  return result;
}

}  // namespace nightloom::planetary

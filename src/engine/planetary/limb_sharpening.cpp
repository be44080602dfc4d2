/*
 * Sharpens a disc while keeping the ringing at its limb in check. repair_limb_ripple first makes
 * the plain sharpening, then has edge_ripple measure how much more the brightness dips inside the
 * limb than it did in the input. A small ripple returns the plain picture. Otherwise the input is
 * grown outward by extend_disc and sharpened again, so the limb's step lies further from the disc,
 * and the two results are blended by the ring numbers of peel_depth. The masks hold 1 for the
 * disc, and the same one must serve the extension, the depths and the blend.
 */
#include "engine/planetary/limb_sharpening.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "engine/planetary/detail_boost.hpp"
#include "engine/planetary/disc_levels.hpp"
#include "engine/planetary/env_switch.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {
namespace {

// Stands for "not reached by the peeling". Ring numbers stop at 65534, so a real ring cannot be
// mistaken for it.
constexpr std::uint16_t far_depth = 65535;
constexpr std::uint64_t deepest_ring = 65534;
constexpr std::size_t sectors = 24;

std::size_t finite_sample_count(std::span<const float> v) {
  return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](float x) { return std::isfinite(x); }));
}

double env_f64_or(const EnvLookup& env, std::string_view name, double fallback) {
  const auto v = env_number64(env, name);
  // A setting that reads as NaN is treated like a missing one, since comparisons with NaN in the
  // repair would all be false.
  return v && !std::isnan(*v) ? *v : fallback;
}

float env_f32_or(const EnvLookup& env, std::string_view name, float fallback) {
  const auto v = env_number(env, name);
  return v && !std::isnan(*v) ? *v : fallback;
}

bool gains_neutral(const WaveletParams& g) {
  for (std::size_t k = 0; k < 6; ++k) {
    // Both tests are negated, so a NaN gain or denoise value counts as not neutral.
    if (!(std::fabs(g.layers[k] - 1.0f) < 1e-4f) || !(g.denoise[k] < 1e-4f)) return false;
  }
  return true;
}

std::uint64_t rounded_passes(float v) {
  if (!(v > 0.0f)) return 0;
  // The saturating cast keeps a huge setting from overflowing; zero, negative and NaN values have
  // already returned 0.
  return num::sat_cast<std::uint64_t>(std::round(v));
}

std::uint64_t ceil_passes(float v) {
  if (!(v > 0.0f)) return 0;
  return num::sat_cast<std::uint64_t>(std::ceil(v));
}

/// Largest fall below the running maximum going inward.
double profile_drop(std::span<const double> a) {
  if (a.empty()) return 0.0;
  double m = a[0];
  double drop = 0.0;
  for (std::size_t r = 1; r < a.size(); ++r) {
    // For 0.5, 0.9, 0.7, 0.8 the running maximum is 0.9 and the result 0.2; a profile that only
    // rises gives 0.
    m = std::max(m, a[r]);
    drop = std::max(drop, m - a[r]);
  }
  return drop;
}

std::vector<std::uint8_t> bright_mask(std::span<const float> lum, float level) {
  std::vector<std::uint8_t> mask(lum.size());
  const float t = 0.2f * level;
  for (std::size_t i = 0; i < lum.size(); ++i) mask[i] = lum[i] > t ? 1 : 0;
  return mask;
}

}  // namespace

ImageBuf detail_boost_clamped(const ImageBuf& picture, const WaveletParams& gains, float upscale) {
  ImageBuf out = detail_boost(picture, gains, upscale);
  clamp01_par(std::span<float>(out.data.data(), out.data.size()));
  return out;
}

// Numbers the mask's pixels by the pass that removes them, with 1 for the outermost ring. In a
// free-standing 5 x 5 block the 16 outer pixels get 1, the next 8 get 2 and the centre gets 3.
// With only 2 passes the centre keeps `fill`, as do the pixels outside the mask.
std::vector<std::uint16_t> peel_depth(std::span<const std::uint8_t> mask, std::size_t width, std::size_t height,
                                      std::uint64_t passes, std::uint16_t fill) {
  const std::size_t n = width * height;
  std::vector<std::uint16_t> depth(n, fill);
  if (mask.size() < n || n == 0) return depth;
  // Each pass peels the live pixels on the picture's border or beside a
  // peeled or unmarked pixel. After the first pass only the live neighbours
  // of the pixels just peeled can join, so each pass visits its own ring
  // (2 marks a pixel queued for the next one).
  std::vector<std::uint8_t> live(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<std::size_t> ring;
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const std::size_t i = y * width + x;
      if (live[i] != 1) continue;
      // The border tests come first and stop the evaluation, so no neighbour index can leave the
      // picture.
      const bool edge = x == 0 || y == 0 || x + 1 == width || y + 1 == height || live[i - 1] != 1 ||
                        live[i + 1] != 1 || live[i - width] != 1 || live[i + width] != 1;
      if (edge) ring.push_back(i);
    }
  }
  std::vector<std::size_t> next;
  for (std::uint64_t k = 1; k <= passes && !ring.empty(); ++k) {
    const auto r = static_cast<std::uint16_t>(std::min(k, deepest_ring));
    for (const std::size_t i : ring) {
      depth[i] = r;
      // The whole ring is cleared before any neighbour is queued, so its members do not queue each
      // other.
      live[i] = 0;
    }
    next.clear();
    for (const std::size_t i : ring) {
      const std::size_t x = i % width, y = i / width;
      const auto queue = [&](std::size_t j) {
        if (live[j] == 1) {
          live[j] = 2;
          next.push_back(j);
        }
      };
      if (x > 0) queue(i - 1);
      if (x + 1 < width) queue(i + 1);
      if (y > 0) queue(i - width);
      if (y + 1 < height) queue(i + width);
    }
    for (const std::size_t j : next) live[j] = 1;
    std::sort(next.begin(), next.end());
    ring.swap(next);
  }
  return depth;
}

// Grows the marked region by up to `passes` rings and overwrites the sky there with values carried
// out from the disc. The region's own samples stay as they are, and only the first three channels
// are filled.
ImageBuf extend_disc(const ImageBuf& picture, std::span<const std::uint8_t> mask, std::uint64_t passes) {
  ImageBuf e = picture;
  const std::size_t w = picture.width;
  const std::size_t h = picture.height;
  const std::size_t n = w * h;
  if (mask.size() < n || n == 0) return e;
  // Marks: 1 in the region, 0 outside, 2 outside and queued. Each pass adds
  // the outside pixels beside the region, each the mean of its region
  // neighbours (left, right, up, down) as the pass began; after the first
  // pass only neighbours of the pixels just added can join.
  std::vector<std::uint8_t> m(n);
  // Mask values other than 0 and 1 become 3, which is neither read as region nor filled.
  for (std::size_t i = 0; i < n; ++i) m[i] = mask[i] == 1 ? 1 : (mask[i] == 0 ? 0 : 3);
  const std::size_t channels = std::min<std::size_t>(picture.channels, 3);
  const auto beside_region = [&](std::size_t i) {
    const std::size_t x = i % w, y = i / w;
    return (x > 0 && m[i - 1] == 1) || (x + 1 < w && m[i + 1] == 1) || (y > 0 && m[i - w] == 1) ||
           (y + 1 < h && m[i + w] == 1);
  };
  std::vector<std::size_t> ring;
  for (std::size_t i = 0; i < n; ++i) {
    if (m[i] == 0 && beside_region(i)) ring.push_back(i);
  }
  std::vector<std::array<float, 3>> means;
  std::vector<std::size_t> next;
  for (std::uint64_t pass = 0; pass < passes && !ring.empty(); ++pass) {
    means.resize(ring.size());
    par::for_chunks(ring.size(), 4096, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t k = lo; k < hi; ++k) {
        const std::size_t i = ring[k];
        const std::size_t x = i % w, y = i / w;
        std::array<std::size_t, 4> nb{};
        std::size_t count = 0;
        if (x > 0 && m[i - 1] == 1) nb[count++] = i - 1;
        if (x + 1 < w && m[i + 1] == 1) nb[count++] = i + 1;
        if (y > 0 && m[i - w] == 1) nb[count++] = i - w;
        if (y + 1 < h && m[i + w] == 1) nb[count++] = i + w;
        std::array<float, 3> mean{0.0f, 0.0f, 0.0f};
        for (std::size_t c = 0; c < channels; ++c) {
          float sum = 0.0f;
          for (std::size_t j = 0; j < count; ++j) sum += e.data[c * n + nb[j]];
          // The count is at least 1, because a pixel enters the ring only beside a region pixel.
          // Neighbours of 0.6 and 0.4 give 0.5.
          mean[c] = sum / static_cast<float>(count);
        }
        means[k] = mean;
      }
    });
    for (std::size_t k = 0; k < ring.size(); ++k) {
      for (std::size_t c = 0; c < channels; ++c) e.data[c * n + ring[k]] = means[k][c];
      // Marks change only after all the means are taken, so the parallel tasks read a fixed region
      // and the result does not depend on the ring's order.
      m[ring[k]] = 1;
    }
    next.clear();
    for (const std::size_t i : ring) {
      const std::size_t x = i % w, y = i / w;
      const auto queue = [&](std::size_t j) {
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
    for (const std::size_t j : next) m[j] = 0;
    std::sort(next.begin(), next.end());
    ring.swap(next);
  }
  return e;
}

float level_p999(std::span<const float> plane) {
  if (finite_sample_count(plane) == 0) return 1.0f;
  // Used as a divisor by edge_ripple, hence the floor of 1e-6 for a black picture and the 1 for
  // one without finite samples.
  return std::max(stats::percentile_999(plane), 1e-6f);
}

// Averages brightness by ring depth in 24 sectors of 15 degrees, for both pictures, and returns
// the largest excess of the sharpened profile's drop over the input's. Sectors are judged apart,
// so ringing on one side is not averaged away by the rest of the limb.
double edge_ripple(std::span<const std::uint8_t> mask, const ImageBuf& sharpened, const ImageBuf& input,
                   float upscale) {
  const std::size_t w = input.width;
  const std::size_t h = input.height;
  const std::size_t n = w * h;
  if (mask.size() < n || n == 0 || sharpened.plane_size() != n) return 0.0;
  // Five rings per unit of upscale, rounded up: 1.5 gives 8. An upscale below 1 still gives 5.
  const std::uint64_t rings = ceil_passes(num::fmax_nan(upscale, 1.0f) * 5.0f);
  // Erosion cannot reach deeper than half the shorter side: with more rings
  // than that every sector holds an empty ring and takes no part.
  if (rings == 0 || rings > (std::min(w, h) + 1) / 2) return 0.0;
  const std::vector<std::uint16_t> depth = peel_depth(mask, w, h, rings, 0);
  const std::vector<float> ls = imagebuf::luminance(sharpened);
  const std::vector<float> li = imagebuf::luminance(input);
  // Each picture is divided by its own level, so a mere change in overall brightness does not
  // count as ripple.
  const float ns = level_p999(ls);
  const float ni = level_p999(li);
  double sx = 0.0;
  double sy = 0.0;
  double count = 0.0;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      if (mask[y * w + x] == 1) {
        sx += static_cast<double>(x);
        sy += static_cast<double>(y);
        count += 1.0;
      }
    }
  }
  if (count == 0.0) return 0.0;
  const double cx = sx / count;
  const double cy = sy / count;
  const std::size_t R = static_cast<std::size_t>(rings);
  std::vector<double> A(sectors * R, 0.0);
  std::vector<double> B(sectors * R, 0.0);
  std::vector<double> C(sectors * R, 0.0);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t p = y * w + x;
      const std::uint16_t d = depth[p];
      if (d < 1 || d > rings) continue;
      double a = std::fmod(std::atan2(static_cast<double>(y) - cy, static_cast<double>(x) - cx) * 57.29577951308232,
                           360.0);
      if (a < 0.0) a += 360.0;
      // An angle of -30 degrees becomes 330 and falls in sector 22. Adding 360 to a tiny negative
      // angle can round to exactly 360, and the limit puts that in sector 23 instead of past the
      // end.
      const std::size_t s = std::min<std::size_t>(static_cast<std::size_t>(std::floor(a / 15.0)), sectors - 1);
      // Each sector's rings lie side by side with the outermost first, so the profiles read below
      // run inward.
      const std::size_t cell = s * R + (d - 1);
      A[cell] += static_cast<double>(ls[p] / ns);
      B[cell] += static_cast<double>(li[p] / ni);
      C[cell] += 1.0;
    }
  }
  double ripple = 0.0;
  std::vector<double> a(R);
  std::vector<double> b(R);
  for (std::size_t s = 0; s < sectors; ++s) {
    bool thin = false;
    // One ring with fewer than 8 pixels rules out its sector, which also keeps the divisions below
    // away from a zero count.
    for (std::size_t r = 0; r < R; ++r) thin = thin || C[s * R + r] < 8.0;
    if (thin) continue;
    for (std::size_t r = 0; r < R; ++r) {
      a[r] = A[s * R + r] / C[s * R + r];
      b[r] = B[s * R + r] / C[s * R + r];
    }
    // A drop of 0.06 after sharpening against 0.02 before gives 0.04. Dips already in the input
    // are thus not charged to the sharpening, and the result cannot go below the starting 0.
    ripple = std::max(ripple, profile_drop(a) - profile_drop(b));
  }
  return ripple;
}

ImageBuf repair_limb_ripple(const ImageBuf& input, const WaveletParams& gains, float upscale, float pad_setting,
                            const EnvLookup& env) {
  const std::uint64_t pad = rounded_passes(pad_setting * upscale);
  // Without padding, with the disc at the border or with gains that change nothing, the plain
  // sharpening is the answer and no ripple is measured.
  if (pad == 0 || disc_reaches_edge(input) || gains_neutral(gains)) return detail_boost_clamped(input, gains, upscale);

  // The moderate repair's base keeps the sharpening of the finest layers
  // only. It comes from the same decomposition as the plain sharpening, so
  // it is made with it whether or not the repair turns out to need it.
  const std::uint64_t fine = std::min<std::uint64_t>(env_unsigned(env, "NIGHTLOOM_LIMB_FINE_LAYERS").value_or(1), 6);
  ImageBuf S;
  ImageBuf fine_picture;
  if (fine == 0) {
    S = detail_boost_clamped(input, gains, upscale);
  } else {
    WaveletParams F = gains;
    // Layers from `fine` upward are set to a gain of 1 and no denoising. With the default of 1,
    // only layer 0 keeps its settings.
    for (std::size_t layer = fine; layer < 6; ++layer) {
      F.layers[layer] = 1.0f;
      F.denoise[layer] = 0.0f;
    }
    auto both = detail_boost_two(input, gains, F, upscale);
    S = std::move(both.first);
    fine_picture = std::move(both.second);
    clamp01_par(std::span<float>(S.data.data(), S.data.size()));
    clamp01_par(std::span<float>(fine_picture.data.data(), fine_picture.data.size()));
  }

  const std::size_t w = input.width;
  const std::size_t h = input.height;
  const std::size_t n = w * h;
  const std::vector<float> lum = imagebuf::luminance(S);
  // Too few finite samples, or below 64 bright pixels, give no usable disc, and the plain
  // sharpening is returned.
  if (finite_sample_count(lum) < 256) return S;
  const std::vector<std::uint8_t> mask = bright_mask(lum, stats::percentile_999(lum));
  if (std::count(mask.begin(), mask.end(), std::uint8_t{1}) < 64) return S;

  const double ripple = edge_ripple(mask, S, input, upscale);
  const double at = env_f64_or(env, "NIGHTLOOM_LIMB_RIPPLE_AT", 0.01);
  const double max = env_f64_or(env, "NIGHTLOOM_LIMB_RIPPLE_MAX", 0.05);
  if (env_presence(env, "NIGHTLOOM_LIMB_DEBUG")) {
    std::fputs(fmt::format("sharpen_limb_aware: edge ripple {:.4f} (threshold {})\n", ripple, at).c_str(), stderr);
  }
  if (ripple < at) return S;

  // With the default limits a ripple of 0.03 is moderate, exactly 0.05 still is, and anything
  // above is strong.
  const bool strong = ripple > max;
  std::vector<std::uint8_t> repair;
  if (strong) {
    const std::vector<float> li = imagebuf::luminance(input);
    // For a strong ripple the disc is marked in the input, so the ringing in the sharpened picture
    // cannot shape the region to be repaired.
    repair = bright_mask(li, stats::percentile_999(li));
  } else {
    repair = mask;
  }
  // Sharpening the grown disc moves the brightness step up to `pad` pixels outward, so its ringing
  // falls largely outside the area the blend takes from here.
  const ImageBuf Spad = detail_boost_clamped(extend_disc(input, repair, pad), gains, upscale);

  const float k = num::fmax_nan(upscale, 1.0f);
  const float edge = k * env_f32_or(env, "NIGHTLOOM_LIMB_EDGE", 2.0f);
  const float ramp = k * env_f32_or(env, "NIGHTLOOM_LIMB_RAMP", 3.0f);
  const std::vector<std::uint16_t> D =
      edge > 0.0f ? peel_depth(repair, w, h, ceil_passes(edge + ramp), far_depth)
                  : std::vector<std::uint16_t>(n, far_depth);

  // Strong ripple: the plain sharpening keeps the outer rings over the edge
  // width; moderate: only the finest layers keep them over the ramp.
  const ImageBuf* base = &S;
  float span = edge;
  if (!strong) {
    base = fine == 0 ? &input : &fine_picture;
    span = ramp;
  }
  // Starts from the plain sharpening, which pixels outside the repair mask keep.
  ImageBuf out = S;
  for (std::size_t c = 0; c < out.channels; ++c) {
    float* o = out.data.data() + c * n;
    const float* b = base->data.data() + c * n;
    const float* p = Spad.data.data() + c * n;
    par::for_chunks(n, std::size_t{1} << 15, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        if (repair[i] != 1) continue;
        // At upscale 1 the edge is 2 and the ramp 3. A strong ripple gives rings 1 and 2 weight 0,
        // ring 3 one half and ring 4 full weight. A moderate one gives ring 3 a third, ring 4 two
        // thirds and ring 5 full weight. far_depth is tested first, which also avoids dividing by
        // a span of zero when the edge is zero.
        const float g = D[i] == far_depth ? 1.0f : num::clamp((static_cast<float>(D[i]) - edge) / span, 0.0f, 1.0f);
        // Weight 0 gives the base sample and weight 1 the padded sharpening.
        o[i] = b[i] + g * (p[i] - b[i]);
      }
    });
  }
  return out;
}

}  // namespace nightloom::planetary

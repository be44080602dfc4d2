/*
 * Decides whether a picture of a bright disc can be sharpened by deconvolution, and how strongly.
 * The blur is measured from the brightness step at the limb, and several cheap tests can refuse
 * before any deconvolution is run. The blur and the frame count then set an iteration budget,
 * which is tried as a ladder from strongest to weakest. Each result is compared with the input for
 * noise, ringing outside the limb and gained detail; the first one within the noise and ringing
 * limits settles the matter. Every way out returns a picture, a note that gives the reason, and
 * the measured blur.
 */
#include "engine/restoration/restoration_decision.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "engine/pixels/wavelet.hpp"
#include "engine/restoration/deconvolution.hpp"
#include "imagebuf/stats.hpp"

namespace nightloom::deconvolve {
namespace {

// Rays stand 2 degrees apart, and a quarter of them must succeed. The 65 samples at quarter-pixel
// steps cover 8 px on both sides of the edge, so index 32 is the edge itself.
constexpr std::size_t limb_rays = 180;
constexpr std::size_t profile_samples = 65;
constexpr std::size_t min_rays = 45;

// Holds a reference only, so the samples must outlive it.
struct Plane {
  const std::vector<float>& v;
  std::size_t w, h;
  bool valid(float x, float y) const {
    // The sizes become floats before 2 is taken off, so a tiny plane gives a negative bound
    // instead of a wrapped one. A NaN coordinate fails every comparison and is refused.
    return x >= 1.0f && y >= 1.0f && x < static_cast<float>(w) - 2.0f && y < static_cast<float>(h) - 2.0f;
  }
  // Bilinear; only called at valid points, so all four neighbours exist.
  float bilinear(float x, float y) const {
    // Truncation equals floor here because valid coordinates are at least 1.
    const auto x0 = static_cast<std::size_t>(x), y0 = static_cast<std::size_t>(y);
    const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
    const float* r0 = v.data() + y0 * w + x0;
    const float* r1 = r0 + w;
    const float top = r0[0] + (r0[1] - r0[0]) * fx;
    const float bottom = r1[0] + (r1[1] - r1[0]) * fx;
    return top + (bottom - top) * fy;
  }
};

// The upper median of 12 neighbouring samples, which a few outliers cannot pull away. The values
// must be free of NaN for the sort, so the caller checks them first.
float seventh_smallest(std::array<double, profile_samples> const& mean, std::size_t from) {
  std::array<double, 12> v{};
  std::copy(mean.begin() + static_cast<std::ptrdiff_t>(from),
            mean.begin() + static_cast<std::ptrdiff_t>(from + 12), v.begin());
  std::sort(v.begin(), v.end());
  return static_cast<float>(v[6]);
}

// Finds the limb on each ray, averages the profiles lined up on their own edges, and reads the
// blur from the 90% to 10% fall of that mean. The region must fit the body closely, since its
// centre and half its shorter side serve as disc centre and radius.
std::optional<LimbBlur> limb_from_luminance(const std::vector<float>& L, std::size_t W, std::size_t H,
                                            const Region& rg) {
  // Written as sums because the coordinates are unsigned: a reversed region would wrap round in a
  // subtraction and look huge.
  if (!(rg.x0 + 8 < rg.x1 && rg.y0 + 8 < rg.y1)) return std::nullopt;
  const float cx = static_cast<float>(rg.x0 + rg.x1) / 2.0f, cy = static_cast<float>(rg.y0 + rg.y1) / 2.0f;
  const float D = static_cast<float>(std::min(rg.x1 - rg.x0, rg.y1 - rg.y0));
  const float R = D / 2.0f;
  if (R < 8.0f) return std::nullopt;
  const Plane p{L, W, H};
  std::array<double, profile_samples> sum{}, count{};
  std::uint64_t rays = 0;
  for (std::size_t k = 0; k < limb_rays; ++k) {
    const float a = 2.0f * std::numbers::pi_v<float> * static_cast<float>(k) / static_cast<float>(limb_rays);
    const float dx = std::cos(a), dy = std::sin(a);
    auto at = [&](float r, float& out) {
      const float x = cx + dx * r, y = cy + dy * r;
      if (!p.valid(x, y)) return false;
      out = p.bilinear(x, y);
      return true;
    };
    float best = -INFINITY, edge = 0.0f;
    bool found = false;
    // The edge is where brightness falls most over a 4 px span, looked for from 0.7 to 1.3 radii.
    // With R = 100 that is 70 to 130 px in half-pixel steps; on a tie the innermost radius stays.
    for (float r = 0.7f * R; r < 1.3f * R; r += 0.5f) {
      float in, out;
      if (!at(r - 2.0f, in) || !at(r + 2.0f, out)) continue;
      const float drop = in - out;
      if (!found || drop > best) {
        best = drop;
        edge = r;
        found = true;
      }
    }
    // The negation also drops a ray whose best fall is NaN.
    if (!found || !(best > 1e-4f)) continue;
    std::array<float, profile_samples> s{};
    bool ok = true;
    // Sampling relative to the ray's own edge keeps a flattened or slightly off-centre disc from
    // widening the mean profile. One sample outside the plane discards the whole ray, so all 65
    // positions are averaged over the same rays.
    for (std::size_t i = 0; i < profile_samples && ok; ++i) {
      ok = at(edge - 8.0f + static_cast<float>(i) / 4.0f, s[i]);
    }
    if (!ok) continue;
    ++rays;
    for (std::size_t i = 0; i < profile_samples; ++i) {
      sum[i] += s[i];
      count[i] += 1.0;
    }
  }
  if (rays < min_rays) return std::nullopt;
  std::array<double, profile_samples> mean{};
  for (std::size_t i = 0; i < profile_samples; ++i) {
    mean[i] = sum[i] / count[i];
    if (!std::isfinite(mean[i])) return std::nullopt;
  }
  // The inner level comes from samples 12 to 23, 5 to 2.25 px inside the edge, and the outer from
  // samples 40 to 51, 2 to 4.75 px outside. Both stay clear of the steepest part.
  const float inside = seventh_smallest(mean, 12), outside = seventh_smallest(mean, 40);
  const float step = inside - outside;
  if (!(step > 1e-4f)) return std::nullopt;
  std::optional<std::size_t> i90, i10;
  // Both searches start at the edge, index 32, and walk away from it, so they find the crossing
  // nearest to the limb and not a later bump in the profile.
  for (std::size_t i = 33; i-- > 0;) {
    if (mean[i] >= outside + 0.9f * step) {
      i90 = i;
      break;
    }
  }
  for (std::size_t i = 32; i < profile_samples; ++i) {
    if (mean[i] <= outside + 0.1f * step) {
      i10 = i;
      break;
    }
  }
  if (!i90 || !i10) return std::nullopt;
  const float rise = (static_cast<float>(*i10) - static_cast<float>(*i90)) * 0.25f;
  // For a Gaussian blur the 10% to 90% rise is about 2.563 sigma and the FWHM 2.355 sigma, a ratio
  // near 0.919. Crossings at samples 24 and 40 are 4 px apart and give about 3.7 px.
  const float fwhm = std::max(rise, 0.001f) * 0.9188451f;
  if (!std::isfinite(fwhm) || fwhm < 0.8f || fwhm > R / 2.0f) return std::nullopt;
  return LimbBlur{rays, fwhm};
}

// Measures what one smoothing level removes, over the region passed in and not over the background
// around it. Fewer than 64 samples give 0, which the caller must not divide by.
float sky_noise_of(const std::vector<float>& L, std::size_t W, std::size_t H, const Region& rg) {
  const std::vector<float> smooth = wavelet::atrous_smooth(L, W, H, 1);
  std::vector<float> d;
  for (std::size_t y = rg.y0; y < std::min(rg.y1, H); ++y)
    for (std::size_t x = rg.x0; x < std::min(rg.x1, W); ++x) d.push_back(L[y * W + x] - smooth[y * W + x]);
  if (d.size() < 64) return 0.0f;
  const float c = stats::upper_median(d);
  return stats::mad_sigma(d, c);
}

float detail_of(const std::vector<float>& L, std::size_t W, std::size_t H, const Region& rg) {
  if (!(rg.x0 + 2 < rg.x1 && rg.y0 + 2 < rg.y1)) return 0.0f;
  double sum = 0.0;
  // The loops leave out the outermost samples of the clipped region, so all four neighbours exist.
  const std::size_t x1 = std::min(rg.x1, W), y1 = std::min(rg.y1, H);
  for (std::size_t y = rg.y0 + 1; y + 1 < y1; ++y)
    for (std::size_t x = rg.x0 + 1; x + 1 < x1; ++x) {
      const float v = 4.0f * L[y * W + x] - L[y * W + x - 1] - L[y * W + x + 1] - L[(y - 1) * W + x] -
                      L[(y + 1) * W + x];
      sum += static_cast<double>(v) * static_cast<double>(v);
    }
  return static_cast<float>(sum);
}

// Halves go up, so 2.5 gives 3. The value must not be negative or NaN, as the cast would be
// undefined.
std::uint64_t round_half_away(float v) { return static_cast<std::uint64_t>(std::round(v)); }

// The block is not clipped, so the caller must make sure it lies inside the plane.
float median_of_block(const std::vector<float>& L, std::size_t W, std::size_t x0, std::size_t y0,
                      std::size_t bw, std::size_t bh) {
  std::vector<float> v;
  v.reserve(bw * bh);
  for (std::size_t y = y0; y < y0 + bh; ++y)
    for (std::size_t x = x0; x < x0 + bw; ++x) v.push_back(L[y * W + x]);
  return stats::upper_median(v);
}

// Hands back a copy of the unchanged picture, so callers can go on with the outcome's picture
// either way. A blur of 0 stands for a limb that could not be measured.
RestorationOutcome refuse(const ImageBuf& picture, std::string note, float fwhm) {
  RestorationOutcome o;
  o.picture = picture.clone();
  o.note = std::move(note);
  o.fwhm = fwhm;
  return o;
}

}  // namespace

// This and the next two functions compute the luminance anew on each call; `decide_restoration`
// computes it once and uses the inner functions directly.
std::optional<LimbBlur> measure_limb_blur(const ImageBuf& picture, const Region& region) {
  return limb_from_luminance(imagebuf::luminance(picture), picture.width, picture.height, region);
}

float sky_noise(const ImageBuf& picture, const Region& region) {
  return sky_noise_of(imagebuf::luminance(picture), picture.width, picture.height, region);
}

float detail_measure(const ImageBuf& picture, const Region& region) {
  return detail_of(imagebuf::luminance(picture), picture.width, picture.height, region);
}

// Gives falling counts without repeats and without anything below 2. 24 gives 24, 18, 12, 8, 5,
// while 3 gives only 3 and 2, since the later fractions round to 2 or 1.
std::vector<std::uint64_t> restoration_rungs(std::uint64_t n) {
  const float N = static_cast<float>(n);
  const std::array<std::uint64_t, 5> all{n, round_half_away(0.75f * N), round_half_away(0.5f * N),
                                         round_half_away(0.33f * N), round_half_away(0.2f * N)};
  std::vector<std::uint64_t> rungs;
  for (std::uint64_t r : all) {
    if (r >= 2 && std::find(rungs.begin(), rungs.end(), r) == rungs.end()) rungs.push_back(r);
  }
  return rungs;
}

// The blur at camera scale sets the base, 0 up to 1.8 px and full at 5.3 px; the stack depth
// scales it, up to double from 800 frames on. A blur of 3.3 px with 800 frames gives 6 x 2 = 12,
// with 50 frames 6 x 0.5 = 3.
std::uint64_t restoration_iterations(float b, std::uint64_t frames) {
  const float base = std::clamp(4.0f * (b - 1.8f), 0.0f, 14.0f);
  const float depth = std::min(std::sqrt(static_cast<float>(frames) / 200.0f), 2.0f);
  return round_half_away(base * depth);
}

// Reads the process environment; the overload below takes the lookup as an argument, so its result
// need not depend on the real environment.
RestorationOutcome decide_restoration(const ImageBuf& picture, const Region& region,
                                      std::uint64_t frames, float upscale,
                                      const RestorationLimits& limits) {
  return decide_restoration(picture, region, frames, upscale, limits, process_environment());
}

RestorationOutcome decide_restoration(const ImageBuf& picture, const Region& region,
                                      std::uint64_t frames, float upscale,
                                      const RestorationLimits& limits, const EnvLookup& env) {
  const std::size_t W = picture.width, H = picture.height;
  const std::vector<float> L = imagebuf::luminance(picture);
  const auto blur = limb_from_luminance(L, W, H, region);
  if (!blur) {
    return refuse(picture, "No restoration: the limb did not give a blur measurement worth trusting.", 0.0f);
  }
  const float fwhm = blur->fwhm;
  // The override must be a finite positive number with nothing after it, so "1.2x" is ignored. It
  // scales only the blur given to the deconvolver; the tests and the notes keep the measured
  // value.
  float psf_scale = 1.0f;
  if (const auto v = env("NIGHTLOOM_PSF_SCALE")) {
    float parsed = 0.0f;
    const char* end = v->data() + v->size();
    const auto [ptr, ec] = std::from_chars(v->data(), end, parsed);
    if (ec == std::errc() && ptr == end && std::isfinite(parsed) && parsed > 0.0f) psf_scale = parsed;
  }
  const float D = static_cast<float>(std::min(region.x1 - region.x0, region.y1 - region.y0));
  // The limit grows with the body: on a disc 100 px across, anything above 10 px is refused.
  if (D > 0.0f && fwhm > 0.1f * D) {
    return refuse(picture,
                  fmt::format("No restoration: the limb rises over {:.1f} px on a body {:.0f} px across, "
                              "which is the planet's own limb darkening rather than a blur that can be "
                              "undone.",
                              fwhm, D),
                  fwhm);
  }
  // Upscaling widens the blur in pixels without adding detail, so it is judged at camera scale: 4
  // px in a picture upscaled twice counts as 2 px. An upscale below 1 is taken as 1.
  const float b = fwhm / std::max(upscale, 1.0f);
  if (b < 1.8f) {
    return refuse(picture,
                  fmt::format("No restoration: the limb is already {:.1f} px across at the camera's "
                              "scale, which is as sharp as this sampling records.",
                              b),
                  fwhm);
  }
  const std::uint64_t k = restoration_iterations(b, frames);
  // A blur of 2.0 px with 200 frames gives 0.8, rounded to 1, and ends here. Past this point the
  // ladder has at least one rung.
  if (k < 2) {
    return refuse(picture,
                  fmt::format("No restoration: {} frames is too thin a stack to sharpen a {:.1f} px "
                              "blur without amplifying grain faster than detail.",
                              frames, b),
                  fwhm);
  }
  // The formula can reach 28, so the cap matters for wide blurs in deep stacks.
  const std::uint64_t N = std::min<std::uint64_t>(k, 24);

  const std::size_t bw = std::max<std::size_t>(W / 8, 4), bh = std::max<std::size_t>(H / 8, 4);
  float sky = INFINITY;
  // Without this check `W - bw` would wrap round on a picture narrower than 4 px.
  if (bw <= W && bh <= H) {
    for (const auto& [x0, y0] : std::array<std::pair<std::size_t, std::size_t>, 4>{
             {{0, 0}, {W - bw, 0}, {0, H - bh}, {W - bw, H - bh}}}) {
      // The darkest of the four corner medians counts as sky, so a body or glow reaching into one
      // corner does not raise it.
      sky = std::min(sky, median_of_block(L, W, x0, y0, bw, bh));
    }
  } else {
    sky = 0.0f;
  }
  // The small lower bounds keep the ratios below from dividing by 0 on a flat picture.
  const float noise0 = std::max(sky_noise_of(L, W, H, region), 1e-9f);
  const float detail0 = std::max(detail_of(L, W, H, region), 1e-12f);
  const float cx = static_cast<float>(region.x0 + region.x1) / 2.0f;
  const float cy = static_cast<float>(region.y0 + region.y1) / 2.0f;
  const float R = D / 2.0f;
  const bool debug = env("NIGHTLOOM_RESTORE_DEBUG").has_value();

  // The rungs go from the most iterations down: one run to the first keeps
  // the estimates the others need.
  const std::vector<std::uint64_t> rungs = restoration_rungs(N);
  const std::vector<std::size_t> counts(rungs.begin(), rungs.end());
  // All counts are announced up front, because each rung asks for its estimate by its count later.
  Deconvolver ladder(picture, true, fwhm * psf_scale, counts);
  for (std::uint64_t n : rungs) {
    ImageBuf restored = ladder.at(static_cast<std::size_t>(n));
    const std::vector<float> Lr = imagebuf::luminance(restored);
    const float noise_ratio = sky_noise_of(Lr, W, H, region) / noise0;
    const float detail_ratio = detail_of(Lr, W, H, region) / detail0;
    float ringing = 0.0f;
    if (R >= 8.0f) {
      // Averages 120 points, 3 degrees apart, on one circle and skips those outside the picture;
      // `any` tells a real mean from the 0 of an empty circle.
      auto mean_at = [&](float radius, bool& any) {
        double s = 0.0;
        std::size_t c = 0;
        for (std::size_t k2 = 0; k2 < 120; ++k2) {
          const float a = 2.0f * std::numbers::pi_v<float> * static_cast<float>(k2) / 120.0f;
          const float x = cx + std::cos(a) * radius, y = cy + std::sin(a) * radius;
          if (!(x >= 0.0f && y >= 0.0f && x < static_cast<float>(W) && y < static_cast<float>(H))) continue;
          s += Lr[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)];
          ++c;
        }
        any = c > 0;
        return c ? static_cast<float>(s / static_cast<double>(c)) : 0.0f;
      };
      // The disc level pools eight circles from 0.80 to 0.94 radii, which stay inside the limb
      // where sharpening changes brightness most.
      double inside_sum = 0.0;
      std::size_t inside_n = 0;
      for (std::size_t i = 0; i < 8; ++i) {
        bool any = false;
        const float radius = R * (0.8f + 0.02f * static_cast<float>(i));
        for (std::size_t k2 = 0; k2 < 120; ++k2) {
          const float a = 2.0f * std::numbers::pi_v<float> * static_cast<float>(k2) / 120.0f;
          const float x = cx + std::cos(a) * radius, y = cy + std::sin(a) * radius;
          if (!(x >= 0.0f && y >= 0.0f && x < static_cast<float>(W) && y < static_cast<float>(H))) continue;
          inside_sum += Lr[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)];
          ++inside_n;
          any = true;
        }
        (void)any;
      }
      if (inside_n > 0) {
        const float inside = static_cast<float>(inside_sum / static_cast<double>(inside_n));
        // The sky level comes from the input picture, so darkening caused by the restoration
        // itself shows up against it.
        const float step = std::max(std::fabs(inside - sky), 1e-6f);
        for (std::size_t j = 0; j < 24; ++j) {
          bool any = false;
          const float ring = mean_at(R * (1.02f + 0.014f * static_cast<float>(j)), any);
          // Only a circle darker than the sky counts, and the deepest of 24 between 1.02 and about
          // 1.34 radii wins. With sky 0.02, disc 0.52 and a circle at 0.01, the ringing is 0.01 /
          // 0.5 = 2% of the step.
          if (any) ringing = std::max(ringing, (sky - ring) / step);
        }
      }
    }
    // Printed before the limits are applied, so rejected rungs appear as well.
    if (debug) {
      std::fputs(fmt::format("rung {:>3}  noise {:.3f} (max {:.2f})  overshoot {:.4f} (max {:.3f})  "
                             "detail {:.3f} (min {:.2f})  sky {:.5f}  roi {}x{} at ({},{})  psf {:.2f}  "
                             "base_structure {:.6f}\n",
                             n, noise_ratio, limits.max_noise, ringing, limits.max_ringing, detail_ratio,
                             limits.min_detail, sky, region.x1 - region.x0, region.y1 - region.y0,
                             region.x0, region.y0, fwhm, detail0)
                     .c_str(),
                 stderr);
    }
    // Too much noise or ringing moves on to the next, weaker rung.
    if (noise_ratio > limits.max_noise || !(ringing <= limits.max_ringing)) continue;
    // The first rung within both limits is final: if it gained too little detail the picture is
    // refused below, and the weaker rungs are not tried.
    if (detail_ratio >= limits.min_detail) {
      RestorationOutcome o;
      // `restored` is moved from only here, after all its measures have been taken.
      o.picture = std::move(restored);
      o.iterations = n;
      o.fwhm = fwhm;
      o.noise_ratio = noise_ratio;
      o.ringing = ringing;
      o.detail_ratio = detail_ratio;
      o.applied = true;
      o.note = fmt::format(
          "Restored automatically: {} iterations against a {:.1f} px blur measured from the limb. "
          "Detail up {:.2f}x, sky noise up {:.2f}x, limb ringing {:.1f}% of the step.",
          n, fwhm, detail_ratio, noise_ratio, 100.0f * ringing);
      return o;
    }
    return refuse(picture,
                  fmt::format("No restoration: a {:.1f} px blur was measured, but correcting it "
                              "recovered no detail this stack did not already have.",
                              fwhm),
                  fwhm);
  }
  // Reached only when every rung broke the noise or the ringing limit.
  return refuse(picture,
                fmt::format("No restoration: a {:.1f} px blur was measured, but every correction "
                            "strong enough to matter also rang at the limb or amplified the sky.",
                            fwhm),
                fwhm);
}

}  // namespace nightloom::deconvolve

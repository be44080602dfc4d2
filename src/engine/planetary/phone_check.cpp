/*
 * Decides whether a restored picture may stand in for its stack, and tones down its highlights
 * before judging it. The stack's luminance supplies the masks (body, comparison region, sky,
 * edge), and the same masks are laid over the answer, so both sides of a comparison cover the same
 * pixels. The pull-down has to come first, since the later comparisons read the answer as changed
 * by it. Selections share one scratch buffer that is refilled for each of them. A refusal leaves
 * early with its sentence; PhoneCheck is filled only after the last test.
 */
#include "engine/planetary/phone_check.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "engine/pixels/blur.hpp"
#include "engine/planetary/limb_profile.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {
namespace {

constexpr float kBodyShare = 0.3f;
// Turns a median of absolute deviations into a standard deviation for normally distributed noise,
// so a few outliers barely move the noise figure.
constexpr float kNoiseFactor = 1.4826f;
constexpr float kTopPosition = 0.99f;
constexpr float kDriftPosition = 0.98f;
constexpr float kDriftBar = 0.25f;
constexpr float kFineBar = 0.1f;
constexpr float kSkyBar = 1.5f;
constexpr std::size_t kMinRegion = 64;
constexpr std::size_t kMinSky = 64;
// This level and the next are compared with raw sample values, unlike the body and sky limits,
// which scale with the stack's level.
constexpr float kClipLevel = 0.98f;
constexpr float kBrightLevel = 0.9f;
// Starts with 0, the unblurred answer, and rises; the drift search keeps the first of equal
// results, so a tie goes to the lighter blur.
constexpr std::array<float, 10> kSigmas = {0.0f, 0.5f, 0.75f, 1.0f, 1.25f, 1.5f, 2.0f, 2.5f, 3.0f, 4.0f};

// Ascending order with NaN above everything, so a selection never meets an
// ordering that is not strict and a NaN reads as "very large".
bool nan_last(float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// The value at `pos` of `values` in ascending order (values is reordered).
float select_at(std::vector<float>& values, std::size_t pos) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(pos), values.end(), nan_last);
  return values[pos];
}

// round((n - 1) * share) as the position of a share of n values.
std::size_t share_position(std::size_t n, float share) {
  // n must be at least 1, because n - 1 wraps for an unsigned 0. For n = 64 and a share of 0.98
  // the result is round(61.74) = 62, which leaves one larger value above it.
  return static_cast<std::size_t>(std::lround(static_cast<double>(n - 1) * static_cast<double>(share)));
}

bool valid(const ImageBuf& p) {
  return p.channels > 0 && p.width > 0 && p.height > 0 && p.data.size() == p.width * p.height * p.channels;
}

// The grey plane of a picture of any plane count: one plane is itself, two
// count the second as blue too, three or more weigh the first three.
std::vector<float> grey(const ImageBuf& p) {
  if (p.channels == 1) return std::vector<float>(p.data.begin(), p.data.end());
  std::vector<float> out(p.plane_size());
  imagebuf::luminance_into(p, out);
  return out;
}

// Gives 0 for an empty mask. The mask comes from the stack, so the answer's samples under it may
// hold NaN; those sort to the end and become the result only when they fill about the top
// hundredth.
float body_top(std::span<const float> plane, const std::vector<std::uint8_t>& body, std::vector<float>& scratch) {
  scratch.clear();
  for (std::size_t i = 0; i < plane.size(); ++i) {
    if (body[i]) scratch.push_back(plane[i]);
  }
  if (scratch.empty()) return 0.0f;
  return select_at(scratch, share_position(scratch.size(), kTopPosition));
}

// G1(|P - G4(P)|).
std::vector<float> detail_map(std::span<const float> plane, std::size_t w, std::size_t h) {
  // d first holds the wide blur and is then overwritten in place by the absolute difference. The
  // final blur averages neighbouring detail, so a lone noisy pixel weighs less than connected
  // structure.
  std::vector<float> d = gaussian_blur(plane, w, h, 4.0f);
  par::for_chunks(d.size(), par::min_band_samples, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) d[i] = std::fabs(plane[i] - d[i]);
  });
  return gaussian_blur(d, w, h, 1.0f);
}

// Largest (D - Ds) / level over a mask; NaN samples are passed over; 0 for none.
float largest_gain(const std::vector<float>& d, const std::vector<float>& ds, const std::vector<std::uint8_t>& mask,
                   std::uint8_t bit, float level) {
  float best = -std::numeric_limits<float>::infinity();
  bool any = false;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (!(mask[i] & bit)) continue;
    // Only detail the answer has in excess counts against it: where the answer is smoother than
    // the stack this is negative, and the result stays negative if that holds over the whole mask.
    const float v = (d[i] - ds[i]) / level;
    if (!any || v > best) {
      if (std::isnan(v)) continue;
      best = v;
      any = true;
    }
  }
  return any ? best : 0.0f;
}

struct Counts {
  std::uint64_t clipped = 0;
  std::uint64_t bright = 0;
};

Counts bright_counts(const ImageBuf& p) {
  Counts c;
  const std::size_t n = p.plane_size();
  for (std::size_t i = 0; i < n; ++i) {
    float top = -std::numeric_limits<float>::infinity();
    // A NaN sample never wins, because std::max keeps its first argument when the comparison is
    // false; a pixel of nothing but NaN is counted in neither total.
    for (std::size_t ch = 0; ch < p.channels; ++ch) top = std::max(top, p.data[ch * n + i]);
    c.clipped += top >= kClipLevel ? 1u : 0u;
    c.bright += top >= kBrightLevel ? 1u : 0u;
  }
  return c;
}

// Averages each zone pixel's distance from its own grey, divided by that grey so brightness
// cancels out. For r, g, b of 0.4, 0.3, 0.2 the mean is 0.3, the distance sqrt(0.02) = 0.141 and
// the result 0.47. The 1e-4 floor keeps black pixels from dividing by 0.
float edge_colour(const ImageBuf& p, const std::vector<std::uint8_t>& zone, std::size_t zone_count) {
  if (p.channels < 3) return 0.0f;
  const std::size_t n = p.plane_size();
  const float* r = p.data.data();
  const float* g = r + n;
  const float* b = g + n;
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!zone[i]) continue;
    const float m = (r[i] + g[i] + b[i]) / 3.0f;
    const float dr = r[i] - m, dg = g[i] - m, db = b[i] - m;
    sum += std::sqrt(dr * dr + dg * dg + db * db) / std::max(m, 1e-4f);
  }
  return static_cast<float>(sum / static_cast<double>(std::max<std::size_t>(zone_count, 1)));
}

// A limb width for the note: NaN reads "NaN", as the note's other numbers read plainly.
std::string width_text(float v) { return std::isnan(v) ? std::string("NaN") : fmt::format("{:.1f}", v); }

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

std::expected<PhoneCheck, std::string> check_phone_restoration(const ImageBuf& stack, ImageBuf& answer,
                                                               float level, const EnvLookup& env) {
  if (!valid(stack) || !valid(answer) || stack.width != answer.width || stack.height != answer.height) {
    return refuse(std::string(phone_check_size_message));
  }
  if (!std::isfinite(level) || !(level > 0.0f)) return refuse(std::string(phone_check_level_message));
  const float a = level;
  const std::size_t w = stack.width, h = stack.height, n = w * h;
  const bool diag = env && env("NIGHTLOOM_DIAG_PHONE").has_value();

  // 1-2. Luminance, body and the body's noise.
  const std::vector<float> ls = grey(stack);
  std::vector<std::uint8_t> body(n);
  std::size_t body_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    body[i] = ls[i] > kBodyShare * a ? 1 : 0;
    body_count += body[i];
  }
  std::vector<float> scratch;
  scratch.reserve(n);
  float noise = 0.01f * a;
  {
    const std::vector<float> g1 = gaussian_blur(ls, w, h, 1.0f);
    for (std::size_t i = 0; i < n; ++i) {
      if (body[i]) scratch.push_back(std::fabs(ls[i] - g1[i]));
    }
    if (scratch.size() > 16) noise = kNoiseFactor * select_at(scratch, scratch.size() / 2);
  }

  // 3-4. Body tops and the tolerance.
  const float top_s = body_top(ls, body, scratch);
  const std::vector<float> la = grey(answer);
  const float top_a = body_top(la, body, scratch);
  // std::max would hand back a NaN given as its first argument, hence the separate test. The floor
  // keeps the tolerance above 0 for a noiseless stack, so the pull-down's span, a divisor, is
  // above 0 too.
  const float tol = std::isnan(noise) ? 0.004f * a : std::max(noise, 0.004f * a);
  const float lim = top_s + tol;

  // 5. Soft pull-down of the answer's highlights to what the stack holds.
  float compression = 1.0f;
  // Luminance up to k stays as it is; above k a tanh curve bends towards lim, starting with slope
  // 1 so no step shows at k. With lim = 1, k = 0.85 and span = 0.15, a value of 1.15 becomes 0.85
  // + 0.15 * tanh(2) = 0.995, so f is 0.865.
  if (top_a > lim) {
    const float k = 0.85f * lim;
    const float span = lim - k;
    std::vector<float> row_min(h, 1.0f);
    const std::size_t planes = answer.channels;
    par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        float least = 1.0f;
        for (std::size_t x = 0; x < w; ++x) {
          const std::size_t i = y * w + x;
          const float v = la[i];
          if (!(v > k)) continue;
          const float f = (k + span * std::tanh((v - k) / span)) / v;
          // One factor for all planes of a pixel keeps their ratios, and with them its colour.
          for (std::size_t c = 0; c < planes; ++c) answer.data[c * n + i] *= f;
          least = std::min(least, f);
        }
        row_min[y] = least;
      }
    });
    for (const float f : row_min) compression = std::min(compression, f);
  }

  // 6. Brightness after the pull-down.
  const std::vector<float> la2 = grey(answer);
  const float top_a2 = body_top(la2, body, scratch);
  if (top_a2 > top_s + 1.5f * tol) {
    return refuse(fmt::format("the body came back brighter than the stack holds ({:.3f} against {:.3f} of the level)",
                              top_a2 / a, top_s / a));
  }

  // 7. The comparison region R (bit 1) and the zone beyond the limb I (bit 2).
  const std::vector<float> g8 = gaussian_blur(ls, w, h, 8.0f);
  std::vector<std::uint8_t> zone(n);
  std::size_t region_count = 0;
  {
    const std::vector<float> g2 = gaussian_blur(ls, w, h, 2.0f);
    for (std::size_t i = 0; i < n; ++i) {
      // The wide blur reaches past the limb, so the region takes in a band of sky around the body.
      // The stored values are 0, 1 or 3, as the second bit is set only inside the region.
      const bool r = g8[i] > 0.002f * a && ls[i] < 0.9f * a;
      const bool beyond = r && g2[i] < 0.2f * a;
      zone[i] = static_cast<std::uint8_t>((r ? 1 : 0) | (beyond ? 2 : 0));
      region_count += r ? 1 : 0;
    }
  }
  // This also guarantees the drift selection below a buffer that is not empty.
  if (region_count < kMinRegion) return refuse(std::string(phone_check_region_message));

  // 8. Drift search over the blurs of the answer.
  const std::vector<float> ds = detail_map(ls, w, h);
  float drift = 0.0f, fine = 0.0f, beyond = 0.0f;
  bool first = true;
  // A sharper answer differs from the stack without being wrong, so it is judged at the blur that
  // brings it closest to the stack.
  for (const float sigma : kSigmas) {
    std::vector<float> blurred = sigma == 0.0f ? la2 : gaussian_blur(la2, w, h, sigma);
    scratch.clear();
    for (std::size_t i = 0; i < n; ++i) {
      if (zone[i] & 1) scratch.push_back(std::fabs(blurred[i] - ls[i]));
    }
    const float d = select_at(scratch, share_position(scratch.size(), kDriftPosition)) / a;
    // The first blur is taken even when its drift is NaN; no later value compares below NaN, so it
    // stays and the drift test refuses. Past this line the detail maps are made only for an
    // improvement, which ties fine and beyond to the best-fitting blur.
    if (!first && !(d < drift)) continue;
    first = false;
    drift = d;
    const std::vector<float> dsig = detail_map(blurred, w, h);
    fine = largest_gain(dsig, ds, zone, 1, a);
    beyond = largest_gain(dsig, ds, zone, 2, a);
  }

  // 9-10. Drift and invented structure.
  if (!(drift <= kDriftBar)) {
    return refuse(fmt::format("the output drifted from the stack ({:.3f} of the level over the body; the bar is {})",
                              drift, kDriftBar));
  }
  if (fine > kFineBar) {
    return refuse(fmt::format(
        "the output holds fine structure the stack does not ({:.3f} of the level at its peak; the bar is {})", fine,
        kFineBar));
  }
  const float structure_bar = std::max(8.0f * tol / a, 0.02f);
  if (beyond > structure_bar) {
    return refuse(fmt::format(
        "the output holds fine structure beyond the limb that the stack does not ({:.3f} of the level; the bar is "
        "{:.3f})",
        beyond, structure_bar));
  }

  // 11. The sky, away from the frame's edge.
  float sky_lift = 0.0f;
  {
    // A tenth of the shorter side, at least 2, is left out all round: 8 for a 100 x 80 frame. The
    // size test below ensures that something remains inside the margin.
    const std::size_t c = std::max<std::size_t>(std::min(w, h) / 10, 2);
    std::vector<float> sky_a;
    scratch.clear();
    if (w > 2 * c && h > 2 * c) {
      for (std::size_t y = c; y < h - c; ++y) {
        for (std::size_t x = c; x < w - c; ++x) {
          const std::size_t i = y * w + x;
          if (!(g8[i] <= 0.002f * a)) continue;
          scratch.push_back(ls[i]);
          sky_a.push_back(la2[i]);
        }
      }
    }
    const std::size_t count = scratch.size();
    if (count >= kMinSky) {
      std::vector<float> sky_s = scratch;
      const float s_med = select_at(sky_s, count / 2);
      const float a_med = select_at(sky_a, count / 2);
      for (float& v : scratch) v = std::fabs(v - s_med);
      // The floor stops a flat sky from dividing by 0. At a level of 1 it is 0.002, so a median
      // lift of 0.004 over such a sky reads as 2, above the bar of 1.5.
      const float s_noise = std::max(kNoiseFactor * select_at(scratch, count / 2), 0.002f * a);
      sky_lift = (a_med - s_med) / s_noise;
      if (diag) {
        fmt::print(stderr, "phone sky: {} px, median {:.5f} to {:.5f}, noise {:.5f}, level {:.4f}\n", count, s_med,
                   a_med, s_noise, a);
      }
    }
  }

  // 12. Bright pixel counts.
  const Counts cs = bright_counts(stack);
  const Counts ca = bright_counts(answer);
  if (diag) {
    fmt::print(stderr, "phone bright: 0.98+ {} to {}, 0.9+ {} to {}, body px {}\n", cs.clipped, ca.clipped, cs.bright,
               ca.bright, body_count);
  }

  // 13-14. A lifted sky, a grown glow.
  if (sky_lift > kSkyBar) {
    return refuse(fmt::format("the model lifted the sky ({:.1f} times its noise; the bar is {})", sky_lift, kSkyBar));
  }
  // The looser of two allowances holds: a fifth more clipped pixels, or 0.2% of the body on top.
  // With 50 clipped and a body of 20000 these are 60 and 90, so the bar is 90; with none clipped
  // the second still allows 40.
  const float glow_bar = std::max(1.2f * static_cast<float>(cs.clipped),
                                  static_cast<float>(cs.clipped) + 0.002f * static_cast<float>(body_count));
  if (static_cast<float>(ca.clipped) > glow_bar) {
    return refuse(fmt::format("the model grew a glow (pixels at 0.98 or more {} to {}; the bar is {})", cs.clipped,
                              ca.clipped, glow_bar));
  }

  // 15. The edge's colour.
  float peak = 1e-6f;
  for (const float v : ls) {
    if (std::isfinite(v) && v > peak) peak = v;
  }
  std::size_t edge_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float r = ls[i] / peak;
    const bool in = r >= 0.15f && r < 0.6f;
    // Overwrites the region bits, which nothing reads after the drift search. The zone is drawn
    // from the stack alone and used for both pictures.
    zone[i] = in ? 1 : 0;
    edge_count += in ? 1 : 0;
  }
  const float colour_stack = edge_colour(stack, zone, edge_count);
  const float colour_answer = edge_colour(answer, zone, edge_count);
  if (colour_answer > colour_stack + 0.02f) {
    return refuse(fmt::format("the edge gained colour ({:.3f} against {:.3f})", colour_answer, colour_stack));
  }

  // 16. Pass.
  PhoneCheck out;
  out.clipped_stack = cs.clipped;
  out.clipped_answer = ca.clipped;
  out.limb_stack = limb_profile(ls, w, h);
  out.limb_answer = limb_profile(la2, w, h);
  out.top_stack = top_s / a;
  out.top_answer = top_a2 / a;
  out.colour_stack = colour_stack;
  out.colour_answer = colour_answer;
  out.tolerance = tol / a;
  out.drift = drift;
  out.fine = fine;
  out.beyond = beyond;
  out.sky_lift = sky_lift;
  out.compression = compression;
  out.note = fmt::format(
      "Restored with Nightloom's own model for a phone video of a small planet: limb {} to {} camera px, the body's "
      "top {:.2f} to {:.2f} of its level, edge colour {:.2f} to {:.2f}.",
      width_text(out.limb_stack), width_text(out.limb_answer), out.top_stack, out.top_answer, out.colour_stack,
      out.colour_answer);
  return out;
}

}  // namespace nightloom::planetary

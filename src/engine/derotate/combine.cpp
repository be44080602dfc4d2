/*
 * Turns stacks of a rotating planet into one picture by measuring discs, scoring trial warps and
 * averaging the final warps. The score drives both searches: a trial stack is warped to the
 * reference's moment, high-passed and correlated with the reference detail prepared beforehand.
 * The turning sense is settled before the centres, because the centre search warps with that
 * sense. Only then are the stacks warped again, this time to the middle moment, and handed to the
 * blend with their sharpness and the limb weights. Failures travel back as fixed messages in
 * std::expected.
 */
#include "engine/derotate/combine.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "engine/pixels/blur.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::derotate {

namespace {

constexpr double detail_sigma_px = 3.0;
// The chunk size fixes how the floating-point sums are grouped, so changing it can shift scores in
// their last digits.
constexpr std::size_t sum_chunk = 16384;

/// Luminance minus its Gaussian blur; empty for an empty picture.
std::vector<float> high_pass(const ImageBuf& picture) {
  std::vector<float> lum = imagebuf::luminance(picture);
  if (lum.size() != picture.plane_size() || lum.empty()) return {};
  const std::vector<float> blur =
      planetary::gaussian_blur(lum, picture.width, picture.height, static_cast<float>(detail_sigma_px));
  if (blur.size() != lum.size()) return {};
  par::for_chunks(lum.size(), 65536, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) lum[i] -= blur[i];
  });
  return lum;
}

struct Sums {
  double n = 0, ab = 0, aa = 0, bb = 0;
};

// Normalised product sum without subtracting means, since high-passed input already varies around
// zero. Brightness scale cancels: if b is twice a, ab = 2aa and bb = 4aa, which gives 2aa /
// sqrt(4aa * aa) = 1.
double correlate(std::span<const float> a, std::span<const float> mask_a, std::span<const float> b,
                 std::span<const float> mask_b) {
  const std::size_t n = a.size();
  // An empty result from high_pass ends here as a score of 0.
  if (n == 0 || b.size() != n || mask_a.size() != n || mask_b.size() != n) return 0.0;
  const Sums s = par::reduce_chunks(
      n, sum_chunk, Sums{},
      [&](std::size_t lo, std::size_t hi) {
        Sums p;
        for (std::size_t i = lo; i < hi; ++i) {
          // The negated test also skips pixels whose mask is NaN.
          if (!(mask_a[i] >= 0.5f && mask_b[i] >= 0.5f)) continue;
          const double x = a[i], y = b[i];
          p.n += 1.0;
          p.ab += x * y;
          p.aa += x * x;
          p.bb += y * y;
        }
        return p;
      },
      [](Sums acc, const Sums& p) {
        acc.n += p.n;
        acc.ab += p.ab;
        acc.aa += p.aa;
        acc.bb += p.bb;
        return acc;
      });
  // A NaN detail value inside both masks makes aa or bb NaN, which fails these comparisons and
  // scores 0 instead of spreading into the searches.
  if (s.n < 100.0 || !(s.aa > 0.0) || !(s.bb > 0.0)) return 0.0;
  return s.ab / std::sqrt(s.bb * s.aa);
}

/// The reference side of every score in one combination, blurred once.
struct ReferenceDetail {
  std::vector<float> detail;
  // Foreshortening cosines serving as the mask: correlate's 0.5 cut keeps the part of the globe
  // turned at most 60 degrees from the viewer.
  std::vector<float> facing;
};

double score_against(const WarpedStack& warped, const ReferenceDetail& ref) {
  const std::vector<float> detail = high_pass(warped.picture);
  return correlate(detail, warped.coverage, ref.detail, ref.facing);
}

// Foreshortening cosine per pixel, left at 0 off the globe and where the surface is not visible.
// The added 0.5 samples pixel centres, matching the coordinates in which measure_disc keeps a
// disc.
std::vector<float> facing_map(const PlanetDisc& disc, std::size_t width, std::size_t height, double flattening) {
  std::vector<float> map(width * height, 0.0f);
  const GlobeFrame frame(disc, flattening);
  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y)
      for (std::size_t x = 0; x < width; ++x) {
        double X, Y, Z;
        if (!frame.body_point(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5, X, Y, Z)) continue;
        const Facing f = frame.facing(X, Y, Z);
        if (f.visible()) map[y * width + x] = static_cast<float>(f.cosine);
      }
  });
  return map;
}

double seconds_between(std::int64_t later_ms, std::int64_t earlier_ms) {
  // Converting before subtracting avoids signed integer overflow for moments that lie very far
  // apart.
  return (static_cast<double>(later_ms) - static_cast<double>(earlier_ms)) / 1000.0;
}

}  // namespace

double detail_match(const ImageBuf& a, std::span<const float> mask_a, const ImageBuf& b,
                    std::span<const float> mask_b) {
  // correlate compares lengths only, so a 20 x 30 and a 30 x 20 picture would pass there.
  if (a.width != b.width || a.height != b.height) return 0.0;
  return correlate(high_pass(a), mask_a, high_pass(b), mask_b);
}

std::vector<float> limb_weights(const PlanetDisc& disc, std::size_t width, std::size_t height, double flattening) {
  std::vector<float> map = facing_map(disc, width, height, flattening);
  par::for_chunks(map.size(), 65536, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      if (!(map[i] > 0.0f)) continue;
      // Smoothstep over cosines 0.2 to 0.6: a cosine of 0.3 gives t = 0.25 and a weight of 0.0625
      // * 2.5 = 0.156.
      const double t = num::clamp((static_cast<double>(map[i]) - 0.2) / 0.4, 0.0, 1.0);
      map[i] = static_cast<float>(t * t * (3.0 - 2.0 * t));
    }
  });
  return map;
}

std::expected<ImageBuf, std::string> blend_stacks(std::span<const WarpedStack> warped, std::span<const float> weights,
                                                  const ImageBuf& reference, std::span<const float> limb) {
  const std::size_t n = reference.plane_size();
  const auto refuse = [] { return std::unexpected(std::string(nothing_to_combine)); };
  if (warped.empty() || weights.size() != warped.size() || limb.size() != n) return refuse();
  // Every warped stack is read over all its planes: each must match the
  // reference, not only the first.
  for (const WarpedStack& w : warped) {
    if (w.picture.width != reference.width || w.picture.height != reference.height ||
        w.picture.channels != reference.channels || w.coverage.size() != n || w.picture.data.size() != reference.data.size())
      return refuse();
  }
  ImageBuf out = reference.clone();
  // The cap matches the four slots of sum_v; planes beyond it keep the reference's values from the
  // clone.
  const std::size_t planes = std::min<std::size_t>(reference.channels, 4);
  std::vector<float> effective(warped.size());
  // The floor keeps a stack of zero or negative sharpness in play, so it can still fill pixels
  // that no other stack covers.
  for (std::size_t k = 0; k < warped.size(); ++k) effective[k] = num::fmax_nan(weights[k], 1e-6f);
  par::for_chunks(n, 16384, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t p = lo; p < hi; ++p) {
      const double b = limb[p];
      if (!(b > 0.0)) continue;
      double sum_e = 0.0;
      double sum_v[4] = {0.0, 0.0, 0.0, 0.0};
      for (std::size_t k = 0; k < warped.size(); ++k) {
        const double e = static_cast<double>(effective[k]) * static_cast<double>(warped[k].coverage[p]);
        if (!(e > 0.0)) continue;
        sum_e += e;
        for (std::size_t c = 0; c < planes; ++c) sum_v[c] += e * warped[k].picture.data[c * n + p];
      }
      // Without coverage from any stack the reference pixel stays, and the division below never
      // sees zero.
      if (!(sum_e > 0.0)) continue;
      for (std::size_t c = 0; c < planes; ++c) {
        float& v = out.data[c * n + p];
        // With effective weights 3 and 1 on values 0.4 and 0.8 the average is 0.5; at b = 0.5 over
        // a reference of 0.7 the result is 0.6.
        v = static_cast<float>(b * (sum_v[c] / sum_e) + (1.0 - b) * static_cast<double>(v));
      }
    }
  });
  return out;
}

std::expected<CombinedStack, std::string> combine_stacks(std::span<const CaptureStack> stacks,
                                                         const PlanetRotation& rotation) {
  if (stacks.size() < 2) return std::unexpected(std::string(too_few_captures));
  std::vector<PlanetDisc> discs;
  discs.reserve(stacks.size());
  for (const CaptureStack& s : stacks) {
    const std::optional<PlanetDisc> d = measure_disc(s.picture);
    if (!d) return std::unexpected(std::string(disc_not_measured));
    discs.push_back(*d);
  }
  std::int64_t t_min = stacks.front().capture_ms, t_max = t_min;
  for (const CaptureStack& s : stacks) {
    t_min = std::min(t_min, s.capture_ms);
    t_max = std::max(t_max, s.capture_ms);
  }
  // Unsigned subtraction holds the full distance between any two 64-bit moments, and half of it
  // fits the signed type again.
  const std::uint64_t span_ms = static_cast<std::uint64_t>(t_max) - static_cast<std::uint64_t>(t_min);
  const std::int64_t moment = t_min + static_cast<std::int64_t>(span_ms / 2);

  std::size_t ref = 0;
  for (std::size_t i = 1; i < stacks.size(); ++i) {
    // On equal sharpness the later stack becomes the reference.
    if (num::total_order_key(stacks[i].sharpness) >= num::total_order_key(stacks[ref].sharpness)) ref = i;
  }
  const ImageBuf& reference = stacks[ref].picture;
  const std::size_t w = reference.width, h = reference.height;
  const std::int64_t t_ref = stacks[ref].capture_ms;
  // One planet is assumed to share size and axis across stacks, so the discs then differ in their
  // centres, the part refined below.
  for (PlanetDisc& d : discs) {
    d.radius = discs[ref].radius;
    d.axis_angle = discs[ref].axis_angle;
  }
  const PlanetDisc& ref_disc = discs[ref];

  ReferenceDetail ref_detail;
  ref_detail.facing = facing_map(ref_disc, w, h, rotation.flattening);
  ref_detail.detail = high_pass(reference);

  // Turning direction, from the stack farthest in time from the reference.
  std::size_t trial = 0;
  double farthest = -1.0;
  for (std::size_t i = 0; i < stacks.size(); ++i) {
    const double gap = std::fabs(seconds_between(stacks[i].capture_ms, t_ref));
    // The longest gap gives the largest turn, where the two senses differ most. Starting from -1
    // lets the first stack qualify even with a gap of 0.
    if (gap >= farthest) {
      farthest = gap;
      trial = i;
    }
  }
  const double trial_dt = seconds_between(t_ref, stacks[trial].capture_ms);
  auto score = [&](std::size_t k, const PlanetDisc& from, double dt, double sense) {
    return score_against(warp_to_moment(stacks[k].picture, from, ref_disc, w, h, rotation, dt, sense), ref_detail);
  };
  const double plus = score(trial, discs[trial], trial_dt, 1.0);
  const double minus = score(trial, discs[trial], trial_dt, -1.0);
  // Equal scores, such as two zeros from featureless pictures, give +1.
  const double sense = minus > plus ? -1.0 : 1.0;

  // Centre refinement: three rounds of a 5 x 5 grid round the best centre.
  for (std::size_t k = 0; k < stacks.size(); ++k) {
    // The reference disc must stay put: ref_disc refers to this element, and ref_detail.facing was
    // computed from it.
    if (k == ref) continue;
    const double dt = seconds_between(t_ref, stacks[k].capture_ms);
    PlanetDisc best = discs[k];
    double best_score = score(k, best, dt, sense);
    for (const double step : {1.0, 0.5, 0.25}) {
      // The grid hangs on this copy, so an improvement found midway does not shift the remaining
      // candidates. Over the rounds a centre can move at most 2 + 1 + 0.5 = 3.5 pixels per axis.
      const PlanetDisc round_centre = best;
      for (int j = -2; j <= 2; ++j) {
        for (int i = -2; i <= 2; ++i) {
          if (i == 0 && j == 0) continue;
          PlanetDisc candidate = round_centre;
          candidate.cx += i * step;
          candidate.cy += j * step;
          const double sc = score(k, candidate, dt, sense);
          // The strict comparison keeps the current centre when no candidate scores better.
          if (sc > best_score) {
            best_score = sc;
            best = candidate;
          }
        }
      }
    }
    discs[k] = best;
  }

  std::vector<WarpedStack> warped;
  std::vector<float> weights;
  warped.reserve(stacks.size());
  for (std::size_t k = 0; k < stacks.size(); ++k) {
    // The reference is warped as well. For captures at 0 s and 600 s the moment is 300 s, and the
    // time steps are +300 s and -300 s.
    warped.push_back(warp_to_moment(stacks[k].picture, discs[k], ref_disc, w, h, rotation,
                                    seconds_between(moment, stacks[k].capture_ms), sense));
    weights.push_back(stacks[k].sharpness);
  }
  const std::vector<float> limb = limb_weights(ref_disc, w, h, rotation.flattening);
  std::expected<ImageBuf, std::string> blended = blend_stacks(warped, weights, reference, limb);
  if (!blended) return std::unexpected(std::string(nothing_to_combine));

  CombinedStack out;
  out.picture = std::move(*blended);
  out.moment_ms = moment;
  out.sense = sense;
  const double span_s = static_cast<double>(span_ms) / 1000.0;
  // The two scores quoted date from before the centre refinement. With a period_s of 36000, a span
  // of 30 min reads as 18.0 degrees.
  out.note = fmt::format(
      "Derotated {} captures over {:.1f} min to their middle moment (the planet turned {:.1f} degrees across them; "
      "turning direction chosen by detail match, {:.3f} against {:.3f}).",
      stacks.size(), static_cast<double>(span_ms) / 60000.0, span_s / rotation.period_s * 360.0,
      std::max(plus, minus), std::min(plus, minus));
  // Moved last, because ref_disc refers into this vector.
  out.discs = std::move(discs);
  return out;
}

}  // namespace nightloom::derotate

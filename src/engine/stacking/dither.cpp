/*
 * Judges whether registered frames are worth rebuilding on a finer grid. The frame centres are
 * carried through their transforms, and the resulting shifts give a sub-pixel spread and a range
 * in pixels. That assessment then gates the second step, which weighs the frame count and star
 * width to pick a scale. Its sentence is handed on too: as it stands when the assessment is
 * negative, or with its first letter lowered inside a longer sentence when a finer grid is chosen.
 */
#include "engine/stacking/dither.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "util/numeric.hpp"
#include "util/unicode.hpp"

namespace nightloom::drizzle {

namespace {

constexpr std::string_view too_few_frames =
    "Too few frames to drizzle: it needs a dithered set to have anything to recover.";

// 1 - R of the circular mean of the fractional parts of `offsets`, in [0, 1].
float phase_spread(std::span<const float> offsets) {
  // Phases are placed on a circle so that 0.98 and 0.02 count as neighbours. Offsets 0 and 0.5
  // point opposite ways and cancel, giving a spread of 1; equal phases give 0.
  double sum_cos = 0.0;
  double sum_sin = 0.0;
  for (float v : offsets) {
    // Subtracting the floor keeps negative offsets in step with positive ones: -0.25 has phase
    // 0.75.
    const float phase = v - std::floor(v);
    const double theta = 2.0 * std::numbers::pi * static_cast<double>(phase);
    sum_cos += std::cos(theta);
    sum_sin += std::sin(theta);
  }
  // Needs at least one offset, or the divisions below are 0 / 0; the caller's minimum of
  // transforms ensures that.
  const double m = static_cast<double>(offsets.size());
  const double r = std::sqrt((sum_cos / m) * (sum_cos / m) + (sum_sin / m) * (sum_sin / m));
  // Rounding can leave r slightly above 1, which would make the spread negative without the clamp.
  return num::clamp(static_cast<float>(1.0 - r), 0.0f, 1.0f);
}

// max - min, both ignoring NaN.
float range_of(std::span<const float> values) {
  // NaN stands for "no value yet": the first number replaces it, and a set without numbers yields
  // NaN.
  float lo = std::numeric_limits<float>::quiet_NaN();
  float hi = std::numeric_limits<float>::quiet_NaN();
  for (float v : values) {
    lo = num::fmin_nan(lo, v);
    hi = num::fmax_nan(hi, v);
  }
  return hi - lo;
}

// Lower case of the capitals of the Latin, Greek and Cyrillic blocks; other
// code points are their own lower case. The sentences lowered here are this
// module's own, which begin with a Latin letter or a digit.
char32_t to_lower(char32_t cp) {
  if (cp >= U'A' && cp <= U'Z') return cp + 0x20;
  // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
  if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) return cp + 0x20;
  if (cp >= 0x100 && cp <= 0x137 && cp % 2 == 0) return cp + 1;
  // Parity flips in this stretch: capitals are odd here and even in the ranges on either side.
  if (cp >= 0x139 && cp <= 0x148 && cp % 2 == 1) return cp + 1;
  if (cp >= 0x14A && cp <= 0x177 && cp % 2 == 0) return cp + 1;
  if (cp == 0x178) return 0xFF;
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 0x20;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;
  return cp;
}

}  // namespace

std::string lower_first(std::string_view text) {
  if (text.empty()) return {};
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t len = 1;
  char32_t cp = b0;
  // The lead byte gives the length and the top bits of the code point. Bytes C3 89 start with 3,
  // become 0xC9 after the loop, and are lowered to 0xE9.
  if (b0 >= 0xC0 && b0 < 0xE0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 < 0xF0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 < 0xF8) {
    len = 4;
    cp = b0 & 0x07;
  } else if (b0 >= 0x80) {
    return std::string(text);  // not the start of a character: leave it
  }
  // A character cut off by the end of the text, or with a bad continuation byte below, returns the
  // text unchanged.
  if (len > text.size()) return std::string(text);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return std::string(text);
    cp = (cp << 6) | (b & 0x3F);
  }
  std::string out;
  out.reserve(text.size() + 2);
  unicode::append_utf8(out, to_lower(cp));
  out.append(text.substr(len));
  return out;
}

DitherAssessment assess_dither_phase(std::span<const AffineTransform> transforms,
                                     std::uint64_t frames, float cx, float cy) {
  DitherAssessment out;
  out.frames = frames;
  // Counts the transforms, while the later depth test uses `frames`; the two are passed separately
  // and may differ. Returning here leaves the spread and excursion unmeasured.
  if (transforms.size() < min_dither_transforms) {
    out.reason = std::string(too_few_frames);
    return out;
  }
  std::vector<float> dx;
  std::vector<float> dy;
  dx.reserve(transforms.size());
  dy.reserve(transforms.size());
  for (const AffineTransform& t : transforms) {
    // Where the frame's centre lands, relative to the reference's centre.
    dx.push_back(((t.a * cx + t.b * cy) + t.tx) - cx);
    // An identity transform gives 0 on both axes. A pure shift of 3.25 px gives 3.25, whose phase
    // is 0.25; rotation and scale count through where they move the centre.
    dy.push_back(((t.c * cx + t.d * cy) + t.ty) - cy);
  }
  // Averaging lets one well spread axis carry the other: spreads of 0.6 and 0 give 0.3, which
  // still passes.
  out.phase_spread = (phase_spread(dx) + phase_spread(dy)) * 0.5f;
  out.excursion = num::fmax_nan(range_of(dx), range_of(dy));
  if (frames < min_dither_frames) {
    out.reason = fmt::format(
        "{} frames is too shallow to drizzle: the finer grid needs more samples per output pixel "
        "than this.",
        frames);
    out.recommended = false;
  } else if (out.phase_spread >= min_phase_spread) {
    out.reason = fmt::format(
        "{} frames dithered across {:.1f} px with a sub-pixel spread of {:.2f}, enough to recover "
        "detail below the pixel grid.",
        frames, out.excursion, out.phase_spread);
    out.recommended = true;
  } else {
    out.reason = fmt::format(
        "The frames land on nearly the same sub-pixel phase (spread {:.2f}), so there is no finer "
        "detail for drizzle to recover. Dither the mount between frames to change this.",
        out.phase_spread);
    out.recommended = false;
  }
  return out;
}

DrizzleDecision assess_undersampling(const DitherAssessment& assessment,
                                     std::optional<float> star_width_px, std::uint64_t frames) {
  if (!assessment.recommended) return {1.0f, assessment.reason};
  // Stricter than the assessment's own minimum, so a set of 20 frames can be recommended there and
  // still keep its grid here.
  if (frames < min_drizzle_frames) {
    return {1.0f, fmt::format("{} frames is enough to stack but not to drizzle: spreading them "
                              "across a finer grid would cost more signal-to-noise than the "
                              "detail is worth.",
                              frames)};
  }
  // Catches a missing width as well as NaN, infinity, zero and negative values, so the comparisons
  // below see a positive finite number.
  if (!star_width_px || !std::isfinite(*star_width_px) || !(*star_width_px > 0.0f)) {
    return {1.0f,
            "Not enough measurable stars to tell whether this field is undersampled, so the "
            "pixel grid is left as it is."};
  }
  const float w = *star_width_px;
  if (w >= 2.5f) {
    return {1.0f, fmt::format("Stars span {:.1f} px, so this field is already sampled finely "
                              "enough; drizzling it would enlarge the file without recovering "
                              "detail.",
                              w)};
  }
  // Smaller stars get the finer grid: 2.1 px gives 1.5, 1.6 px gives 2.0, and exactly 1.8 px falls
  // to 1.5.
  const float scale = w >= 1.8f ? 1.5f : 2.0f;
  const std::string clause =
      w >= 1.8f ? fmt::format("stars span {:.1f} px, which is marginally under-sampled", w)
                : fmt::format(
                      "stars span only {:.1f} px, so the pixel grid is coarser than the optics", w);
  return {scale, fmt::format("Reconstructing on a {:.1f}x finer grid: {}, and {}", scale, clause,
                             lower_first(assessment.reason))};
}

}  // namespace nightloom::drizzle

/*
 * Derives the look parameters by multiplying a per-kind base by a per-look factor and limiting the
 * product, then lets the adjustments that are set override or scale the result. Exposure and star
 * tightening bypass the tables and start from constants. The adjustments run in a fixed order,
 * because the exposure step scales whatever background target the black point step has left.
 */
#include "pipeline/finish/style_params.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>

#include <fmt/format.h>

#include "util/numeric.hpp"

namespace nightloom::pipeline {
namespace {

/// Shortest decimal that reads back exactly, with ".0" on whole numbers and
/// the exponent form outside [1e-4, 1e16) ("5e-5", "1e16").
std::string shortest(float v) {
  // Non-finite values leave here, since the ".0" rule at the end would otherwise turn "inf" into
  // "inf.0".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  const float a = std::fabs(v);
  char buf[64];
  // Zero is kept out of the exponent form although it lies below 1e-4, so it prints as "0.0" and
  // not as "0e0".
  const bool sci = a != 0.0f && (a < 1e-4f || a >= 1e16f);
  const auto r = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific
                                                             : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    // to_chars writes "5e-05"; the short form drops the exponent's padding and its plus sign.
    const auto e = s.find('e');
    std::string mant = s.substr(0, e), exp = s.substr(e + 1);
    bool neg = false;
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) {
      neg = exp[0] == '-';
      exp.erase(0, 1);
    }
    // For an exponent of zeros alone the search gives npos, and the min then keeps one digit. "05"
    // loses one character and becomes "5"; "16" loses none.
    exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// The indices are not checked here. Sharpening is row 0 in this table but row 3 in the look table,
// so a row number must not be carried from one to the other.
float base(KindRow row, std::size_t k) { return KIND_BASE[static_cast<std::size_t>(row)][k]; }
float factor(LookRow row, std::size_t s) { return LOOK_FACTOR[static_cast<std::size_t>(row)][s]; }

}  // namespace

std::string debug_form(const StyleParams& p) {
  return fmt::format(
      "StyleParams {{ exposure: {}, target_background: {}, highlight_protection: {}, saturation: {}, "
      "denoise_scale: {}, star_reduction: {}, star_tighten: {}, local_contrast: {}, sharpening: {} }}",
      shortest(p.exposure), shortest(p.target_background), shortest(p.highlight_protection),
      shortest(p.saturation), shortest(p.denoise_scale), shortest(p.star_reduction), shortest(p.star_tighten),
      shortest(p.local_contrast), shortest(p.sharpening));
}

StyleParams style_params(Style style, TargetKind kind, const Adjustments& adj) {
  // Values outside the enumerations select the last column (unknown kind,
  // dramatic look) rather than reading past the tables.
  const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(kind), 9);
  const std::size_t s = std::min<std::size_t>(static_cast<std::size_t>(style), 2);
  using num::clamp;
  StyleParams p;
  // Stays 0 even when the user sets an exposure: that value scales the background target further
  // down.
  p.exposure = 0.0f;
  // Kind column 0 with look column 2 gives 0.075 * 1.25 = 0.09375. Kind column 7 reaches at most
  // 0.02 * 1.25 = 0.025 and is raised to 0.04.
  p.target_background =
      clamp(base(KindRow::target_background, k) * factor(LookRow::target_background, s), 0.04f, 0.3f);
  p.highlight_protection =
      clamp(base(KindRow::highlight_protection, k) * factor(LookRow::highlight_protection, s), 0.2f, 0.9f);
  p.saturation = clamp(base(KindRow::saturation, k) * factor(LookRow::saturation, s), 0.85f, 1.4f);
  p.denoise_scale = clamp(base(KindRow::denoise_scale, k) * factor(LookRow::denoise_scale, s), 0.4f, 2.0f);
  // An upper limit is enough, as neither table holds a negative value.
  p.star_reduction =
      num::fmin_nan(base(KindRow::star_reduction, k) * factor(LookRow::star_reduction, s), 0.75f);
  p.star_tighten = 0.5f;
  const float table_contrast =
      num::fmin_nan(base(KindRow::local_contrast, k) * factor(LookRow::local_contrast, s), 1.2f);
  p.local_contrast = table_contrast;
  p.sharpening = num::fmin_nan(base(KindRow::sharpening, k) * factor(LookRow::sharpening, s), 0.8f);

  if (adj.black_point) p.target_background = clamp(*adj.black_point, 0.0f, 0.4f);
  // Must follow the black point. A target of 0.075 with exposure 0.5 becomes 0.1125; exposure -1
  // gives 0, which the lower limit raises to 0.02.
  if (adj.exposure)
    p.target_background = clamp(p.target_background * (1.0f + clamp(*adj.exposure, -1.0f, 1.0f)), 0.02f, 0.4f);
  if (adj.highlights) p.highlight_protection = clamp(*adj.highlights, 0.0f, 0.95f);
  if (adj.saturation) p.saturation = clamp(*adj.saturation, 0.0f, 2.0f);
  if (adj.denoise) p.denoise_scale = clamp(*adj.denoise, 0.0f, 2.0f);
  if (adj.sharpening) p.sharpening = clamp(*adj.sharpening, 0.0f, 1.0f);
  if (adj.star_reduction) p.star_reduction = clamp(*adj.star_reduction, 0.0f, 1.0f);
  // Scales the table value without applying the 1.2 limit again: 0.6 * 1.55 = 0.93 with a factor
  // of 2 gives 1.86.
  if (adj.background_correction) p.local_contrast = table_contrast * clamp(*adj.background_correction, 0.0f, 2.0f);
  return p;
}

}  // namespace nightloom::pipeline

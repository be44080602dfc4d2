/*
 * Turns the counts and measurements of a stacking run into its decisions and the sentences that
 * report them. Nothing is kept between calls: each result depends on the arguments alone, so a
 * decision and its text agree only if the caller gives both the same numbers. The method picked
 * from frame count, trailing and sky spread goes on to integration_note, which adds the reason for
 * it. For a drizzle, one size estimate serves both the budget check and the warning, and the
 * weights it leaves are read for the share of empty pixels and for the mask of thin coverage.
 */
#include "pipeline/stack/stack_outcome.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/stacking/drizzle.hpp"
#include "engine/stacking/stack.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"

namespace nightloom::pipeline {
namespace {

std::string_view was_were(std::uint64_t n) { return n == 1 ? "was" : "were"; }
std::string_view plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

// The test is negated so that a NaN scale also falls to the minimum; std::min alone would let it
// through.
float clamped_scale(float scale) noexcept {
  if (!(scale >= drizzle::min_scale)) return drizzle::min_scale;
  return std::min(scale, drizzle::max_scale);
}

}  // namespace

// Both limits must be met: 2 refused of 10 is enough (2 >= 2.0), 2 of 11 is not (2 < 2.2), and a
// single refusal never is, however short the run.
bool chain_rescue_wanted(std::uint64_t refused, std::uint64_t run_frames) noexcept {
  return refused >= 2 && static_cast<double>(refused) >= 0.2 * static_cast<double>(run_frames);
}

// The total is raised to at least `refused`, so the sentence can't claim more refusals than
// frames.
std::string chain_note(std::uint64_t refused, std::uint64_t others, std::uint64_t linked, std::uint64_t settled) {
  return fmt::format(
      "Star matching refused {} of {} frames against the reference, so each was matched to its nearest frame in time "
      "and chained to the reference: {} more frame{} aligned ({} settled on the reference's own stars).",
      refused, std::max(refused, others), linked, plural(linked), settled);
}

// A disc run or a ground mask rules correlation out even after chaining, so that test must stay
// first. Otherwise some frame must be unmatched and the matches few: 4 of 20 qualifies by the
// floor of five, 5 of 30 by the share (5 < 6), while 5 of 20 does not, nor does 4 of 4.
bool correlation_fallback(std::uint64_t matched, std::uint64_t run_frames, bool chained, bool disc_run,
                          bool ground_mask) noexcept {
  if (disc_run || ground_mask) return false;
  if (chained) return true;
  return matched < run_frames && (matched < 5 || static_cast<double>(matched) < 0.2 * static_cast<double>(run_frames));
}

std::string correlation_note(std::uint64_t matched, std::uint64_t selected, std::uint64_t correlated) {
  return fmt::format(
      "Star matching aligned {} of {} frames (the reference included), so the others were aligned on the whole frame "
      "by correlation: {} more frame{} aligned.",
      matched, selected, correlated, plural(correlated));
}

// The warning counts every failure but only the first five get a note, so seven failures give one
// warning and five notes. Without failures both stay empty.
FailureTexts failure_texts(const FrameBook& book) {
  FailureTexts out;
  const std::uint64_t n = book.failures.size();
  if (n == 0) return out;
  out.warning = fmt::format("{} frame{} could not be registered and {} excluded automatically.", n, plural(n),
                            was_were(n));
  for (std::size_t i = 0; i < std::min<std::size_t>(5, book.failures.size()); ++i) {
    out.notes.push_back(fmt::format("Not registered: {}", book.failures[i]));
  }
  return out;
}

std::string mosaic_warning(std::span<const std::uint64_t> outside, std::uint64_t main_size, const FrameBook& book) {
  const std::uint64_t a = outside.size();
  std::uint64_t b = 0;
  // A frame from outside the field counts as stacked when it isn't among the failures. With
  // outside frames 3, 8 and 9 and a failure of 8, a is 3 and b is 2, so the text reports two
  // stacked and one left out.
  for (const std::uint64_t i : outside) {
    b += std::find(book.failure_frames.begin(), book.failure_frames.end(), i) == book.failure_frames.end() ? 1 : 0;
  }
  const std::uint64_t c = std::min(a, b);
  const std::string first = fmt::format(
      "{} of the frames {} of another part of the sky (Seestar mosaic frames, for example), beside the {} of this "
      "field.",
      a, was_were(a), main_size);
  std::string second;
  if (c == 0) {
    second = "None of them overlapped this field enough to be stacked.";
  } else if (b < a) {
    second = fmt::format(
        "{} of them overlapped it and {} stacked, so the picture is deeper where they overlap; the other {} {} left "
        "out.",
        c, was_were(c), a - c, was_were(a - c));
  } else {
    second = fmt::format("All {} overlapped it and {} stacked, so the picture is deeper where they overlap.", c,
                         was_were(c));
  }
  return fmt::format("{} {} To use them all, stack each panel's frames on their own, then join the panels with Mosaic.",
                     first, second);
}

// Spread of the sky levels relative to their median, so it doesn't depend on the brightness scale.
// For an even count the upper middle value is taken: 3 for levels 1, 2, 3, 4.
float level_spread(std::span<const float> levels) {
  if (levels.size() < 2) return 0.0f;
  std::vector<float> sorted(levels.begin(), levels.end());
  // Plain < is no valid sort order once a NaN is present; the key gives every float a place.
  std::sort(sorted.begin(), sorted.end(), [](float x, float y) { return num::total_order_key(x) < num::total_order_key(y); });
  const float m = sorted[sorted.size() / 2];
  // Catches a NaN median as well as one too near zero to divide by. The zero returned reads as no
  // drift in choose_stack_method.
  if (!(std::fabs(m) >= 1e-9f)) return 0.0f;
  return std::fabs(stats::mad_sigma(levels, m) / std::fabs(m));
}

// `trailed` matters only for 4 to 7 frames and `spread` only from 15 up. Two trailed of 7 (0.29)
// choose the median, while 1 of 4 is exactly 0.25 and stays with winsorized clipping.
StackMethod choose_stack_method(std::uint64_t n, std::uint64_t trailed, float spread) noexcept {
  if (n <= 2) return StackMethod::average;
  if (n == 3) return StackMethod::median;
  if (n <= 7) {
    return static_cast<double>(trailed) / static_cast<double>(n) > 0.25 ? StackMethod::median
                                                                         : StackMethod::winsorizedSigmaClip;
  }
  if (n <= 14) return StackMethod::winsorizedSigmaClip;
  return spread > 0.08f ? StackMethod::linearFitClip : StackMethod::sigmaClip;
}

std::string stack_reason(StackMethod method, std::uint64_t n) {
  switch (method) {
    case StackMethod::average:
      return fmt::format("{} frames: too few for outlier rejection, averaging for maximum signal", n);
    case StackMethod::median:
      return fmt::format("{} frames with strong outliers: median rejects them without needing a large stack", n);
    case StackMethod::sigmaClip:
      return fmt::format("{} frames: deep enough for sigma clipping to remove trails cleanly", n);
    case StackMethod::winsorizedSigmaClip:
      return fmt::format("{} frames: winsorized clipping tames outliers while keeping every frame's signal", n);
    case StackMethod::linearFitClip:
      break;
  }
  return fmt::format(
      "{} frames whose sky level drifted through the session: fitting each pixel's stack rejects outliers without "
      "mistaking the drift for one",
      n);
}

std::string integration_note(StackMethod method, std::uint64_t n) {
  return fmt::format("Integration: {} ({})", stack::method_display_name(static_cast<std::uint8_t>(method)),
                     stack_reason(method, n));
}

StreamingMethod streaming_method(std::optional<StackMethod> asked) {
  StreamingMethod out;
  if (!asked) return out;
  if (*asked == StackMethod::average || *asked == StackMethod::sigmaClip) {
    out.method = *asked;
    return out;
  }
  // The method keeps StreamingMethod's default here, so this wording and that default have to
  // change together.
  out.note = fmt::format("{} is not available without a cache; sigma clipping was used instead.",
                         stack::method_display_name(static_cast<std::uint8_t>(*asked)));
  return out;
}

// Counts one float plane more than the channels, on a grid enlarged by the scale in both
// directions: 4000 x 3000 in 3 channels at 2x is 4 x 4 x 4 x 12 million, or 768 MB.
std::uint64_t drizzle_memory_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                                   float scale) noexcept {
  const double s = clamped_scale(scale);
  const double bytes = static_cast<double>(channels + 1) * 4.0 * s * s * static_cast<double>(width) *
                       static_cast<double>(height);
  // Converting a double beyond the 64-bit range is undefined, so sizes close to it become the
  // largest value instead.
  return bytes >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

std::string drizzle_skipped_warning(std::uint64_t need_bytes) {
  return fmt::format("{}the finer grid would need {:.1f} GB of memory.", drizzle_skipped_opening,
                     static_cast<double>(need_bytes) / 1e9);
}

std::optional<std::string> drizzle_budget_warning(std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                                                  float scale, std::optional<std::uint64_t> budget_bytes) {
  const std::uint64_t need = drizzle_memory_bytes(width, height, channels, scale);
  // Without a known budget nothing is refused, and a need equal to the budget still fits.
  if (!budget_bytes || need <= *budget_bytes) return std::nullopt;
  return drizzle_skipped_warning(need);
}

double rejected_share(std::uint64_t offered, std::uint64_t left_out) noexcept {
  return offered == 0 ? 0.0 : static_cast<double>(left_out) / static_cast<double>(offered);
}

std::string drizzle_note(std::uint64_t placed, float scale, std::span<const float> weights, std::uint64_t count,
                         std::uint64_t offered, std::uint64_t left_out) {
  const float divisor = static_cast<float>(std::max<std::uint64_t>(count, 1));
  std::uint64_t empty = 0;
  // Weights are judged as a mean over `count`, which is raised to at least 1 for the division. The
  // negated test counts a NaN weight as empty.
  for (const float w : weights) empty += !(w / divisor > drizzle::min_weight) ? 1 : 0;
  const double empty_share = weights.empty() ? 0.0 : static_cast<double>(empty) / static_cast<double>(weights.size());
  const double rejected = rejected_share(offered, left_out);
  return fmt::format(
      "Drizzled {} frames onto a {:.0f}% finer grid ({:.1f}% of output pixels needed filling; {:.2f}% of input pixels "
      "rejected as outliers against the clipped stack).",
      placed, (static_cast<double>(clamped_scale(scale)) - 1.0) * 100.0, empty_share * 100.0, rejected * 100.0);
}

std::vector<std::uint8_t> weak_coverage_mask(std::span<const float> weights) {
  std::vector<std::uint8_t> mask(weights.size(), 0);
  if (weights.empty()) return mask;
  std::vector<float> sample;
  sample.reserve(weights.size() / 7 + 1);
  // Every seventh weight is enough to estimate the median and keeps the copy small. Index 0 is
  // always taken, so `mid` points at a real element.
  for (std::size_t i = 0; i < weights.size(); i += 7) sample.push_back(weights[i]);
  auto mid = sample.begin() + static_cast<std::ptrdiff_t>(sample.size() / 2);
  std::nth_element(sample.begin(), mid, sample.end(),
                   [](float x, float y) { return num::total_order_key(x) < num::total_order_key(y); });
  const float half = *mid * 0.5f;
  // A weight of exactly half the median is not marked, and neither is a NaN. If the median is
  // zero, no zero or positive weight is marked.
  for (std::size_t i = 0; i < weights.size(); ++i) mask[i] = weights[i] < half ? 1 : 0;
  return mask;
}

}  // namespace nightloom::pipeline

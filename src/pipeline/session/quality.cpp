/*
 * Turns the measured statistics of a session's frames into a grade for each frame and into short
 * texts about the session as a whole. Grading is relative: percentiles over the session set the
 * scales, each frame is scored against them, and a cut derived from those scores then marks frames
 * as rejected. The cut therefore runs after every score exists, and issue labels are sorted last
 * because the cut can add one. The describing functions hold no state; the seeing text also reads
 * the rejection marks, so it needs grades that have been through the cut.
 */
#include "pipeline/session/quality.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "util/numeric.hpp"

namespace nightloom::quality {
namespace {

// A session spread below this counts as none, so a sub-score takes a neutral 0.5 instead of
// dividing by almost zero.
constexpr float kEpsilon = std::numeric_limits<float>::epsilon();

float clamp01(float v) noexcept { return num::clamp(v, 0.0f, 1.0f); }

// Builds a new vector in frame order, so the selection helpers can reorder it without disturbing
// the metrics.
template <class Get>
std::vector<float> column(std::span<const FrameMetrics> metrics, Get get) {
  std::vector<float> out;
  out.reserve(metrics.size());
  for (const FrameMetrics& m : metrics) out.push_back(get(m));
  return out;
}

/// Element floor(k / 2) of the values in ascending (IEEE total) order.
float upper_median(std::vector<float> values) {
  // The list must not be empty, or `mid` would be the end iterator; callers return early for an
  // empty session. Four values give index 2, the third smallest.
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end(), num::TotalOrderLess{});
  return *mid;
}

// Counts stay integers here, so large ones are not rounded and plain ordering is enough.
std::uint64_t upper_median(std::vector<std::uint64_t> values) {
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

/// The star rule rejects frames too sparse to register.
bool held_for_stars(bool star_rule, const FrameMetrics& m) noexcept {
  return star_rule && m.star_count <= 7;
}

}  // namespace

// Picks the nearest rank without interpolating, so the result is a value some frame really has.
// With 11 values and p = 0.1 the position is 1, the second smallest.
float percentile(std::span<const float> values, float p) {
  if (values.empty()) return 0.0f;
  const std::size_t last = values.size() - 1;
  const float position = std::round(num::clamp(p, 0.0f, 1.0f) * static_cast<float>(last));
  // A large `last` can round upwards as a float, so the index is held to the final element.
  const std::size_t index = std::min(num::sat_cast<std::size_t>(position), last);
  // Selection reorders its input, so it works on a copy and the caller's values stay matched to
  // their frames.
  std::vector<float> sorted(values.begin(), values.end());
  const auto at = sorted.begin() + static_cast<std::ptrdiff_t>(index);
  std::nth_element(sorted.begin(), at, sorted.end(), num::TotalOrderLess{});
  return *at;
}

std::vector<FrameGrade> grade_frame(std::span<const FrameMetrics> metrics,
                                    bool star_registration) {
  const std::size_t n = metrics.size();
  if (n == 0) return {};

  // Session statistics.
  std::vector<float> positive_fwhm;
  // A width of zero means no star was measured; counting it would drag the session's best tenth
  // towards zero and make every real frame look soft.
  for (const FrameMetrics& m : metrics) {
    if (m.fwhm > 0.0f) positive_fwhm.push_back(m.fwhm);
  }
  const float f10 = positive_fwhm.empty() ? 1.0f : percentile(positive_fwhm, 0.1f);
  const float f90 = positive_fwhm.empty() ? 0.0f : percentile(positive_fwhm, 0.9f);
  // The scale has a minimum width so that a steady session is not spread over the full range. With
  // f10 = 2.0 and f90 = 2.2 the top is 3.0, and a frame at 2.2 still gets a sharpness of 0.8.
  const float f_hi = num::fmax_nan(num::fmax_nan(f90, 1.5f * f10), f10 + 0.5f);

  const auto ecc = column(metrics, [](const FrameMetrics& m) { return m.eccentricity; });
  const float e30 = percentile(ecc, 0.3f);
  const float e90 = percentile(ecc, 0.9f);
  // The same idea for trailing: e30 = 0.44 and e90 = 0.50 put the top at 0.56. A frame at 0.50
  // then reads r = 0.5 and gets no label, while one at 0.51 reads about 0.58 and does.
  const float e_hi = num::fmax_nan(e90, e30 + 0.12f);

  const auto snr = column(metrics, [](const FrameMetrics& m) { return m.snr; });
  const float s10 = percentile(snr, 0.1f);
  const float s90 = percentile(snr, 0.9f);
  const float s_hi = num::fmax_nan(num::fmax_nan(s90, 1.3f * s10), s10 + 1.0f);

  const float b50 = percentile(
      column(metrics, [](const FrameMetrics& m) { return m.background_level; }), 0.5f);
  // At least 1, because the star deficit divides by it and the median count can be zero.
  const float c50 = num::fmax_nan(
      percentile(column(metrics, [](const FrameMetrics& m) { return static_cast<float>(m.star_count); }),
                 0.5f),
      1.0f);

  std::vector<FrameGrade> grades(n);
  for (std::size_t i = 0; i < n; ++i) {
    const FrameMetrics& m = metrics[i];
    FrameGrade& g = grades[i];

    // 1. Sharpness against the session's best tenth.
    if (m.fwhm > 0.0f) {
      const float t = std::fabs(f_hi - f10) < kEpsilon ? 0.5f : clamp01((m.fwhm - f10) / (f_hi - f10));
      g.sharpness = 1.0f - t;
      if (m.fwhm > 1.6f * f10) g.issues.emplace_back(soft_focus_issue);
    } else {
      g.sharpness = 0.0f;
    }

    // 2. Trailing and roundness.
    if (std::fabs(e_hi - e30) < kEpsilon) {
      g.roundness = 0.5f;
      g.trailing_penalty = 0.5f;
    } else {
      const float r = num::fmax_nan((m.eccentricity - e30) / (e_hi - e30), 0.0f);
      // Penalty and roundness are complements and both enter the score, so going from no trailing
      // to full trailing moves it by 17 + 35 = 52 points before clamping.
      g.trailing_penalty = num::fmin_nan(r, 1.0f);
      g.roundness = 1.0f - g.trailing_penalty;
      if (r > 0.55f) g.issues.emplace_back(trailing_issue);
    }

    // 3. Signal to noise.
    if (n == 1 || std::fabs(s_hi - s10) < kEpsilon) {
      // A lone frame has no session to be compared with and gets full marks.
      g.snr = n == 1 ? 1.0f : 0.5f;
    } else {
      g.snr = clamp01((m.snr - s10) / (s_hi - s10));
    }

    // 4. Gradient relative to the frame's own sky.
    const float gradient = m.background_gradient / (std::fabs(m.background_level) + 0.0001f);
    if (gradient > 0.8f) g.issues.emplace_back(gradient_issue);

    // 5. Haze: a brighter sky together with fewer stars.
    const float level_excess = num::fmax_nan((m.background_level - b50) / (std::fabs(b50) + 0.0001f), 0.0f);
    const float star_deficit = clamp01(1.0f - static_cast<float>(m.star_count) / c50);
    // A product, so neither sign is enough alone: a sky 60% above the median with half the median
    // star count gives about 0.5 and is labelled, while the same sky with a full star count gives
    // 0.
    const float haze = num::fmin_nan(level_excess / 0.6f, 1.0f) * star_deficit;
    if (haze > 0.35f) g.issues.emplace_back(haze_issue);

    // 6. Trails.
    if (m.streak_count > 0) {
      // The count makes this text vary, which is why `issue_kind` looks for a word inside a label
      // rather than comparing whole labels.
      g.issues.push_back(fmt::format("{} satellite/aircraft trail{}", m.streak_count,
                                     m.streak_count == 1 ? "" : "s"));
    }

    // 7. Clipping.
    if (m.saturated_fraction > 0.01f) g.issues.emplace_back(overexposed_issue);

    // 8. Stars.
    if (m.star_count < 8 && star_registration && n > 1) g.issues.emplace_back(few_stars_issue);

    // 9. Background sub-score.
    g.background = 0.5f * clamp01(1.0f - gradient / 1.2f) + 0.5f * clamp01(1.0f - level_excess / 1.2f);

    // 10. Artifacts.
    const float trail_term = num::fmin_nan(static_cast<float>(m.streak_count) / 3.0f, 1.0f);
    // The trail term is full at three trails; those alone give a penalty of 0.45, which costs 27
    // points of the score.
    g.artifact_penalty =
        clamp01(0.45f * trail_term + 0.35f * clamp01(m.saturated_fraction / 0.02f) + 0.8f * haze);

    // 11. Score.
    g.score = 100.0f * clamp01(0.28f * g.sharpness + 0.17f * g.roundness + 0.30f * g.snr +
                               0.25f * g.background - 0.35f * g.trailing_penalty -
                               0.60f * g.artifact_penalty);
    g.cut = 0.0f;
    g.auto_rejected = false;
  }

  apply_session_cut(grades, metrics, star_registration);
  for (FrameGrade& g : grades) order_issues(g.issues);
  return grades;
}

// The first fragment found decides, so table order matters for a label that holds two of them. A
// label reworded without its fragment falls to `other` and changes its place in the sorted list.
IssueKind issue_kind(std::string_view label) noexcept {
  constexpr std::pair<std::string_view, IssueKind> words[] = {
      {"Too few stars", IssueKind::few_stars},   {"Cloud or haze", IssueKind::haze},
      {"Star trailing", IssueKind::trailing},    {"Soft focus", IssueKind::soft_focus},
      {"satellite", IssueKind::trails},          {"Overexposed", IssueKind::overexposed},
      {"Strong gradient", IssueKind::gradient},  {below_cut_issue, IssueKind::below_cut},
  };
  for (const auto& [word, kind] : words) {
    if (label.find(word) != std::string_view::npos) return kind;
  }
  return IssueKind::other;
}

// The order is that of the `IssueKind` values; labels of the same kind keep the order in which
// they were added.
void order_issues(std::vector<std::string>& issues) {
  std::stable_sort(issues.begin(), issues.end(),
                   [](const std::string& a, const std::string& b) { return issue_kind(a) < issue_kind(b); });
}

// Passing frames are not written to, so `auto_rejected` must be false on entry, as `grade_frame`
// leaves it.
void apply_session_cut(std::span<FrameGrade> grades, std::span<const FrameMetrics> metrics,
                       bool star_registration) {
  const std::size_t n = std::min(grades.size(), metrics.size());
  if (n == 0) return;

  std::vector<float> scores;
  scores.reserve(n);
  for (std::size_t i = 0; i < n; ++i) scores.push_back(grades[i].score);
  const float m = percentile(scores, 0.5f);
  const float p = percentile(scores, 0.1f);
  // The cut sits below the median by 1.3 times the distance to the weakest tenth: a median of 70
  // and a tenth percentile of 50 give 44. The limits keep it between 30 and 72 however good or
  // poor the session is.
  const float cut = num::clamp(m - 1.3f * num::fmax_nan(m - p, 0.0f), 30.0f, 72.0f);
  for (std::size_t i = 0; i < n; ++i) grades[i].cut = cut;

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Weakest first, so the capped rejections fall on the lowest scores; equal scores keep frame
  // order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return num::TotalOrderLess{}(grades[a].score, grades[b].score);
  });
  // Nine frames allow three rejections by score; one or two frames allow none.
  const std::size_t cap = n * 2 / 5;  // floor(0.4 n), exactly
  const bool star_rule = star_registration && n > 1;
  std::size_t by_score = 0;
  for (const std::size_t i : order) {
    FrameGrade& g = grades[i];
    if (held_for_stars(star_rule, metrics[i])) {
      // Sparse frames go whatever their score and do not use up the cap. A reason is added only
      // when the frame has no issue to show already.
      g.auto_rejected = true;
      if (g.issues.empty()) g.issues.emplace_back(few_stars_issue);
    } else if (g.score < cut && by_score < cap) {
      g.auto_rejected = true;
      if (g.issues.empty()) g.issues.emplace_back(below_cut_issue);
      ++by_score;
    }
  }

  const bool all_rejected = std::all_of(grades.begin(), grades.begin() + static_cast<std::ptrdiff_t>(n),
                                        [](const FrameGrade& g) { return g.auto_rejected; });
  if (!all_rejected) return;
  // The cap alone can never reject everything, so this state needs sparse frames too. The
  // better-scoring half is then reconsidered, at least one frame; a sparse frame uses its turn but
  // stays rejected, so a session of only sparse frames releases none.
  const std::size_t release = std::max<std::size_t>(n / 2, 1);
  for (std::size_t k = 0; k < release; ++k) {
    const std::size_t i = order[n - 1 - k];
    if (!held_for_stars(star_rule, metrics[i])) grades[i].auto_rejected = false;
  }
}

std::string_view describe_seeing(std::span<const FrameMetrics> metrics,
                                 std::span<const FrameGrade> grades) {
  if (metrics.empty() || metrics.size() != grades.size()) return "Unknown";
  const std::size_t n = metrics.size();
  const auto rejected = static_cast<std::size_t>(
      std::count_if(grades.begin(), grades.end(), [](const FrameGrade& g) { return g.auto_rejected; }));
  const bool all_rejected = rejected == n;

  std::vector<float> ecc;
  std::vector<std::uint64_t> streaks;
  for (std::size_t i = 0; i < n; ++i) {
    // Medians describe the kept frames; when none were kept all are used, which also keeps the
    // lists from being empty.
    if (!all_rejected && grades[i].auto_rejected) continue;
    ecc.push_back(metrics[i].eccentricity);
    streaks.push_back(metrics[i].streak_count);
  }
  const float e = upper_median(std::move(ecc));
  const auto s = static_cast<float>(upper_median(std::move(streaks)));

  const float shape = 1.0f - clamp01((e - 0.45f) / 0.4f);
  const float trails = 1.0f - clamp01(0.5f * s);
  const float rejected_share = static_cast<float>(rejected) / static_cast<float>(n);
  const float kept = 1.0f - num::fmin_nan(rejected_share / 0.4f, 1.0f);
  // An eccentricity of 0.53 gives shape 0.8, a tenth rejected gives kept 0.75, and no trails gives
  // 1, so q is about 0.83, "Excellent". Two trails in the median frame, or 40% rejected, bring
  // their own term to zero.
  const float q = 0.5f * shape + 0.3f * kept + 0.2f * trails;
  if (q >= 0.8f) return "Excellent";
  if (q >= 0.6f) return "Good";
  if (q >= 0.4f) return "Fair";
  return "Challenging";
}

std::string_view describe_level(std::span<const FrameMetrics> metrics) {
  if (metrics.empty()) return "Unknown";
  const float level =
      upper_median(column(metrics, [](const FrameMetrics& m) { return m.background_level; }));
  // Upper bounds are exclusive, so a level of exactly 0.05f reads as "High".
  if (level < 0.015f) return "Low";
  if (level < 0.05f) return "Moderate";
  if (level < 0.13f) return "High";
  return "Severe";
}

std::optional<std::string> describe_elongation(std::span<const FrameMetrics> metrics, std::size_t left_out_for_it) {
  if (metrics.size() < 4) return std::nullopt;
  const float u = upper_median(column(metrics, [](const FrameMetrics& m) { return m.eccentricity; }));
  const float centre =
      upper_median(column(metrics, [](const FrameMetrics& m) { return m.eccentricity_centre; }));
  const float edge =
      upper_median(column(metrics, [](const FrameMetrics& m) { return m.eccentricity_edge; }));
  const float coherence =
      upper_median(column(metrics, [](const FrameMetrics& m) { return m.elongation_coherence; }));
  // Written as "not at least" so that a NaN median gives no sentence
  // rather than one that prints "nan".
  if (!(u >= 0.45f)) return std::nullopt;

  // Converts eccentricity to long axis over short: 0.6 gives 1.25. The floor keeps the root above
  // zero as x nears 1 and limits the ratio to about 32.
  const auto ratio = [](float x) { return 1.0f / std::sqrt(num::fmax_nan(1.0f - x * x, 0.001f)); };
  const float whole = ratio(u);
  // A centre at 0.5 and an edge at 0.7 give 1.40 / 1.15, about 1.21, just enough to count as
  // stretching towards the edges.
  const float edge_stretch = ratio(edge) / ratio(centre);
  // A shared direction points to the mount only if the centre stars are themselves elongated,
  // hence both conditions.
  const bool coherent = coherence >= 0.8f && centre >= 0.45f;

  const std::string_view shape = u < 0.6f ? "slightly oval" : u < 0.75f ? "noticeably oval" : "clearly elongated";
  std::string_view cause;
  if (edge_stretch < 1.2f) {
    cause = coherent
                ? "They are stretched the same way everywhere in the field, centre included, which is the mount rather than the optics (drift from polar alignment, guiding, or wind), so check the tracking before the next session."
                : "The frames do not say whether that is the optics or the tracking.";
  } else {
    cause = coherent
                ? "They stretch towards the edges, which is the optics, and they are also stretched the same way at the centre, which is the mount, so the lens and the tracking are both contributing."
                : "They are rounder at the centre and stretch towards the edges, which is the optics rather than the tracking: coma, field curvature or camera tilt.";
  }
  const std::string shared =
      left_out_for_it == 0
          ? std::string("Every frame shares it, so no frames were rejected for it alone.")
          : fmt::format("Every frame shares it; only the {} frame{} whose stars were stretched well beyond the rest "
                        "{} left out for it.",
                        left_out_for_it, left_out_for_it == 1 ? "" : "s", left_out_for_it == 1 ? "was" : "were");
  return fmt::format(
      "Stars are {} across the whole session (eccentricity {:.2f}, the long axis about {:.1f}x the short). {} {}",
      shape, u, whole, cause, shared);
}

}  // namespace nightloom::quality

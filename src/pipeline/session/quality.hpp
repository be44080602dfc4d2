// Frame grading: each light of a deep-sky session gets a score from 0 to
// 100, four sub-scores, two penalties and short issue labels, judged
// against the session's own spread rather than fixed limits; the session
// gets a score threshold below which frames are rejected automatically,
// and three session-wide words and sentences (conditions, sky brightness,
// star elongation).
//
// All arithmetic is single precision in a fixed order; a comparison with a
// NaN value is false, so NaN measurements add no issue. Runs on the calling
// thread; nothing fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/session/frame_metrics.hpp"

namespace nightloom::quality {

/// One frame's grade. Sub-scores are 0..1, higher is better; penalties are
/// 0..1, higher is worse.
struct FrameGrade {
  std::vector<std::string> issues;  ///< labels in the order they were found
  float score = 0.0f;               ///< 0..100
  float sharpness = 0.0f;
  float roundness = 0.0f;
  float snr = 0.0f;
  float background = 0.0f;
  float trailing_penalty = 0.0f;
  float artifact_penalty = 0.0f;
  float cut = 0.0f;  ///< the session's score threshold, the same in every grade
  bool auto_rejected = false;

  friend bool operator==(const FrameGrade&, const FrameGrade&) = default;
};

inline constexpr std::string_view soft_focus_issue = "Soft focus";
inline constexpr std::string_view trailing_issue = "Star trailing";
inline constexpr std::string_view gradient_issue = "Strong gradient";
inline constexpr std::string_view haze_issue = "Cloud or haze";
inline constexpr std::string_view overexposed_issue = "Overexposed";
inline constexpr std::string_view few_stars_issue = "Too few stars to register";
inline constexpr std::string_view below_cut_issue = "Below session quality threshold";

/// What an issue label says, in the order in which the left-out report lets
/// labels decide why a frame was left out (the first kind found wins).
enum class IssueKind : std::uint8_t {
  few_stars,    ///< "Too few stars to register"
  haze,         ///< "Cloud or haze"
  trailing,     ///< "Star trailing"
  soft_focus,   ///< "Soft focus"
  trails,       ///< "{} satellite/aircraft trail{}"
  overexposed,  ///< "Overexposed"
  gradient,     ///< "Strong gradient"
  below_cut,    ///< "Below session quality threshold"
  other,
};

/// The kind of a label, by the words it holds.
[[nodiscard]] IssueKind issue_kind(std::string_view label) noexcept;

/// Puts a frame's labels in the order of their kinds (stable), so that the
/// first label, the one the frame table shows, is the one that decides the
/// frame's reason in the left-out report.
void order_issues(std::vector<std::string>& issues);

/// Grades every frame against the session's spread, then sets the
/// threshold and the automatic rejections (`apply_session_cut`).
/// `star_registration` is true unless the session's target is the Sun; it
/// enables the star-count label and rejection (only with more than one
/// frame). Same length and order as `metrics`; empty gives empty.
[[nodiscard]] std::vector<FrameGrade> grade_frame(std::span<const FrameMetrics> metrics,
                                                  bool star_registration);

/// The threshold and rejection pass over graded frames (`grades` and
/// `metrics` of equal length): cut = clamp(m - 1.3 max(m - p, 0), 30, 72)
/// from the median m and 10th percentile p of the scores, written into
/// every grade; then, worst score first, frames with at most 7 stars are
/// rejected (when the star rule is on) and frames below the cut are
/// rejected up to floor(0.4 n); when that rejects every frame, the better
/// half is released again (frames held for their star count excepted).
void apply_session_cut(std::span<FrameGrade> grades, std::span<const FrameMetrics> metrics,
                       bool star_registration);

/// The value at index round(clamp(p, 0, 1) x (n - 1)) of the values in
/// ascending (IEEE total) order, halves rounded away from zero; 0 for
/// empty input.
[[nodiscard]] float percentile(std::span<const float> values, float p);

/// "Excellent", "Good", "Fair" or "Challenging" from the star shapes, the
/// trails and the share of rejected frames; "Unknown" without frames or
/// when the lists differ in length.
[[nodiscard]] std::string_view describe_seeing(std::span<const FrameMetrics> metrics,
                                               std::span<const FrameGrade> grades);

/// "Low", "Moderate", "High" or "Severe" from the median sky level;
/// "Unknown" without frames.
[[nodiscard]] std::string_view describe_level(std::span<const FrameMetrics> metrics);

/// A sentence about star elongation shared by the whole session (median
/// eccentricity at least 0.45 over at least four frames) naming its likely
/// cause; none otherwise. `left_out_for_it` is the number of frames the
/// left-out report gives as left out for trailed or oval stars: with none,
/// the sentence ends "so no frames were rejected for it alone."; otherwise
/// it names that count.
[[nodiscard]] std::optional<std::string> describe_elongation(std::span<const FrameMetrics> metrics,
                                                             std::size_t left_out_for_it = 0);

}  // namespace nightloom::quality

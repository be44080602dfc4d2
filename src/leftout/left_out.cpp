/*
 * Gives each frame that the stack did not use a group code and a measured reason, then condenses
 * those entries into one summary sentence per group. left_out_reasons settles the plain cases
 * first and hands the rest to automatic_reason, which weighs a frame against the medians from
 * reason_statistics. left_out_report finds the frames again by index and recomputes the medians,
 * so it needs the same frames the entries came from. The group codes are plain strings that tie
 * automatic_reason to summary_of, so a code renamed in one must be renamed in the other.
 */
#include "leftout/left_out.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "pipeline/session/quality.hpp"

namespace nightloom::leftout {
namespace {

// Takes its own copy because sorting reorders it. An even count averages the middle pair, so 2, 3,
// 5, 10 gives 4. NaN would break the sort's ordering, so reason_statistics filters its
// measurements before they get here.
float median_of(std::vector<float> values) {
  if (values.empty()) return 0.0f;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) / 2.0f;
}

// With a median sky of practically zero the ratio is meaningless; 1.0 then stands for an ordinary
// sky, which keeps the bright_sky test in automatic_reason from firing.
float sky_ratio_for_reason(const SessionFrame& f, const SessionMedians& m) {
  return std::fabs(m.sky) > 1e-9f ? f.metrics.background_level / m.sky : 1.0f;
}

// The small addend keeps the divisor above zero for a level of 0. A gradient of 0.02 on a level of
// 0.1 gives about 19.98, printed as 20%.
float gradient_percent(const SessionFrame& f) {
  return 100.0f * f.metrics.background_gradient / (std::fabs(f.metrics.background_level) + 0.0001f);
}

// Used both for a soft focus label and for the unlabelled sharpness case, so the two read alike.
std::string soft_reason(const SessionFrame& f, const SessionMedians& m) {
  return fmt::format("FWHM {:.1f} px against a session median of {:.1f}", f.metrics.fwhm, m.fwhm);
}

std::string trailed_reason(const SessionFrame& f, const SessionMedians& m) {
  return fmt::format("eccentricity {:.2f} against a session median of {:.2f}", f.metrics.eccentricity,
                     m.eccentricity);
}

LeftOutEntry entry(const SessionFrame& f, std::string group, std::string reason) {
  LeftOutEntry e;
  e.index = f.index;
  e.file_name = f.file_name;
  e.group = std::move(group);
  e.reason = std::move(reason);
  return e;
}

/// The label that decides a frame's reason: of its labels the first of the
/// kind that comes first (the grading puts it first already).
const std::string* deciding_label(const SessionFrame& f) {
  // The order of the IssueKind enumerators is the ranking, so reordering them changes which reason
  // a frame gets. The strict comparison keeps the earlier of two labels of one kind. The result
  // points into the frame's own labels and is null when it has none.
  const std::string* best = nullptr;
  for (const std::string& label : f.quality.issues) {
    if (best == nullptr || quality::issue_kind(label) < quality::issue_kind(*best)) best = &label;
  }
  return best;
}

/// "{label}: {measure}": the report names the frame's label in the words
/// the frame table shows, then what was measured.
std::string labelled(const std::string& label, const std::string& measure) {
  return fmt::format("{}: {}", label, measure);
}

/// A frame left out automatically: its deciding issue label, else its
/// measurements; the reason opens with the label when there is one.
LeftOutEntry automatic_reason(const SessionFrame& f, const SessionMedians& m) {
  const FrameMetrics& x = f.metrics;
  const FrameQuality& q = f.quality;
  const float r = sky_ratio_for_reason(f, m);
  const std::string* label = deciding_label(f);
  // A frame without labels counts as other and falls to the default branch, so the cases that
  // dereference label are reached only when there is one.
  const quality::IssueKind kind = label != nullptr ? quality::issue_kind(*label) : quality::IssueKind::other;
  switch (kind) {
    case quality::IssueKind::few_stars:
      return entry(f, "few_stars", labelled(*label, fmt::format("{} stars found, 8 needed to align", x.star_count)));
    case quality::IssueKind::haze:
      return entry(f, "cloud",
                   labelled(*label, fmt::format("sky {:.1f}x the session median and {} stars against a median of {:.0f}",
                                                r, x.star_count, m.stars)));
    case quality::IssueKind::trailing:
      return entry(f, "trailed", labelled(*label, trailed_reason(f, m)));
    case quality::IssueKind::soft_focus:
      return entry(f, "soft", labelled(*label, soft_reason(f, m)));
    case quality::IssueKind::trails:
      // The label already is the measurement ("2 satellite/aircraft trails").
      return entry(f, "trails", *label);
    case quality::IssueKind::overexposed:
      return entry(f, "overexposed",
                   labelled(*label, fmt::format("{:.1f}% of pixels clipped", 100.0f * x.saturated_fraction)));
    case quality::IssueKind::gradient:
      return entry(f, "gradient",
                   labelled(*label, fmt::format("a gradient of {:.0f}% of the sky level across the frame",
                                                gradient_percent(f))));
    default:
      break;
  }
  // No label names a fault: the measurements decide, and a label the frame
  // does carry ("Below session quality threshold") opens the reason.
  const auto measured = [&](std::string group, std::string measure) {
    return entry(f, std::move(group), label != nullptr ? labelled(*label, measure) : std::move(measure));
  };
  // Tested before the sub-scores, so a bright sky wins even where another sub-score is lowest. A
  // sky of 0.15 against a median of 0.10 gives r = 1.5, an excess of 0.5, and the frame goes to
  // bright_sky.
  if (std::max(r - 1.0f, 0.0f) >= 0.3f) {
    return measured("bright_sky", fmt::format("sky {:.1f}x the session median; score {:.0f} against a cut of {:.0f}",
                                              r, q.score, q.cut));
  }
  // From here the lowest sub-score names the reason, and ties go to the earlier test: signal to
  // noise and sharpness both at 40, with the others higher, gives faint.
  if (q.snr <= std::min({q.sharpness, q.roundness, q.background})) {
    return measured("faint", fmt::format("signal to noise {:.1f} against a session median of {:.1f}; score {:.0f} "
                                         "against a cut of {:.0f}",
                                         x.snr, m.snr, q.score, q.cut));
  }
  // Signal to noise is already ruled out as lowest, so three sub-scores remain. Without a positive
  // FWHM there is no width to quote, and the frame moves on: sharpness 30, roundness 50,
  // background 60 with FWHM 0 ends as trailed.
  if (q.sharpness <= std::min(q.roundness, q.background) && x.fwhm > 0.0f) return measured("soft", soft_reason(f, m));
  if (q.roundness <= q.background) return measured("trailed", trailed_reason(f, m));
  // Left for frames whose background sub-score is below roundness while the sky itself is not
  // bright enough for bright_sky; only the score can be quoted.
  return measured("score", fmt::format("score {:.0f} against a cut of {:.0f}", q.score, q.cut));
}

/// A value over a group's frames: the minimum alone when the spread is
/// below `tolerance`, else "min to max".
std::string ranged(const std::vector<double>& values, double tolerance, int decimals) {
  // Happens when none of a group's entries matched a frame. The inner braces take the number of
  // decimals from the next argument.
  if (values.empty()) return fmt::format("{:.{}f}", 0.0, decimals);
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  // Callers pass half a unit of the last printed digit as tolerance. With 0.05 and one decimal,
  // 3.12 and 3.14 print as 3.1, while 3.1 and 4.6 print as 3.1 to 4.6.
  if (*hi - *lo < tolerance) return fmt::format("{:.{}f}", *lo, decimals);
  return fmt::format("{:.{}f} to {:.{}f}", *lo, decimals, *hi, decimals);
}

template <class F>
std::string ranged_by(const std::vector<const SessionFrame*>& frames, F value, double tolerance, int decimals) {
  std::vector<double> values;
  values.reserve(frames.size());
  for (const SessionFrame* f : frames) values.push_back(static_cast<double>(value(*f)));
  return ranged(values, tolerance, decimals);
}

// The count n comes from the entries, while members holds just the frames found for them and feeds
// the measured ranges, so the two can differ.
std::string summary_of(std::string_view code, const std::vector<const SessionFrame*>& members, std::size_t n,
                       const SessionMedians& m) {
  const std::string_view noun = n == 1 ? "frame" : "frames";
  const float sky = std::max(m.sky, 1e-9f);
  const auto sky_ratio = [sky](const SessionFrame& f) { return f.metrics.background_level / sky; };
  if (code == "unreadable") {
    return fmt::format("Left out {} {} that could not be read or did not match the session's frames", n, noun);
  }
  if (code == "not_aligned") {
    return fmt::format("Left out {} {} that could not be aligned to the reference frame", n, noun);
  }
  if (code == "deselected") return fmt::format("Left out {} {} by hand", n, noun);
  if (code == "bright_sky") {
    return fmt::format("Left out {} {} for a bright sky (clouds or dawn, {}x the median)", n, noun,
                       ranged_by(members, sky_ratio, 0.05, 1));
  }
  if (code == "gradient") {
    return fmt::format("Left out {} {} for a strong gradient ({}% of the sky level across the frame)", n, noun,
                       ranged_by(members, gradient_percent, 0.5, 0));
  }
  if (code == "soft") {
    return fmt::format("Left out {} {} for soft stars (FWHM {} px against a session median of {:.1f})", n, noun,
                       ranged_by(members, [](const SessionFrame& f) { return f.metrics.fwhm; }, 0.05, 1), m.fwhm);
  }
  if (code == "trails") {
    return fmt::format("Left out {} {} for satellite or aircraft trails ({} per frame)", n, noun,
                       ranged_by(members, [](const SessionFrame& f) { return f.metrics.streak_count; }, 0.5, 0));
  }
  if (code == "overexposed") {
    return fmt::format(
        "Left out {} {} for overexposure ({}% of pixels clipped)", n, noun,
        ranged_by(members, [](const SessionFrame& f) { return 100.0f * f.metrics.saturated_fraction; }, 0.05, 1));
  }
  if (code == "trailed") {
    return fmt::format(
        "Left out {} {} for trailed or oval stars (eccentricity {} against a session median of {:.2f})", n, noun,
        ranged_by(members, [](const SessionFrame& f) { return f.metrics.eccentricity; }, 0.005, 2), m.eccentricity);
  }
  if (code == "few_stars") {
    return fmt::format("Left out {} {} with too few stars to align ({} found, 8 needed)", n, noun,
                       ranged_by(members, [](const SessionFrame& f) { return f.metrics.star_count; }, 0.5, 0));
  }
  if (code == "faint") {
    return fmt::format("Left out {} {} for weak signal (signal to noise {} against a session median of {:.1f})", n,
                       noun, ranged_by(members, [](const SessionFrame& f) { return f.metrics.snr; }, 0.05, 1),
                       m.snr);
  }
  if (code == "cloud") {
    return fmt::format("Left out {} {} for cloud or haze (sky {}x the median, {} stars against a median of {:.0f})",
                       n, noun, ranged_by(members, sky_ratio, 0.05, 1),
                       ranged_by(members, [](const SessionFrame& f) { return f.metrics.star_count; }, 0.5, 0),
                       m.stars);
  }
  // Reached by the score code and by any code not matched above, so a new group needs its own
  // branch. The cut is stored per frame, hence a range for it too.
  return fmt::format("Left out {} {} below the session's quality cut (score {} against a cut of {})", n, noun,
                     ranged_by(members, [](const SessionFrame& f) { return f.quality.score; }, 0.5, 0),
                     ranged_by(members, [](const SessionFrame& f) { return f.quality.cut; }, 0.5, 0));
}

}  // namespace

SessionMedians reason_statistics(std::span<const SessionFrame> frames) {
  std::vector<float> fwhm, ecc, sky, stars, snr;
  for (const SessionFrame& f : frames) {
    if (f.error) continue;
    const FrameMetrics& x = f.metrics;
    // Each metric is filtered on its own, so a frame lacking one still counts for the others.
    // Widths of 0 would drag the median down: 0, 3 and 5 give 4 here, not 3.
    if (std::isfinite(x.fwhm) && x.fwhm > 0.0f) fwhm.push_back(x.fwhm);
    if (std::isfinite(x.eccentricity)) ecc.push_back(x.eccentricity);
    if (std::isfinite(x.background_level)) sky.push_back(x.background_level);
    stars.push_back(static_cast<float>(x.star_count));
    if (std::isfinite(x.snr)) snr.push_back(x.snr);
  }
  // The values are matched to the fields of SessionMedians by position, and since they are all
  // floats a swapped pair would still compile.
  return SessionMedians{median_of(std::move(fwhm)), median_of(std::move(ecc)), median_of(std::move(sky)),
                        median_of(std::move(stars)), median_of(std::move(snr))};
}

std::vector<LeftOutEntry> left_out_reasons(std::span<const SessionFrame> frames,
                                           std::span<const std::uint64_t> selected,
                                           std::span<const RegistrationFailure> failures) {
  const SessionMedians m = reason_statistics(frames);
  std::vector<LeftOutEntry> out;
  for (const SessionFrame& f : frames) {
    if (f.error) {
      out.push_back(entry(f, "unreadable", *f.error));
      continue;
    }
    // A selected frame gets an entry only if its registration failed; otherwise it was used and is
    // passed over. Its grade plays no part.
    if (std::find(selected.begin(), selected.end(), f.index) != selected.end()) {
      const auto failed = std::find_if(failures.begin(), failures.end(),
                                       [&](const RegistrationFailure& r) { return r.index == f.index; });
      if (failed != failures.end()) out.push_back(entry(f, "not_aligned", failed->message));
      continue;
    }
    // The user's choice comes before the grade, so a poor frame deselected by hand is not
    // explained by its measurements.
    if (f.user_override) {
      out.push_back(entry(f, "deselected", "left out by hand"));
      continue;
    }
    out.push_back(automatic_reason(f, m));
  }
  return out;
}

LeftOutReport left_out_report(std::span<const SessionFrame> frames, std::span<const LeftOutEntry> entries) {
  const SessionMedians m = reason_statistics(frames);
  std::vector<std::string> codes;
  for (const LeftOutEntry& e : entries) {
    // Codes are gathered in order of first appearance, which the stable sort below relies on for
    // ties.
    if (std::find(codes.begin(), codes.end(), e.group) == codes.end()) codes.push_back(e.group);
  }
  LeftOutReport report;
  for (const std::string& code : codes) {
    LeftOutGroup group;
    group.group = code;
    std::vector<const SessionFrame*> members;
    for (const LeftOutEntry& e : entries) {
      if (e.group != code) continue;
      group.indices.push_back(e.index);
      const auto it = std::find_if(frames.begin(), frames.end(), [&](const SessionFrame& f) { return f.index == e.index; });
      // The pointers refer into the caller's frames, which must stay in place until the summary is
      // built. An index without a frame still counts towards the group's size.
      if (it != frames.end()) members.push_back(&*it);
    }
    group.summary = summary_of(code, members, group.indices.size(), m);
    report.push_back(std::move(group));
  }
  // Groups of soft 2, trailed 5 and faint 2 come out as trailed, soft, faint.
  std::stable_sort(report.begin(), report.end(),
                   [](const LeftOutGroup& a, const LeftOutGroup& b) { return a.indices.size() > b.indices.size(); });
  return report;
}

std::size_t left_out_for_elongation(std::span<const SessionFrame> frames) {
  std::vector<std::uint64_t> selected;
  for (const SessionFrame& f : frames) {
    if (f.selected) selected.push_back(f.index);
  }
  // No failures are needed: they could only turn selected frames into not_aligned entries, and a
  // selected frame never becomes trailed, so the count would be the same.
  const std::vector<LeftOutEntry> entries = left_out_reasons(frames, selected, {});
  return static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [](const LeftOutEntry& e) { return e.group == "trailed"; }));
}

}  // namespace nightloom::leftout

/*
 * Measures how the selected frames are shifted against each other by matching the stars of an even
 * sample to one reference frame, then passes the transforms on for the dither assessment and the
 * drizzle decision. A frame index addresses both the session's frames and its star lists, so the
 * two must stay in the same order.
 */
#include "pipeline/session/dither_check.hpp"

#include <algorithm>
#include <cmath>

#include "engine/registration/register.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {

std::optional<float> median_fwhm(std::span<const SessionFrame> frames,
                                 std::span<const std::uint64_t> indices) {
  std::vector<float> widths;
  widths.reserve(indices.size());
  for (std::uint64_t i : indices) {
    if (i >= frames.size()) continue;
    const float w = frames[i].metrics.fwhm;
    // Zero, negative and non-finite widths are no measurement and would distort the median.
    if (std::isfinite(w) && w > 0.0f) widths.push_back(w);
  }
  if (widths.empty()) return std::nullopt;
  // With an even count the higher middle value is taken: 2, 3, 4, 5 gives 4.
  return stats::upper_median(widths);
}

std::vector<AffineTransform> dither_transforms(
    std::span<const std::uint64_t> sampled, std::uint64_t reference,
    std::span<const std::vector<stars::StarRecord>> star_lists) {
  // Each task fills its own slot, and empty slots are dropped afterwards, so the result keeps the
  // sample's order.
  std::vector<std::optional<AffineTransform>> found(sampled.size());
  const std::span<const stars::StarRecord> reference_stars =
      reference < star_lists.size() ? std::span<const stars::StarRecord>(star_lists[reference])
                                    : std::span<const stars::StarRecord>{};
  par::for_each_index(sampled.size(), [&](std::size_t j) {
    const std::uint64_t index = sampled[j];
    // The reference needs no matching and counts even without a star list.
    if (index == reference) {
      found[j] = AffineTransform::identity();
      return;
    }
    if (index >= star_lists.size()) return;
    auto match =
        reg::match_stars(reference_stars, star_lists[index], dither_scale_min, dither_scale_max);
    if (match) found[j] = match->transform;
  });
  std::vector<AffineTransform> out;
  out.reserve(found.size());
  for (const auto& t : found) {
    if (t) out.push_back(*t);
  }
  return out;
}

DitherCheck assess_session_dither(const Session& session) {
  const std::vector<std::uint64_t> selection = selected_frame_indices(session);
  const auto& frames = session.analysis.frames;
  const std::uint64_t n = selection.size();
  const std::optional<float> width = median_fwhm(frames, selection);

  DitherCheck out;
  // Returning here also guarantees that selection.front() below exists.
  if (n <= 3) {
    // Too few to measure anything: the assessment's own too-few answer.
    out.assessment = drizzle::assess_dither_phase({}, n, 0.0f, 0.0f);
    out.decision = drizzle::assess_undersampling(out.assessment, width, n);
    return out;
  }

  // The reference: the best-scored selected frame, the later one on a tie.
  std::uint64_t reference = selection.front();
  std::int32_t best_key = 0;
  bool first = true;
  for (std::uint64_t i : selection) {
    const std::int32_t key = num::total_order_key(frames[i].quality.score);
    // The starting key of 0 is no lower bound, so `first` lets the first frame in whatever its
    // key.
    if (first || key >= best_key) {
      best_key = key;
      reference = i;
      first = false;
    }
  }

  // 100 frames give step 4 and 25 samples; 47 give step 1 and all 47. Below 24 the division yields
  // 0, which would keep the loop from advancing. The reference may fall outside the sample.
  const std::uint64_t step = std::max<std::uint64_t>(n / dither_sample_divisor, 1);
  std::vector<std::uint64_t> sampled;
  sampled.reserve(n / step + 1);
  for (std::uint64_t j = 0; j < n; j += step) sampled.push_back(selection[j]);

  const std::vector<AffineTransform> transforms =
      dither_transforms(sampled, reference, session.frame_stars);
  const float cx = static_cast<float>(session.analysis.width) / 2.0f;
  const float cy = static_cast<float>(session.analysis.height) / 2.0f;
  // `n` is the size of the whole selection, not of the sample.
  out.assessment = drizzle::assess_dither_phase(transforms, n, cx, cy);
  out.decision = drizzle::assess_undersampling(out.assessment, width, n);
  return out;
}

}  // namespace nightloom::pipeline

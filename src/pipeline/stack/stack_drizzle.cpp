/*
 * Pours the run's frames, one by one, into a finer grid laid over the ordinary stack. The
 * reference's stars give each frame's position, its levels give the gain and offset, and the
 * ordinary stack serves as the model that outliers are masked against. The tallies gathered on the
 * way decide at the end between a warning and a finished picture with its coverage mask.
 */
#include "pipeline/stack/stack_drizzle.hpp"

#include "engine/registration/register.hpp"
#include "engine/stacking/drizzle.hpp"
#include "pipeline/stack/frame_pass.hpp"
#include "pipeline/stack/stack_outcome.hpp"

namespace nightloom::pipeline {

DrizzlePassOutcome drizzle_pass(const DrizzlePassInput& in) {
  DrizzlePassOutcome out;
  const ImageBuf& stacked = *in.stacked;
  if (auto skipped = drizzle_budget_warning(stacked.width, stacked.height, stacked.channels, in.scale, in.budget_bytes)) {
    out.skipped = std::move(skipped);
    return out;
  }
  auto acc = DrizzleAccumulator::create(stacked.width, stacked.height, stacked.channels, in.scale, in.pixfrac);
  std::uint64_t offered = 0, left_out = 0;
  const std::size_t n = in.frames.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (in.job != nullptr && in.job->is_cancelled()) {
      out.cancelled = true;
      return out;
    }
    const std::uint64_t index = in.frames[i];
    auto frame = prepare_frame(*in.preparation, index);
    if (!frame || frame->width != stacked.width || frame->height != stacked.height) continue;
    AffineTransform to_reference = AffineTransform::identity();
    // The reference defines the grid, so it keeps the identity transform and needs no star list;
    // another frame without a list is passed over.
    if (index != in.reference) {
      if (index >= in.frame_stars.size() || in.reference >= in.frame_stars.size()) continue;
      const auto match = reg::match_stars(in.frame_stars[in.reference], in.frame_stars[index], 0.85f, 1.18f);
      if (!match) continue;
      to_reference = match->transform;
    }
    const LevelAndSpread ls = level_and_spread(*frame);
    const GainOffset go = gain_and_offset(ls, in.reference_stats);
    const OutlierMask mask =
        outlier_mask(*frame, to_reference, stacked, go.offset, go.gain, ls.spread, in.reference_stats.level);
    drizzle::add_frame(acc, *frame, to_reference, mask.mask, go.offset, go.gain);
    // Both tallies count pixels of placed frames only, so skipped frames do not dilute the
    // rejected share.
    offered += frame->plane_size();
    left_out += mask.left_out;
    out.placed += 1;
    if (in.job != nullptr) set_job_progress(*in.job, static_cast<float>(i) / static_cast<float>(n));
  }
  if (out.placed < min_placed_frames) {
    out.warning = drizzle_abandoned_warning;
    return out;
  }
  out.note = drizzle_note(out.placed, in.scale, std::span<const float>(acc.weights.data(), acc.weights.size()),
                          acc.frames_added, offered, left_out);
  out.rejected_fraction = static_cast<float>(rejected_share(offered, left_out));
  // Taken before the accumulator is moved into drizzle_frames below; its weights must not be read
  // after that.
  out.weak_coverage = weak_coverage_mask(std::span<const float>(acc.weights.data(), acc.weights.size()));
  out.drizzled = drizzle::drizzle_frames(std::move(acc));
  return out;
}

}  // namespace nightloom::pipeline

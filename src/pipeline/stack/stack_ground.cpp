// The nightscape ground stacked as taken, the edge trim and the colour-dot
// repair of a stacking run.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/nightscape/horizon.hpp"
#include "engine/stacking/colour_dots.hpp"
#include "engine/stacking/coverage_crop.hpp"
#include "pipeline/stack/frame_preparation.hpp"
#include "pipeline/stack/stack_finish.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {

namespace {

// Pixels with a sky weight below this count as ground. Those at or above it are never summed, so
// they come out as NaN in the ground image.
constexpr float ground_below = 0.999f;

}  // namespace

// Sums are planar: channel c of pixel i sits at c * n + i, with n = width * height. The counts
// hold one entry per pixel, shared by its channels.
GroundAccumulator::GroundAccumulator(std::size_t w, std::size_t h, std::size_t c)
    : width(w), height(h), channels(c), sums(w * h * c, 0.0), counts(w * h, 0u) {}

bool GroundAccumulator::add(const ImageBuf& frame, std::span<const float> sky_weights, float offset, float gain) {
  const std::size_t n = width * height;
  // The loop below indexes the frame and the weights without further checks, so their sizes must
  // be settled here, before anything is added.
  if (frame.width != width || frame.height != height || frame.channels != channels ||
      frame.data.size() != n * channels || sky_weights.size() != n) {
    return false;
  }
  // The split is by pixel and frames are added one after another, so each pixel's sums build up in
  // the same order whatever the thread count.
  par::for_chunks(n, 65536, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      // Written as a negated comparison so that a NaN weight is skipped too.
      if (!(sky_weights[i] < ground_below)) continue;
      // All channels are tested before any is added. A pixel added in only some channels would
      // make its shared count wrong for the others.
      bool finite = true;
      for (std::size_t c = 0; c < channels && finite; ++c) finite = std::isfinite(frame.data[c * n + i]);
      if (!finite) continue;
      for (std::size_t c = 0; c < channels; ++c) {
        sums[c * n + i] += static_cast<double>(offset + gain * frame.data[c * n + i]);
      }
      ++counts[i];
    }
  });
  ++frames;
  return true;
}

ImageBuf GroundAccumulator::image() const {
  ImageBuf out = ImageBuf::for_overwrite(width, height, channels);
  const std::size_t n = width * height;
  par::for_chunks(n, 65536, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t c = 0; c < channels; ++c) {
      for (std::size_t i = lo; i < hi; ++i) {
        out.data[c * n + i] = counts[i] == 0 ? std::numeric_limits<float>::quiet_NaN()
                                             : static_cast<float>(sums[c * n + i] / counts[i]);
      }
    }
  });
  return out;
}

// The offset uses the clamped gain, so the level lands on level0 even when the spread cannot be
// fully matched. With level 0.2, spread 0.01, level0 0.1 and spread0 0.02, the gain is 2 and the
// offset -0.3, so a sample of 0.2 becomes 0.1.
GroundMatch ground_match(float level, float spread, float level0, float spread0) noexcept {
  const float gain = spread > 1e-8f ? std::clamp(spread0 / spread, 0.25f, 4.0f) : 1.0f;
  return {level0 - level * gain, gain};
}

std::optional<std::string> trim_edges(ImageBuf& image, std::span<const std::uint8_t> mask, std::string_view reason) {
  const CropRect rect =
      stack::coverage_crop(mask, image.width, image.height, stack::coverage_crop_threshold);
  const CropRect full{0, 0, image.width, image.height};
  if (rect == full) return std::nullopt;
  // The right and bottom of the rectangle are end positions, so a width of 6000 with right at 5990
  // reports 10 px. The note is built before the crop because it needs the old size.
  std::string note = fmt::format("Trimmed the frame edge where {}: {} px left, {} right, {} top, {} bottom.", reason,
                                 rect.left, image.width - rect.right, rect.top, image.height - rect.bottom);
  image = stack::crop_to_rect(image, rect);
  return note;
}

namespace {

// Stacks the ground of every run frame unaligned and joins it to the
// star-aligned stack along the horizon.
StepOutcome stack_ground(StackRunState& state, StackFinish& finish, const Session& session, Job* job) {
  const std::vector<float>& weights = *state.prepared.ground_mask;
  const ImageBuf& reference = state.align.reference;  // the prepared reference, ground included
  const std::size_t n = reference.plane_size();
  // A mismatch in shape is no error: the stack stays as it is, ground_stacked stays false and the
  // run goes on.
  if (weights.size() != n || state.stack.width != reference.width || state.stack.height != reference.height ||
      state.stack.channels != reference.channels) {
    return {};
  }
  const LevelAndSpread ref_stats = state.prepared.stats;
  GroundAccumulator ground(reference.width, reference.height, reference.channels);
  std::uint64_t stacked = 0;
  for (const std::uint64_t index : state.run_frames) {
    // Cancelling here leaves the stack untouched, since the join comes only after the loop.
    if (run_cancelled(job)) return std::unexpected(std::string("cancelled"));
    ImageBuf frame;
    if (index == state.reference) {
      frame = reference.clone();
    } else {
      auto prepared = prepare_frame(state.align.preparation, index);
      // A frame that cannot be prepared is left out and does not fail the run; the note counts
      // only the frames added.
      if (!prepared) continue;
      frame = std::move(*prepared);
    }
    if (frame.width != reference.width || frame.height != reference.height ||
        frame.channels != reference.channels) {
      continue;
    }
    const LevelAndSpread stats = level_and_spread_masked(frame, weights);
    const GroundMatch match = ground_match(stats.level, stats.spread, ref_stats.level, ref_stats.spread);
    if (ground.add(frame, weights, match.offset, match.gain)) ++stacked;
  }
  nightscape::SkyWeightMap map;
  map.weights = weights;
  map.width = reference.width;
  map.height = reference.height;
  double sum = 0.0;
  for (const float w : weights) sum += w;
  // The mean weight serves as the sky's share of the frame: a mean of 0.7 is reported below as 30%
  // ground.
  map.mean = static_cast<float>(sum / static_cast<double>(std::max<std::size_t>(n, 1)));
  nightscape::join_along_horizon(state.stack, ground.image(), map);

  // The joined ground does not depend on the star-aligned coverage, so its marks are cleared;
  // otherwise the edge trim could cut ground away. The share is then recounted: 50 marks in 1000
  // pixels, 40 of them on ground, leave 0.01. At zero, finish_linear_stack skips the trim.
  if (state.integration && state.integration->low_coverage_mask.size() == n) {
    auto& mask = state.integration->low_coverage_mask;
    std::uint64_t marked = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (weights[i] < ground_below) mask[i] = 0;
      marked += mask[i] != 0 ? 1 : 0;
    }
    state.integration->low_coverage_share =
        static_cast<float>(static_cast<double>(marked) / static_cast<double>(std::max<std::size_t>(n, 1)));
  }
  state.log.push_back(fmt::format(
      "Nightscape: the sky was aligned on the stars and the ground ({:.0f}% of the frame) stacked from {} frames as "
      "they were taken, so it stays sharp; the two are joined along the horizon.",
      (1.0f - map.mean) * 100.0f, stacked));
  finish.ground_stacked = true;
  (void)session;
  return {};
}

}  // namespace

StepOutcome finish_linear_stack(StackRunState& state, StackFinish& finish, const Session& session,
                                const ProcessOptions& options, const EnvLookup& env, Job* job) {
  // The mask test is also what lets stack_ground dereference ground_mask. The join must precede
  // the trim, because it needs the stack at the reference's full size.
  if (!state.drizzled && state.prepared.ground_mask) {
    if (auto outcome = stack_ground(state, finish, session, job); !outcome) return outcome;
  }
  if (options.trim_border.value_or(true)) {
    std::optional<std::string> note;
    if (!state.drizzled) {
      if (state.integration && state.integration->low_coverage_share > 0.0f) {
        note = trim_edges(state.stack, state.integration->low_coverage_mask, "field rotation left partial coverage");
      }
    } else {
      note = trim_edges(state.stack, state.weak_coverage, "the drizzle grid was only partly covered");
    }
    if (note) state.log.push_back(std::move(*note));
  }
  if (!state.solar) {
    if (auto note = stackdots::repair_colour_dots(state.stack, state.frames_in_stack, state.dither, env)) {
      state.log.push_back(std::move(*note));
    }
  }
  return {};
}

}  // namespace nightloom::pipeline

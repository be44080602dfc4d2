/*
 * Plans the alignment of the selected frames, aligns them in parallel batches, and averages them
 * into one picture with a run report. Planning comes first, because the output size decides the
 * accumulator length and how many frames fit in memory at once. Workers fill one result slot per
 * frame; the calling thread then counts, reports and checks for cancellation in frame order before
 * the batch is added to a double accumulator. Dispersion correction, cropping and the report run
 * once on the final mean, in that order.
 */
#include "engine/planetary/average_stack.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

#include "engine/planetary/dispersion_coverage.hpp"
#include "engine/planetary/frame_alignment.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {
namespace {

constexpr const char* skipped_one = "A frame could not be decoded and was skipped.";
/// Dispersion below this (pixels, every component) is corrected silently.
constexpr float dispersion_note_px = 0.2f;
/// Accumulator samples per tile when a batch is added.
constexpr std::size_t add_tile = 1 << 15;

// Saturates instead of wrapping, so a size too large for 64 bits still compares as over budget
// rather than as a small number.
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

/// The running or final mean of the accumulator as a picture.
ImageBuf mean_picture(const std::vector<double>& acc, std::uint64_t count, std::size_t w,
                      std::size_t h, std::size_t ch) {
  // The count must not be zero, since it is inverted here; stack_average calls this only once a
  // frame has been counted. The loop writes acc.size() samples, so w * h * ch has to equal that
  // length.
  ImageBuf out = ImageBuf::for_overwrite(w, h, ch);
  const double inv = 1.0 / static_cast<double>(count);
  par::for_chunks(acc.size(), add_tile, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) out.data[i] = static_cast<float>(acc[i] * inv);
  });
  return out;
}

}  // namespace

// An unreported count of 0 gives 2 frames at once, 6 gives 6, and 32 gives 8.
std::size_t batch_size_for(std::size_t processors) noexcept {
  return std::clamp<std::size_t>(processors, 2, 8);
}

// For a 1000 by 1000 frame with 3 channels and an output of the same size this is 3 + 1 + 3 + 3
// million samples, or 40 million bytes.
std::uint64_t frame_bytes_in_flight(const AlignmentPlan& plan) noexcept {
  const std::uint64_t in = mul_sat(plan.width, plan.height);
  const std::uint64_t out = mul_sat(plan.out_width, plan.out_height);
  // The decoded frame, its luminance, the warped frame and the output.
  const std::uint64_t samples = num::sat_add(
      num::sat_add(mul_sat(in, plan.channels), in),
      num::sat_add(mul_sat(in, plan.channels), mul_sat(out, plan.channels)));
  return mul_sat(samples, sizeof(float));
}

std::expected<PlanetaryStack, VideoError> stack_average(const FrameSource& frames,
                                                        std::span<const PlanetaryFrameGrade> grades,
                                                        const PlanetaryOptions& options,
                                                        const PlanetaryJob& job,
                                                        std::uint64_t total,
                                                        const PreviewHooks& preview,
                                                        const PlanEnvironment& env) {
  // These are pointers into the caller's grades, kept in frame order, so the grades must stay in
  // place for the whole run.
  std::vector<const PlanetaryFrameGrade*> selected;
  for (const auto& g : grades) {
    if (g.selected) selected.push_back(&g);
  }
  auto planned = plan_alignment(frames, selected, options, std::nullopt, env);
  if (!planned) return std::unexpected(std::move(planned.error()));
  const AlignmentPlan& plan = *planned;
  // The job can refuse the planned upscale here, before the accumulator is allocated.
  if (auto taken = job.take_on(plan.upscale, subject_side(plan)); !taken) return std::unexpected(std::move(taken.error()));
  std::vector<std::string> log = plan.log;
  std::vector<std::string> warnings = plan.warnings;
  const std::size_t ch = plan.channels;

  std::size_t acc_len = 0;
  // The bound of 2^60 samples keeps the byte count, at 8 bytes per double, below 2^63.
  const bool fits = num::mul_fits(plan.out_width, plan.out_height, acc_len) &&
                    num::mul_fits(acc_len, ch, acc_len) && acc_len < (std::size_t{1} << 60);
  const std::uint64_t acc_bytes = fits ? mul_sat(acc_len, sizeof(double)) : UINT64_MAX;
  const std::uint64_t per_frame = frame_bytes_in_flight(plan);
  std::size_t batch = batch_size_for(job.processors);
  // With no budget and a size that fits, the batch stays as it is. Otherwise one frame plus the
  // accumulator must fit, and then the batch shrinks: with 800 MB of accumulator, 40 MB per frame
  // and a 1000 MB budget, 8 frames become 5.
  if (!fits || job.memory_budget_bytes) {
    const std::uint64_t budget = job.memory_budget_bytes.value_or(UINT64_MAX);
    const std::uint64_t one = num::sat_add(acc_bytes, per_frame);
    if (!fits || one > budget) {
      return std::unexpected(VideoError::other(fmt::format(
          "Stacking at {:.1f}x would need {:.1f} GB of memory, more than is free; choose a lower "
          "upscale factor.",
          plan.upscale, static_cast<double>(one) / 1e9)));
    }
    while (batch > 1 && num::sat_add(acc_bytes, mul_sat(batch, per_frame)) > budget) --batch;
  }
  std::vector<double> acc(acc_len, 0.0);

  const std::size_t s = selected.size();
  std::uint64_t c = 0, taken = 0, skipped = 0;
  // One scratch per batch slot, reused by every batch: the aligned frames
  // are written into it rather than allocated frame by frame.
  std::vector<AlignScratch> scratch(std::min(batch, s));
  std::vector<const ImageBuf*> results;
  for (std::size_t start = 0; start < s; start += batch) {
    const std::size_t n = std::min(batch, s - start);
    results.assign(n, nullptr);
    // Index i owns results[i] and scratch[i], so the workers need no lock here; a null result
    // marks a frame that is skipped.
    par::for_each_index(n, [&](std::size_t i) {
      results[i] = align_frame_into(plan, frames, *selected[start + i], scratch[i], env.align_debug);
    });
    for (std::size_t i = 0; i < n; ++i) {
      if (!results[i]) {
        warnings.emplace_back(skipped_one);
        ++skipped;
      } else {
        ++c;
      }
      ++taken;
      // Skipped frames advance the progress too. After 3 of 4 frames with a total of 1000, the
      // hook gets 75 percent and 750.
      const float f = static_cast<float>(taken) / static_cast<float>(s);
      if (job.progress) {
        job.progress(std::min(100.0f * f, 100.0f), num::sat_cast<std::uint64_t>(f * static_cast<float>(total)),
                     total);
      }
      // The batch is already aligned by now; cancelling drops it before it reaches the
      // accumulator.
      if (job.cancelled()) return std::unexpected(VideoError::cancelled());
    }
    // Tile by tile, each sample adding the batch's frames in frame order.
    par::for_chunks(acc.size(), add_tile, [&](std::size_t b, std::size_t e) {
      for (const ImageBuf* r : results) {
        if (r == nullptr) continue;
        const std::size_t end = std::min(e, r->data.size());
        const float* src = r->data.data();
        for (std::size_t k = b; k < end; ++k) {
          // One NaN or infinity added here would stay in the sum and spoil that sample for the
          // rest of the run.
          if (std::isfinite(src[k])) acc[k] += src[k];
        }
      }
    });
    results.clear();
    // The count is tested first because the mean divides by it, and due() is asked only when there
    // is a sink to receive the picture.
    if (c >= 1 && preview.due && preview.sink && preview.due()) {
      preview.sink(mean_picture(acc, c, plan.out_width, plan.out_height, ch), c);
    }
  }
  if (c == 0) {
    return std::unexpected(VideoError::other("None of the selected frames could be decoded."));
  }
  // A single skip keeps its own sentence; two or more identical sentences are replaced by one that
  // carries the count.
  if (skipped >= 2) {
    std::erase(warnings, std::string(skipped_one));
    warnings.push_back(fmt::format("{} frames could not be decoded and were skipped.", skipped));
  }

  PlanetaryStack out;
  out.picture = mean_picture(acc, c, plan.out_width, plan.out_height, ch);
  acc = {};
  log.push_back(fmt::format("Averaged {} frames.", c));
  PlanetaryResult& r = out.result;
  // This runs before the crop, on the full picture. The six values are x and y pairs in channel
  // order; they go into the result even when no component exceeds 0.2 px and the log stays silent.
  if (out.picture.channels >= 3 && options.align_rgb) {
    auto [picture, d] = measure_dispersion(out.picture, plan.disc_mode);
    out.picture = std::move(picture);
    r.rgb_offsets = {{{d[0], d[1]}, {d[2], d[3]}, {d[4], d[5]}}};
    if (std::any_of(d.begin(), d.end(), [](float v) { return std::fabs(v) > dispersion_note_px; })) {
      log.push_back(fmt::format(
          "Corrected atmospheric dispersion: red {:+.1f},{:+.1f} px, blue {:+.1f},{:+.1f} px.", d[0],
          d[1], d[4], d[5]));
    }
  }
  if (options.auto_crop && !options.solar_palette) {
    if (const auto box = crop_box(out.picture, plan.disc_mode)) {
      out.picture = crop(out.picture, *box);
      log.push_back(
          fmt::format("Cropped around the planet: {}×{}.", out.picture.width, out.picture.height));
    }
  }
  // The extremes start at the opposite ends of the 0 to 100 score scale, so a first score of 40
  // replaces both.
  r.best_score = 0.0f;
  r.worst_kept_score = 100.0f;
  for (const auto* g : selected) {
    r.best_score = num::fmax_nan(r.best_score, g->score);
    r.worst_kept_score = num::fmin_nan(r.worst_kept_score, g->score);
  }
  // The workers have finished, so the snapshot holds the complete list. The fit is given the
  // picture's present size, which the crop above may have reduced.
  const auto offsets = plan.frame_offsets.snapshot();
  r.coverage_crop =
      fit_coverage_crop(coverage_crop(offsets, plan.width, plan.height, plan.upscale),
                        out.picture.width, out.picture.height, plan.width, plan.height, plan.upscale);
  r.frames_total = frames.frame_count();
  r.frames_graded = grades.size();
  // Only frames that entered the mean count here, while the best and worst scores above cover the
  // whole selection.
  r.frames_stacked = c;
  r.width = out.picture.width;
  r.height = out.picture.height;
  r.reference_frame = plan.reference_frame;
  r.align_points = plan.points.size();
  r.upscale = plan.upscale;
  r.clipped_share = 0.0f;
  r.log = std::move(log);
  r.warnings = std::move(warnings);
  return out;
}

}  // namespace nightloom::planetary

/*
 * Takes light frames through alignment and levelling, then into either a disk cache or a streaming
 * integration. Both passes use run_batches: a produce step runs for many frames at once and
 * touches only its own result, while a consume step runs one frame at a time in position order and
 * alone writes the books, the preview and the job's counters. The streaming path levels the
 * samples themselves, whereas the cache path leaves the image as aligned and hands gain and offset
 * along to the encoder, the writer and the preview. The streaming path can visit a frame in
 * several passes, so it remembers which positions were already booked.
 */
#include "pipeline/stack/frame_pass.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "engine/registration/affine.hpp"
#include "engine/stacking/local_normalisation.hpp"
#include "lib/machine.hpp"

namespace nightloom::pipeline {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t micros_since(Clock::time_point start) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  // Guards the unsigned conversion, where a negative count would turn into a huge one.
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

std::string file_name_of(const PassContext& context, std::uint64_t index) {
  // An index outside the session's list gives an empty name, so the failure text still forms.
  return index < context.session_frames.size() ? context.session_frames[index].file_name : std::string();
}

// The two lists grow together, so entry k of one belongs to entry k of the other. Call it from the
// consume step only, as nothing here takes a lock.
void record_failure(PassContext& context, std::uint64_t index, const std::string& reason) {
  context.book->failures.push_back(fmt::format("{}: {}", file_name_of(context, index), reason));
  context.book->failure_frames.push_back(index);
}

/// Block levels of a frame mapped through u + v b.
transient::BlockLevels mapped_block_levels(const ImageBuf& image, std::uint64_t side, GainOffset go) {
  // Expects the image before gain and offset are applied. On an already levelled image the mapping
  // would count twice.
  transient::BlockLevels levels = transient::block_levels(image, side);
  for (auto& plane : levels.levels) {
    for (float& b : plane) {
      if (std::isfinite(b)) b = go.offset + go.gain * b;
    }
  }
  return levels;
}

/// Renders the preview and publishes the picture when one comes back.
void render_preview(PassContext& context) {
  // The snapshot is taken even without a job; its picture is then simply dropped.
  auto url = context.preview->snapshot();
  if (url && context.job != nullptr) {
    publish_preview(*context.job, std::move(*url), context.preview->frames_added(), context.preview_frame_base);
  }
}

/// Renders and publishes the preview when one is due.
void refresh_preview(PassContext& context) {
  if (context.preview == nullptr || !context.preview->due()) return;
  render_preview(context);
}

/// A pass that consumed its last frame renders the frames the interval kept
/// out of the last snapshot: the page shows that picture and its frame count
/// while the job finishes the stack, and a pass shorter than the interval
/// would leave it showing the reference alone. A cancelled job shows nothing
/// new; a later streaming pass adds no frame and so renders nothing.
void finish_preview(PassContext& context) {
  if (context.preview == nullptr || context.cancelled() || !context.preview->has_new_frames()) return;
  render_preview(context);
}

void report_files(PassContext& context) {
  if (context.job == nullptr) return;
  std::lock_guard lock(context.job->status_mutex);
  context.job->status.files_processed = context.book->done;
  context.job->status.total_files = context.book->total;
}

}  // namespace

LevelAndSpread aligned_level_and_spread(const AlignedFrame& frame) {
  LevelAndSpread stats = level_and_spread(frame.image);
  // A value of zero or less means no spread was measured before the warp, and the warped image's
  // own spread stands.
  if (frame.spread_before_warp > 0.0f) stats.spread = frame.spread_before_warp;
  return stats;
}

GainOffset gain_and_offset(const LevelAndSpread& frame, const LevelAndSpread& reference) noexcept {
  GainOffset go;
  // A nearly flat frame would make the quotient explode, so it keeps gain 1. The clamp limits the
  // rest: spreads of 0.05 against 0.01 ask for 5 and get 4.
  go.gain = frame.spread <= 1e-8f ? 1.0f : std::clamp(reference.spread / frame.spread, 0.25f, 4.0f);
  // Uses the gain after clamping, so the levels match even when the spreads cannot. Frame level
  // 0.10 and spread 0.02 against 0.12 and 0.03 give gain 1.5 and offset -0.03, and a sample of
  // 0.10 lands on 0.12.
  go.offset = reference.level - frame.level * go.gain;
  return go;
}

void apply_gain_offset(std::span<float> samples, float offset, float gain) {
  par::for_chunks(samples.size(), par::min_band_samples, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const float x = samples[i];
      if (std::isfinite(x)) samples[i] = offset + gain * x;
    }
  });
}

void publish_preview(Job& job, std::string preview, std::uint64_t frames, std::uint64_t preview_frame_base) {
  std::optional<std::string> old;
  {
    std::lock_guard lock(job.status_mutex);
    // The swap hands the old text to a variable declared outside the lock's scope, which is what
    // delays its release.
    old = std::exchange(job.status.preview, std::move(preview));
    job.status.preview_frames = frames + preview_frame_base;
  }
  // The old text (a few hundred kilobytes) is released outside the lock.
}

// Runs for many positions at once, so it fills only its own outcome and leaves all booking to
// frame_done.
FrameOutcome per_frame_work(StreamContext& context, std::size_t position) {
  const std::uint64_t s = context.frames.at(position);
  FrameOutcome outcome;
  // The default outcome has state skipped. The reference needs no alignment here because
  // frame_done delivers it from reference_image.
  if (s == context.reference_index || context.cancelled()) return outcome;
  auto aligned = per_frame_align(*context.align, s);
  if (!aligned) {
    outcome.state = FrameOutcome::State::failed;
    outcome.error = std::move(aligned.error());
    return outcome;
  }
  const LevelAndSpread stats = aligned_level_and_spread(*aligned);
  const GainOffset go = gain_and_offset(stats, context.reference_stats);
  // Must come before apply_gain_offset, because the block levels are measured on the raw aligned
  // image and mapped separately.
  outcome.block_levels = mapped_block_levels(aligned->image, context.block_side, go);
  apply_gain_offset(aligned->image.data, go.offset, go.gain);
  outcome.state = FrameOutcome::State::aligned;
  outcome.image = std::move(aligned->image);
  outcome.ln_applied = aligned->ln_applied;
  outcome.transform = aligned->transform;
  outcome.level = stats.level;
  outcome.spread = stats.spread;
  outcome.offset = go.offset;
  outcome.gain = go.gain;
  return outcome;
}

// Books a frame on its first visit and passes it to the consumer on every visit. Whatever happened
// to the frame, the consumer is called exactly once for the position, with no image when there is
// none to give.
bool frame_done(StreamContext& context, std::size_t position, FrameOutcome&& outcome,
                const DeliveryConsumer& consumer) {
  const std::uint64_t s = context.frames.at(position);
  FrameBook& book = *context.book;
  if (context.cancelled()) {
    // Frees the frame's pixels before the consumer runs. The consumer, not this function, decides
    // whether the pass goes on.
    outcome = FrameOutcome{};
    return consumer(position, FrameDelivery{std::nullopt, 1.0f});
  }
  // The flags live in the book, not in the pass, so they carry over from one streaming pass to the
  // next. They are indexed by position, not by session frame index.
  if (book.seen.size() < context.frames.size()) book.seen.resize(context.frames.size(), 0);
  const bool first = book.seen[position] == 0;
  book.seen[position] = 1;

  if (s == context.reference_index) {
    outcome = FrameOutcome{};
    FrameDelivery delivery;
    // The delivery owns its image and the consumer may use it up, so it gets a copy; later passes
    // need the reference again.
    if (context.reference_image != nullptr) delivery.image = context.reference_image->clone();
    return consumer(position, std::move(delivery));
  }
  switch (outcome.state) {
    case FrameOutcome::State::skipped:
      return consumer(position, FrameDelivery{});
    case FrameOutcome::State::failed:
      // A frame that fails again in a later pass must not be listed twice.
      if (first) record_failure(context, s, outcome.error);
      return consumer(position, FrameDelivery{});
    case FrameOutcome::State::aligned:
      break;
  }
  const float weight = outcome.gain;
  if (first) {
    if (outcome.ln_applied) book.ln_count += 1;
    book.block_levels.push_back(std::move(outcome.block_levels));
    book.levels.push_back(outcome.level);
    book.transforms.push_back(outcome.transform);
    book.done += 1;
    report_files(context);
    if (context.preview != nullptr) {
      // The samples were already levelled in per_frame_work, hence offset 0 and gain 1 here; only
      // the weight still carries the frame's gain.
      context.preview->add(outcome.image, 0.0f, 1.0f, weight);
      refresh_preview(context);
    }
  }
  // The image is moved away here, so the preview has to take its share before this point.
  return consumer(position, FrameDelivery{std::move(outcome.image), weight});
}

namespace {

/// What the cache pass measures of an aligned frame before it is written:
/// its level and spread, its gain and offset, and its mapped block levels.
/// They depend on the frame alone, so the pass measures each frame beside
/// its alignment, many frames at once, and the in-order step only books
/// them.
struct FrameMeasures {
  LevelAndSpread stats;
  GainOffset go;
  transient::BlockLevels block_levels;
  /// The frame coded for the cache with u and v (when coded beside its
  /// alignment): the in-order step then only writes the bytes.
  std::optional<stack::EncodedFrame> coded;
  /// The frame's share of the live preview (when shared out beside its
  /// alignment): the in-order step then only adds it.
  std::optional<PreviewShare> preview;
};

// Leaves the frame untouched and writes no shared state, which lets cache_frames_pass call it from
// many threads.
FrameMeasures measure_frame(const AlignedFrame& frame, const CacheContext& context) {
  FrameMeasures m;
  m.stats = aligned_level_and_spread(frame);
  m.go = gain_and_offset(m.stats, context.reference_stats);
  m.block_levels = mapped_block_levels(frame.image, context.block_side, m.go);
  return m;
}

struct MeasuredFrame {
  std::expected<AlignedFrame, std::string> aligned;
  FrameMeasures measures;  ///< set when `aligned` holds a frame
};

bool book_cache_frame(CacheContext& context, std::size_t position, MeasuredFrame&& measured) {
  // Has to come before the error check: frames produced after a cancel carry a "cancelled" error
  // that should not be booked as a failure.
  if (context.cancelled()) return false;
  const std::uint64_t s = context.frames.at(position);
  FrameBook& book = *context.book;
  std::expected<AlignedFrame, std::string>& aligned = measured.aligned;

  if (!aligned) {
    // A failed frame skips the cache but still reaches the count below, so progress moves on and
    // the pass continues.
    record_failure(context, s, aligned.error());
  } else {
    AlignedFrame frame = std::move(*aligned);
    auto clock = Clock::now();
    if (frame.ln_applied) book.ln_count += 1;
    const LevelAndSpread stats = measured.measures.stats;
    book.levels.push_back(stats.level);
    const GainOffset go = measured.measures.go;
    book.block_levels.push_back(std::move(measured.measures.block_levels));

    stack::ProcessingCache& cache = *context.cache;
    // With stop_after set, the cache counts as full once it holds that many files, whatever the
    // disk says.
    bool full = context.stop_after && cache.frame_files.size() >= *context.stop_after;
    if (!full) {
      const auto free = context.free_space ? context.free_space(cache.folder.string())
                                           : free_space_at(cache.folder.string());
      // An unknown free space does not stop the pass. With a largest file of 200000000 bytes,
      // 1273741824 must be free; before any file is known, the size counts as 1.
      full = free && *free < std::max<std::uint64_t>(cache.largest_file, 1) + cache_space_reserve;
    }
    if (full) {
      context.out_of_space = true;
      return false;
    }

    // The clock restarts around the write so that booking and writing time add up separately.
    // Relaxed order is enough for plain totals.
    context.bookkeeping_us.fetch_add(micros_since(clock), std::memory_order_relaxed);
    clock = Clock::now();
    bool no_room = false;
    // Frames coded during production only need their bytes written. Frames from cache_frame_work
    // have no coded form, so the writer gets the raw image with offset and gain.
    const auto written =
        measured.measures.coded
            ? stack::cache_write_encoded(cache, *measured.measures.coded, go.gain, &no_room)
            : stack::cache_write_frame(cache, frame.image, go.offset, go.gain, go.gain, &no_room);
    // Releases the coded bytes as soon as they are written, before the preview work.
    measured.measures.coded.reset();
    context.writing_us.fetch_add(micros_since(clock), std::memory_order_relaxed);
    clock = Clock::now();
    if (written) {
      book.transforms.push_back(frame.transform);
      if (context.preview != nullptr) {
        if (measured.measures.preview) {
          context.preview->add(*measured.measures.preview);
        } else {
          // The image was never levelled on this path, so the preview has to apply offset and gain
          // itself.
          context.preview->add(frame.image, go.offset, go.gain, go.gain);
        }
        refresh_preview(context);
      }
    } else if (no_room) {
      // The disk filled up between the check and the write: the same
      // outcome as the check finding it full (the partial file is gone).
      context.out_of_space = true;
      return false;
    } else {
      record_failure(context, s, written.error().message);
    }
    context.bookkeeping_us.fetch_add(micros_since(clock), std::memory_order_relaxed);
  }

  // Reached by written and failed frames alike, but not when the pass stops for a cancel or lack
  // of space.
  book.done += 1;
  if (context.job != nullptr) {
    // The pass fills what remains of the job's progress: starting at 0.2 with 5 of 10 frames done
    // gives 0.2 + 0.8 x 0.5 = 0.6, shown as 60 percent.
    const double p0 = static_cast<double>(context.start_progress);
    const double share =
        book.total == 0 ? 0.0 : static_cast<double>(book.done) / static_cast<double>(book.total);
    const double percent = std::clamp((p0 + (1.0 - p0) * share) * 100.0, 0.0, 100.0);
    std::lock_guard lock(context.job->status_mutex);
    context.job->status.files_processed = book.done;
    context.job->status.total_files = book.total;
    context.job->status.progress = static_cast<float>(percent);
  }
  return true;
}

}  // namespace

// Single-frame entry to the same booking as cache_frames_pass. It neither codes the frame nor
// prepares a preview share, so both happen inside the booking step.
bool cache_frame_work(CacheContext& context, std::size_t position,
                      std::expected<AlignedFrame, std::string>&& aligned) {
  MeasuredFrame measured{std::move(aligned), {}};
  if (measured.aligned && !context.cancelled()) measured.measures = measure_frame(*measured.aligned, context);
  return book_cache_frame(context, position, std::move(measured));
}

// Measuring, coding and the preview share are done in the parallel step, which keeps the ordered
// step down to writing bytes and booking.
bool cache_frames_pass(CacheContext& context, std::size_t batch) {
  const bool finished = run_batches<MeasuredFrame>(
      context.frames.size(), batch,
      [&](std::size_t p) -> MeasuredFrame {
        // Skips the costly alignment once the job is cancelled. The text only fills the slot, as
        // book_cache_frame stops on the cancel before reading it.
        if (context.cancelled()) return {std::unexpected(std::string("cancelled")), {}};
        MeasuredFrame out{per_frame_align(*context.align, context.frames.at(p)), {}};
        if (out.aligned) {
          out.measures = measure_frame(*out.aligned, context);
          const GainOffset go = out.measures.go;
          out.measures.coded = stack::encode_frame(out.aligned->image, go.offset, go.gain);
          if (context.preview != nullptr) {
            out.measures.preview = context.preview->share_of(out.aligned->image, go.offset, go.gain, go.gain);
          }
        }
        return out;
      },
      [&](std::size_t p, MeasuredFrame&& m) { return book_cache_frame(context, p, std::move(m)); });
  if (finished) finish_preview(context);
  return finished;
}

bool streaming_pass(StreamContext& context, std::size_t batch, const DeliveryConsumer& consumer) {
  const bool finished = run_batches<FrameOutcome>(
      context.frames.size(), batch, [&](std::size_t p) { return per_frame_work(context, p); },
      [&](std::size_t p, FrameOutcome&& o) { return frame_done(context, p, std::move(o), consumer); });
  // A pass the consumer stopped leaves the preview as it is.
  if (finished) finish_preview(context);
  return finished;
}

// Adapts the streaming pass to the integrator, which calls it for each pass it needs and receives
// frames through a pointer instead of an owned image.
Result<stack::IntegrationResult> integrate_streaming_frames(StreamContext& context, std::size_t batch,
                                                            const stack::CombineParams& params) {
  const std::uint64_t width = context.align->out_width;
  const std::uint64_t height = context.align->out_height;
  const std::uint64_t channels = context.align->reference.channels;
  StepContext step;
  if (context.job != nullptr) {
    step.cancel_flag = &context.job->cancel_flag;
    Job* job = context.job;
    // The callback always asks to continue; a cancel reaches the integrator through the flag
    // instead.
    step.progress = [job](float fraction) {
      set_job_progress(*job, fraction);
      return true;
    };
  }
  const stack::FramePass pass = [&](const stack::StreamConsumer& consumer) {
    return streaming_pass(context, std::max<std::size_t>(batch, 1), [&](std::size_t p, FrameDelivery&& d) {
      // The pointer refers to the delivery's own image, so it is valid only until the consumer
      // returns. It is null for a position without an image.
      const stack::StreamedFrame frame{d.image ? &*d.image : nullptr, d.weight};
      return consumer(p, frame);
    });
  };
  return stack::integrate_streaming(context.frames.size(), width, height, channels, params, pass, step);
}

std::vector<std::pair<std::uint64_t, std::expected<AlignedFrame, std::string>>> field_frame_work(
    const PreparationContext& preparation, std::uint64_t out_width, std::uint64_t out_height,
    const ImageBuf& reference, std::span<const std::pair<std::uint64_t, AffineTransform>> frames) {
  // Every slot exists before the parallel loop starts, so each task writes its own without a lock
  // and the order of the list is kept.
  std::vector<std::pair<std::uint64_t, std::expected<AlignedFrame, std::string>>> out(
      frames.size(), {0, std::unexpected(std::string())});
  par::for_each_index(frames.size(), [&](std::size_t i) {
    const auto [s, transform] = frames[i];
    out[i].first = s;
    auto prepared = prepare_frame(preparation, s);
    if (!prepared) {
      // A frame that cannot be prepared leaves its reason in its own slot and the others carry on.
      out[i].second = std::unexpected(std::move(prepared.error()));
      return;
    }
    AlignedFrame aligned;
    // Must be measured before the warp, whose resampling can change the spread.
    aligned.spread_before_warp = level_and_spread(*prepared).spread;
    aligned.image = reg::warp_affine(*prepared, transform, out_width, out_height);
    aligned.transform = transform;
    // Drops the unwarped pixels before the normalisation, so that each task holds one image less
    // while it runs.
    prepared->data = {};
    // Follows the warp because the comparison with the reference needs both images on the same
    // grid.
    aligned.ln_applied = localnorm::normalise_to_reference(aligned.image, reference);
    out[i].second = std::move(aligned);
  });
  return out;
}

}  // namespace nightloom::pipeline

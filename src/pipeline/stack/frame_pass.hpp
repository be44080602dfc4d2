// The per-frame batch pass of a deep-sky stack: every selected light frame
// aligned to the reference, matched to it in level and spread by a gain and
// an offset, measured for the transient-light check, and then written to the
// processing cache (the cache pass) or handed to the streaming integration
// (the streaming pass), while the driver's books, the job's counters and the
// live preview are kept.
//
// Batches:      frames are produced (loaded, aligned, levelled) in parallel,
//               a batch of B at a time, and consumed one at a time in
//               position order beside the production of the next batch, so
//               at most two batches are alive; a consumer that answers false
//               stops the pass and the frames still held are released.
// Gain, offset: v = clamp(S0 / S, 0.25, 4) (1 when S <= 1e-8) and
//               u = L0 - L v from the frame's level L and spread S and the
//               reference's L0 and S0; a sample x maps to u + v x.
// Books:        written only by consumption (one thread at a time); the
//               streaming pass books a frame only the first time it is seen.
// Cache faults: a write that fails for lack of room (ENOSPC, EDQUOT, EFBIG)
//               is the disk running short: the out-of-space flag is set and
//               the pass stops without a failure entry, like the free-space
//               check; any other write error is the frame's failure entry.
// Failures:     a frame that cannot be loaded, prepared or aligned becomes a
//               "{file name}: {reason}" entry and never stops the pass.
// Preview:      re-rendered and published as frames are added, at most once
//               every 1.5 s; a pass that consumed its last frame, uncancelled,
//               renders once more when frames were added since the last
//               snapshot, so the job shows the whole stack and its count.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/registration/affine.hpp"
#include "engine/stacking/cache_file.hpp"
#include "engine/stacking/integrate.hpp"
#include "engine/stacking/integrate_streaming.hpp"
#include "engine/stacking/transient.hpp"
#include "imagebuf/imagebuf.hpp"
#include "lib/jobs.hpp"
#include "pipeline/stack/frame_preparation.hpp"
#include "pipeline/stack/live_preview.hpp"
#include "pipeline/stack/per_frame_align.hpp"
#include "pipeline/session/session.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {

/// Free space of the volume that holds a folder, or nothing when unknown.
using FreeSpaceQuery = std::function<std::optional<std::uint64_t>(const std::string& folder)>;

/// Room the cache pass keeps free beyond the largest frame file.
inline constexpr std::uint64_t cache_space_reserve = 1073741824;

/// The batch scheme of both passes over positions 0..n-1. B <= 1: produce and
/// consume each position in turn. B > 1: produce [0, B) in parallel; then
/// consume batch [c, c + B) in order while [c + B, c + 2B) is produced in
/// parallel beside it. Stops at the first consumption that answers false
/// (releasing every frame still held) and answers false; true when all
/// positions were consumed. `produce(p)` -> T runs on the pool, under the
/// calling thread's memory account whichever thread runs it;
/// `consume(p, T&&)` -> bool runs one at a time in position order.
template <class T, class Produce, class Consume>
bool run_batches(std::size_t n, std::size_t batch, Produce&& produce, Consume&& consume) {
  if (batch <= 1) {
    for (std::size_t p = 0; p < n; ++p) {
      if (!consume(p, produce(p))) return false;
    }
    return true;
  }
  const auto make = [&](std::size_t begin, std::size_t end) {
    std::vector<std::optional<T>> out(end - begin);
    par::for_each_index(end - begin, [&](std::size_t k) { out[k].emplace(produce(begin + k)); });
    return out;
  };
  std::vector<std::optional<T>> current = make(0, std::min(n, batch));
  for (std::size_t c = 0; c < n; c += batch) {
    const std::size_t next_begin = std::min(n, c + batch);
    const std::size_t next_end = std::min(n, c + 2 * batch);
    std::vector<std::optional<T>> next;
    bool go_on = true;
    // The next batch's reads may run on another thread while this one is
    // consumed: they stay the job's (its memory account goes with them).
    par::invoke([&] { next = make(next_begin, next_end); },
                [&] {
                  for (std::size_t k = 0; k < current.size() && go_on; ++k) {
                    T item = std::move(*current[k]);
                    current[k].reset();
                    go_on = consume(c + k, std::move(item));
                  }
                  current.clear();
                });
    if (!go_on) return false;
    current = std::move(next);
  }
  return true;
}

/// Gain v and offset u that match a frame (level, spread) to the reference.
struct GainOffset {
  float offset = 0.0f;  ///< u
  float gain = 1.0f;    ///< v
};
[[nodiscard]] GainOffset gain_and_offset(const LevelAndSpread& frame, const LevelAndSpread& reference) noexcept;

/// The level of an aligned frame as warped, and its spread from before the
/// warp (when measured), so that it compares with the unwarped reference's:
/// a frame like the reference keeps gain 1 whatever its sub-pixel shift.
[[nodiscard]] LevelAndSpread aligned_level_and_spread(const AlignedFrame& frame);

/// Every finite sample x becomes u + v x, in parallel chunks; non-finite
/// samples stay as they are.
void apply_gain_offset(std::span<float> samples, float offset, float gain);

/// Under the job's status lock: the preview text and previewFrames = frames + base.
void publish_preview(Job& job, std::string preview, std::uint64_t frames, std::uint64_t preview_frame_base);

/// The bookkeeping both passes fill, lists in order of first consumption.
struct FrameBook {
  std::uint64_t ln_count = 0;
  std::vector<float> levels;
  std::vector<AffineTransform> transforms;
  std::vector<transient::BlockLevels> block_levels;
  std::vector<std::string> failures;  ///< "{file name}: {reason}"
  /// The session frame index of each failure, beside its text: file names
  /// repeat across nights and may hold ": ", so texts cannot tell frames apart.
  std::vector<std::uint64_t> failure_frames;
  std::uint64_t done = 0;
  std::uint64_t total = 0;  ///< the job's totalFiles
  std::vector<std::uint8_t> seen;  ///< per streaming position, 1 once consumed
};

/// What one frame's production gave.
struct FrameOutcome {
  enum class State : std::uint8_t { aligned, failed, skipped };
  State state = State::skipped;
  std::string error;  ///< failed
  ImageBuf image;     ///< aligned: levelled, on the reference's grid
  bool ln_applied = false;
  AffineTransform transform;
  float level = 0.0f;
  float spread = 0.0f;
  float offset = 0.0f;
  float gain = 1.0f;
  transient::BlockLevels block_levels;  ///< already mapped through u + v b
};

/// What a streaming consumer receives for one position.
struct FrameDelivery {
  std::optional<ImageBuf> image;
  float weight = 1.0f;
};
using DeliveryConsumer = std::function<bool(std::size_t position, FrameDelivery&& delivery)>;

/// What both passes read, and the books they write.
struct PassContext {
  std::vector<std::uint64_t> frames;  ///< position -> session frame index
  std::uint64_t reference_index = 0;
  std::span<const SessionFrame> session_frames;  ///< file names, by session frame index
  Job* job = nullptr;                            ///< may be null (nothing to report or cancel)
  AlignContext* align = nullptr;
  LevelAndSpread reference_stats;
  std::uint64_t block_side = 24;
  FrameBook* book = nullptr;
  LivePreview* preview = nullptr;  ///< may be null
  std::uint64_t preview_frame_base = 0;

  [[nodiscard]] bool cancelled() const noexcept { return job != nullptr && job->is_cancelled(); }
};

/// The streaming pass: the reference is delivered as `reference_image` (the
/// sky-masked copy when the stack has one).
struct StreamContext : PassContext {
  const ImageBuf* reference_image = nullptr;
};

/// The cache pass.
struct CacheContext : PassContext {
  stack::ProcessingCache* cache = nullptr;
  std::optional<std::uint64_t> stop_after;  ///< NIGHTLOOM_CACHE_STOP_AFTER
  bool out_of_space = false;
  float start_progress = 0.0f;  ///< the job's progress fraction when the pass began
  std::atomic<std::uint64_t> bookkeeping_us{0};
  std::atomic<std::uint64_t> writing_us{0};
  FreeSpaceQuery free_space;  ///< defaults to the volume's free space
};

/// Streaming production of position p (runs on the pool, many at once).
[[nodiscard]] FrameOutcome per_frame_work(StreamContext& context, std::size_t position);

/// Streaming consumption of position p; answers the consumer's answer.
bool frame_done(StreamContext& context, std::size_t position, FrameOutcome&& outcome,
                const DeliveryConsumer& consumer);

/// Cache consumption of position p; false stops the pass (cancelled, or out
/// of space with `out_of_space` set).
bool cache_frame_work(CacheContext& context, std::size_t position,
                      std::expected<AlignedFrame, std::string>&& aligned);

/// The cache pass over every position with batch size `batch`; false when it
/// stopped early. A finished pass publishes the frames the last snapshot
/// lacks (unless the job was cancelled).
bool cache_frames_pass(CacheContext& context, std::size_t batch);

/// One streaming pass over every position; false when the consumer stopped it.
/// A finished pass publishes the frames the last snapshot lacks (unless the
/// job was cancelled): only the first pass adds frames, so only it can.
bool streaming_pass(StreamContext& context, std::size_t batch, const DeliveryConsumer& consumer);

/// The streaming integration of the context's frames on the reference's grid,
/// every pass a streaming pass of batch size `batch`. Progress and the cancel
/// flag are the job's.
[[nodiscard]] Result<stack::IntegrationResult> integrate_streaming_frames(StreamContext& context,
                                                                          std::size_t batch,
                                                                          const stack::CombineParams& params);

/// Aligns frames of a further field: each (session index, transform) is
/// prepared, its spread measured, then warped into out_width x out_height
/// and locally normalised against `reference`, in parallel; results keep the
/// list's order. The spread from before the warp goes with each frame, so
/// that `aligned_level_and_spread` compares it with the unwarped reference's.
[[nodiscard]] std::vector<std::pair<std::uint64_t, std::expected<AlignedFrame, std::string>>> field_frame_work(
    const PreparationContext& preparation, std::uint64_t out_width, std::uint64_t out_height,
    const ImageBuf& reference, std::span<const std::pair<std::uint64_t, AffineTransform>> frames);

}  // namespace nightloom::pipeline

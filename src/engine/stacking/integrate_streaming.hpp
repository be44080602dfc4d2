// Streaming integration: the stack of frames that are never all kept, built
// from running per-position sums while the frames stream past, and, for the
// rejecting methods, streamed again for each clip pass.
//
// Instead of the exact per-position kernels (which need every sample of a
// position at once) it uses weighted sums: the average method is the weighted
// mean; every rejecting method becomes weighted mean and weighted standard
// deviation clipping with one clip pass (iterations 0 or 1) or two.
//
// Input:        a FramePass that streams frames 0..n-1 in order to a
//               consumer (delivering each frame's image, or none, and its
//               weight) and answers false when the consumer stopped it.
//               Frames without an image, of another geometry, or with a
//               weight that is not positive are skipped in every pass.
// Output:       IntegrationResult (same record as the cached integration).
// Memory:       the frames the pass holds, plus two sets of accumulators (two
//               double sums, one double weight sum and a u32 count per
//               position, 28 bytes) and the clip bounds (8 bytes).
// Determinism:  frames are accumulated one at a time in frame order, each
//               parallel over positions; the same bits for any thread count.
// Cancellation: the cancel flag of `ctx` is read after every frame: the pass
//               stops and the integration fails with "cancelled".
// Failures:     BadInput "no frames to integrate" (frame count 0), "no frames
//               could be read" (no usable frame in the first pass).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "engine/stacking/integrate.hpp"
#include "engine/stacking/stack.hpp"
#include "engine/step_context.hpp"
#include "imagebuf/imagebuf.hpp"
#include "util/failure.hpp"

namespace nightloom::stack {

/// One frame as a pass delivers it.
struct StreamedFrame {
  const ImageBuf* image = nullptr;  ///< none when the frame could not be had
  float weight = 1.0f;
};

/// Receives frame `position` of a pass; answers false to stop the pass.
using StreamConsumer = std::function<bool(std::size_t position, const StreamedFrame& frame)>;
/// Streams every frame in position order to the consumer; answers false
/// when the consumer stopped it.
using FramePass = std::function<bool(const StreamConsumer& consumer)>;

/// Clip passes a method runs without a cache: 0 for the average, otherwise
/// min(iterations, 2), and 1 when iterations is 0.
[[nodiscard]] std::uint64_t streaming_clip_passes(const CombineParams& params) noexcept;

/// Integrates `frames` frames of width x height x channels streamed by
/// `pass` (called once per pass). Progress (0..1 of the whole) goes to `ctx`.
[[nodiscard]] Result<IntegrationResult> integrate_streaming(std::uint64_t frames, std::uint64_t width,
                                                            std::uint64_t height, std::uint64_t channels,
                                                            const CombineParams& params, const FramePass& pass,
                                                            const StepContext& ctx);

}  // namespace nightloom::stack

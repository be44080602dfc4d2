// Cached integration: the stack of every frame of a processing cache, band
// by band of rows (all colours of a band read together), each position of
// each colour combined with rejection (engine/stacking/stack.hpp). In a
// colour stack the clipping methods first judge each frame's sample on the
// luminance, the mean of its colours, and a sample rejected there is left
// out of every colour (and counted as rejected) before each colour's own
// rejection.
//
// Input:        a complete ProcessingCache (frames of one geometry, one
//               weight per frame) and the CombineParams.
// Output:       IntegrationResult: the planar stack, a low-coverage mask of
//               channel 0, the rejected share and the low-coverage share.
// Memory:       one band of all frames and colours (band rows chosen so that
//               it stays near 256 MiB, 16..512 rows) plus the result.
// Open files:   a FramePool keeps at most min(soft limit - 64, 4096) frame
//               files open (128 when the limit is unknown or 64 or less);
//               other frames are opened for each read, a few at a time.
// Determinism:  bit-identical for any thread count (reads fill disjoint runs;
//               positions are combined independently and summed in order).
// Progress:     once per colour of each band.
// Cancellation: checked with each progress report through `ctx`; gives
//               "cancelled".
// Failures:     BadInput "no frames to integrate"; any open, read or format
//               error of a frame file, unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "engine/stacking/cache_file.hpp"
#include "engine/stacking/stack.hpp"
#include "engine/step_context.hpp"
#include "util/failure.hpp"

namespace nightloom::stack {

/// Descriptors a FramePool may hold when the open-file limit is not usable.
inline constexpr std::size_t fallback_descriptor_budget = 128;
/// Descriptors left to the rest of the process, and the most a pool holds.
inline constexpr std::size_t reserved_descriptors = 64;
inline constexpr std::size_t max_descriptor_budget = 4096;
/// Descriptors a pool gives back when the system refuses one more, so that
/// frames outside the pool can still be opened for their reads.
inline constexpr std::size_t pool_headroom = 16;
/// Reads of frames outside the pool that may have their file open at once.
inline constexpr std::size_t concurrent_transient_opens = 8;
/// A band of all frames stays near this many bytes.
inline constexpr std::uint64_t band_budget_bytes = 268'435'456;

struct IntegrationResult {
  std::vector<float> image;  ///< planar, width x height x channels
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t channels = 0;
  std::vector<std::uint8_t> low_coverage_mask;  ///< width x height, 1 = fewer than half the frames
  std::uint64_t frames = 0;
  float rejected_fraction = 0.0f;
  float low_coverage_share = 0.0f;
  std::uint8_t method = 0;
};

/// Descriptor budget from the soft limit on open files: min(limit - 64, 4096)
/// when the limit is known and above 64, else 128.
[[nodiscard]] std::size_t descriptor_budget() noexcept;
/// The same rule for a given soft limit (nothing when it cannot be read).
[[nodiscard]] std::size_t descriptor_budget_for(std::optional<std::uint64_t> soft_limit) noexcept;

/// The colours a band holds at once: all of a colour stack's for the
/// clipping methods, which judge each frame's sample on the luminance, else
/// one (the colours are read and combined one after another).
[[nodiscard]] std::uint64_t integration_band_colours(std::uint64_t channels, const CombineParams& params) noexcept;

/// Rows per band for `frames` frames of the given size (all of a height of 16
/// or less; otherwise a multiple of 16 between 16 and 512).
[[nodiscard]] std::uint64_t integration_band_rows(std::uint64_t frames, std::uint64_t width,
                                                  std::uint64_t height) noexcept;

/// Open read-only descriptors of the frame files, one entry per frame (-1:
/// open the file for each read). Owns and closes its descriptors.
class FramePool {
 public:
  /// Opens frames 0, 1, ... up to the descriptor budget. "Too many open
  /// files" is absorbed (that frame and those after it stay closed, and
  /// `pool_headroom` descriptors are given back); any other error closes
  /// everything and is returned.
  [[nodiscard]] static Result<FramePool> open(std::span<const std::filesystem::path> paths);
  [[nodiscard]] static Result<FramePool> open(std::span<const std::filesystem::path> paths,
                                              std::size_t budget);

  FramePool(FramePool&& other) noexcept : fds_(std::move(other.fds_)) { other.fds_.clear(); }
  FramePool& operator=(FramePool&& other) noexcept;
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;
  ~FramePool();

  [[nodiscard]] int fd(std::size_t frame) const noexcept { return fds_[frame]; }
  [[nodiscard]] std::size_t size() const noexcept { return fds_.size(); }
  [[nodiscard]] std::size_t open_count() const noexcept;
  void close_all() noexcept;

 private:
  FramePool() = default;
  std::vector<int> fds_;
};

/// Integrates every frame of `cache`. Progress goes to `ctx` after each band.
[[nodiscard]] Result<IntegrationResult> integrate_cached(const ProcessingCache& cache,
                                                         const CombineParams& params, StepContext& ctx);

}  // namespace nightloom::stack

// Where a stacking run keeps its aligned frames and how many it holds at
// once: the processing cache folder (inside the per-user private temporary
// folder, removed on every way out of the run), the choice between the cache
// and streaming passes, the working-set batch from the memory budget, the
// notes these decisions leave, and the fallback when the disk runs short.
//
// Memory rule:  20 bytes per sample per frame in flight; at most two
//               batches are alive, so the batch is budget / (20 x samples),
//               capped at the thread cap (processors, 2..8).
// Folder:       "{private temp folder}/session_{id}", created exclusively
//               with mode 0700 (a leftover of ours is removed first; a link
//               or a folder of someone else is refused).
// Failures:     "Could not open the processing cache: {}".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/stacking/cache_file.hpp"
#include "lib/folders.hpp"
#include "lib/machine.hpp"

namespace nightloom::pipeline {

/// Room kept free on the disk beyond the cache's estimated size.
inline constexpr std::uint64_t scratch_reserve_bytes = 1073741824;
/// Bytes per sample per frame in flight.
inline constexpr std::uint64_t bytes_per_sample_in_flight = 20;
/// The batch never exceeds this many frames.
inline constexpr std::uint64_t max_batch = 8;

/// The cache folder's name for a session: "session_{id}", with every byte
/// that is not a letter, digit, '-' or '_' written as '_' (the id never
/// leaves the folder). Start-up's clean-up recognises the same prefix.
[[nodiscard]] std::string processing_cache_folder_name(std::string_view session_id);

/// The folder of a session's cache, made fresh: the private temporary folder
/// (checked, created 0700), then the session's folder created with mkdir
/// 0700 (a leftover real folder of ours is removed and made again; a link
/// or anything else is refused). Fails with "Could not open the processing
/// cache: {}".
[[nodiscard]] std::expected<std::filesystem::path, std::string> open_processing_cache_folder(
    const EnvLookup& env, std::string_view session_id);

/// Owns a cache folder and removes it (and everything in it, links never
/// followed) when dropped or when `remove` is called; errors are ignored.
class CacheFolderGuard {
 public:
  CacheFolderGuard() = default;
  explicit CacheFolderGuard(std::filesystem::path folder) : folder_(std::move(folder)) {}
  CacheFolderGuard(CacheFolderGuard&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}
  CacheFolderGuard& operator=(CacheFolderGuard&& other) noexcept;
  CacheFolderGuard(const CacheFolderGuard&) = delete;
  CacheFolderGuard& operator=(const CacheFolderGuard&) = delete;
  ~CacheFolderGuard() { remove(); }

  void remove() noexcept;
  [[nodiscard]] const std::filesystem::path& folder() const noexcept { return folder_; }

 private:
  std::filesystem::path folder_;
};

/// Free-space facts of the cache's volume.
struct ScratchSpace {
  bool free_known = false;
  std::uint64_t free_bytes = 0;
  std::uint64_t needed_bytes = 0;
};

/// "{:.1} GB of scratch space needed, {:.1} GB free" (or without the free part).
[[nodiscard]] std::string describe_scratch_need(const ScratchSpace& space);

/// The reference's cache file size x 1.05, truncated, at least 1.
[[nodiscard]] std::uint64_t per_frame_estimate(std::uint64_t reference_file_bytes) noexcept;

/// The streaming choice and what it adds.
struct StreamingDecision {
  bool streaming = false;
  std::optional<std::string> warning;  ///< the not-enough-space warning
  std::optional<std::string> note;     ///< "Integrating without a cache, in streaming passes."
};

/// The warning when the disk cannot hold the cache.
[[nodiscard]] std::string not_enough_space_warning(const ScratchSpace& space);

/// From the `streaming` option: false never streams up front; true streams
/// (warning when short); absent streams only when known free space is below
/// needed + 1 GiB.
[[nodiscard]] StreamingDecision decide_streaming(std::optional<bool> option, const ScratchSpace& space);

/// The working set of one run.
struct WorkingSet {
  std::uint64_t batch = 1;
  std::uint64_t thread_cap = 2;
  std::optional<std::uint64_t> budget_bytes;  ///< none: memory unknown
  std::uint64_t processors = 1;
  std::optional<std::uint64_t> memory_bytes;
  std::optional<std::uint64_t> available_bytes;
};

/// Sizes the batch for frames of `samples` samples (width x height x channels).
[[nodiscard]] WorkingSet size_working_set(std::uint64_t samples, const MemoryStatus& memory,
                                          std::uint64_t processors);

/// "Working set: ..." note.
[[nodiscard]] std::string working_set_note(const WorkingSet& set, std::uint64_t samples, bool streaming,
                                           const ScratchSpace& space, std::uint64_t frames);

/// "Processing cache: ..." note after a finished cache pass.
[[nodiscard]] std::string cache_pass_note(const stack::ProcessingCache& cache, std::uint64_t samples,
                                          std::uint64_t per_frame_estimate);

/// "The disk ran short ..." note of the streaming fallback.
[[nodiscard]] std::string disk_ran_short_note(std::uint64_t cached, std::uint64_t frames, std::uint64_t cache_bytes);

/// Removes every frame file written but the reference's (entry 0), errors
/// ignored, and resets the file list and the byte counts to the reference's.
void drop_cached_frames(stack::ProcessingCache& cache);

/// An unsigned decimal with an optional leading '+', or none.
[[nodiscard]] std::optional<std::uint64_t> parse_count(const std::optional<std::string>& text);

}  // namespace nightloom::pipeline

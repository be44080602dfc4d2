// The two video exports of a planetary session.
//
// Rotation video: the selected frames, in capture order, are cut into
// consecutive slices; every slice is stacked alone against one common
// alignment plan, the slice stacks are brought to common levels and a
// common crop, colour-balanced, sharpened and written as a GIF or an AVI.
// Aligned-frame video: up to `maxFrames` selected frames, evenly spread,
// are aligned against the plan, mapped with the levels and crop of their
// mean and written one by one. An AVI too large for its 32-bit sizes is
// refused from the plan's grid before any frame is aligned when the frames
// are written at that size (no automatic crop); a cropped one once the crop
// is known, before anything is written.
//
// Locks:        the caller holds the session's lock for the whole call; the
//               selected flags are rewritten from the options' keep share.
// Memory:       the rotation export keeps one 64-bit accumulator and the
//               slice images; a `chunks` whose slice images (and their mapped
//               copies) would pass the budget is refused. The aligned export
//               keeps aligned frames only while they fit in the budget; the
//               frames beyond it are aligned again (alignment is
//               deterministic) once the mean is known, and every frame is
//               mapped, cropped and written as it comes, so the file is the
//               same either way. At most a batch of frames is aligned at
//               once; while frames are written, at most a batch is being
//               converted (fewer when their converted copies would pass
//               about 256 MiB), and kept frames go back to the system as
//               they are converted.
// Threads:      frames are aligned, and converted for the file, on the
//               shared pool concurrently; they are summed and written in
//               their order, so files are bit-identical for any thread
//               count. While frames are
//               aligned, one extra thread faults the kept frames' store in
//               ahead of the workers.
// Progress:     stage "Stacking" from 0 to at most 80 while frames are
//               aligned, "Finishing" at 85 before the file is written.
// Failures:     sentences for the page: "This is not a planetary session.",
//               "No frames are selected.", the plan's text, "None of the
//               slices could be stacked.", "None of the frames could be
//               decoded.", "That many slices do not fit in memory; ask for
//               fewer.", the writer's text, "cancelled".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/encode/video_writer.hpp"
#include "engine/planetary/disc_levels.hpp"
#include "engine/planetary/frame_measures.hpp"
#include "lib/jobs.hpp"
#include "pipeline/session/session.hpp"
#include "pipeline/planetary/video_export.hpp"

namespace nightloom::pipeline {

inline constexpr std::string_view kNoFramesSelected = "No frames are selected.";
inline constexpr std::string_view kNoSlices = "None of the slices could be stacked.";
inline constexpr std::string_view kNoFramesDecoded = "None of the frames could be decoded.";
inline constexpr std::string_view kTooManySlices = "That many slices do not fit in memory; ask for fewer.";

struct VideoExportLimits {
  std::uint64_t memory_budget_bytes = 0;
  /// The largest AVI file written; larger ones are refused with the
  /// writer's "larger than 4 GB" sentence. Tests lower it.
  std::uint64_t avi_file_bytes = encode::avi_largest_file_bytes;
  /// Kept frames go back to the system in groups of about this many bytes
  /// while the aligned export writes them (whole 2 MiB units only). Tests
  /// lower it.
  std::uint64_t store_release_bytes = std::uint64_t{64} << 20;
};

/// Half of the machine's (or the process group's) memory; 4 GiB when unknown.
[[nodiscard]] std::uint64_t video_export_memory_budget();

/// The slice count for n selected frames (automatic when `chunks` is none).
[[nodiscard]] std::size_t rotation_slice_count(std::size_t n, std::optional<std::uint64_t> chunks);

/// Slice k of P over n frames: [start, end) positions in the selected list.
[[nodiscard]] std::pair<std::size_t, std::size_t> rotation_slice(std::size_t k, std::size_t n, std::size_t p);

/// Positions in the selected list of the frames an aligned export writes.
[[nodiscard]] std::vector<std::size_t> picked_positions(std::size_t n, std::optional<std::uint64_t> max_frames);

/// Frames aligned at once: min(left, 8, processors), processors below 3 as 2.
[[nodiscard]] std::size_t alignment_batch(std::size_t left, unsigned processors);

/// planetary::map_levels written over the picture itself, on the calling
/// thread: every sample becomes (v - level) / span clamped to 0..1 (NaN
/// kept), the level being the sky plus the channel's offset for a
/// three-plane picture with offsets and the sky otherwise; the same values.
void map_levels_in_place(ImageBuf& picture, const planetary::ChannelSkyOffsets& offsets, float sky, float span);

/// planetary::crop to `rect` followed by map_levels_in_place, in one pass
/// into `out` (whose storage is reused when it already has the size): the
/// same values. `picture` must hold all its planes; `out` must not be it.
void crop_and_map_levels(const ImageBuf& picture, const planetary::CropRect& rect,
                         const planetary::ChannelSkyOffsets& offsets, float sky, float span, ImageBuf& out);

[[nodiscard]] std::expected<VideoExportResult, std::string> export_rotation_video_job(
    Session& session, Job& job, const VideoExportRequest& request, const VideoExportLimits& limits);

[[nodiscard]] std::expected<VideoExportResult, std::string> export_aligned_video_job(
    Session& session, Job& job, const VideoExportRequest& request, const VideoExportLimits& limits);

}  // namespace nightloom::pipeline

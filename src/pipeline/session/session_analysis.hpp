// The session analysis: the files and folders of one drop turned into a
// complete `Session`. The lights are found and sorted from the calibration
// frames, every light is read once in parallel, frames that do not belong
// are set aside with a reason, the rest are graded, and the subject, the
// calibration, a fixed sensor pattern, the kind of capture and a dual-band
// filter are worked out, each with the sentences the page shows.
//
// The steps run in a fixed order; the warnings come out in the order:
// dropped paths that gave nothing (and why), the walks' bound on entries,
// pictures made by other programs, working copies, bit depth, size,
// unreadable files, stray filters, star elongation, dark mismatch, ignored
// loose files, single image or few frames, several filters.
//
// Concurrency:  runs on one blocking worker; the header probes, the reading
//               and re-reading of lights and of dark headers are parallel
//               loops on the shared pool whose results keep input order.
//               Per-light progress goes to the job under its mutex.
// Memory:       the reads in flight are held to what fits beside what the
//               process holds (see `read_frames`); the results do not
//               depend on how many ran at once.
// Walks:        one walk guard for the whole drop: pseudo file systems are
//               not entered, the entries are bounded (the bound's sentence
//               becomes a warning) and a cancel ends the walks.
// Failures:     only cancellation (checked after the walks and once the
//               lights are read); every
//               unreadable file, empty folder or empty drop ends in a
//               session whose frames and warnings say so.
// Loads:        each light is decoded once while reading; later full loads
//               are the bit-depth re-reads, one representative frame each
//               for the planet check, the landscape test, the capture
//               description and the dual-band colour test, and the readable
//               lights when the fixed pattern left frames short of stars.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/stacking/fixed_pattern.hpp"
#include "lib/jobs.hpp"
#include "pipeline/session/frame_analysis.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::pipeline {

/// The job was cancelled while the lights were read; nothing is kept.
struct AnalysisCancelled {};

/// Counts of the analysis's file reads, for measurements of its cost.
struct AnalysisTrace {
  std::atomic<std::uint64_t> light_reads{0};      ///< lights decoded while reading
  std::atomic<std::uint64_t> bit_depth_rereads{0};
  std::atomic<std::uint64_t> representative_loads{0};  ///< planet, landscape, capture, colour test
  std::atomic<std::uint64_t> fixed_pattern_loads{0};
  /// The most lights read at once while reading and re-reading under a
  /// job's memory account (each admitted by what its read holds).
  std::atomic<std::uint64_t> peak_reads_in_flight{0};
};

/// Turns the dropped paths into a session, reporting to `job`.
[[nodiscard]] std::expected<Session, AnalysisCancelled> analyze_session(
    const std::vector<std::string>& paths, Job& job, AnalysisTrace* trace = nullptr);

// ---------------------------------------------------------------------------
// Reading and setting aside.

/// One analysis per path, in path order, read in parallel; a path whose
/// turn comes after the job was cancelled is not opened and gets the error
/// "cancelled". Each finished path advances the job's file count and
/// progress.
///
/// On a thread that holds a job's memory account, each read in flight
/// reserves what it holds (`measure_frame_cost_bytes` of the picture its
/// reader weighs) beside what is held already; a read that does not fit
/// waits until another of the loop's reads ends, and one that cannot fit
/// with none in flight is refused with the memory rule's sentence, which
/// becomes its error. The same holds for `reread_frames`.
[[nodiscard]] std::vector<FrameAnalysis> read_frames(const std::vector<std::string>& paths,
                                                     Job& job, AnalysisTrace* trace = nullptr);

/// A starless or star-mask picture, a star recomposition or a thumbnail,
/// judged by its file name (lower-cased) and its filter text.
[[nodiscard]] bool is_derived_product(std::string_view file_name,
                                      const std::optional<std::string>& filter);

/// Readable frames with a finite white point of at least 255: only those
/// that are not ordinary still images when there are any (`all_still`
/// false), else all of them.
struct BitDepthCandidates {
  std::vector<std::size_t> indices;
  bool all_still = true;
};
[[nodiscard]] BitDepthCandidates bit_depth_candidates(std::span<const FrameAnalysis> analyses);

/// The session white point the candidates are harmonised to: the smallest
/// of theirs unless all are still images (then the largest); none when no
/// candidate differs from it by 0.5 or more.
[[nodiscard]] std::optional<float> harmonised_white_point(std::span<const FrameAnalysis> analyses,
                                                          const BitDepthCandidates& candidates);

/// The frames at `indices` measured again with the white point fixed, in
/// parallel, each paired with its index.
[[nodiscard]] std::vector<std::pair<std::size_t, FrameAnalysis>> reread_frames(
    const std::vector<std::string>& paths, std::span<const std::size_t> indices, float white,
    AnalysisTrace* trace = nullptr);

/// A frame of another size that is the capture app's own stack: about twice
/// the session size each way (1.85..2.15), or named "stacked" (any case).
[[nodiscard]] bool looks_like_scope_stack(std::uint64_t width, std::uint64_t height,
                                          std::uint64_t session_width,
                                          std::uint64_t session_height,
                                          std::string_view file_name);

/// The most common size of the readable frames; on equal counts the size
/// met first in frame order; (0, 0) without readable frames.
[[nodiscard]] std::pair<std::uint64_t, std::uint64_t> session_size(
    std::span<const FrameAnalysis> analyses);

/// "{name} ({error})" for the first `max_count` unreadable frames (not
/// counting those never opened because of a cancel).
[[nodiscard]] std::vector<std::string> unreadable_summaries(std::span<const FrameAnalysis> analyses,
                                                            std::span<const std::string> paths,
                                                            std::size_t max_count);

/// The frames' filter texts, trimmed; none for an absent or empty filter.
[[nodiscard]] std::optional<std::string> trimmed_filter(const FrameMeta& meta);

// ---------------------------------------------------------------------------
// Calibration and fixed pattern.

/// The headers of the darks, read in parallel; unreadable ones left out.
[[nodiscard]] std::vector<FrameMeta> read_dark_headers(const std::vector<std::string>& darks);

/// The stars more than 4 pixels (Euclidean) from every defect, in order.
[[nodiscard]] std::vector<stars::StarRecord> stars_away_from_defects(
    std::span<const stars::StarRecord> found, std::span<const fixedpattern::Defect> defects);

/// Stars measured again on a copy of the frame with the defects painted
/// out (blurred luminance, at least 12 pixels per star), without those
/// within 4 pixels of a defect.
[[nodiscard]] std::vector<stars::StarRecord> stars_clear_of_defects(
    const ImageBuf& image, std::span<const fixedpattern::Defect> defects);

// ---------------------------------------------------------------------------
// Sentences.

[[nodiscard]] std::string derived_products_warning(std::size_t removed);
[[nodiscard]] std::string bit_depth_warning(std::size_t reread, float white);
[[nodiscard]] std::string size_warning(std::size_t mismatched);
[[nodiscard]] std::string unreadable_warning(std::size_t count, std::span<const std::string> listed);
[[nodiscard]] std::string stray_filter_warning(std::size_t left_out,
                                               std::span<const std::string> filters,
                                               std::string_view dominant);
/// Each filter as "{name} ({count})", largest count first, equal counts by
/// name; none with fewer than two filters.
[[nodiscard]] std::optional<std::string> several_filters_warning(
    const std::map<std::string, std::size_t>& census);

}  // namespace nightloom::pipeline

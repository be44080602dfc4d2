// The mosaic job: reads finished panels (files or folders), detects their
// stars, stitches them and turns the mosaic into a new finished session.
//
// Files:        folders are expanded; other paths are kept when they name
//               FITS, XISF, camera raw or ordinary images (SER, AVI and
//               unknown kinds are dropped silently); repeats are read once.
// Errors:       "A mosaic needs at least two panels. Point Nightloom at the
//               finished panels, not the raw frames.", "Fewer than two panels
//               could be read.", "cancelled" (during the walks and before
//               each file), the walks' bound sentence, the
//               stitcher's sentences, the finishing sentences. A file that
//               cannot be read only adds its warning.
// Threads:      runs on the caller's (blocking) thread; star detection,
//               matching and blending on the data-parallel pool.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "imagebuf/walk_guard.hpp"

#include "engine/mosaic/mosaic.hpp"
#include "lib/jobs.hpp"
#include "pipeline/session/session.hpp"
#include "util/json.hpp"

namespace nightloom::pipeline {

/// The options record of the stitch command: an object (unknown keys
/// ignored) or an array [minOverlapStars, feather, matchLevels,
/// maxMegapixels] with missing trailing elements defaulted; null gives the
/// defaults. Refuses with the JSON reader's sentences, and a megapixel
/// budget that is not above 0.
[[nodiscard]] std::expected<mosaic::MosaicOptions, std::string> mosaic_options_from_json(const Json& value);

/// What the answer's "report" holds.
struct MosaicReport {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t panels_placed = 0;
  std::uint64_t panels_total = 0;
  std::uint64_t orphan_groups = 0;
  std::vector<std::string> log;
  std::vector<std::string> warnings;
  std::vector<mosaic::PanelPlacement> placements;
};

[[nodiscard]] Json mosaic_report_json(const MosaicReport& report);

struct MosaicJobOutcome {
  Session session;  ///< finished: master, looks and result set
  MosaicReport report;
};

/// The files a list of given paths stands for, in order, without repeats.
/// Folders are walked under `guard` (the job's: cancellable, bounded, the
/// bound's sentence refuses the job); the first form uses a fresh guard.
[[nodiscard]] std::vector<std::string> mosaic_files(const std::vector<std::string>& paths);
[[nodiscard]] std::vector<std::string> mosaic_files(const std::vector<std::string>& paths, WalkGuard& guard);

/// The session's name: the first given path's own name when it is a
/// folder, else its parent folder's name; "Mosaic" when there is none.
[[nodiscard]] std::string mosaic_session_name(const std::string& first_path);

/// The median and the 99.9th percentile (position floor((count-1)*0.999))
/// of the positive finite samples of a plane; none with 999 or fewer.
[[nodiscard]] std::optional<std::pair<float, float>> median_and_p999(std::span<const float> plane);

/// Runs the whole job.
[[nodiscard]] std::expected<MosaicJobOutcome, std::string> mosaic_job(const std::vector<std::string>& paths,
                                                                      const mosaic::MosaicOptions& options, Job& job);

}  // namespace nightloom::pipeline

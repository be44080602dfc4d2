// The linear half of a deep-sky stacking run: from the selected light
// frames of a session to the integrated (and, when decided, drizzled) linear
// stack, over one record of the run's working state.
//
// Steps, in the order a run calls them:
//   begin_stack_run        selection, subject kind, masters, fields, the
//                          reference frame and its preparation (stage 2, and
//                          stage 3 for the star-pattern fields);
//   open_stack_cache       the cache folder and the reference's entry, the
//                          free-space probe, cache or streaming, the working
//                          set, the live preview, the transient grid and the
//                          solar disc (stage 3);
//   register_stack_frames  star matching, chain rescue, correlation fallback;
//   run_frame_pass         the cache pass (or the streaming integration), with
//                          the fallback to streaming when the disk runs short;
//   settle_registration    the registration notes, the planet check, the
//                          mosaic-named warning and the dither and drizzle
//                          decision;
//   integrate_stack        the method, the cached integration and the
//                          transient-light correction (stage 4);
//   drizzle_stack          the drizzle pass when decided.
// `stack_linear` runs them all in this order.
//
// Errors:       every step answers the user's sentence, or "cancelled" when
//               the job's cancel flag was seen; the run then ends and its
//               log and warnings are dropped by the caller.
// Cache:        owned by the state (CacheFolderGuard): the folder goes when
//               the integration and the drizzle pass are done, and on every
//               way out of the run, error or not.
// Memory:       frames are never all held: at most two working-set batches
//               are alive during the pass; the integration holds one band of
//               every frame (256 MiB) and the stack. The calibration masters
//               are built before the reference within what the job may take
//               (stack_memory) and held through the last stacking step.
// Determinism:  the same stack, notes and warnings for any thread count.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/stacking/cache_file.hpp"
#include "engine/stacking/integrate.hpp"
#include "engine/stacking/stack_report.hpp"
#include "imagebuf/imagebuf.hpp"
#include "lib/folders.hpp"
#include "lib/jobs.hpp"
#include "lib/machine.hpp"
#include "pipeline/stack/frame_pass.hpp"
#include "pipeline/stack/live_preview.hpp"
#include "pipeline/stack/per_frame_align.hpp"
#include "pipeline/stack/process_options.hpp"
#include "pipeline/session/session.hpp"
#include "pipeline/stack/stack_cache.hpp"
#include "pipeline/stack/stack_registration.hpp"
#include "pipeline/stack/stack_setup.hpp"
#include "pipeline/stack/stage_timer.hpp"

namespace nightloom::pipeline {

struct MastersPlan;

/// The machine as a run sees it; tests set every fact by hand.
struct StackMachine {
  EnvLookup env;                       ///< NIGHTLOOM_* switches and the temporary folder
  MemoryStatus memory;                 ///< total and available memory, when known
  std::uint64_t processors = 1;        ///< the configured processor count
  /// Threads of the data-parallel pool the run works on (NIGHTLOOM_THREADS
  /// caps it): the deferral of the looks reads it, for the run's decision
  /// and its pricing alike.
  std::uint64_t pool_threads = 1;
  FreeSpaceQuery free_space;           ///< free bytes of a folder's volume, or none when unknown
  std::optional<PreviewClock> clock;   ///< the live preview's clock (default: steady)
  /// The masters as the job's command priced them (stack_memory): the runs
  /// build them with those batches. None: a run reads the lists' shapes and
  /// sizes the batches in what the job may take.
  std::shared_ptr<const MastersPlan> masters;

  /// The real machine: the process environment, the memory probe, the
  /// processor count, the pool's threads and statvfs.
  [[nodiscard]] static StackMachine system();
};

/// The working state of one run, owned by the run and dropped at its end.
/// Not copyable or movable (the alignment context holds atomic counters).
struct StackRunState {
  std::vector<std::string> log;       ///< the run's notes, in order
  std::vector<std::string> warnings;  ///< starts as the session's analysis warnings
  StageTimer timer;
  /// What the job holds beside this run (the options' `beside`).
  std::shared_ptr<const RunBeside> beside;
  /// The files each master built decoded side by side, in build order.
  std::vector<std::size_t> master_batches;

  std::vector<std::uint64_t> selected;  ///< session frame indices, session order
  FieldSplit pointing;                   ///< the split by pointing or mosaic names
  std::optional<StarFieldOutcome> star_fields;  ///< when the star-pattern step ran
  std::vector<std::uint64_t> run_frames;  ///< selected frames not of another field, reference included
  std::uint64_t reference = 0;
  /// The reference is a multi-filter run's shared reference that is not
  /// selected in this channel: the frames align and level to it, and it stays out of the stack, the
  /// drizzle, the ground pass, the live preview, the levels and the counts.
  bool reference_outside = false;
  /// The user's `reference_frame` is the run's reference (one outside the
  /// selection counts only as a multi-filter run's shared reference).
  bool user_reference = false;
  PreparedReference prepared;
  TargetKind kind = TargetKind::unknown;

  /// Preparation (masters, defects), the registration table, the hints and
  /// the reference the frames are aligned to.
  AlignContext align;
  RegistrationOutcome registration;
  FrameBook book;  ///< levels, transforms, block levels and failures, the reference's first

  std::optional<LivePreview> preview;
  CacheFolderGuard cache_folder;
  stack::ProcessingCache cache;
  ScratchSpace scratch;
  std::uint64_t estimate = 1;  ///< bytes per cached frame
  WorkingSet working_set;
  bool streaming = false;
  std::optional<StackMethod> streaming_method;  ///< fixed when streaming integrates
  std::uint64_t block_side = 24;
  bool solar = false;     ///< the subject is the Sun
  bool disc_run = false;  ///< frames align on the solar disc

  std::uint64_t frames_in_stack = 0;
  std::optional<stack::IntegrationResult> integration;
  ImageBuf stack;  ///< the linear stack, on the reference's grid
  StackMethod method = StackMethod::sigmaClip;
  std::string method_reason;

  std::optional<DitherAssessment> dither;
  bool drizzle_wanted = false;
  bool drizzle_automatic = false;  ///< decided by the run, not asked for
  float drizzle_scale = 1.0f;
  float drizzle_pixfrac = 0.7f;
  bool drizzled = false;
  /// A drizzle the run skipped for memory, refused by its take-on or by
  /// the pass's check of the working set: its warning.
  std::optional<std::string> drizzle_skipped;
  std::vector<std::uint8_t> weak_coverage;  ///< drizzled runs only
  float drizzle_rejected_fraction = 0.0f;   ///< drizzled runs only: the drizzle's outlier share

  StackRunState() = default;
  StackRunState(const StackRunState&) = delete;
  StackRunState& operator=(const StackRunState&) = delete;
};

/// The sentences that end a run.
inline constexpr const char* no_frames_selected_error = "No frames are selected. Pick at least one frame to process.";
inline constexpr const char* no_frames_aligned_error =
    "No frames could be aligned. Try selecting more frames, or check that they are of the same target.";
inline constexpr const char* planet_without_stars_sentence =
    "These frames show one planet and almost no stars, so they cannot be aligned by their stars. Open them under "
    "Planets & Moon with Choose images: they will be aligned on the planet itself and stacked as a planetary "
    "capture.";
inline constexpr const char* streaming_note = "Integrating without a cache, in streaming passes.";

/// Every step answers nothing or the run's error.
using StepOutcome = std::expected<void, std::string>;

/// Moves the run to `stage`: the timer first, then the job, its progress at
/// `from` (0..1). A job in that stage already keeps its progress, raised to
/// `from` when it stands lower: the bar never goes back within a stage.
void enter_stage(StackRunState& state, Job* job, JobStage stage, float from = 0.0f);

/// The reference's own entries, kept apart so that a run may register on
/// one reference and stack another's entries: cache entry 0 (offset 0, gain
/// 1, weight 1; fails with "Could not write to the processing cache: {}"),
/// the book's first level, identity transform and block levels (files 1 of
/// the selected count), and a fresh live preview holding it, published.
/// Each uses the ground-blanked copy when the run has one.
[[nodiscard]] StepOutcome write_reference_entry(StackRunState& state);
void reset_reference_book(StackRunState& state);
void start_reference_preview(StackRunState& state, const StackMachine& machine, Job* job);

/// Selection (with its failure sentence), the subject kind, the masters,
/// the fields and the reference, read and prepared. A `reference_frame`
/// outside the selection is ignored, unless the options mark it as the
/// shared reference of a multi-filter run: then the run only aligns to it.
/// The masters are built within what the job may take (stack_memory) on
/// `machine`'s processors; its environment switches the field step's
/// diagnostic lines on (NIGHTLOOM_DIAG_STATS).
[[nodiscard]] StepOutcome begin_stack_run(StackRunState& state, Session& session, const ProcessOptions& options,
                                          Job* job, const StackMachine& machine);
/// The same on this machine, with `env` for the diagnostics.
[[nodiscard]] StepOutcome begin_stack_run(StackRunState& state, Session& session, const ProcessOptions& options,
                                          Job* job, const EnvLookup& env = {});

/// The cache folder with the reference's entry, cache or streaming, the
/// working set and its note, the live preview, the transient grid and the
/// solar disc.
[[nodiscard]] StepOutcome open_stack_cache(StackRunState& state, const Session& session,
                                           const ProcessOptions& options, const StackMachine& machine, Job* job);

/// Star matching, chain rescue and the correlation fallback decision; the
/// job's counters become 1 of the selected count.
void register_stack_frames(StackRunState& state, const Session& session, const ProcessOptions& options, Job* job);

/// The per-frame pass: the cache pass with the fallback to streaming when
/// the disk runs short, or, in a streaming run, the streaming integration.
[[nodiscard]] StepOutcome run_frame_pass(StackRunState& state, const Session& session,
                                         const ProcessOptions& options, const StackMachine& machine, Job* job);

/// Whether the planet check fires: n >= 3 and n >= 2 m, and the reference
/// shows a planet with at most 7 stars beyond 1.6 r + 4 px whose peak is at
/// least 5 % of the planet's brightness spread.
[[nodiscard]] bool planet_without_stars(std::uint64_t selected, std::uint64_t in_stack, const ImageBuf& reference,
                                        std::span<const stars::StarRecord> reference_stars);

/// The registration notes and warnings, the planet check, the mosaic-named
/// warning, and the dither and drizzle decision.
[[nodiscard]] StepOutcome settle_registration(StackRunState& state, const Session& session,
                                              const ProcessOptions& options);

/// The selected frames whose analysis found at least one trail.
[[nodiscard]] std::uint64_t count_trailed(const Session& session, std::span<const std::uint64_t> selected);

/// The method and its note, the cached integration (a streaming run already
/// holds its stack) and the transient-light correction.
[[nodiscard]] StepOutcome integrate_stack(StackRunState& state, const Session& session,
                                          const ProcessOptions& options, Job* job);

/// The drizzle pass when decided; the cache is dropped afterwards. A
/// drizzle the run chose by itself first takes on its whole road (the pass
/// and the finishing at the finer grid, stack_memory) in what the job may
/// take on `machine`, and is skipped with the memory sentence when that
/// does not fit.
[[nodiscard]] StepOutcome drizzle_stack(StackRunState& state, const Session& session, const StackMachine& machine,
                                        Job* job);

/// The share of samples rejected as outliers that the run reports: the
/// drizzle's when the stack was drizzled (the drizzled picture replaced the
/// integration's), else the integration's, 0 without either.
[[nodiscard]] float reported_rejected_fraction(const StackRunState& state) noexcept;

/// Every step above in order. The caller owns `state` (and goes on with the
/// finishing steps); on an error the state holds what the steps left.
[[nodiscard]] StepOutcome stack_linear(StackRunState& state, Session& session, const ProcessOptions& options,
                                       const StackMachine& machine, Job* job);

}  // namespace nightloom::pipeline

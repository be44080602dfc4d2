// The first steps of a deep-sky stacking run: the user's subject kind, the
// flat master's preparation, the split of the selected frames into fields
// (by pointing, by mosaic-named files and by star patterns) and the choice
// of the reference frame, with the notes they leave in the run log.
//
// Input:        the session's frames and star lists (read only) and the
//               run's options. Field discovery matches star lists on the
//               shared pool (engine fields step); everything else is
//               sequential and cheap.
// Determinism:  every choice breaks ties by a fixed rule (later frame wins
//               where the run says so), never by scheduling.
// Failures:     none here: what cannot be grouped is simply not grouped.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/registration/affine.hpp"
#include "engine/registration/register.hpp"
#include "engine/stacking/master_frame.hpp"
#include "lib/jobs.hpp"
#include "pipeline/stack/frame_preparation.hpp"
#include "pipeline/stack/process_options.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::pipeline {

/// Display names of the target kinds ("Planetary nebula", ...).
[[nodiscard]] std::string_view target_kind_display_name(TargetKind kind) noexcept;

/// When the options carry a subject kind: the session's target takes it (a
/// new target "chosen in the app" when there was none).
void apply_target_kind(Session& session, const ProcessOptions& options);

/// The run's working kind: the target's kind, or unknown without a target.
[[nodiscard]] TargetKind working_kind(const Session& session) noexcept;

/// In place: the bias is taken off a flat of the same sample count, and each
/// flat plane is divided by its median over finite samples when the median's
/// magnitude exceeds 1e-6.
void prepare_flat(calibrate::CalibrationMasters& masters);

/// Which selected frames share the reference's sky.
struct FieldSplit {
  std::optional<std::vector<std::uint64_t>> main_field;  ///< none: no split
  std::optional<std::string> note;
};

/// The split by pointing (every frame has finite RA/Dec in range) or,
/// failing that, by "mosaic" in the file name; only with 4 or more frames.
[[nodiscard]] FieldSplit fields_by_pointing(std::span<const SessionFrame> frames,
                                            std::span<const std::uint64_t> selected);

/// The reference: the options' frame when it is selected, else the best
/// graded frame of the main field (or of all selected), later frames
/// winning ties. `selected` must not be empty.
[[nodiscard]] std::uint64_t choose_reference(std::span<const SessionFrame> frames,
                                             std::span<const std::uint64_t> selected,
                                             const std::optional<std::vector<std::uint64_t>>& main_field,
                                             const ProcessOptions& options);

/// Selected frames in time order: by DATE-OBS text, then index, when every
/// frame has a readable date; otherwise by index.
[[nodiscard]] std::vector<std::uint64_t> time_order(std::span<const SessionFrame> frames,
                                                    std::span<const std::uint64_t> selected);

/// One field found from the star patterns.
struct StarField {
  std::uint64_t reference = 0;
  std::vector<std::pair<std::uint64_t, AffineTransform>> members;  ///< without the reference
};

/// The chain rescue of the field step: frames the reference refused that a
/// chain through their neighbours in time linked to it.
struct FieldChainRescue {
  std::uint64_t refused = 0;  ///< frames the reference refused before the rescue
  std::uint64_t linked = 0;   ///< chained frames accepted into the reference's field
  std::uint64_t settled = 0;  ///< of those, chains confirmed on the reference's own stars
};

/// What the star-pattern field step found.
struct StarFieldOutcome {
  std::uint64_t reference = 0;  ///< the run's reference afterwards
  /// The reference's field first: its members' transforms to it.
  StarField main;
  std::vector<StarField> others;
  std::vector<std::uint64_t> set_aside;
  /// Frames the reference refused, with the reason (the reference's field only).
  std::vector<std::pair<std::uint64_t, reg::AlignError>> refused;
  std::vector<std::string> notes;
  /// Set when the step ran its chain rescue and the reference's field stayed
  /// the run's: the run then does no rescue of its own.
  std::optional<FieldChainRescue> chain;
  /// The "chain rescue: ..." and "fields: ..." lines, for the caller to
  /// print when diagnostics are on.
  std::vector<std::string> diagnostics;
};

/// Star-pattern fields against `reference` over the selected frames: the
/// reference's matches; unless the user chose the reference, a chain rescue
/// when at least 2 frames and a fifth of the selection were refused (frames
/// in time order, a chained frame kept when it covers at least half of the
/// reference frame); then up to 11 rounds of fields among the frames still
/// refused (best graded candidate, at least 2 matches), the fields sorted
/// by size, and the switch to a larger field unless the user chose the
/// reference. `progress` is called per matched frame (done, total).
[[nodiscard]] StarFieldOutcome discover_star_fields(
    std::span<const SessionFrame> frames, std::span<const std::vector<stars::StarRecord>> star_lists,
    std::span<const std::uint64_t> selected, std::uint64_t reference, std::uint64_t width,
    std::uint64_t height, bool user_reference,
    const std::function<void(std::uint64_t, std::uint64_t)>& progress = {});

/// The progress of the registration stage, shared by every field match of
/// the stage: each call counts one more frame k and, under the job's status
/// lock, sets the progress to min(100 x (k / 2) / (k + n), 100) percent, n
/// the selected count (at least 1). The frame counts are left alone: the
/// field matches compare the frames other than the reference, and the
/// per-frame pass that follows in the same stage counts every frame from 1,
/// so counts here would show "13 of 13" and then "1 of 14". Callable from
/// any thread.
class RegistrationProgress {
 public:
  RegistrationProgress(Job* job, std::uint64_t selected) : job_(job), n_(std::max<std::uint64_t>(selected, 1)) {}
  void operator()(std::uint64_t done, std::uint64_t total);
  [[nodiscard]] std::function<void(std::uint64_t, std::uint64_t)> callback() {
    return [this](std::uint64_t d, std::uint64_t t) { (*this)(d, t); };
  }

 private:
  Job* job_;
  std::uint64_t n_;
  std::atomic<std::uint64_t> count_{0};
};

/// The prepared reference of a run.
struct PreparedReference {
  ImageBuf image;  ///< calibrated and repaired
  LevelAndSpread stats;
  /// A nightscape's sky weights (1 sky, 0 ground) when its ground is kept
  /// out of the stack, and the reference with its ground blanked (NaN, so
  /// that no zero enters the stack).
  std::optional<std::vector<float>> ground_mask;
  std::optional<ImageBuf> masked;
};

/// Reads and prepares the reference (frame `index` of `preparation`):
/// masters that do not fit its size are dropped with their warning (into
/// both `log` and `warnings`), the calibration note is logged, the frame is
/// calibrated, repaired and cleaned of fixed defects; a Milky Way run that
/// protects its foreground gets a ground mask when its sky share is in
/// [0.3, 0.999) and at least 1/50 of its pixels weigh below 0.5; the level
/// statistics come from the sky only in that case. Fails with "Could not
/// read the reference frame: {}".
[[nodiscard]] std::expected<PreparedReference, std::string> read_reference(
    PreparationContext& preparation, std::uint64_t index, TargetKind kind, const ProcessOptions& options,
    std::vector<std::string>& log, std::vector<std::string>& warnings);

/// "Reference frame: {} (quality {:.0})".
[[nodiscard]] std::string reference_note(const SessionFrame& frame);

/// "Calibrated with ..." or the no-calibration sentence, for the masters left.
[[nodiscard]] std::string calibration_note(const calibrate::CalibrationMasters& masters);

}  // namespace nightloom::pipeline

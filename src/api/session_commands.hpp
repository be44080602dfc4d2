// The commands that open and edit a deep-sky session: `analyze_paths` (the
// dropped files and folders analysed into a new session), the frame
// selection (`set_frame_selection`, `reset_frame_selection`) and the
// calibration lists (`add_calibration_frames`, `remove_calibration_frames`).
//
// Routing of a drop: the dropped paths go to the analysis as they are,
// unless every one is a folder and no capture (FITS, XISF, camera raw, TIFF)
// lies anywhere below them; then the ordinary pictures nearest the top of
// those folders (three levels at most) are handed over instead, sorted and
// without repeats. Hidden entries (valid UTF-8 names beginning with ".") are
// never looked at; the capture search gives up, answering "found", at the
// 20001st entry of a dropped folder. Folders on pseudo file systems (proc,
// sysfs and their kind) are never listed, by the walk guard's rule.
//
// Locking: the session's lock is held for a whole edit (for an add, for the
// whole add); a new session is stored only once it is complete. Table and
// session locks are never nested. A job may hold the lock for minutes, so
// every edit runs on the pool (a task), never inline where status and
// cancel answer.
//
// Errors: "Unknown session.", "Unknown frame.", "That frame could not be
// read, so it cannot be included.", "Cancelled." (a cancelled analysis).
// A role argument other than "darks", "flats" or "bias" gets the argument
// reader's sentence. A worker that throws is answered by the dispatcher with
// the command's kind word, and its job leaves the job table.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "imagebuf/walk_guard.hpp"
#include "lib/dispatcher.hpp"
#include "pipeline/session/calibrate.hpp"
#include "pipeline/session/session.hpp"
#include "pipeline/session/session_analysis.hpp"
#include "util/json.hpp"

namespace nightloom::api {

/// The entries a capture search looks at in one dropped folder before it
/// gives up and answers that the folder holds captures.
inline constexpr std::uint64_t kCaptureSearchEntryLimit = 20000;

/// Whether the file name is a capture: FITS, XISF, camera raw or TIFF.
[[nodiscard]] bool is_capture_name(const std::string& name);
/// Whether the file name is an ordinary picture other than TIFF.
[[nodiscard]] bool is_still_picture_name(const std::string& name);
/// A folder entry name that is valid UTF-8 and begins with ".".
[[nodiscard]] bool is_hidden_name(const std::string& name);

/// True when a capture lies below one of the folders, or one of them holds
/// more than `kCaptureSearchEntryLimit` entries (counted per dropped folder).
/// Folders `guard` keeps out (pseudo file systems; all, once cancelled) are
/// not listed; its bound on entries is not used. The form without a guard
/// uses a fresh one.
[[nodiscard]] bool search_folders_for_captures(const std::vector<std::string>& folders);
[[nodiscard]] bool search_folders_for_captures(const std::vector<std::string>& folders,
                                               WalkGuard& guard);

/// The still pictures of the top-most level (0..2) of each folder that has
/// any, joined in folder order; unsorted, possibly with repeats. Folders are
/// listed under `guard` as in the search.
[[nodiscard]] std::vector<std::string> collect_dropped_files(
    const std::vector<std::string>& folders);
[[nodiscard]] std::vector<std::string> collect_dropped_files(
    const std::vector<std::string>& folders, WalkGuard& guard);

/// The list the analysis gets for a drop (see the routing above).
[[nodiscard]] std::vector<std::string> choose_analysis_paths(
    const std::vector<std::string>& dropped);
[[nodiscard]] std::vector<std::string> choose_analysis_paths(
    const std::vector<std::string>& dropped, WalkGuard& guard);

/// Analyses a list of paths for a job (the real one is
/// `pipeline::analyze_session`; tests put others in).
using SessionAnalyzer = std::function<std::expected<Session, pipeline::AnalysisCancelled>(
    const std::vector<std::string>& paths, Job& job)>;

/// The worker of `analyze_paths`: routes the drop, analyses it and stores
/// the session. Answers a copy of the stored analysis, or none when the job
/// was cancelled (nothing is stored then).
[[nodiscard]] std::optional<SessionAnalysis> analyze_paths_job(
    const std::vector<std::string>& dropped, AppState& state, Job& job,
    const SessionAnalyzer& analyze);

/// The `analyze_paths` handler over an analyzer; answers {jobId, analysis}.
[[nodiscard]] CommandHandler analyze_paths_command(SessionAnalyzer analyze);

/// {selectedFrames, selectedExposureSec} for a selection of frame indices.
[[nodiscard]] Json selection_record(const Session& session,
                                    const std::vector<std::uint64_t>& selected);

/// The role argument: "darks", "flats" or "bias" (also as {"darks": null});
/// otherwise the argument reader's sentence for `command`.
[[nodiscard]] std::expected<calibrate::CalibrationRole, std::string> read_calibration_role(
    const Json& value, std::string_view command);

/// Refusal records {fileName, reason, found, expected}, absent texts as null.
[[nodiscard]] Json refusals_json(const std::vector<calibrate::CalibrationRefusal>& refused);

/// The worker of `add_calibration_frames`: under the session's lock, adds
/// (or with `replace`, substitutes) the role's files, and answers the
/// record with a copy of the analysis. The dropped folders are walked under
/// `guard` (a fresh one in the first form); when its bound cut the walk,
/// the reply carries the guard's sentence, since the files past the bound
/// were never candidates.
struct CalibrationAddReply {
  calibrate::CalibrationAddResult record;
  SessionAnalysis analysis;
  std::optional<std::string> walk_bound;
};
[[nodiscard]] CalibrationAddReply add_calibration_frames_job(const std::vector<std::string>& paths,
                                                             SessionEntry& entry,
                                                             calibrate::CalibrationRole role,
                                                             bool replace);
[[nodiscard]] CalibrationAddReply add_calibration_frames_job(const std::vector<std::string>& paths,
                                                             SessionEntry& entry,
                                                             calibrate::CalibrationRole role,
                                                             bool replace, WalkGuard& guard);

/// The answer of `add_calibration_frames`: {analysis, found, added,
/// alreadyInSession, refused, total}, followed by `warning` (the walk
/// bound's sentence) only when the bound cut the walk.
[[nodiscard]] Json calibration_add_json(const CalibrationAddReply& reply);

[[nodiscard]] CommandResult set_frame_selection(const CommandServices& services,
                                                const CommandArgs& args);
[[nodiscard]] CommandResult reset_frame_selection(const CommandServices& services,
                                                  const CommandArgs& args);
[[nodiscard]] CommandResult remove_calibration_frames(const CommandServices& services,
                                                      const CommandArgs& args);
[[nodiscard]] CommandResult add_calibration_frames(const CommandServices& services,
                                                   const CommandArgs& args);

/// Adds the handlers above (`analyze_paths` over the real analysis).
void add_session_commands(CommandHandlers& handlers);

}  // namespace nightloom::api

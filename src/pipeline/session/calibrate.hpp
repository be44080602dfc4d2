// Calibration frames of a deep-sky session: adding dropped bias, dark and
// flat files to the session's lists (folders expanded, files already held
// skipped, lights and files from another sensor set-up refused with a
// reason), and the two texts that describe the calibration to the user:
// the summary sentence and the warning when the darks were taken at
// another exposure or gain than the lights.
//
// Every operation that takes a `Session` expects the caller to hold that
// session's lock for the whole call. New files are judged, and the darks'
// headers read, on the shared pool, one task per file, results in input
// order. Nothing fails as a whole: an unreadable file is one refusal, an
// unreadable dark is left out of the mismatch check.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "imagebuf/frame_meta.hpp"
#include "imagebuf/walk_guard.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::calibrate {

/// The role dropped files are added as; JSON "darks", "flats", "bias".
enum class CalibrationRole : std::uint8_t { darks = 0, flats = 1, bias = 2 };

/// Why a file was turned away; JSON "unreadable", "light", "size", "camera".
enum class RefusalReason : std::uint8_t { unreadable = 0, light = 1, size = 2, camera = 3 };

[[nodiscard]] std::string_view role_text(CalibrationRole role) noexcept;
[[nodiscard]] std::optional<CalibrationRole> role_from_text(std::string_view text) noexcept;
[[nodiscard]] std::string_view refusal_reason_text(RefusalReason reason) noexcept;

struct CalibrationRefusal {
  std::string file_name;                ///< last path component (invalid UTF-8 replaced)
  std::optional<std::string> found;     ///< what the file has (camera or "W × H")
  std::optional<std::string> expected;  ///< what the session's lights have
  RefusalReason reason = RefusalReason::unreadable;

  friend bool operator==(const CalibrationRefusal&, const CalibrationRefusal&) = default;
};

struct CalibrationAddResult {
  std::vector<CalibrationRefusal> refused;  ///< in the order of the new files
  std::uint64_t found = 0;                  ///< files the expansion produced
  std::uint64_t added = 0;                  ///< files appended to the role's list
  std::uint64_t already_in_session = 0;     ///< files skipped as already held
  std::uint64_t total = 0;                  ///< length of the role's list afterwards

  friend bool operator==(const CalibrationAddResult&, const CalibrationAddResult&) = default;
};

/// The verdict on one new file: accepted (monostate) or refused.
using Judgement = std::variant<std::monostate, CalibrationRefusal>;

/// The warning about darks taken at another setting begins with this.
inline constexpr std::string_view dark_mismatch_prefix = "The darks do not match the lights";

/// Expands `dropped` (folders walked, sorted, duplicates removed), skips
/// paths the session already holds as lights or calibration files (compared
/// component by component, no file-system lookup), judges the rest, appends
/// the accepted ones to the role's list (kept sorted by path) and refreshes
/// the counts, the summary and the dark-mismatch warning.
CalibrationAddResult add_calibration_paths(Session& session, CalibrationRole role,
                                           const std::vector<std::string>& dropped);
/// The same with the folders walked under `guard`, which tells whether its
/// bound cut the walk (the files past it are then not candidates).
CalibrationAddResult add_calibration_paths(Session& session, CalibrationRole role,
                                           const std::vector<std::string>& dropped, WalkGuard& guard);

/// One verdict per path, in path order. Lights (by frame-type keyword, or
/// else by file and folder name) are refused whatever the role; with a
/// reference light, so are files of another camera or another size. Runs
/// on the shared pool.
[[nodiscard]] std::vector<Judgement> classify_calibration_frames(
    const std::vector<std::string>& paths, const std::optional<FrameMeta>& reference_light);

/// The letters and digits of `name` (Unicode classes), ASCII letters
/// lower-cased; everything else dropped.
[[nodiscard]] std::string normalise_camera_name(std::string_view name);

/// Sets the three counts and the summary from the lists; when
/// `darks_changed`, drops the stale mismatch warning and checks the darks
/// against the lights again.
void refresh_calibration_notes(Session& session, bool darks_changed);

/// "No calibration frames detected. ..." or "Every light is calibrated
/// before it is stacked: ...".
[[nodiscard]] std::string describe_calibration(std::uint64_t darks, std::uint64_t flats,
                                               std::uint64_t bias);

/// The warning for darks exposed more than 5 % longer or shorter than the
/// lights, or shot at a gain more than 0.5 away; none when they match or
/// nothing can be compared.
[[nodiscard]] std::optional<std::string> describe_dark_mismatch(std::span<const FrameMeta> lights,
                                                                std::span<const FrameMeta> darks);

}  // namespace nightloom::calibrate

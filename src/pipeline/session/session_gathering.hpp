// The first steps of a session analysis: which dropped files are lights and
// which are darks, flats and bias frames. Evidence, in order: the names of
// the folders the session was organised into, the frame type in each
// file's header, and calibration folders beside the light files. Working
// copies another program left beside the frames are removed, and loose
// stacks beside a lights folder are set aside and reported.
//
// Folder listings keep the file system's order; header probes run on the
// shared pool and keep their input order. Nothing fails: unreadable
// folders and entries are skipped, unreadable headers stay lights. Every
// listing keeps the caller's walk guard (imagebuf/walk_guard.hpp): pseudo
// file systems are not entered, the entries are bounded and a cancel ends
// the listings; the forms without a guard use a fresh one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "imagebuf/frame_meta.hpp"
#include "imagebuf/walk_guard.hpp"

namespace nightloom::pipeline {

/// The files of a drop, by role, each list in the order found.
struct GatheredFiles {
  std::vector<std::string> lights;
  std::vector<std::string> darks;
  std::vector<std::string> flats;
  std::vector<std::string> bias;
  std::vector<std::string> ignored;  ///< loose stackable files beside a lights folder
  bool role_folder_found = false;
};

/// FITS, XISF or camera raw by `frame_format_of`, or a "tif"/"tiff"
/// extension (any case).
[[nodiscard]] bool is_stackable_file(const std::string& path);

/// The file name begins with "pp_", "r_" or "bkg_", the lower-case prefixes
/// of the working copies another stacking program writes. Matched with
/// their case, so a red-filter light "R_0001.fits" is not taken for one.
[[nodiscard]] bool is_siril_working_file(const std::string& path);

/// The frame type a header probe reports, without decoding pixels: camera
/// raw files by their folder and file name words, ordinary images as
/// lights, FITS and XISF from their headers. None when the header cannot
/// be read.
[[nodiscard]] std::optional<FrameType> probe_frame_type(const std::string& path);

/// Lights (light, unknown and unreadable), darks, flats and bias, each in
/// input order; the probes run in parallel.
struct FrameTypeSort {
  std::vector<std::string> lights;
  std::vector<std::string> darks;
  std::vector<std::string> flats;
  std::vector<std::string> bias;
};
[[nodiscard]] FrameTypeSort sort_by_frame_type(const std::vector<std::string>& paths);

/// The file names of the paths (lossy text), skipping paths without one.
[[nodiscard]] std::vector<std::string> ignored_file_names(std::span<const std::string> paths);

/// Step 1: a single dropped folder is scanned for role folders (lights
/// "sub", "subs", "light", "lights"; darks "dark", "darks", "darkframes";
/// flats "flat", "flats", "flatframes"; bias "bias", "biases", "offset",
/// "offsets", "zero"; names lower-cased and trimmed); anything else is
/// expanded as a whole.
[[nodiscard]] GatheredFiles gather_files(const std::vector<std::string>& dropped);
[[nodiscard]] GatheredFiles gather_files(const std::vector<std::string>& dropped, WalkGuard& guard);

/// Step 2: removes the working copies when at least one light is not one;
/// answers how many were removed.
std::uint64_t remove_working_files(std::vector<std::string>& lights);

/// Step 3: sorts the lights by header frame type into `files`.
void sort_gathered_by_header(GatheredFiles& files);

/// Step 4: with no calibration frame yet, looks in the first light's folder
/// for "darks", "dark", "flats", "flat", "bias", "biases" and "offset".
void add_calibration_folders(GatheredFiles& files);
void add_calibration_folders(GatheredFiles& files, WalkGuard& guard);

/// A dropped path that gave no file to the analysis, and why: "an empty
/// path", "a loop of links", "not found", "not allowed to read it", "could
/// not be read", "a named pipe, not a file", "a device, not a file", "a
/// socket, not a file", "a system folder without pictures", "an empty
/// folder", "a folder without frames" or "not a kind of picture Nightloom
/// reads".
struct PathWithoutFrames {
  std::string path;
  std::string why;
};

/// The dropped paths (each once, in drop order) that gave none of the
/// gathered files; folders the guard's bound cut short are left to its
/// sentence.
[[nodiscard]] std::vector<PathWithoutFrames> paths_without_frames(const std::vector<std::string>& dropped,
                                                                  const GatheredFiles& files, WalkGuard& guard);

/// "Nothing to analyse came from {path} ({why}), ... and {n} more." (five
/// listed at most, an empty path shown as ""); for an empty drop "Nothing
/// was dropped, so there is nothing to analyse."; none when every path
/// gave something.
[[nodiscard]] std::optional<std::string> paths_without_frames_warning(std::span<const PathWithoutFrames> empty,
                                                                      bool nothing_dropped);

/// The warning about working copies left out; none for a count of 0.
[[nodiscard]] std::optional<std::string> working_files_warning(std::uint64_t removed);

/// The warning about loose files beside the lights folder; none without any.
[[nodiscard]] std::optional<std::string> ignored_files_warning(std::span<const std::string> ignored);

}  // namespace nightloom::pipeline

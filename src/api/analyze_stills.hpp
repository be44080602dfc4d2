// `analyze_stills`: a planetary, lunar or solar capture dropped as still
// pictures. The still files among the dropped paths (a folder's own
// entries, one level, no descent) are taken in path order as an image
// sequence and handed to the planetary capture analysis; the middle
// picture's star-field evidence tells the page whether the set looks like
// a star field instead (`starField`).
//
// Reading:   files are chosen by name alone; only the first file (for the
//            sequence's size and channels) and the middle one (for the
//            evidence) are read here, the rest by the capture analysis.
// Failures:  "No images were found there. …" when no still file is among
//            the paths; the first file's reader sentence; the analysis's
//            sentences; "Cancelled." once the job is cancelled. A middle
//            picture that cannot be decoded only leaves `starField` as the
//            analysis gave it.
// Environment: NIGHTLOOM_DIAG_STATS (presence) prints the evidence line to
//            the standard error stream.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "engine/planetary/planetary_records.hpp"
#include "imagebuf/imagebuf.hpp"
#include "lib/dispatcher.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::api {

inline constexpr std::string_view kNoStillsFound =
    "No images were found there. Nightloom reads PNG, TIFF, JPEG, FITS, XISF, Sun Raster and "
    "camera raw photos as a capture.";

/// Whether the file name's kind (text after its last dot, ASCII case
/// ignored; none for a name whose only dot leads) is a still kind.
[[nodiscard]] bool supported_extensions(const std::string& path);

/// The still files among the paths, sorted in path order.
[[nodiscard]] std::vector<std::string> gather_stills(const std::vector<std::string>& paths);

/// "{WORD} image sequence, {n} files": the first file's extension in
/// upper case, "image" without one.
[[nodiscard]] std::string stills_codec(const std::string& first, std::size_t count);

/// The image sequence of the files, sized by the first one's picture.
[[nodiscard]] VideoSource stills_source(std::vector<std::string> files, const ImageBuf& first);

/// The worker: the analysed planetary session (not stored) or a sentence.
[[nodiscard]] std::expected<Session, std::string> analyze_stills_job(
    const std::vector<std::string>& paths, Job& job);

/// The answer to an opening of a planetary capture: {jobId, analysis,
/// planetary} with the session stored, or the job's failure sentence. Ends
/// the run either way.
[[nodiscard]] CommandResult answer_planetary_opening(const CommandServices& services, JobRun& run,
                                                     std::expected<Session, std::string> session);

/// Adds `analyze_stills`; answers {jobId, analysis, planetary}.
void add_analyze_stills_command(CommandHandlers& handlers);

}  // namespace nightloom::api

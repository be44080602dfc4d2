// The jobs of a planetary session: opening and analysing a video, stacking
// it (frame choice, lucky stack, edge trims, capture time, finishing chain,
// session finishing), re-sharpening the kept stack, and one frame as a
// picture for the frame browser.
//
// Solar mode:   the stacking job hands a solar stack's disc mode to the
//               engine through its options (`stack_disc_mode`), never
//               through process-wide state, so concurrent stacks of the Sun
//               and of a planet each measure their discs with their own
//               thresholds. Re-sharpening measures in the ordinary mode.
// Previews:     the stacking job makes its live previews on a thread of
//               their own, one at a time, so the stacking never waits for
//               one; the last is published before the finishing starts.
// Locks:        every job but the analysis runs with the session's lock
//               held by the caller for the whole call.
// Failures:     sentences, passed to the page unchanged: "This is not a
//               planetary session.", "Stack the video first.", the video
//               readers' and the engine's texts, "cancelled", the finishing's.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/planetary/frame_measures.hpp"
#include "engine/planetary/planetary_options.hpp"
#include "lib/jobs.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::pipeline {

inline constexpr std::string_view kNotPlanetary = "This is not a planetary session.";
inline constexpr std::string_view kStackFirst = "Stack the video first.";
inline constexpr std::string_view kCompressedSolarNote =
    "The video is compressed, so the disc was aligned as a whole: its fine structure is the "
    "compression's blocks, which do not move with the Sun.";

/// The subject flags every planetary finishing takes from the session:
/// `lunar` (target "The Moon"), `gasGiant` ("Jupiter" or "Saturn") and
/// `lunarSurface` (not solar for the Moon or a solar palette, else the
/// session's mark).
void adapt_subject(const Session& session, PlanetaryOptions& options);

/// Opens the capture by its extension, measures its grey mix (colour, at
/// least one frame) and static blobs (at least three frames), and analyses
/// it into a new planetary session (not stored).
[[nodiscard]] std::expected<Session, std::string> open_video_session(const std::string& path, Job& job);

/// The body of `analyze_video`: an MP4 is first converted through the crop
/// cache with the job's progress (its frames counts in the job), then the
/// capture is opened as above.
[[nodiscard]] std::expected<Session, std::string> analyze_video_job(const std::string& path, Job& job);

/// The selected frames' clipped share: the upper median of the shares of
/// at most 48 of them, evenly spread; 0 when none gives one.
[[nodiscard]] float stack_clipped_share(const VideoSource& source,
                                        std::span<const PlanetaryFrameGrade> grades);

/// The trim of coloured edge strips a channel-aligned stack shows after a
/// drift crop (none when no strip is coloured or too little would be left).
[[nodiscard]] std::optional<planetary::CropRect> colour_edge_trim(
    const ImageBuf& stack, const std::array<std::array<float, 2>, 3>& rgb_offsets);

struct VideoStackOutcome {
  SessionResult result;
  PlanetaryResult planetary;
};

/// What decides how much a planetary stack holds: the frames, the finer
/// grid the planning integrates them onto, and the road its finishing takes.
struct PlanetaryStackRoad {
  std::uint64_t width = 0;  ///< the frames
  std::uint64_t height = 0;
  std::uint64_t channels = 1;  ///< colours (3 for a colour mosaic); counted as 1..3
  float upscale = 1.0f;  ///< the grid's scale, clamped to 1..3 (0, not chosen yet, counts as 1)
  /// The finishing restores the picture (a lunar surface, a solar disc or a
  /// capture of lossy frames) rather than only sharpening a planet.
  bool restores = false;
  /// The part of the grid the finishing works on (grid pixels, clipped to
  /// the grid); none for the whole grid.
  std::optional<std::array<std::uint64_t, 2>> finishing_area;
};

/// What stacking and finishing a capture holds at its peak: the larger of
/// the stacking's peak (the frames in flight, at most eight, and the
/// weighted sums on the grid with the stack and its noise picture made from
/// them) and the finishing's (the kept stack and noise picture on the grid,
/// with the search for the planet's box over them or the finishing chain's
/// planes of the area it works on), and 96 MiB beside. Measured on grey and
/// colour captures of 0.5 to 20 MP, small discs and large.
[[nodiscard]] std::uint64_t planetary_stack_cost_bytes(const PlanetaryStackRoad& road);

/// Stacks and finishes a planetary session with a working copy of `options`
/// (adapted to the capture; the adapted copy is what the session keeps).
[[nodiscard]] std::expected<VideoStackOutcome, std::string> stack_video_job(Session& session,
                                                                           PlanetaryOptions options,
                                                                           Job& job);

/// Finishes the kept stack again with new options, keeping the framing.
[[nodiscard]] std::expected<SessionResult, std::string> resharpen_job(Session& session,
                                                                     PlanetaryOptions options, Job& job);

/// The size of the session's planetary stack after the stacking job's
/// trims: the width and height of the planetary result the job keeps with
/// the stack (the finished master may be smaller, cut round the subject);
/// none before a stack.
[[nodiscard]] std::optional<std::array<std::uint64_t, 2>> stacked_size(const Session& session);

/// Frame `index` stretched to its disc as a PNG data URL whose longest edge
/// is `max_edge` clamped to 128..2048 (never enlarged).
[[nodiscard]] std::expected<std::string, std::string> video_frame_job(const Session& session,
                                                                     std::uint64_t index,
                                                                     std::uint64_t max_edge);

}  // namespace nightloom::pipeline

// The commands of a planetary video session.
//
//   analyze_video        job: opens and analyses a SER, AVI or MP4 capture
//                        into a new session; {jobId, analysis, planetary}.
//   video_frame          task: one frame stretched to its disc as a PNG data
//                        URL ("Unknown session." for an unknown id).
//   stack_video          job: stacks and finishes the session; {jobId,
//                        result, planetary} ("That session is no longer
//                        available." for an unknown id, before any job).
//   stack_videos_derotated  job: every video stacked alone, derotated to their
//                        middle moment and combined into the session; {jobId,
//                        result, planetary} ("That session is no longer
//                        available." for an unknown id, before any job).
//   resharpen_video      job without a watcher (no progress events): the
//                        kept stack finished again; the session's result.
//   export_rotation_video, export_aligned_video
//                        jobs: a GIF or AVI of the session's slice stacks or
//                        of its aligned frames; the VideoExportResult
//                        ("Unknown session." for an unknown id, before any
//                        job; an unreadable request before the session).
//   winjupos_name        the WinJUPOS file name of the stack, or null.
//   solar_caption_facts  the caption facts of a solar stack, or null.
//
// The last two read a session that a stack may hold for minutes, so they
// run on the blocking pool, never on the window's main loop.
#pragma once

#include "lib/dispatcher.hpp"

namespace nightloom::api {

inline constexpr std::string_view kSessionGone = "That session is no longer available.";
inline constexpr std::string_view kUnknownSession = "Unknown session.";

/// Adds analyze_video, video_frame, winjupos_name and solar_caption_facts.
void add_video_commands(CommandHandlers& handlers);

/// Adds stack_video, stack_videos_derotated and resharpen_video.
void add_video_stack_commands(CommandHandlers& handlers);

/// Adds export_rotation_video and export_aligned_video.
void add_video_export_commands(CommandHandlers& handlers);

}  // namespace nightloom::api

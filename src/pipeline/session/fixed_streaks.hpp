// Trail candidates that are part of the scene rather than something that
// crossed it. The star detection takes any long, thin component for a
// satellite or aircraft trail. On a tripod the straight edges of the
// foreground (a roof line, a fence, a lit road, the sky band just above the
// horizon where the coarse background grid takes in the dark ground) come out
// as such components too, and they do so in every frame at the same place.
// A trail crosses one frame; a candidate that most of the session's frames
// hold along the same line is not one, so it is not counted as a trail.
//
// Determinism:  a pure function of the candidates; no pool, no state.
#pragma once

#include <cstddef>
#include <span>

#include "engine/stars/stars.hpp"
#include "pipeline/session/frame_analysis.hpp"

namespace nightloom::pipeline {

/// Whether two trail candidates of different frames lie along the same line
/// at the same place: their directions agree within 10 degrees, each centre
/// lies within half the wider candidate's width (at least 3 px) of the other's
/// line and within half the longer one's length of the other's centre along
/// it, and the shorter is at least half as long as the longer.
[[nodiscard]] bool same_streak(const stars::ElongatedBlob& a,
                               const stars::ElongatedBlob& b) noexcept;

/// Frames of `usable` (indices into `analyses`) that another frame must share
/// a candidate with before it counts as part of the scene: three quarters of
/// the other frames, rounded up, and at least 2. 0 for fewer than 3 frames:
/// two frames alone cannot tell a trail from the scene.
[[nodiscard]] std::size_t frames_to_share(std::size_t usable_frames) noexcept;

/// Recounts the trails of the usable frames: a frame's candidate that at
/// least `frames_to_share` of the other usable frames hold too
/// (`same_streak`) is left out of its `streak_count` and `longest_streak`.
/// The candidates themselves are kept; frames outside `usable` are not
/// touched. A frame with more than 32 candidates (trailed all over) keeps
/// its count and is not compared with. Returns how many candidates were
/// taken for part of the scene.
std::size_t discount_fixed_streaks(std::span<FrameAnalysis> analyses,
                                   std::span<const std::size_t> usable);

}  // namespace nightloom::pipeline

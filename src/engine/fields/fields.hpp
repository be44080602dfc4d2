// Matching frames to a field reference: the step that sorts a session's
// frames into fields (parts of the sky) by their star patterns. Each call
// matches a list of frames against one reference star list and refuses a
// match whose frame would cover less than half of the reference frame: such
// a frame belongs to another field even when some stars happen to agree.
//
// Input:        star lists indexed by session frame index (borrowed); the
//               reference index and the frames to match must index them (a
//               caller error otherwise); every frame has the session's size.
// Output:       one entry per frame to match, in input order.
// Concurrency:  frames are matched in parallel on the shared pool; the
//               progress callback is called once per frame from any worker,
//               in any order, with the count of frames done so far.
// Determinism:  each entry depends only on its two star lists.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "engine/registration/match.hpp"
#include "engine/registration/register.hpp"
#include "engine/stars/stars.hpp"

namespace nightloom::fields {

/// Scale window (frame -> reference) of a field match.
inline constexpr float scale_min = 0.85f;
inline constexpr float scale_max = 1.18f;
/// Least share of the reference frame a matched frame must cover.
inline constexpr double min_overlap = 0.5;

/// (frames done so far in this call, frames in this call).
using MatchProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

using FieldMatch = std::pair<std::uint64_t, std::expected<reg::StarMatch, reg::AlignError>>;

/// Share of the width x height reference frame covered by the bounding box
/// of the frame's corners mapped through `to_reference` (0 for an empty frame).
[[nodiscard]] double covered_share(const AffineTransform& to_reference, std::uint64_t width,
                                   std::uint64_t height) noexcept;

[[nodiscard]] std::vector<FieldMatch> match_frames_to_reference(
    std::span<const std::vector<stars::StarRecord>> star_lists, std::uint64_t reference,
    std::span<const std::uint64_t> frames, std::uint64_t width, std::uint64_t height,
    const MatchProgress& progress);

}  // namespace nightloom::fields

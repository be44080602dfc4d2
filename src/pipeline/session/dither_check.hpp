// The dither check of a session's selected frames: how far apart on the
// sub-pixel grid they landed and whether a drizzle would pay, answered
// before processing (the page's `assess_dither` command).
//
// The caller holds the session's lock for the whole call. Star matching of
// the sampled frames runs on the data-parallel pool; at most 47 frames are
// matched whatever the session's size. Nothing fails: too few frames, too
// few matched frames, missing star widths and undithered sets each give a
// scale of 1.0 with their own sentence.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/registration/affine.hpp"
#include "engine/stacking/dither.hpp"
#include "engine/stacking/stack_report.hpp"
#include "engine/stars/stars.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::pipeline {

/// Scale window of frame -> reference matching for the dither check.
inline constexpr float dither_scale_min = 0.85f;
inline constexpr float dither_scale_max = 1.18f;
/// The selection is sampled every max(N / 24, 1) frames for matching.
inline constexpr std::uint64_t dither_sample_divisor = 24;

/// The upper median of the `fwhm` metrics of frames[indices] that are finite
/// and above 0; nothing when there is none (indices past the frames are
/// passed over).
[[nodiscard]] std::optional<float> median_fwhm(std::span<const SessionFrame> frames,
                                               std::span<const std::uint64_t> indices);

/// The frame -> reference transforms of the `sampled` frames, in their
/// order: the identity for `reference`, the star match (reference's list
/// first, scale 0.85 to 1.18) for the others; frames that cannot be matched
/// (or have no star list) are left out.
[[nodiscard]] std::vector<AffineTransform> dither_transforms(
    std::span<const std::uint64_t> sampled, std::uint64_t reference,
    std::span<const std::vector<stars::StarRecord>> star_lists);

/// What the dither check answers.
struct DitherCheck {
  DitherAssessment assessment;
  DrizzleDecision decision;
};

/// The dither check of the session's selection (see the header).
[[nodiscard]] DitherCheck assess_session_dither(const Session& session);

}  // namespace nightloom::pipeline

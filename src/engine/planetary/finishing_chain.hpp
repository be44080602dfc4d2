// The finishing chain of planetary, lunar and solar stacks: from the stack
// the stack job stretched to its disc (or the one the resharpen job keeps)
// to the finished picture, with the sentences that say what was done.
//
// Routing:      a solar palette takes the solar branch (flatten, restore,
//               sharpen, hold to the restored picture, limb band, solar
//               finishing) and ends there. Otherwise the stack is levelled
//               on its disc and takes one of three paths: the lunar path (a
//               lunar surface without dark sky), the planet path (a
//               planet from an uncompressed video) or the full path (the
//               restoration step, limb-aware sharpening, limb band, rim cap
//               and sky), then the late stages and the measured denoise.
// Half stacks:  the chain keeps one state record with the levels and sky
//               offsets it levelled the stack with, the restoration it
//               applied and the gains it sharpened with, so the measured
//               denoise finishes the two half stacks exactly the same way.
// Environment:  read through `env` at each call (NIGHTLOOM_DIAG_STATS,
//               NIGHTLOOM_LOSSY_SMALL, NIGHTLOOM_LIMB_PAD and the stages'
//               own variables).
// Threads:      runs on the calling thread, per-pixel work on the shared
//               pool; the result is the same for any number of threads.
// Failures:     none. A stage that cannot act leaves its picture as it was
//               and at most adds a sentence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/planetary/planetary_options.hpp"
#include "imagebuf/imagebuf.hpp"
#include "lib/folders.hpp"

namespace nightloom::planetary {

/// The chain's answer.
struct ChainResult {
  ImageBuf picture;
  /// The chain's sentences joined by single spaces; none when there is none.
  std::optional<std::string> note;
  /// Why the learned restoration of a phone video was refused (the same
  /// text the calling thread's refusal slot holds after a planet-path call);
  /// none when it was not refused or did not run.
  std::optional<std::string> phone_model_refused;
};

/// A compressed video's disc is small when the larger side of find_disc's
/// box, over max(upscale, 1), is at most 200 px.
[[nodiscard]] bool is_small_disc(std::size_t box_side, float upscale) noexcept;

/// Finishes `stack` (1 or 3 planes, normalised; not changed).
/// - planet_found: nonzero when the stack job's planet box search found a box
///   smaller than the frame (0 for solar stacks and lunar surfaces).
/// - frames: frames stacked (0 when unknown).
/// - half_difference: the stacker's half-difference picture, or null.
/// - upscale: the stack's upscale factor (NaN or <= 0 counts as 1).
/// - clipped_share: the stack job's share of clipped disc pixels (0 when unknown).
[[nodiscard]] ChainResult sharpen_limb_aware(const ImageBuf& stack, std::uint32_t planet_found,
                                             const PlanetaryOptions& options, std::uint64_t frames,
                                             const ImageBuf* half_difference, float upscale,
                                             float clipped_share,
                                             const EnvLookup& env = process_environment());

}  // namespace nightloom::planetary

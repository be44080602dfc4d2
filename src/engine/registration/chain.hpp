// Chained registration: frames that could not be matched to the reference
// directly are matched to a neighbour in time that is already registered,
// and the two transforms are composed back to the reference; each composed
// transform is then confirmed against the reference's own stars when
// possible. Forward and backward passes over the time order alternate
// until one of each in a row adds nothing.
//
// Also here: filling a frame's missing turn angle from its neighbours.
//
// Input:        star lists indexed by frame index (every index used must be
//               in range: a caller error otherwise), the frames already
//               registered with their frame -> reference transforms.
// Determinism:  the passes follow the time order, so the result does not
//               depend on map iteration order. Single-threaded: a frame
//               added early in a pass serves later frames of the same pass.
// Failure:      none; a frame nothing can serve is absent from the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "engine/registration/affine.hpp"
#include "engine/stars/stars.hpp"

namespace nightloom::chainreg {

/// Longest run of unconfirmed links between a frame and a confirmed one.
inline constexpr std::uint64_t max_hops = 8;

/// A frame added by the chain.
struct ChainedRegistration {
  AffineTransform transform;  ///< frame -> reference
  std::uint64_t matched =
      0;          ///< pairs of the confirming match when `refined`, else of the neighbour match
  float rms = 0;  ///< residual of that same match, pixels
  std::uint64_t via = 0;  ///< frame index of the neighbour chained through
  bool refined = false;   ///< the composed transform was confirmed against the reference's stars
};

/// Registers the frames of `order` (frame indices in time order) that are
/// neither the reference nor in `registered`. Frames already known never
/// appear in the result.
[[nodiscard]] std::map<std::size_t, ChainedRegistration> chain_register(
    std::span<const std::size_t> order, std::size_t reference,
    std::span<const stars::StarList> star_lists,
    const std::map<std::size_t, AffineTransform>& registered, std::size_t width,
    std::size_t height);

/// The missing angle (degrees) at `index`, interpolated the short way round
/// between the nearest angles within three places before and after it, or
/// the one found when only one side has an angle; result in [-180, 180).
[[nodiscard]] std::optional<float> interpolate_angle(std::span<const std::optional<float>> angles,
                                                     std::size_t index);

}  // namespace nightloom::chainreg

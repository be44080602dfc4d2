// The measurements of a 16-light deep-sky session whose stars are oval in
// every frame (eccentricity about 0.50, the same way at the centre and the
// edge: the mount), with two frames worse than the rest: light 9 more
// trailed (eccentricity 0.62) and light 15 both soft (FWHM 5.1 against 3.0)
// and more trailed (0.57). Seeded: the small spread of the other frames is
// the same for one seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pipeline/session/frame_metrics.hpp"

namespace nightloom::testsupport {

struct GradedSession {
  std::vector<FrameMetrics> metrics;  ///< one per light, in light order
  std::vector<std::size_t> trailed;   ///< lights more trailed than the rest: 9 and 15
  std::size_t soft_and_trailed = 15;  ///< the light that is both
};

[[nodiscard]] GradedSession oval_session_metrics(std::uint64_t seed = 16);

}  // namespace nightloom::testsupport

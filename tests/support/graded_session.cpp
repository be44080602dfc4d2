/*
 * Builds a seeded set of 16 frame measurements with small random spread, then overwrites two
 * entries with worse values. The result also names those two, so a test can check a grader against
 * it.
 */
#include "support/graded_session.hpp"

#include "support/rng.hpp"

namespace nightloom::testsupport {

GradedSession oval_session_metrics(std::uint64_t seed) {
  GradedSession out;
  out.trailed = {9, 15};
  Rng rng(seed);
  // Every light takes its draws in the same order, so adding or moving one changes the values of
  // all that follow.
  for (std::size_t i = 0; i < 16; ++i) {
    FrameMetrics m;
    m.star_count = 400 + static_cast<std::uint64_t>(rng.uniform(0.0, 40.0));
    m.fwhm = static_cast<float>(3.0 + 0.08 * rng.normal());
    m.eccentricity = static_cast<float>(0.50 + 0.012 * rng.normal());
    m.eccentricity_centre = m.eccentricity;
    m.eccentricity_edge = m.eccentricity + 0.01f;
    m.elongation_coherence = 0.9f;
    m.roundness = 0.87f;
    m.background_level = static_cast<float>(0.08 + 0.002 * rng.normal());
    m.background_noise = 0.004f;
    m.background_gradient = 0.004f;
    m.snr = static_cast<float>(20.0 + 1.0 * rng.normal());
    out.metrics.push_back(m);
  }
  // The outliers are set after the loop, so they use up no draws and keep their other
  // measurements.
  out.metrics[9].eccentricity = 0.62f;
  out.metrics[9].eccentricity_centre = 0.62f;
  out.metrics[9].eccentricity_edge = 0.63f;
  out.metrics[15].fwhm = 5.1f;
  out.metrics[15].eccentricity = 0.57f;
  out.metrics[15].eccentricity_centre = 0.57f;
  out.metrics[15].eccentricity_edge = 0.58f;
  return out;
}

}  // namespace nightloom::testsupport

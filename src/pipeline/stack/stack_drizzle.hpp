// The drizzle pass of a stacking run: after the ordinary integration, each
// frame of the run is read again, registered on its stars, matched in level
// to the reference, masked against the ordinary stack and poured into a
// finer grid; with at least 8 frames placed the drizzled picture replaces
// the ordinary stack.
//
// Memory:       the accumulator ((channels + 1) x 4 B x scale^2 x W x H) is
//               made only when it fits the run's memory budget; otherwise
//               the pass is skipped with "Drizzle was skipped: the finer grid
//               would need {:.1} GB of memory." and the ordinary stack stays.
//               One prepared frame and its mask at a time beside it.
// Concurrency:  frames one at a time; preparation, masks and pouring use the
//               shared pool and are bit-identical for any thread count.
// Cancellation: the job's flag is read before each frame; the pass then
//               stops and says so (the driver ends the run).
// Failures:     a frame that cannot be prepared or matched is skipped silently.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/stars/stars.hpp"
#include "imagebuf/imagebuf.hpp"
#include "lib/jobs.hpp"
#include "pipeline/stack/frame_preparation.hpp"

namespace nightloom::pipeline {

struct DrizzlePassInput {
  const PreparationContext* preparation = nullptr;
  std::span<const std::uint64_t> frames;  ///< the run frame list, the reference among them
  std::uint64_t reference = 0;
  std::span<const std::vector<stars::StarRecord>> frame_stars;  ///< by session frame index
  LevelAndSpread reference_stats;
  const ImageBuf* stacked = nullptr;  ///< the ordinary stack, on the reference's grid
  float scale = 2.0f;
  float pixfrac = 0.7f;
  std::optional<std::uint64_t> budget_bytes;  ///< the run's memory budget; none: unknown
  Job* job = nullptr;                         ///< may be null
};

struct DrizzlePassOutcome {
  std::optional<ImageBuf> drizzled;            ///< 8 or more frames placed
  std::vector<std::uint8_t> weak_coverage;     ///< drizzled only
  std::uint64_t placed = 0;
  float rejected_fraction = 0.0f;              ///< drizzled only: samples the masks left out / offered
  std::optional<std::string> note;             ///< "Drizzled {} frames ..."
  std::optional<std::string> warning;          ///< abandoned: too few frames placed
  std::optional<std::string> skipped;          ///< the finer grid did not fit the budget: the sentence
  bool cancelled = false;
};

[[nodiscard]] DrizzlePassOutcome drizzle_pass(const DrizzlePassInput& input);

}  // namespace nightloom::pipeline

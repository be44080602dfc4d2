// The registration outcome of a stacking run, before its per-frame pass:
// the table of star matches against the reference (from the field step when
// it ran, otherwise matched here in parallel), at most one chain rescue
// through neighbours in time, the turn-angle hints for frames still without
// a transform, and the correlation fallback decision.
//
// Determinism: matches run in parallel but land in frame order; the chain
// follows the time order. Failures: none; refusals stay in the table.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "pipeline/stack/per_frame_align.hpp"
#include "pipeline/session/session.hpp"
#include "pipeline/stack/stack_setup.hpp"

namespace nightloom::pipeline {

struct RegistrationInput {
  std::span<const SessionFrame> frames;
  std::span<const std::vector<stars::StarRecord>> star_lists;  ///< by session frame index
  std::vector<std::uint64_t> run_frames;  ///< the run frame list, reference included, selection order
  std::uint64_t reference = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  const StarFieldOutcome* field_step = nullptr;  ///< when the star-pattern step ran
  bool field_step_chained = false;               ///< that step did its own rescue
  bool disc_run = false;
  bool user_reference = false;
  bool ground_mask = false;
};

struct RegistrationOutcome {
  std::vector<RegistrationEntry> table;  ///< one entry per session frame
  std::map<std::uint64_t, float> rotation_hints;
  bool chained = false;
  bool correlation = false;
  std::uint64_t matched = 0;  ///< matched entries + 1 (the reference)
  std::vector<std::string> notes;
};

[[nodiscard]] RegistrationOutcome register_run(const RegistrationInput& input);

}  // namespace nightloom::pipeline

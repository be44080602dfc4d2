/*
 * Builds the table of star matches for one run and decides what is still tried for frames the
 * stars did not place. The table comes from the field step's result when there is one, else from
 * matching the star lists here; disc runs leave its entries as created. The refusals counted in it
 * decide on a chain rescue, whose links overwrite entries, and the gaps left after that get turn
 * hints. The matched count is taken last, so the correlation decision sees the rescued frames too.
 */
#include "pipeline/stack/stack_registration.hpp"

#include <cmath>
#include <numbers>
#include <optional>

#include "engine/registration/chain.hpp"
#include "pipeline/stack/stack_outcome.hpp"

namespace nightloom::pipeline {

RegistrationOutcome register_run(const RegistrationInput& in) {
  RegistrationOutcome out;
  out.table.resize(in.star_lists.size());
  std::vector<std::uint64_t> others;
  for (const std::uint64_t i : in.run_frames) {
    if (i != in.reference) others.push_back(i);
  }
  if (!in.disc_run) {
    if (in.field_step != nullptr) {
      for (const auto& [index, t] : in.field_step->main.members) out.table[index] = RegistrationEntry::matched(t);
      for (const auto& [index, e] : in.field_step->refused) out.table[index] = RegistrationEntry::refused(e);
    } else {
      const auto reference_stars = std::span<const stars::StarRecord>(in.star_lists[in.reference]);
      out.table = registration_table(reference_stars, in.star_lists, others);
    }
  }
  // Counts over the run's frames alone, so entries of session frames outside the run do not move
  // the thresholds.
  const auto count = [&](RegistrationEntry::State s) {
    std::uint64_t n = 0;
    for (const std::uint64_t i : in.run_frames) n += out.table[i].state == s ? 1 : 0;
    return n;
  };

  const bool rescue_allowed = !in.field_step_chained && !in.disc_run && !in.user_reference && !in.ground_mask;
  const std::uint64_t refused = count(RegistrationEntry::State::refused);
  // A rescue the field step already made enters this branch too, but just for its note and the
  // turn hints; the search below is skipped.
  const bool rescue = in.field_step_chained || (rescue_allowed && chain_rescue_wanted(refused, in.run_frames.size()));
  if (rescue) {
    const std::vector<std::uint64_t> order = time_order(in.frames, in.run_frames);
    if (!in.field_step_chained) {
      std::map<std::size_t, AffineTransform> registered;
      for (const std::uint64_t i : in.run_frames) {
        if (out.table[i].state == RegistrationEntry::State::matched) registered[i] = out.table[i].transform;
      }
      std::vector<stars::StarList> lists(in.star_lists.size());
      for (std::size_t i = 0; i < lists.size(); ++i) lists[i].stars = in.star_lists[i];
      const std::vector<std::size_t> time(order.begin(), order.end());
      const auto chained = chainreg::chain_register(time, in.reference, lists, registered, in.width, in.height);
      std::uint64_t settled = 0;
      for (const auto& [index, link] : chained) {
        out.table[index] = RegistrationEntry::matched(link.transform);
        settled += link.refined ? 1 : 0;
      }
      out.notes.push_back(chain_note(refused, others.size(), chained.size(), settled));
    } else if (in.field_step != nullptr && in.field_step->chain) {
      const FieldChainRescue& done = *in.field_step->chain;
      out.notes.push_back(chain_note(done.refused, others.size(), done.linked, done.settled));
    }
    // Turn hints for frames still without a transform.
    std::vector<std::optional<float>> angles(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
      const auto& e = out.table[order[k]];
      if (order[k] == in.reference) {
        angles[k] = 0.0f;
      } else if (e.state == RegistrationEntry::State::matched) {
        // The turn in degrees, relative to the reference's 0: a = 0 and b = 1 give atan2(1, 0) =
        // 90.
        angles[k] = static_cast<float>(std::atan2(e.transform.b, e.transform.a) * 180.0 / std::numbers::pi);
      }
    }
    // Hints go to their own map and not back into angles, so an interpolated turn never serves as
    // the base of another.
    for (std::size_t k = 0; k < order.size(); ++k) {
      if (angles[k]) continue;
      if (const auto hint = chainreg::interpolate_angle(angles, k)) out.rotation_hints[order[k]] = *hint;
    }
    out.chained = true;
  }
  // The added one is the reference, which run_frames.size() includes: 9 matched entries in a run
  // of 10 give 10, nobody missing.
  out.matched = count(RegistrationEntry::State::matched) + 1;
  out.correlation =
      correlation_fallback(out.matched, in.run_frames.size(), out.chained, in.disc_run, in.ground_mask);
  return out;
}

}  // namespace nightloom::pipeline

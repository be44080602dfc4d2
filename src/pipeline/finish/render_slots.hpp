// The per-thread slots of a finishing render. A render runs on one thread;
// the callers (the stacking job, the render commands, the quick render) set
// these around the render on that same thread, and the chain's stages read
// them, so settings of concurrent renders never mix. They are per-thread
// values rather than arguments because they pass through many stages that
// know nothing of the callers (the stage reporter lives with the
// checkpoints, the shadow clip factor with the stretch).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

#include "engine/finishing/render_cache.hpp"

namespace nightloom::pipeline {

/// Whether the learned pass keeps colour ratios: set by the chain for the
/// render's duration (true for a Milky Way target), false otherwise.
[[nodiscard]] bool learned_colour_ratio() noexcept;

/// Sets this thread's learned colour-ratio flag while the object lives.
class LearnedColourRatioScope {
 public:
  explicit LearnedColourRatioScope(bool value) noexcept;
  ~LearnedColourRatioScope();
  LearnedColourRatioScope(const LearnedColourRatioScope&) = delete;
  LearnedColourRatioScope& operator=(const LearnedColourRatioScope&) = delete;

 private:
  bool previous_;
};

/// The share of the learned pass's change that is applied (0..1), 1 by
/// default; the proxy render lowers it for one render.
[[nodiscard]] float learned_strength() noexcept;

/// Sets this thread's learned strength (clamped to 0..1, NaN as 0) while
/// the object lives; the previous value comes back afterwards.
class LearnedStrengthScope {
 public:
  explicit LearnedStrengthScope(float strength) noexcept;
  ~LearnedStrengthScope();
  LearnedStrengthScope(const LearnedStrengthScope&) = delete;
  LearnedStrengthScope& operator=(const LearnedStrengthScope&) = delete;

 private:
  float previous_;
};

/// The last restored luminance of the learned pass and the key of the
/// luminance it belongs to.
struct LearnedResultCache {
  std::uint64_t key = 0;
  std::vector<float> plane;
};

/// Whether the learned pass reads and fills `learned_result_cache`.
[[nodiscard]] bool learned_cache_enabled() noexcept;
/// This thread's cache of the learned pass (empty unless caching is on).
[[nodiscard]] std::optional<LearnedResultCache>& learned_result_cache() noexcept;

/// How many times the learned network has run in this process (the
/// cache's hits not counted): diagnostics, and tests that a cache is used.
[[nodiscard]] std::uint64_t learned_evaluations() noexcept;
/// Counts one run of the learned network.
void count_learned_evaluation() noexcept;

/// Turns the learned cache on while the object lives (the quick render's
/// repeated renders of one master); on leaving it puts the previous switch
/// back and, when that leaves caching off, empties the cache.
class LearnedCacheScope {
 public:
  LearnedCacheScope() noexcept;
  ~LearnedCacheScope();
  LearnedCacheScope(const LearnedCacheScope&) = delete;
  LearnedCacheScope& operator=(const LearnedCacheScope&) = delete;

 private:
  bool previous_;
};

/// The black point the final stretch must use, if the caller fixed one
/// (the proxy render hands over the black point of the full master).
[[nodiscard]] std::optional<float> fixed_black_point() noexcept;

/// The ground floor of a nightscape's landscape that the caller measured on
/// the full master (the proxy render hands it over with the black point):
/// none when not handed, a handed none when the master has no ground.
[[nodiscard]] std::optional<std::optional<float>> handed_ground_floor() noexcept;

/// Hands this thread's renders a ground floor while the object lives.
class HandedGroundFloorScope {
 public:
  explicit HandedGroundFloorScope(std::optional<float> floor) noexcept;
  ~HandedGroundFloorScope();
  HandedGroundFloorScope(const HandedGroundFloorScope&) = delete;
  HandedGroundFloorScope& operator=(const HandedGroundFloorScope&) = delete;

 private:
  std::optional<std::optional<float>> previous_;
};

/// Sets this thread's fixed black point while the object lives.
class FixedBlackPointScope {
 public:
  explicit FixedBlackPointScope(std::optional<float> black) noexcept;
  ~FixedBlackPointScope();
  FixedBlackPointScope(const FixedBlackPointScope&) = delete;
  FixedBlackPointScope& operator=(const FixedBlackPointScope&) = delete;

 private:
  std::optional<float> previous_;
};

/// The cached stars of the look being rendered: the caller installs them
/// before the render and takes the slot back afterwards.
void install_render_stars(std::optional<RenderStars> stars);
[[nodiscard]] std::optional<RenderStars> take_render_stars();
/// Read access for the star path; none when nothing is installed.
[[nodiscard]] const std::optional<RenderStars>& render_stars_slot() noexcept;

/// The render note: what the single-frame restoration reports.
void set_render_note(std::string note);
/// "Single-frame restoration set aside, the plain finish kept: {reason}."
/// replaces the render note.
void restoration_set_aside_note(std::string_view reason);
/// Empties the render note slot and returns what it held.
[[nodiscard]] std::optional<std::string> take_render_notes();

/// The faint-lift stage's note.
void set_faint_nebula_note(std::optional<std::string> note);
[[nodiscard]] std::optional<std::string> take_faint_nebula_note();

}  // namespace nightloom::pipeline

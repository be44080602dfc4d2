/*
 * Holds the inputs and notes of a finishing render in thread-local slots, so renders on different
 * threads don't see each other's values. Scope objects swap a value in on construction and put the
 * former one back on destruction, so they nest when destroyed in reverse order on the thread that
 * made them. Stars and notes are instead handed over once: taking one empties its slot. The count
 * of network runs is shared by all threads.
 */
#include "pipeline/finish/render_slots.hpp"

#include <atomic>

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace nightloom::pipeline {
namespace {

thread_local bool tl_learned_colour_ratio = false;
thread_local float tl_learned_strength = 1.0f;
thread_local bool tl_learned_cache_enabled = false;
thread_local std::optional<LearnedResultCache> tl_learned_result_cache;
thread_local std::optional<float> tl_fixed_black_point;
thread_local std::optional<RenderStars> tl_render_stars;
thread_local std::optional<std::string> tl_render_note;
thread_local std::optional<std::string> tl_faint_nebula_note;

}  // namespace

bool learned_colour_ratio() noexcept { return tl_learned_colour_ratio; }

LearnedColourRatioScope::LearnedColourRatioScope(bool value) noexcept
    : previous_(std::exchange(tl_learned_colour_ratio, value)) {}
LearnedColourRatioScope::~LearnedColourRatioScope() { tl_learned_colour_ratio = previous_; }

float learned_strength() noexcept { return tl_learned_strength; }

// NaN is tested first because std::clamp would let it through: 1.7 becomes 1, -0.2 becomes 0 and
// NaN becomes 0.
LearnedStrengthScope::LearnedStrengthScope(float strength) noexcept
    : previous_(std::exchange(tl_learned_strength, std::isnan(strength) ? 0.0f : std::clamp(strength, 0.0f, 1.0f))) {}
LearnedStrengthScope::~LearnedStrengthScope() { tl_learned_strength = previous_; }

bool learned_cache_enabled() noexcept { return tl_learned_cache_enabled; }
std::optional<LearnedResultCache>& learned_result_cache() noexcept { return tl_learned_result_cache; }

namespace {
// Atomic because renders on several threads may count at once; relaxed order suffices, as no other
// data is published through it.
std::atomic<std::uint64_t> g_learned_evaluations{0};
}  // namespace

std::uint64_t learned_evaluations() noexcept { return g_learned_evaluations.load(std::memory_order_relaxed); }
void count_learned_evaluation() noexcept { g_learned_evaluations.fetch_add(1, std::memory_order_relaxed); }

LearnedCacheScope::LearnedCacheScope() noexcept : previous_(std::exchange(tl_learned_cache_enabled, true)) {}
LearnedCacheScope::~LearnedCacheScope() {
  tl_learned_cache_enabled = previous_;
  // An inner scope finds previous_ true and leaves the cached plane for the outer one; the
  // outermost scope frees it.
  if (!previous_) tl_learned_result_cache.reset();
}

std::optional<float> fixed_black_point() noexcept { return tl_fixed_black_point; }

namespace {
// The outer optional tells whether a floor was handed over, the inner one whether there is a
// ground. Handing over nullopt therefore gives a filled outer optional around an empty inner one.
thread_local std::optional<std::optional<float>> tl_handed_ground_floor;
}  // namespace

std::optional<std::optional<float>> handed_ground_floor() noexcept { return tl_handed_ground_floor; }

HandedGroundFloorScope::HandedGroundFloorScope(std::optional<float> floor) noexcept
    : previous_(std::exchange(tl_handed_ground_floor, std::optional<std::optional<float>>(floor))) {}
HandedGroundFloorScope::~HandedGroundFloorScope() { tl_handed_ground_floor = previous_; }

FixedBlackPointScope::FixedBlackPointScope(std::optional<float> black) noexcept
    : previous_(std::exchange(tl_fixed_black_point, black)) {}
FixedBlackPointScope::~FixedBlackPointScope() { tl_fixed_black_point = previous_; }

// Replaces whatever the slot held without saving it, unlike the scopes above, so installs don't
// nest.
void install_render_stars(std::optional<RenderStars> stars) { tl_render_stars = std::move(stars); }
// The exchange leaves the slot empty; a plain move would leave it engaged with moved-from stars.
std::optional<RenderStars> take_render_stars() { return std::exchange(tl_render_stars, std::nullopt); }
const std::optional<RenderStars>& render_stars_slot() noexcept { return tl_render_stars; }

void set_render_note(std::string note) { tl_render_note = std::move(note); }
// Shares its slot with set_render_note, so the later of the two calls wins.
void restoration_set_aside_note(std::string_view reason) {
  tl_render_note = fmt::format("Single-frame restoration set aside, the plain finish kept: {}.", reason);
}
std::optional<std::string> take_render_notes() { return std::exchange(tl_render_note, std::nullopt); }

void set_faint_nebula_note(std::optional<std::string> note) { tl_faint_nebula_note = std::move(note); }
std::optional<std::string> take_faint_nebula_note() { return std::exchange(tl_faint_nebula_note, std::nullopt); }

}  // namespace nightloom::pipeline

// The decisions between registration and the finished linear stack: chain
// rescue and the correlation fallback, the registration notes, the stack
// method rule and its reason sentences, and the drizzle pass's rules (frame
// minimum, memory budget, notes and the weak-coverage mask).
//
// Every function here is a pure rule over counts and small lists; the
// driver's steps call them and append what they return to the run's log and
// warnings. Nothing allocates more than the lists it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/stack/frame_pass.hpp"
#include "pipeline/stack/process_options.hpp"

namespace nightloom::pipeline {

/// Chain rescue: at least 2 refusals and at least 0.2 x the run's frames.
[[nodiscard]] bool chain_rescue_wanted(std::uint64_t refused, std::uint64_t run_frames) noexcept;

/// "Star matching refused {} of {} frames ..." after a chain rescue.
[[nodiscard]] std::string chain_note(std::uint64_t refused, std::uint64_t others, std::uint64_t linked,
                                     std::uint64_t settled);

/// The correlation fallback: never for disc runs or runs with a ground
/// mask; on after a chain rescue, or when matched (the reference included)
/// is below the run's frames and below 5 or below 0.2 x the run's frames.
[[nodiscard]] bool correlation_fallback(std::uint64_t matched, std::uint64_t run_frames, bool chained,
                                        bool disc_run, bool ground_mask) noexcept;

/// "Star matching aligned {} of {} frames ..." after the pass.
[[nodiscard]] std::string correlation_note(std::uint64_t matched, std::uint64_t selected,
                                           std::uint64_t correlated);

/// Texts the pass's failures leave.
struct FailureTexts {
  std::optional<std::string> warning;  ///< "{} frame{} could not be registered ..."
  std::vector<std::string> notes;      ///< "Not registered: {}" for the first five
};
[[nodiscard]] FailureTexts failure_texts(const FrameBook& book);

/// The mosaic-named warning: `outside` frames beyond the main field of
/// `main_size`, of which those not among the pass's failures (by frame
/// index) overlapped and stacked.
[[nodiscard]] std::string mosaic_warning(std::span<const std::uint64_t> outside, std::uint64_t main_size,
                                         const FrameBook& book);

/// Robust spread of the frame levels: 0 with fewer than 2 levels or a
/// median below 1e-9 in magnitude, else |MAD sigma about the upper median / median|.
[[nodiscard]] float level_spread(std::span<const float> levels);

/// The automatic method for n frames, `trailed` of them trailed.
[[nodiscard]] StackMethod choose_stack_method(std::uint64_t n, std::uint64_t trailed, float spread) noexcept;

/// The reason sentence of a method for n frames.
[[nodiscard]] std::string stack_reason(StackMethod method, std::uint64_t n);

/// "Integration: {} ({})".
[[nodiscard]] std::string integration_note(StackMethod method, std::uint64_t n);

/// The method of a streaming run and its note when the asked-for method
/// needs a cache.
struct StreamingMethod {
  StackMethod method = StackMethod::sigmaClip;
  std::optional<std::string> note;
};
[[nodiscard]] StreamingMethod streaming_method(std::optional<StackMethod> asked);

/// The drizzle accumulator's bytes: (channels + 1) x 4 x scale^2 x W x H,
/// scale clamped to 1..3 (saturating).
[[nodiscard]] std::uint64_t drizzle_memory_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                                                 float scale) noexcept;

/// "Drizzle was skipped: the finer grid would need {GB} GB of memory."
[[nodiscard]] std::string drizzle_skipped_warning(std::uint64_t need_bytes);
/// How that warning opens.
inline constexpr std::string_view drizzle_skipped_opening = "Drizzle was skipped: ";

/// The warning when the finer grid does not fit the memory budget, or none
/// when it fits or the budget is unknown.
[[nodiscard]] std::optional<std::string> drizzle_budget_warning(std::uint64_t width, std::uint64_t height,
                                                                std::uint64_t channels, float scale,
                                                                std::optional<std::uint64_t> budget_bytes);

/// Fewest frames a drizzle pass must place.
inline constexpr std::uint64_t min_placed_frames = 8;
inline constexpr const char* drizzle_abandoned_warning = "Drizzle was abandoned: too few frames could be placed.";

/// The share of the samples offered that the outlier masks left out; 0 when
/// nothing was offered.
[[nodiscard]] double rejected_share(std::uint64_t offered, std::uint64_t left_out) noexcept;

/// "Drizzled {} frames onto a {:.0}% finer grid ..." from the accumulator's
/// weights (divided by max(count, 1)) and the rejection tally.
[[nodiscard]] std::string drizzle_note(std::uint64_t placed, float scale, std::span<const float> weights,
                                       std::uint64_t count, std::uint64_t offered, std::uint64_t left_out);

/// One byte per output pixel: 1 where the weight is below half the median of
/// every 7th weight (element n/2 ascending); all 0 without weights.
[[nodiscard]] std::vector<std::uint8_t> weak_coverage_mask(std::span<const float> weights);

}  // namespace nightloom::pipeline

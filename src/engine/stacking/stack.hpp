// Combination with rejection: the stacked value of one output position (one
// pixel of one channel) from the samples the registered frames hold there.
//
// `combine_position` gathers the finite samples of a position out of a band
// buffer (frame-major, `stride` samples per frame) together with their frames'
// weights; `combine_samples` combines them by one of five methods:
//
//   0 average                 weighted mean of all samples
//   1 median                  upper median, weights ignored
//   2 sigma clipping          iterative rejection about the median
//   3 winsorized clipping     iterative clamping about the median, then
//                             rejection outside the last round's window
//   4 linear fit clipping     a line fitted to the sorted samples gives their
//                             centre and scatter; rejection about the centre
//
// Codes above 4 behave as 4.
//
// Numerics: medians are the element at floor(n/2) in ascending (IEEE total)
// order, never an average of two; the spread is 1.4826 x the upper median of
// the absolute deviations; weighted means accumulate v*w and w in double and
// fall back to the plain single-precision mean when the weights do not sum
// to a positive number.
//
// Determinism: pure functions of their inputs. Memory: callers keep one
// `CombineScratch` per worker and reuse it for every position; nothing is
// allocated per position once the scratch has grown to the frame count.
// Never fails: non-finite samples are left out and counted nowhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace nightloom::stack {

/// Spreads at or below this (single-precision epsilon) count as no spread.
inline constexpr float spread_floor = 1.1920929e-7f;
/// Half-width of the acceptance window about the median when there is no spread.
inline constexpr float substitute_margin = 1e-6f;
/// A line-fit scatter at or below this leaves nothing to reject.
inline constexpr double residual_floor = 1e-12;

inline constexpr std::uint8_t method_average = 0;
inline constexpr std::uint8_t method_median = 1;
inline constexpr std::uint8_t method_sigma_clip = 2;
inline constexpr std::uint8_t method_winsorized_sigma_clip = 3;
inline constexpr std::uint8_t method_linear_fit_clip = 4;

struct CombineParams {
  std::uint64_t iterations = 4;  ///< most rejection rounds a method may run
  float kappa_low = 3.0f;        ///< spreads allowed below the centre
  float kappa_high = 3.0f;       ///< spreads allowed above the centre
  std::uint8_t method = method_sigma_clip;
};

struct CombinedSample {
  float value = 0.0f;       ///< the stacked value
  std::uint32_t used = 0;   ///< samples the method kept
  std::uint32_t finite = 0; ///< finite samples the frames offered
};

/// The band of all frames that positions are gathered from.
struct CombineContext {
  std::size_t frames = 0;
  std::span<const float> band;     ///< frames x stride samples, frame-major
  std::size_t stride = 0;          ///< samples per frame in `band`
  std::span<const float> weights;  ///< one weight per frame
  const CombineParams& params;
};

/// Per-worker lists reused from one position to the next.
struct CombineScratch {
  std::vector<float> values;
  std::vector<float> weights;
  // Working space of the kernels.
  std::vector<float> work;
  std::vector<float> work_weights;
  std::vector<std::uint8_t> kept;
  std::vector<std::uint32_t> order;
  // Working space of combine_positions: the sorting network for
  // `network_frames` frames and the lane-interleaved samples it sorts.
  std::vector<std::uint16_t> network;
  std::size_t network_frames = 0;
  std::vector<float> lanes;
};

/// JSON name of a method code ("average", "median", "sigmaClip",
/// "winsorizedSigmaClip", "linearFitClip"); codes above 4 name method 4.
[[nodiscard]] std::string_view method_name(std::uint8_t code) noexcept;
/// Name shown in the stacking report ("Average", "Median", "Sigma clipping",
/// "Winsorized sigma clipping", "Linear fit clipping").
[[nodiscard]] std::string_view method_display_name(std::uint8_t code) noexcept;
/// The code of a JSON method name, or nothing for an unknown name.
[[nodiscard]] std::optional<std::uint8_t> method_code(std::string_view name) noexcept;

/// Element floor(n/2) of `values` in ascending total order, selected in place
/// (the list is reordered). `values` must not be empty.
[[nodiscard]] float upper_median_in_place(std::span<float> values) noexcept;

/// stats::mad_sigma (1.4826 x the upper median of |v - centre|) of finite
/// values, selected in `work` instead of a fresh copy; 0 for an empty list.
[[nodiscard]] float spread_about(std::span<const float> values, float centre,
                                 std::vector<float>& work);

/// Sorted positions left out at each end of linear fit clipping's line: one
/// from 8 samples on, none below.
[[nodiscard]] constexpr std::size_t order_fit_trim(std::size_t n) noexcept {
  return n >= 8 ? 1 : 0;
}

/// The least-squares slope, against the sorted index over the positions the
/// line is fitted to (order_fit_trim), of the expected order statistics of n
/// samples of unit normal noise (Blom's scores Phi^-1((i + 0.625) /
/// (n + 0.25))). The slope of a line through n sorted samples of noise sigma
/// is sigma times this. 0 for n < 2.
[[nodiscard]] double normal_order_slope(std::size_t n) noexcept;

/// Weighted mean: sum(v*w)/sum(w) in double when sum(w) > 0, otherwise the
/// plain single-precision mean (summed from -0.0 in list order); 0 when empty.
[[nodiscard]] float weighted_mean(std::span<const float> values,
                                  std::span<const float> weights) noexcept;

/// Combines at least one finite sample by `params.method`; may reorder,
/// overwrite or shorten `values` and `weights` (kept in step). Returns
/// (used count, value).
[[nodiscard]] std::pair<std::uint32_t, float> combine_samples(std::vector<float>& values,
                                                              std::vector<float>& weights,
                                                              const CombineParams& params,
                                                              CombineScratch& scratch);
/// As above with a scratch of its own (allocates; for one-off calls).
[[nodiscard]] std::pair<std::uint32_t, float> combine_samples(std::vector<float>& values,
                                                              std::vector<float>& weights,
                                                              const CombineParams& params);

/// Gathers the finite samples of frames 0..frames-1 at `position`
/// (band[position + i*stride]) with their weights and combines them into `out`.
/// The caller guarantees every index formed lies inside band and weights.
void combine_position(CombinedSample& out, const CombineContext& context, CombineScratch& scratch,
                      std::size_t position);

/// Combines positions first .. first + out.size() - 1 into `out`, bit for bit
/// as combine_position does one at a time. Average, median and sigma clipping
/// over at most `batch_max_frames` frames take several neighbouring positions
/// per pass: the samples of eight positions are sorted side by side by one
/// sorting network, after which every clipping round is a narrowing of a
/// sorted range. Other methods and leftover positions go one at a time.
/// `narrow_lanes_only` keeps to the four-lane form that every x86-64 runs
/// (the eight-lane form needs AVX2); both give the same bits.
void combine_positions(std::span<CombinedSample> out, const CombineContext& context, CombineScratch& scratch,
                       std::size_t first, bool narrow_lanes_only = false);

/// Which of one position's samples `params.method` keeps: `values` holds one
/// sample a frame (non-finite: none), and `kept[i]` becomes 1 where frame i's
/// sample is finite and kept, 0 elsewhere. The clipping methods keep what
/// their last round's window holds, as combine_samples does (weights play no
/// part in which samples a method keeps); average and median keep every
/// finite sample. Returns how many were kept.
std::size_t kept_frames(std::span<const float> values, const CombineParams& params,
                        CombineScratch& scratch, std::span<std::uint8_t> kept);

/// The values a position's sigma clipping keeps: exactly its finite samples
/// v with lo <= v <= hi (lo above hi when it keeps none).
struct KeptValues {
  float lo = 0.0f;
  float hi = 0.0f;
};

/// For positions 0 .. out.size() - 1 of `context`, the values sigma
/// clipping (with the context's parameters) keeps, as combine_positions
/// keeps them: side by side where it sorts with a network, one at a time
/// elsewhere.
void sigma_clip_ranges(std::span<KeptValues> out, const CombineContext& context,
                       CombineScratch& scratch, bool narrow_lanes_only = false);

/// Largest frame count that combine_positions sorts with a network.
inline constexpr std::size_t batch_max_frames = 256;

}  // namespace nightloom::stack

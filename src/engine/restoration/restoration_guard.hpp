// The restoration guard: compares the luminance before a restoration with
// the luminance after it (and optionally a reference for faint stars) by
// nine measures, and gives every measure with the sentences of the tests
// that failed. The caller keeps a restoration only when `reasons` is absent.
//
// Input:        planes of width x height f32, row-major, never changed.
// Output:       a GuardReport; measures with nothing to measure are 0.
// Determinism:  blurs on the pool, scans sequential; identical for any
//               thread count.
// Failures:     none.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace nightloom::single_frame {

struct GuardReport {
  std::size_t faint_checked = 0;
  std::size_t new_peaks = 0;
  std::size_t output_peaks = 0;
  std::size_t bright_lost = 0;
  std::size_t bright_checked = 0;
  float pixel_noise = 0;
  float block_noise = 0;
  float block_change = 0;
  float sky_shift = 0;
  float sky_light = 0;
  float flat_texture = 0;
  float hollow_cores = 0;
  float faint_faded = 0;
  float sky_structure = 0;
  std::optional<std::string> reasons;
};

[[nodiscard]] GuardReport guard_restoration(std::span<const float> input, std::span<const float> output,
                                            std::optional<std::span<const float>> reference,
                                            std::size_t width, std::size_t height);

/// The one-line summary of every measure.
[[nodiscard]] std::string guard_summary(const GuardReport& report);

/// ceil(0.02 x peaks) + 3 and ceil(0.05 x checked), in single precision.
[[nodiscard]] std::size_t new_peak_allowance(std::size_t output_peaks);
[[nodiscard]] std::size_t bright_loss_allowance(std::size_t bright_checked);

}  // namespace nightloom::single_frame

// Robust measures on single planes that judge what a restoration did:
// spreads and noise levels, block means, band-pass planes, point-like peaks
// with their heights, a grid that answers whether a peak lies near a
// position, and the share of sky tiles that gained structure.
//
// Input:        planes of width x height f32, row-major, never changed.
// Medians:      the element at index n/2 in the IEEE total order (the upper
//               of the two middle values for even n), unless said otherwise.
// Blurs:        the shared Gaussian blur (planetary::gaussian_blur).
// Determinism:  pure functions; blurs on the pool, scans sequential.
// Failures:     none; empty inputs give 0 or nothing.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace nightloom::single_frame {

struct Peak {
  std::size_t x = 0;
  std::size_t y = 0;
  float height = 0;
};

/// 1.4826 x the median of |v - median|; 0 for an empty list.
[[nodiscard]] float mad_sigma(std::vector<float> values);

/// MAD sigma of the finite differences value(x+1) - value(x) at columns 0,
/// step, 2 step, ... below width - 1, divided by sqrt 2.
[[nodiscard]] float neighbour_noise(std::span<const float> plane, std::size_t width,
                                    std::size_t height, std::size_t step);

/// Means of 4x4 blocks (non-finite samples count as 0), floor(w/4) x floor(h/4).
[[nodiscard]] std::vector<float> block_average4(std::span<const float> plane, std::size_t width,
                                                std::size_t height);

/// blur(sigma 1) - blur(sigma 4).
[[nodiscard]] std::vector<float> band_pass_1_4(std::size_t width, std::size_t height,
                                               std::span<const float> plane);
/// blur(sigma 4) - blur(sigma 16).
[[nodiscard]] std::vector<float> band_pass_4_16(std::size_t width, std::size_t height,
                                                std::span<const float> plane);

/// Noise that survives a blur of sigma 1, from pairs four columns apart.
[[nodiscard]] float noise_sigma(std::span<const float> plane, std::size_t width, std::size_t height);

/// Strict 5x5 maxima of the sigma-1 blur at least noise x k above their
/// ring base and at least 0.35 of their unblurred height; row by row.
[[nodiscard]] std::vector<Peak> find_peaks(std::span<const float> plane, std::size_t width,
                                           std::size_t height, float noise, float k);

struct PeakGrid {
  std::vector<std::vector<std::pair<float, float>>> cells;
  std::size_t cell = 8;
  std::size_t columns = 0;
  std::size_t rows = 0;

  [[nodiscard]] static PeakGrid build(const std::vector<Peak>& peaks, std::size_t width,
                                      std::size_t height);
};

/// A peak of the grid within 2.5 px (inclusive) of (x, y).
[[nodiscard]] bool has_peak_near(const PeakGrid& grid, float x, float y);

/// plane(x, y) minus the median of the samples at Chebyshev distance 3
/// inside the plane (minus 0 without any).
[[nodiscard]] float peak_height(std::span<const float> plane, std::size_t width, std::size_t height,
                                std::size_t x, std::size_t y);

/// The share of dark, star-free 64 px tiles whose 4-16 px band structure grew.
[[nodiscard]] float sky_structure_share(std::span<const float> input, std::span<const float> output,
                                        std::size_t width, std::size_t height,
                                        const std::vector<Peak>& input_peaks, float noise);

}  // namespace nightloom::single_frame

// The wavelet transform with holes (a trous): a plane is split into detail
// layers of growing scale and a smooth residual whose sum gives the plane back.
//
// Smoothing:    the B3 spline (1/16, 1/4, 3/8, 1/4, 1/16) at offsets -2s, -s, 0,
//               +s, +2s, rows first, then columns; each sample sums its five
//               products in that order starting from 0.0f. Position j on an axis
//               of length N reads m = |j|, reflected once more to 2*(N-1) - m
//               when m >= N, then clamped to 0..N-1.
// Layers:       layer i = (plane smoothed i times) - (smoothed i + 1 times), hole
//               step 2^i; finest first. The residual is the last smoothing.
// Input:        w*h samples of one plane, row-major, any values.
// Output:       new planes; the input is unchanged. A plane whose length is not
//               width*height gives empty planes. Zero levels give no layers and
//               a residual equal to the plane; more than `max_levels` levels are
//               capped there, so hole steps stay far from any integer limit.
// Determinism:  bit-identical for any thread count (no reductions).
// Memory:       one plane per layer plus the residual, and one intermediate
//               plane reused by every level; a single smoothing into a
//               plane of the caller's needs a few rows, not a second plane.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace nightloom::wavelet {

/// Levels beyond this are not made: the hole step 2^29 of the last one already
/// exceeds any picture side, and every further level would be another plane.
inline constexpr std::size_t max_levels = 30;

struct WaveletLayers {
  /// Detail layers, finest first, each w*h samples.
  std::vector<std::vector<float>> layers;
  /// What remains after the last smoothing, w*h samples.
  std::vector<float> residual;
};

/// One smoothing with hole step `step` (0 is allowed: all taps read the sample itself).
[[nodiscard]] std::vector<float> atrous_smooth(std::span<const float> plane, std::size_t width,
                                               std::size_t height, std::size_t step);

/// The same smoothing written into `out`, which must hold width*height
/// samples (it is not read first) and must not be the plane itself. No
/// second plane is needed: the column pass works in place on `out`, band
/// by band, keeping a few rows a band (all rows of a picture no taller
/// than 2 * step + 1). False, writing nothing, when a size does not match.
bool atrous_smooth_into(std::span<const float> plane, std::size_t width, std::size_t height,
                        std::size_t step, std::span<float> out);

/// The same smoothing with its row pass held in `rows` (width*height
/// samples, neither the plane nor `out`): one plane more, and no copies of
/// the in-place column pass, for callers that smooth planes of a band's
/// size. Same bits. False, writing nothing, when a size does not match or
/// planes coincide.
bool atrous_smooth_into(std::span<const float> plane, std::size_t width, std::size_t height,
                        std::size_t step, std::span<float> out, std::span<float> rows);

/// min(levels, max_levels) layers and the residual.
[[nodiscard]] WaveletLayers decompose(std::span<const float> plane, std::size_t width,
                                      std::size_t height, std::size_t levels);

/// decompose() into `out`, reusing the planes `out` already holds (and
/// `rows` for the intermediate plane) when they have the plane's length:
/// for callers that split many planes of one size, so the memory is
/// allocated and faulted in once. Same results as decompose().
void decompose_into(std::span<const float> plane, std::size_t width, std::size_t height, std::size_t levels,
                    WaveletLayers& out, std::vector<float>& rows);

/// The split into caller-owned planes: layers.size() levels (at most
/// `max_levels`), layer i into layers[i], the residual into `residual`, the
/// row pass into `rows`; every plane holds width*height samples and is
/// written before it is read. The plane itself is read in place (no copy).
/// Same bits as decompose(). False, writing nothing, when a size does not
/// match or there are too many levels.
bool decompose_into_planes(std::span<const float> plane, std::size_t width, std::size_t height,
                           std::span<const std::span<float>> layers, std::span<float> residual,
                           std::span<float> rows);

/// The residual plus every layer in order, finest first: sample k becomes
/// layer[k] + out[k] (over the length the two share).
[[nodiscard]] std::vector<float> reconstruct(const WaveletLayers& layers);

}  // namespace nightloom::wavelet

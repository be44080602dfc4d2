// Captures and scorers for the lucky-stack tests and benchmarks: a textured
// disc whose seeing differs by quadrant and frame (each region sharp part
// of the time), a colour disc recorded as a Bayer mosaic, and the MTF50 of
// a stack against its truth.
//
// Determinism: every random draw comes from Rng::stream(seed, frame), so a
// capture is bit-identical for any thread count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/planetary/planetary_records.hpp"
#include "imagebuf/imagebuf.hpp"
#include "support/planet_capture.hpp"

namespace nightloom::testsupport {

struct QuadrantSeeing {
  std::size_t size = 128;        ///< square frames
  std::size_t frames = 96;
  double sharp_sigma = 0.7;      ///< blur of a quadrant in good seeing
  double soft_sigma = 2.2;       ///< otherwise
  double sharp_share = 0.25;     ///< chance that a quadrant is sharp in a frame
  double jitter_px = 1.5;
  double warp_px = 0.8;          ///< local warp amplitude
  double sky = 0.06;             ///< pedestal added before the noise
  double photons = 2000;
  double read_noise = 0.004;
  std::uint64_t seed = 21;
};

struct QuadrantVideo {
  std::vector<ImageBuf> frames;
  std::vector<SurfaceFrameTruth> truth;
  std::vector<std::array<double, 4>> blur;  ///< per quadrant: top-left, top-right, bottom-left, bottom-right
  SceneTexture tex;
};

[[nodiscard]] QuadrantVideo quadrant_seeing_video(const QuadrantSeeing& q);

/// Grades for frames whose disc sits at `centre` moved by each truth's
/// shift; sharpness = minus the mean blur, every frame selected.
[[nodiscard]] std::vector<PlanetaryFrameGrade> truth_grades(const QuadrantVideo& v,
                                                            std::array<double, 2> centre);

/// A three-plane disc whose chroma (R - B) / (R + G + B) follows horizontal
/// bands, seen through jitter and seeing, as one-plane RGGB mosaics; the
/// colour truth of frame 0's geometry comes back with it.
struct MosaicCapture {
  std::vector<ImageBuf> mosaics;
  ImageBuf truth;  ///< three planes, unshifted and sharp
  std::vector<std::array<double, 2>> shifts;
  std::vector<double> blur;
};
[[nodiscard]] MosaicCapture colour_mosaic_capture(std::size_t size, std::size_t frames,
                                                  std::uint64_t seed);

/// (R - B) / (R + G + B) at every pixel of a three-plane picture.
[[nodiscard]] std::vector<double> chroma(const ImageBuf& rgb);

/// Pearson correlation of two lists over the listed indices.
[[nodiscard]] double correlation(const std::vector<double>& a, const std::vector<double>& b,
                                 const std::vector<std::size_t>& at);

/// The spatial frequency (cycles per pixel of the truth's grid) where the
/// radial transfer Re sum F(S)F(T)* / sum |F(T)|^2 first falls below 0.5;
/// S and T are plane 0 of the stack (reduced to the truth's grid when
/// larger, gain and offset fitted) and of the truth, over a Hann-windowed
/// square of side `side` (a power of two) centred on (cx, cy), in bins of
/// 0.02 cycles/px. 0.5 when it never falls below.
[[nodiscard]] double mtf50(const ImageBuf& stack, const ImageBuf& truth, double cx, double cy,
                           std::size_t side);

/// An oblate, banded gas giant with fine surface detail, under evolving
/// seeing: per-frame blur sigma log-normal round `blur_median` (AR(1) in
/// time), varying `field_low`..`field_high` times across the frame along a
/// per-frame direction; smooth local warps, jitter plus a drift, shot and
/// read noise.
struct GasGiantCapture {
  std::size_t width = 640;
  std::size_t height = 480;
  std::size_t frames = 2000;
  double radius_px = 96;
  double oblateness = 0.935;      ///< polar over equatorial radius
  double blur_median = 1.9;
  double blur_log_sigma = 0.321;  ///< best 1% near 0.9 px at the median 1.9
  double blur_ar = 0.9;
  double field_low = 0.75, field_high = 1.35;
  double warp_amp_px = 1.1;       ///< sinusoidal amplitude (rms 1.1 px over both axes)
  double warp_wavelength_px = 90; ///< cells of about 45 px
  double jitter_px = 2.5;
  double drift_px = 12;           ///< along x over the whole capture
  double photons = 2000;          ///< at a sample of 1
  double read_noise = 0.0015;
  std::uint64_t seed = 77;
};

struct GasGiantFrame {
  SurfaceFrameTruth truth;  ///< shift and warp (blur unused)
  double blur = 0;
  double field_angle = 0;
};

[[nodiscard]] SceneTexture gas_giant_texture(const GasGiantCapture& c);
[[nodiscard]] std::vector<GasGiantFrame> gas_giant_frames(const GasGiantCapture& c);
/// Frame i (noisy unless `clean`); one plane.
[[nodiscard]] ImageBuf render_gas_giant(const SceneTexture& tex, const GasGiantCapture& c,
                                        const GasGiantFrame& f, std::uint64_t index, bool clean);

}  // namespace nightloom::testsupport

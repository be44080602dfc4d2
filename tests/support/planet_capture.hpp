// Planetary captures for the stacking tests, built on planet_scene's
// videos: sensor noise (Poisson shot noise and Gaussian read noise),
// 8- or 16-bit quantisation, RGGB mosaics, SER files of the result, an
// in-memory frame source (with frames that fail to read or carry NaN
// samples), and scorers that judge a stack against the clean scene.
//
// Determinism: every random draw comes from Rng::stream(seed, frame), so a
// capture is bit-identical for any thread count.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <set>
#include <vector>

#include "engine/planetary/frame_source.hpp"
#include "imagebuf/imagebuf.hpp"
#include "support/planet_scene.hpp"

namespace nightloom::testsupport {

struct SensorModel {
  double photons_at_white = 0;  ///< 0: no shot noise
  double read_noise = 0;        ///< standard deviation, in units of white
  int bits = 0;                 ///< 8 or 16 quantise; 0 keeps floats
};

/// Each sample: Poisson(v * photons) / photons, plus read noise, clamped to
/// 0..1 and rounded to the bit depth (in place).
void apply_sensor(ImageBuf& frame, const SensorModel& sensor, std::uint64_t seed,
                  std::uint64_t frame_index);

/// A SER file of the frames: one-plane frames as mono (or as an RGGB mosaic
/// header when `rggb`), at 8 or 16 bits (little-endian).
void write_planet_ser(const std::filesystem::path& path, const std::vector<ImageBuf>& frames,
                      int bits, bool rggb);

/// Frames held in memory; the listed indices fail to read ("the video is
/// damaged or incomplete").
class MemoryFrames final : public planetary::FrameSource {
 public:
  explicit MemoryFrames(std::vector<ImageBuf> frames, std::set<std::uint64_t> failing = {})
      : frames_(std::move(frames)), failing_(std::move(failing)) {}
  [[nodiscard]] std::uint64_t frame_count() const override { return frames_.size(); }
  [[nodiscard]] std::expected<ImageBuf, VideoError> read(std::uint64_t index) const override;

 private:
  std::vector<ImageBuf> frames_;
  std::set<std::uint64_t> failing_;
};

/// RMS of (a - (gain * b + offset)) over the box of plane 0, the gain and
/// offset fitted by least squares; non-finite pairs are left out.
[[nodiscard]] double rms_after_fit(const ImageBuf& a, const ImageBuf& b,
                                   std::array<std::size_t, 4> box);

/// Correlation of the band-pass (difference of Gaussians, sigma 1 and 3)
/// of plane 0 of the two pictures over the box.
[[nodiscard]] double bandpass_correlation(const ImageBuf& a, const ImageBuf& b,
                                          std::array<std::size_t, 4> box);

/// Spearman rank correlation of two equally long lists.
[[nodiscard]] double spearman(const std::vector<double>& a, const std::vector<double>& b);

}  // namespace nightloom::testsupport

namespace nightloom::testsupport {

/// A scene with detail in every direction (random soft spots, a crater-like
/// field), optionally inside a limb-darkened disc, sampled from a 2x texture.
struct TexturedScene {
  std::size_t width = 128;
  std::size_t height = 128;
  double disc_radius_px = 0;  ///< 0: the surface fills the frame
  double disc_x = 0, disc_y = 0;
  double base = 0.5;          ///< surface level
  double contrast = 0.08;     ///< spot amplitudes are drawn from +-contrast
  std::size_t spots = 0;     ///< 0: one per 12 square pixels of the scene
  std::uint64_t seed = 7;
};

/// The 2x texture of a scene (width*2 x height*2, margin included).
struct SceneTexture {
  TexturedScene scene;
  std::size_t margin_px = 32;  ///< scene pixels beyond every frame edge
  ImageBuf texture;            ///< one plane
};
[[nodiscard]] SceneTexture make_texture(const TexturedScene& scene);

/// The truth of one frame: what lies at p in the scene lies at
/// p + shift + warp(p) in the frame.
struct SurfaceFrameTruth {
  double shift_x = 0, shift_y = 0;
  double warp_amp_px = 0, warp_wavelength_px = 80, phase_x = 0, phase_y = 0;
  double blur_sigma_px = 0;
};
[[nodiscard]] std::array<double, 2> surface_warp(const SurfaceFrameTruth& t, double x, double y);

/// One frame (one plane, clean): the scene point that lands on each pixel,
/// found by inverting the warp, then blurred by the frame's seeing.
[[nodiscard]] ImageBuf render_surface_frame(const SceneTexture& tex, const SurfaceFrameTruth& t);

}  // namespace nightloom::testsupport

namespace nightloom::testsupport {

/// A planet video whose seeing varies in time and in space: frame k is the
/// scene (its own blur ignored) shifted by a random jitter and blurred by a
/// Gaussian whose sigma runs linearly across the columns from
/// sigma_k * (1 - spread / 2) at the left edge to sigma_k * (1 + spread / 2)
/// at the right (two blurs blended by column), then the sensor model.
struct SeeingVideoOptions {
  std::size_t frame_count = 300;
  double sigma_min_px = 0.5;   ///< per-frame sigma_k, drawn uniformly
  double sigma_max_px = 3.0;
  double spread = 0.5;         ///< relative change of sigma across the frame
  double jitter_px = 1.5;      ///< standard deviation of the shift, each axis
  SensorModel sensor;
  std::uint64_t seed = 5;
};

struct SeeingVideo {
  std::vector<ImageBuf> frames;
  std::vector<double> sigma_px;                   ///< sigma_k, the frame's blur at its centre
  std::vector<std::array<double, 2>> shift_px;    ///< x, y
};

[[nodiscard]] SeeingVideo render_seeing_video(std::size_t width, std::size_t height,
                                              std::size_t channels, const PlanetScene& scene,
                                              const SeeingVideoOptions& options);

/// The RGGB Bayer mosaic of a picture of three planes (red at even rows and
/// columns, blue at odd rows and columns), one plane.
[[nodiscard]] ImageBuf mosaic_rggb(const ImageBuf& rgb);

}  // namespace nightloom::testsupport

// Planet videos of a turning globe (globe_scene) as SER files: frame k is
// the globe at time start_s + k * frame_s (turned as it would in that time)
// shifted by a uniform jitter of up to `jitter_px` each way, with Gaussian
// noise, quantised to 8 bits, mono. A trailer of UTC timestamps is written
// when `stamp_start_ms` is given.
//
// Determinism: the jitter and the noise come from Rng::stream(seed, frame).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "imagebuf/imagebuf.hpp"
#include "support/globe_scene.hpp"

namespace nightloom::testsupport {

struct GlobeVideoOptions {
  std::size_t width = 160;
  std::size_t height = 160;
  std::size_t frame_count = 16;
  double start_s = 0.0;    ///< scene time of frame 0
  double frame_s = 0.02;   ///< scene time between frames
  double jitter_px = 0.0;  ///< shifts drawn uniformly from +-jitter_px, each axis
  double noise = 0.02;     ///< Gaussian sigma, units of white
  std::uint64_t seed = 11;
  std::optional<std::int64_t> stamp_start_ms;  ///< frame k stamped at start + k * frame_s

  /// The default video starting at scene time `start_s`, stamped from
  /// `epoch_ms` (the Unix time of scene time 0) on.
  [[nodiscard]] static GlobeVideoOptions stamped(double start_s, std::uint64_t seed, std::int64_t epoch_ms) {
    GlobeVideoOptions o;
    o.start_s = start_s;
    o.seed = seed;
    o.stamp_start_ms = epoch_ms + static_cast<std::int64_t>(start_s * 1000.0);
    return o;
  }
};

struct GlobeVideo {
  std::vector<ImageBuf> frames;
  std::vector<std::array<double, 2>> shifts;  ///< per frame, x and y
};

/// The frames (one plane, 0..1, quantised to 8 bits).
[[nodiscard]] GlobeVideo render_globe_video(const GlobeScene& scene, const GlobeVideoOptions& options);

/// Writes one-plane frames (0..1) as an 8-bit mono SER; with a start, a
/// trailer stamps frame k at start + k * frame_s.
void write_mono_ser(const std::filesystem::path& path, const std::vector<ImageBuf>& frames,
                    std::optional<std::int64_t> stamp_start_ms, double frame_s);

/// Writes the video as an 8-bit mono SER (with the trailer when stamped).
GlobeVideo write_globe_video(const std::filesystem::path& path, const GlobeScene& scene,
                             const GlobeVideoOptions& options);

}  // namespace nightloom::testsupport

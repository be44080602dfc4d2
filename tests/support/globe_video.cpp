/*
 * Renders a turning globe as a run of noisy 8-bit frames and stores such runs as SER files. Each
 * frame is drawn from the scene at its own time and moved by its own jitter; the pictures and the
 * shifts used come back together, so a test can compare measured motion with the truth. The writer
 * turns the same frames into bytes, so file and returned frames hold equal levels.
 */
#include "support/globe_video.hpp"

#include <algorithm>
#include <cmath>

#include "support/rng.hpp"
#include "support/video_files.hpp"

namespace nightloom::testsupport {

GlobeVideo render_globe_video(const GlobeScene& scene, const GlobeVideoOptions& o) {
  GlobeVideo v;
  for (std::size_t k = 0; k < o.frame_count; ++k) {
    Rng rng = Rng::stream(o.seed, k);
    GlobeScene s = scene;
    // The x shift is drawn before y, and both before the noise, so this order fixes what a seed
    // gives. Without jitter nothing is drawn and the noise starts the stream.
    const double dx = o.jitter_px > 0 ? rng.uniform(-o.jitter_px, o.jitter_px) : 0.0;
    const double dy = o.jitter_px > 0 ? rng.uniform(-o.jitter_px, o.jitter_px) : 0.0;
    s.cx += dx;
    s.cy += dy;
    s.time_s = o.start_s + o.frame_s * static_cast<double>(k);
    ImageBuf f = render_globe(o.width, o.height, 1, s);
    for (float& x : f.data) {
      const double noisy = static_cast<double>(x) + (o.noise > 0 ? rng.normal(0.0, o.noise) : 0.0);
      // Clamping comes before rounding, so noise cannot leave 0..255. A value of 0.5 becomes
      // 127.5, rounds to level 128 and is kept as 128 / 255 = 0.50196.
      x = static_cast<float>(std::lround(std::clamp(noisy, 0.0, 1.0) * 255.0) / 255.0);
    }
    v.frames.push_back(std::move(f));
    v.shifts.push_back({dx, dy});
  }
  return v;
}

// Sizes come from the first frame, so an empty list throws from at(0), and the frames must share
// one size.
void write_mono_ser(const std::filesystem::path& path, const std::vector<ImageBuf>& frames,
                    std::optional<std::int64_t> stamp_start_ms, double frame_s) {
  SerHeader h;
  h.width = static_cast<std::uint32_t>(frames.at(0).width);
  h.height = static_cast<std::uint32_t>(frames.at(0).height);
  h.frame_count = static_cast<std::uint32_t>(frames.size());
  std::vector<Bytes> stored;
  for (const ImageBuf& f : frames) {
    Bytes b;
    b.reserve(f.plane_size());
    for (float x : f.plane(0)) b.push_back(static_cast<std::uint8_t>(std::lround(std::clamp(x, 0.0f, 1.0f) * 255.0f)));
    stored.push_back(std::move(b));
  }
  Bytes trailer;
  if (stamp_start_ms) {
    for (std::size_t k = 0; k < frames.size(); ++k) {
      // Each stamp is worked out from k, so rounding does not build up: at 0.02 s, frame 3 lies 60
      // ms after the start.
      const auto ms = *stamp_start_ms + static_cast<std::int64_t>(std::llround(frame_s * 1000.0 * static_cast<double>(k)));
      put_le64(trailer, static_cast<std::uint64_t>(ms) * 10000 + 621355968000000000ULL);
    }
  }
  write_file_bytes(path, ser_bytes(h, stored, trailer));
}

GlobeVideo write_globe_video(const std::filesystem::path& path, const GlobeScene& scene,
                             const GlobeVideoOptions& o) {
  GlobeVideo v = render_globe_video(scene, o);
  write_mono_ser(path, v.frames, o.stamp_start_ms, o.frame_s);
  return v;
}

}  // namespace nightloom::testsupport

/*
 * Writes a planetary SER file row by row without holding the frames in memory. One disc is
 * rendered once; each frame reads it through a whole-pixel offset, adds cheap noise and sends
 * 8-bit rows straight to the stream.
 */
#include "support/jittered_capture.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <vector>

#include "support/planet_scene.hpp"
#include "support/video_files.hpp"

namespace nightloom::testsupport {

bool write_jittered_capture(const std::filesystem::path& path, std::size_t width, std::size_t height,
                            std::size_t channels, double disc_radius_px, std::size_t frames) {
  PlanetScene scene =
      disc_scene(static_cast<double>(width) / 2.0, static_cast<double>(height) / 2.0, disc_radius_px);
  scene.planet.band_count = 6;
  scene.planet.band_contrast = 0.3;
  scene.planet.blur_sigma_px = 1.2;
  const ImageBuf disc = render_scene(width, height, 1, scene);
  const std::span<const float> plane = disc.plane(0);
  std::ofstream out(path, std::ios::binary);
  SerHeader header;
  // In SER files colour id 100 means RGB and 0 means mono.
  header.colour_id = channels == 3 ? 100 : 0;
  header.width = static_cast<std::uint32_t>(width);
  header.height = static_cast<std::uint32_t>(height);
  header.frame_count = static_cast<std::uint32_t>(frames);
  // Only the header is built here, with no frames passed; the pixel rows must follow it directly
  // and match the frame count it announces.
  const Bytes head = ser_bytes(header, {});
  out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  std::vector<std::uint8_t> row(width * channels);
  // The state runs on through all rows and frames, so frames that share an offset still differ in
  // noise. An xorshift state must not be zero, or it stays zero.
  std::uint64_t noise = 0x9e3779b97f4a7c15ULL;
  const auto last_x = static_cast<long>(width) - 1, last_y = static_cast<long>(height) - 1;
  for (std::size_t f = 0; f < frames; ++f) {
    // Offsets walk a 5 x 5 grid and repeat after 25 frames: frame 0 gives (-2, -2), frame 7 gives
    // (0, -1).
    const long dx = static_cast<long>(f % 5) - 2, dy = static_cast<long>((f / 5) % 5) - 2;
    for (long y = 0; y <= last_y; ++y) {
      // Reads past the border repeat the edge row; columns do the same.
      const auto sy = static_cast<std::size_t>(std::clamp(y + dy, 0L, last_y));
      for (long x = 0; x <= last_x; ++x) {
        const auto sx = static_cast<std::size_t>(std::clamp(x + dx, 0L, last_x));
        noise ^= noise << 13;  // xorshift: a little noise, the same on every run
        noise ^= noise >> 7;
        noise ^= noise << 17;
        // The low byte gives noise within 0.005 either way, a little over one 8-bit level.
        const float v = plane[sy * width + sx] + 0.01f * (static_cast<float>(noise & 0xff) / 255.0f - 0.5f);
        const auto level = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
        std::fill_n(row.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(x) * channels), channels,
                    level);
      }
      out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
    }
  }
  // A failed open or write leaves the stream in a failed state, so this one test covers all the
  // steps.
  return static_cast<bool>(out);
}

}  // namespace nightloom::testsupport

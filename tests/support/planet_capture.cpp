/*
 * Renders planet and surface videos with known truth, degrades them like a camera would, and
 * scores results against the clean picture. Surface frames come from one texture, made once and
 * then sampled through each frame's shift and warp. Seeing videos render the planet scene anew per
 * frame, blur it and pass it through the sensor model. The frames can then be stored as a SER file
 * or served from memory, and the scorers compare plane 0 of two pictures inside a box given as
 * left, top, right, bottom, with the last two exclusive.
 */
#include "support/planet_capture.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <gtest/gtest.h>

#include "engine/pixels/blur.hpp"
#include "support/rng.hpp"
#include "support/video_files.hpp"

namespace nightloom::testsupport {

void apply_sensor(ImageBuf& frame, const SensorModel& sensor, std::uint64_t seed,
                  std::uint64_t frame_index) {
  // Each frame has its own stream, so its noise does not depend on which frames were processed
  // before it.
  Rng rng = Rng::stream(seed, frame_index);
  const double levels = sensor.bits == 8 ? 255.0 : sensor.bits == 16 ? 65535.0 : 0.0;
  for (float& v : frame.data) {
    double x = v;
    if (sensor.photons_at_white > 0) {
      // Shot noise grows with the signal: a sample of 0.25 at 100 photons has mean 25 and
      // deviation 5, which is 0.05 after dividing back. Negative samples count as zero, since a
      // Poisson mean cannot be negative.
      x = static_cast<double>(rng.poisson(std::max(x, 0.0) * sensor.photons_at_white)) /
          sensor.photons_at_white;
    }
    if (sensor.read_noise > 0) x += rng.normal(0.0, sensor.read_noise);
    // Clamping follows the noise and precedes the rounding, so the result is always one of the
    // codes the bit depth can hold.
    x = std::clamp(x, 0.0, 1.0);
    if (levels > 0) x = std::round(x * levels) / levels;
    v = static_cast<float>(x);
  }
}

void write_planet_ser(const std::filesystem::path& path, const std::vector<ImageBuf>& frames,
                      int bits, bool rggb) {
  // The header takes its size from the first frame, so there must be one, and the others must
  // share its dimensions.
  ASSERT_FALSE(frames.empty());
  SerHeader h;
  h.colour_id = rggb ? 8 : 0;
  h.little_endian = 1;
  h.width = static_cast<std::uint32_t>(frames[0].width);
  h.height = static_cast<std::uint32_t>(frames[0].height);
  h.depth = static_cast<std::uint32_t>(bits);
  h.frame_count = static_cast<std::uint32_t>(frames.size());
  std::vector<Bytes> stored;
  stored.reserve(frames.size());
  for (const ImageBuf& f : frames) {
    Bytes b;
    const std::span<const float> p = f.plane(0);
    b.reserve(p.size() * (bits == 8 ? 1 : 2));
    for (const float v : p) {
      const double c = std::clamp(static_cast<double>(v), 0.0, 1.0);
      if (bits == 8) {
        b.push_back(static_cast<std::uint8_t>(std::lround(c * 255.0)));
      } else {
        // The byte order written here has to agree with the little_endian flag set in the header.
        put_le16(b, static_cast<std::uint16_t>(std::lround(c * 65535.0)));
      }
    }
    stored.push_back(std::move(b));
  }
  write_file_bytes(path, ser_bytes(h, stored));
}

std::expected<ImageBuf, VideoError> MemoryFrames::read(std::uint64_t index) const {
  // The range test comes first, so a listed failing index beyond the end reports out of range, not
  // damage.
  if (index >= frames_.size()) return std::unexpected(VideoError::frame_out_of_range(index, frames_.size()));
  if (failing_.contains(index)) return std::unexpected(VideoError::damaged());
  return frames_[index].clone();
}

// Two passes over the box: the first gathers the sums for the fit, the second measures what the
// fit leaves. Both must skip the same non-finite pairs, or n would not match the residuals.
double rms_after_fit(const ImageBuf& a, const ImageBuf& b, std::array<std::size_t, 4> box) {
  double n = 0, sa = 0, sb = 0, sab = 0, sbb = 0;
  for (std::size_t y = box[1]; y < box[3]; ++y) {
    for (std::size_t x = box[0]; x < box[2]; ++x) {
      const double va = a.at(0, x, y), vb = b.at(0, x, y);
      if (!std::isfinite(va) || !std::isfinite(vb)) continue;
      n += 1;
      sa += va;
      sb += vb;
      sab += va * vb;
      sbb += vb * vb;
    }
  }
  if (n < 2) return NAN;
  const double var_b = sbb - sb * sb / n;
  // A flat b has no slope to fit, so the gain is 0 and the result is the spread of a about its
  // mean. For b = 1, 2, 3 and a = 3, 5, 7: var_b = 2, gain = (34 - 30) / 2 = 2, offset = 1,
  // residual 0.
  const double gain = var_b > 0 ? (sab - sa * sb / n) / var_b : 0.0;
  const double offset = (sa - gain * sb) / n;
  double se = 0;
  for (std::size_t y = box[1]; y < box[3]; ++y) {
    for (std::size_t x = box[0]; x < box[2]; ++x) {
      const double va = a.at(0, x, y), vb = b.at(0, x, y);
      if (!std::isfinite(va) || !std::isfinite(vb)) continue;
      const double d = va - (gain * vb + offset);
      se += d * d;
    }
  }
  return std::sqrt(se / n);
}

double bandpass_correlation(const ImageBuf& a, const ImageBuf& b, std::array<std::size_t, 4> box) {
  // The difference drops pixel-scale noise and broad shading, leaving detail of a few pixels. The
  // whole plane is blurred before the box is cut, so samples at the box edge still see their true
  // neighbours.
  auto band = [](const ImageBuf& p) {
    const auto fine = planetary::gaussian_blur(p.plane(0), p.width, p.height, 1.0f);
    const auto coarse = planetary::gaussian_blur(p.plane(0), p.width, p.height, 3.0f);
    std::vector<double> out(fine.size());
    for (std::size_t i = 0; i < fine.size(); ++i) out[i] = fine[i] - coarse[i];
    return out;
  };
  const auto ba = band(a), bb = band(b);
  double n = 0, sa = 0, sb = 0, sab = 0, saa = 0, sbb = 0;
  for (std::size_t y = box[1]; y < box[3]; ++y) {
    for (std::size_t x = box[0]; x < box[2]; ++x) {
      const double va = ba[y * a.width + x], vb = bb[y * b.width + x];
      n += 1;
      sa += va;
      sb += vb;
      sab += va * vb;
      saa += va * va;
      sbb += vb * vb;
    }
  }
  const double cov = sab - sa * sb / n;
  return cov / std::sqrt((saa - sa * sa / n) * (sbb - sb * sb / n));
}

double spearman(const std::vector<double>& a, const std::vector<double>& b) {
  // Sorts indices by value, then inverts that order: 30, 10, 20 sorts to indices 1, 2, 0 and gives
  // ranks 2, 0, 1. Equal values take consecutive ranks, not a shared one.
  auto ranks = [](const std::vector<double>& v) {
    std::vector<std::size_t> idx(v.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::sort(idx.begin(), idx.end(), [&](std::size_t i, std::size_t j) { return v[i] < v[j]; });
    std::vector<double> r(v.size());
    for (std::size_t k = 0; k < idx.size(); ++k) r[idx[k]] = static_cast<double>(k);
    return r;
  };
  const auto ra = ranks(a), rb = ranks(b);
  const double n = static_cast<double>(a.size());
  double sa = 0, sb = 0, sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < ra.size(); ++i) {
    sa += ra[i];
    sb += rb[i];
    sab += ra[i] * rb[i];
    saa += ra[i] * ra[i];
    sbb += rb[i] * rb[i];
  }
  return (sab - sa * sb / n) / std::sqrt((saa - sa * sa / n) * (sbb - sb * sb / n));
}

}  // namespace nightloom::testsupport

namespace nightloom::testsupport {

SceneTexture make_texture(const TexturedScene& scene) {
  SceneTexture st;
  st.scene = scene;
  // The margin lies on both sides and is doubled with the scene, so shifted and warped lookups
  // near the frame edge still find texture. A width of 128 with margin 32 gives 384.
  const std::size_t tw = (scene.width + 2 * st.margin_px) * 2;
  const std::size_t th = (scene.height + 2 * st.margin_px) * 2;
  ImageBuf t(tw, th, 1);
  Rng rng(scene.seed);
  for (float& v : t.data) v = static_cast<float>(scene.base);
  // One scene pixel is four texture pixels, so 48 of these are 12 scene pixels. A 384 x 384
  // texture gets 3072 spots.
  const std::size_t spots = scene.spots != 0 ? scene.spots : tw * th / 48;
  for (std::size_t k = 0; k < spots; ++k) {
    // The four draws per spot come from one generator in this order; reordering or adding a draw
    // changes every texture for a given seed.
    const double cx = rng.uniform(0, static_cast<double>(tw));
    const double cy = rng.uniform(0, static_cast<double>(th));
    const double r = rng.uniform(2, 10);  // texture pixels
    const double a = rng.uniform(-scene.contrast, scene.contrast);
    // Spots are cut off at 3 r on each axis, where the Gaussian has fallen to about 1% of its
    // peak, and trimmed to the texture.
    const auto x0 = static_cast<std::ptrdiff_t>(std::max(0.0, cx - 3 * r));
    const auto x1 = static_cast<std::ptrdiff_t>(std::min<double>(tw, cx + 3 * r));
    const auto y0 = static_cast<std::ptrdiff_t>(std::max(0.0, cy - 3 * r));
    const auto y1 = static_cast<std::ptrdiff_t>(std::min<double>(th, cy + 3 * r));
    for (auto y = y0; y < y1; ++y) {
      for (auto x = x0; x < x1; ++x) {
        const double d2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (r * r);
        t.at(0, x, y) += static_cast<float>(a * det_exp(-0.5 * d2));
      }
    }
  }
  st.texture = std::move(t);
  return st;
}

// The x displacement varies only with y and the y displacement only with x. With amplitude 2,
// wavelength 80 and zero phase, a point at y = 20 moves 2 pixels in x.
std::array<double, 2> surface_warp(const SurfaceFrameTruth& t, double x, double y) {
  if (t.warp_amp_px == 0) return {0, 0};
  const double k = 2 * M_PI / t.warp_wavelength_px;
  return {t.warp_amp_px * std::sin(k * y + t.phase_x), t.warp_amp_px * std::sin(k * x + t.phase_y)};
}

ImageBuf render_surface_frame(const SceneTexture& tex, const SurfaceFrameTruth& t) {
  const TexturedScene& s = tex.scene;
  ImageBuf out(s.width, s.height, 1);
  const auto m = static_cast<double>(tex.margin_px);
  for (std::size_t y = 0; y < s.height; ++y) {
    for (std::size_t x = 0; x < s.width; ++x) {
      // Solve p + shift + warp(p) = (x, y) by fixed-point iteration.
      double px = x - t.shift_x, py = y - t.shift_y;
      // Each round shrinks the error by about amplitude * 2 pi / wavelength, which must stay below
      // 1. Amplitude 2 at wavelength 80 gives 0.16, so six rounds leave far less than a thousandth
      // of a pixel.
      for (int it = 0; it < 6; ++it) {
        const auto w = surface_warp(t, px, py);
        px = x - t.shift_x - w[0];
        py = y - t.shift_y - w[1];
      }
      // Scene to texture coordinates: add the margin, double, then move half a texel. Scene
      // position 0 with margin 32 reads at 64.5.
      double v = tex.texture.sample_bilinear(0, static_cast<float>((px + m) * 2 + 0.5),
                                             static_cast<float>((py + m) * 2 + 0.5));
      if (s.disc_radius_px > 0) {
        // The radius is taken at the scene point, not the frame pixel, so the limb shifts and
        // warps together with the surface.
        const double r = std::hypot(px - s.disc_x, py - s.disc_y) / s.disc_radius_px;
        // A soft limb (about a pixel wide) with limb darkening inside.
        const double edge = std::clamp((1.0 - r) * s.disc_radius_px + 0.5, 0.0, 1.0);
        // Capping r at 1 keeps the root real outside the disc. At r = 0.6, mu is 0.8 and the
        // brightness factor 0.92; at the limb it falls to 0.6.
        const double mu = std::sqrt(std::max(0.0, 1.0 - std::min(r, 1.0) * std::min(r, 1.0)));
        v *= edge * (0.6 + 0.4 * mu);
      }
      out.at(0, x, y) = static_cast<float>(v);
    }
  }
  // Blurring comes last, so it softens the limb as well as the surface detail.
  if (t.blur_sigma_px > 0) {
    auto blurred = planetary::gaussian_blur(out.plane(0), s.width, s.height,
                                            static_cast<float>(t.blur_sigma_px));
    std::copy(blurred.begin(), blurred.end(), out.data.begin());
  }
  return out;
}

}  // namespace nightloom::testsupport

namespace nightloom::testsupport {

SeeingVideo render_seeing_video(std::size_t width, std::size_t height, std::size_t channels,
                                const PlanetScene& scene, const SeeingVideoOptions& options) {
  SeeingVideo video;
  // Sigma and shifts are drawn in turn from this one generator, so frame k depends on the draws
  // before it; frames must be made in order. The sensor noise uses separate per-frame streams.
  Rng rng(options.seed);
  for (std::size_t k = 0; k < options.frame_count; ++k) {
    const double sigma = rng.uniform(options.sigma_min_px, options.sigma_max_px);
    const double sx = rng.normal(0.0, options.jitter_px);
    const double sy = rng.normal(0.0, options.jitter_px);
    // A fresh copy per frame keeps the jitter from adding up, and planet and moons get the same
    // shift so their spacing holds.
    PlanetScene s = scene;
    s.planet.blur_sigma_px = 0;
    s.planet.centre_x += sx;
    s.planet.centre_y += sy;
    for (auto& m : s.moons) {
      m.x += sx;
      m.y += sy;
    }
    ImageBuf frame = render_scene(width, height, channels, s);
    // With sigma 2 and spread 0.5 the left edge is blurred by 1.5 and the right by 2.5.
    const float left = static_cast<float>(sigma * (1.0 - options.spread / 2));
    const float right = static_cast<float>(sigma * (1.0 + options.spread / 2));
    for (std::size_t c = 0; c < channels; ++c) {
      // Both blurs must be taken from the sharp plane before the loop below overwrites it.
      const auto a = planetary::gaussian_blur(frame.plane(c), width, height, left);
      const auto b = planetary::gaussian_blur(frame.plane(c), width, height, right);
      std::span<float> p = frame.plane_mut(c);
      for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
          // A single column has no width to divide by, so it takes an equal mix of both blurs.
          const double t = width > 1 ? static_cast<double>(x) / static_cast<double>(width - 1) : 0.5;
          const std::size_t i = y * width + x;
          p[i] = static_cast<float>((1.0 - t) * a[i] + t * b[i]);
        }
      }
    }
    // Noise is added after the blur, as the sensor sees light already smeared; the other order
    // would smooth the noise away.
    apply_sensor(frame, options.sensor, options.seed, k);
    video.frames.push_back(std::move(frame));
    video.sigma_px.push_back(sigma);
    video.shift_px.push_back({sx, sy});
  }
  return video;
}

ImageBuf mosaic_rggb(const ImageBuf& rgb) {
  ImageBuf out(rgb.width, rgb.height, 1);
  for (std::size_t y = 0; y < rgb.height; ++y) {
    for (std::size_t x = 0; x < rgb.width; ++x) {
      // Even rows alternate red and green, odd rows green and blue, so x = 3, y = 1 picks plane 2.
      // The cap on the next line lets a one-plane picture supply every site from plane 0.
      const std::size_t c = (y % 2 == 0) ? (x % 2 == 0 ? 0 : 1) : (x % 2 == 0 ? 1 : 2);
      out.data[y * rgb.width + x] = rgb.at(std::min(c, rgb.channels - 1), x, y);
    }
  }
  return out;
}

}  // namespace nightloom::testsupport

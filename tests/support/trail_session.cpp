/*
 * Writes a session of FITS frames from a plan, then measures how much of a trail is left in a
 * stacked master. Stars are placed once in the reference's pixels; each light has its own map,
 * which carries the stars and any trail into that light, and whose inverse later brings the trail
 * back onto the master. With calibration on, the lights and the calibration frames share one
 * sensor model, so they hold the same fixed pattern. Random draws are seeded from the plan's seed.
 */
#include "support/trail_session.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/registration_fixtures.hpp"
#include "support/fits_writer.hpp"
#include "support/rng.hpp"

namespace nightloom::testsupport {
namespace {

// With the default plan lights shift by up to 12 px each way, so fewer of them cover the master's
// rim; this margin keeps the measurements out of it.
constexpr std::size_t edge_margin_px = 24;
constexpr double star_clearance_px = 8.0;
constexpr double sensor_bias = 0.02;
constexpr double sensor_vignetting = 0.3;
constexpr double flat_level = 0.5;
constexpr std::size_t calibration_frames = 5;

/// What one sensor adds to every frame it takes: a dark signal with a fixed
/// pattern and warm pixels, and each pixel's colour response.
struct Sensor {
  ImageBuf dark;
  std::vector<float> response;  ///< 1 for mono
};

Sensor make_sensor(const TrailSessionPlan& plan) {
  Sensor out{ImageBuf(plan.width, plan.height, 1),
             std::vector<float>(plan.width * plan.height, 1.0f)};
  Rng rng(plan.seed + 7);
  for (float& v : out.dark.data) v = static_cast<float>(0.004 + rng.uniform(0.0, 0.002));
  // One warm pixel per 2000, rounded down: 384 x 288 = 110592 pixels give 55 draws. A position
  // drawn twice keeps its later value.
  for (std::size_t k = 0; k < plan.width * plan.height / 2000; ++k) {
    const auto x = static_cast<std::size_t>(rng.uniform(0.0, static_cast<double>(plan.width)));
    const auto y = static_cast<std::size_t>(rng.uniform(0.0, static_cast<double>(plan.height)));
    out.dark.data[y * plan.width + x] = static_cast<float>(rng.uniform(0.05, 0.3));
  }
  if (plan.bayer_pattern.size() == 4) {
    for (std::size_t y = 0; y < plan.height; ++y) {
      for (std::size_t x = 0; x < plan.width; ++x) {
        // The pattern is a 2 x 2 cell read row by row: in "RGGB", x = 1, y = 0 reads index 1 (G)
        // and x = 1, y = 1 reads index 3 (B).
        const char colour = plan.bayer_pattern[(y % 2) * 2 + x % 2];
        out.response[y * plan.width + x] = colour == 'R' ? 0.55f : colour == 'B' ? 0.75f : 1.0f;
      }
    }
  }
  return out;
}

/// A frame as the sensor reads it: the light through the optics' vignetting
/// and the colour response (when `light`), then bias, the dark signal (when
/// `dark`) and the read noise.
ImageBuf through_sensor(ImageBuf image, const Sensor& sensor, bool light, bool dark, double noise,
                        std::uint64_t seed) {
  // The multiplying steps have to come before bias and dark are added. Otherwise those offsets
  // would be scaled by vignetting and colour too, and would no longer match what the dark and bias
  // frames record.
  if (light) {
    apply_vignetting(image, sensor_vignetting);
    for (std::size_t i = 0; i < image.data.size(); ++i) image.data[i] *= sensor.response[i];
  }
  for (std::size_t i = 0; i < image.data.size(); ++i) {
    image.data[i] += static_cast<float>(sensor_bias) + (dark ? sensor.dark.data[i] : 0.0f);
  }
  add_gaussian_noise(image, noise, seed);
  return image;
}

bool write_frame(const std::filesystem::path& path, const ImageBuf& image,
                 const TrailSessionPlan& plan, const std::string& image_type) {
  const std::string& bayer_pattern = plan.bayer_pattern;
  fits::FitsFile file;
  file.primary =
      fits::image_hdu(image, plan.sixteen_bit ? fits::EncodeOptions{.bitpix = 16}
                                              : fits::EncodeOptions{.bitpix = -32, .white = 1.0});
  file.primary.cards.push_back({"IMAGETYP", image_type, ""});
  file.primary.cards.push_back({"EXPTIME", 120.0, ""});
  if (!bayer_pattern.empty()) file.primary.cards.push_back({"BAYERPAT", bayer_pattern, ""});
  return fits::write_file(path, file).has_value();
}

// Takes its argument by value because nth_element reorders it. An even count gives the upper of
// the two middle values: {1, 2, 3, 4} gives index 2, which is 3.
double median_of(std::vector<double> v) {
  if (v.empty()) return 0.0;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

}  // namespace

std::unique_ptr<TrailSession> make_trail_session(const TrailSessionPlan& plan) {
  auto out = std::make_unique<TrailSession>();
  out->noise = plan.noise;
  const std::size_t w = plan.width;
  const std::size_t h = plan.height;
  out->sky = test::sky_around(w, h, 40, plan.stars, 3.0, plan.seed);
  // Scaled before anything is drawn, so the pictures and the star lists taken from this sky agree
  // on flux.
  for (Star& star : out->sky) star.flux *= plan.star_flux_scale;

  const Sensor sensor = plan.calibrated ? make_sensor(plan) : Sensor{};
  if (plan.calibrated) {
    CalibrationSet& cal = out->session.calibration_sets;
    // Writes one kind of calibration frame and records its paths. The frame number k goes into
    // each noise seed, so frames of a kind differ in noise but share the sensor's fixed pattern.
    const auto files = [&](std::string_view stem, const std::string& type,
                           std::vector<std::string>& paths, const auto& make_one) {
      for (std::size_t k = 0; k < calibration_frames; ++k) {
        const std::filesystem::path path = out->dir.file(fmt::format("{}_{:02}.fits", stem, k));
        (void)write_frame(path, make_one(k), plan, type);
        paths.push_back(path.string());
      }
    };
    const ImageBuf blank(w, h, 1);
    files("dark", "Dark Frame", cal.darks, [&](std::size_t k) {
      return through_sensor(blank, sensor, false, true, plan.noise, plan.seed * 1000 + 500 + k);
    });
    files("bias", "Bias Frame", cal.bias, [&](std::size_t k) {
      return through_sensor(blank, sensor, false, false, plan.noise, plan.seed * 1000 + 600 + k);
    });
    // Flats are lit but carry no dark signal. Before noise, a pixel with response 1 reads 0.5 +
    // 0.02 = 0.52 at the centre and 0.5 x 0.7 + 0.02 = 0.37 at the corners.
    files("flat", "Flat Field", cal.flats, [&](std::size_t k) {
      ImageBuf flat(w, h, 1);
      add_sky(flat, {flat_level, 0, 0, 0});
      return through_sensor(std::move(flat), sensor, true, false, plan.noise,
                            plan.seed * 1000 + 700 + k);
    });
  }

  Rng dither(plan.seed + 1);
  SessionAnalysis& an = out->session.analysis;
  an.session_id = fmt::format("trail-session-{}", plan.seed);
  an.full_scale = 1.0f;
  for (std::size_t s = 0; s < plan.lights; ++s) {
    // Light 0 gets the identity map, so its pixels are the reference grid in which the sky is
    // listed. The draws are separate statements, which fixes their order and so the result for a
    // given seed.
    const double dx = s == 0 ? 0.0 : dither.uniform(-plan.dither_px, plan.dither_px);
    const double dy = s == 0 ? 0.0 : dither.uniform(-plan.dither_px, plan.dither_px);
    const double turn = s == 0 ? 0.0 : dither.uniform(-plan.turn_deg, plan.turn_deg);
    const Affine map = Affine::similarity(dx, dy, turn, 1.0, static_cast<double>(w) / 2.0, static_cast<double>(h) / 2.0);
    out->to_frame.push_back(map);
    const std::vector<Star> seen = transform_stars(out->sky, map);
    StarField field = render_star_field(w, h, seen);
    add_sky(field.image, {plan.sky, 0, 0, 0});
    // A light that is not crossed still gets an entry, to keep trails in step with to_frame and
    // the frames. Its brightness has to be zeroed because Trail's default is 0.5.
    Trail trail{};
    trail.brightness = 0.0;
    const bool crossed = std::find(plan.trailed.begin(), plan.trailed.end(), s) != plan.trailed.end();
    if (crossed) {
      // One satellite path on the sky, at -3 degrees across the whole
      // reference frame, seen in every crossed light through its own map;
      // or, with separate paths, one path a crossed light, each lower down
      // the frame and steeper than the one before.
      const std::size_t nth = static_cast<std::size_t>(
          std::find(plan.trailed.begin(), plan.trailed.end(), s) - plan.trailed.begin());
      // nth is the light's place in plan.trailed, not its number: with {3, 7, 11} and separate
      // paths, light 11 has nth 2, so its path starts at 0.35 + 0.4 = 0.75 of the height and
      // climbs at 3 + 8 = 11 degrees.
      const double height_share =
          plan.separate_paths ? 0.35 + 0.2 * static_cast<double>(nth) : 0.55;
      const double slope =
          std::tan((3.0 + (plan.separate_paths ? 4.0 * static_cast<double>(nth) : 0.0)) *
                   3.14159265358979 / 180.0);
      const double y0 = static_cast<double>(h) * height_share;
      // Rows count downwards, so subtracting makes the path rise to the right. For a 384 x 288
      // frame on the shared path, y0 is 158.4 and y1 about 138.3.
      const double y1 = y0 - static_cast<double>(w) * slope;
      // Both ends are extended 20 px past the sides along the same slope, so that a small dither
      // and turn do not bring an end of the trail into the picture.
      const auto [fx0, fy0] = map.apply(-20.0, y0 + 20.0 * slope);
      const auto [fx1, fy1] = map.apply(static_cast<double>(w) + 20.0, y1 - 20.0 * slope);
      trail = Trail{fx0, fy0, fx1, fy1, plan.trail_width_px, plan.trail_brightness};
      add_trail(field.image, trail);
    }
    out->trails.push_back(trail);
    // through_sensor adds the read noise itself, so each branch adds noise exactly once.
    if (plan.calibrated) {
      field.image = through_sensor(std::move(field.image), sensor, true, true, plan.noise,
                                   plan.seed * 1000 + s);
    } else {
      add_gaussian_noise(field.image, plan.noise, plan.seed * 1000 + s);
    }
    const std::filesystem::path path = out->dir.file(fmt::format("light_{:04}.fits", s));
    (void)write_frame(path, field.image, plan, "Light Frame");

    SessionFrame frame;
    frame.index = s;
    frame.file_name = path.filename().string();
    frame.path = path.string();
    frame.meta.width = w;
    frame.meta.height = h;
    frame.meta.exposure_s = 120.0;
    if (!plan.bayer_pattern.empty()) frame.meta.bayer_pattern = plan.bayer_pattern;
    // The other lights score 60 to 68, which leaves light 0, the one with the identity map, as the
    // best by score.
    frame.quality.score = s == 0 ? 90.0f : 60.0f + static_cast<float>(s % 9);
    frame.metrics.fwhm = 3.0f;
    frame.metrics.streak_count = crossed ? 1 : 0;
    frame.selected = true;
    an.frames.push_back(frame);
    std::vector<Star> inside;
    for (const Star& star : seen) {
      // Keeps centres at least 2 px from the outermost pixels: for a width of 384, x from 2 to
      // 381.
      if (star.x >= 2 && star.y >= 2 && star.x <= static_cast<double>(w) - 3.0 && star.y <= static_cast<double>(h) - 3.0) {
        inside.push_back(star);
      }
    }
    std::sort(inside.begin(), inside.end(), [](const Star& a, const Star& b) { return a.flux > b.flux; });
    out->session.frame_stars.push_back(test::star_records(inside));
  }
  an.light_count = plan.lights;
  return out;
}

double sky_sigma(const ImageBuf& image, std::size_t margin_px) {
  std::vector<double> v;
  // Adding the margin on the left avoids an unsigned subtraction that would wrap when the margin
  // exceeds the picture; such a picture gives no samples and a result of 0.
  for (std::size_t y = margin_px; y + margin_px < image.height; ++y) {
    for (std::size_t x = margin_px; x + margin_px < image.width; ++x) {
      const float s = image.data[y * image.width + x];
      if (std::isfinite(s)) v.push_back(s);
    }
  }
  // median_of works on a copy here, so v can then be turned into distances from the median. The
  // factor 1.4826 makes their median equal sigma for Gaussian noise, and a few outliers hardly
  // move it.
  const double m = median_of(v);
  for (double& d : v) d = std::fabs(d - m);
  return 1.4826 * median_of(std::move(v));
}

TrailContrast trail_contrast(const ImageBuf& master, const TrailSession& session, std::size_t light, double beside_px) {
  TrailContrast out;
  const Trail& t = session.trails.at(light);
  const Affine back = session.to_frame.at(light).inverse();
  const auto [ax, ay] = back.apply(t.x0, t.y0);
  const auto [bx, by] = back.apply(t.x1, t.y1);
  const double length = std::hypot(bx - ax, by - ay);
  // A light without a trail has both ends at the same point, so it returns here with samples at 0
  // and no sky sigma measured.
  if (!(length > 0.0)) return out;
  // The unit normal is the trail's direction turned by 90 degrees: a trail along +x gives (0, 1).
  const double nx = -(by - ay) / length;
  const double ny = (bx - ax) / length;
  // One sample per pixel of length; a point is used only when it and both
  // of its side points are clear of stars and edges, so the three lines
  // cover the same stretch of sky.
  const auto usable = [&](double x, double y) {
    if (x < edge_margin_px || y < edge_margin_px || x >= static_cast<double>(master.width - edge_margin_px) ||
        y >= static_cast<double>(master.height - edge_margin_px)) {
      return false;
    }
    return std::none_of(session.sky.begin(), session.sky.end(), [&](const Star& s) {
      // The cleared circle grows with the star: one of 3 px FWHM rules out points closer than 11
      // px.
      return std::hypot(s.x - x, s.y - y) < star_clearance_px + s.fwhm_px;
    });
  };
  // Pixel centres sit on whole coordinates, as the frames were drawn.
  // The sky sigma over the same kind of pixels: clear of stars and edges.
  {
    // Pixels on the trail itself are not left out; the median-based spread hardly reacts to such a
    // thin line.
    std::vector<double> sky;
    for (std::size_t y = 0; y < master.height; ++y) {
      for (std::size_t x = 0; x < master.width; ++x) {
        const float v = master.data[y * master.width + x];
        if (std::isfinite(v) && usable(static_cast<double>(x), static_cast<double>(y))) sky.push_back(v);
      }
    }
    const double m = median_of(sky);
    for (double& d : sky) d = std::fabs(d - m);
    out.sky_sigma = 1.4826 * median_of(std::move(sky));
  }
  // Reads the nearest pixel with no bounds check, so a point has to pass usable first.
  const auto sample = [&](double x, double y) {
    const auto ix = static_cast<std::size_t>(std::lround(x));
    const auto iy = static_cast<std::size_t>(std::lround(y));
    return static_cast<double>(master.data[iy * master.width + ix]);
  };
  double along = 0.0;
  double beside = 0.0;
  // Rounded down, so points lie 1 px or slightly more apart: a length of 10.4 gives 11 points 1.04
  // px apart. A length below 1 gives 0 steps, and the max below then prevents 0 / 0.
  const auto steps = static_cast<std::size_t>(length);
  for (std::size_t k = 0; k <= steps; ++k) {
    const double f = static_cast<double>(k) / static_cast<double>(std::max<std::size_t>(steps, 1));
    const double x = ax + f * (bx - ax);
    const double y = ay + f * (by - ay);
    const double lx = x + beside_px * nx, ly = y + beside_px * ny;
    const double rx = x - beside_px * nx, ry = y - beside_px * ny;
    if (!usable(x, y) || !usable(lx, ly) || !usable(rx, ry)) continue;
    along += sample(x, y);
    // Averaging both sides cancels a linear gradient across the trail, so along minus beside shows
    // what the trail itself left.
    beside += 0.5 * (sample(lx, ly) + sample(rx, ry));
    ++out.samples;
  }
  if (out.samples > 0) {
    out.along = along / static_cast<double>(out.samples);
    out.beside = beside / static_cast<double>(out.samples);
  }
  return out;
}

}  // namespace nightloom::testsupport

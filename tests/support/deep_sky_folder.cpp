/*
 * Renders calibration frames and lights from one shared set of levels, so that the darks, flats
 * and bias match what was put into the lights. Each light follows the physical order: mapped
 * stars, sky and glow, then vignetting, then noise, and last the dark current, bias and hot pixels
 * that no lens dims. Fixed seeds per frame make a plan reproduce the same folder, and the returned
 * truth is collected while the lights are written.
 */
#include "support/deep_sky_folder.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "support/fits_writer.hpp"
#include "support/rng.hpp"

namespace nightloom::testsupport {
namespace {

constexpr float kBias = 0.02f;
constexpr float kDarkCurrent = 0.004f;
constexpr double kSky = 0.08;
constexpr double kVignetting = 0.15;

// Takes the image by value, so clamping alters only this copy. Noise can push a sample outside 0
// to 1, and it is cut there before writing.
void write_frame(const std::filesystem::path& path, ImageBuf image, const char* kind, double exposure,
                 const std::string& filter = {}) {
  for (float& v : image.data) v = std::clamp(v, 0.0f, 1.0f);
  fits::FitsFile file;
  file.primary = fits::image_hdu(image, {});
  file.primary.cards.push_back({"IMAGETYP", std::string(kind), ""});
  file.primary.cards.push_back({"EXPTIME", exposure, ""});
  if (!filter.empty()) file.primary.cards.push_back({"FILTER", filter, ""});
  (void)fits::write_file(path, file);
}

void add_constant(ImageBuf& image, float v) {
  for (float& s : image.data) s += v;
}

/// A round Gaussian glow whose centre follows the light's map.
void add_glow(ImageBuf& image, const Affine& map, double peak, double sigma) {
  const double cx0 = static_cast<double>(image.width) / 2.0;
  const double cy0 = static_cast<double>(image.height) / 2.0;
  const auto [cx, cy] = map.apply(cx0, cy0);
  for (std::size_t y = 0; y < image.height; ++y) {
    for (std::size_t x = 0; x < image.width; ++x) {
      // A pixel's centre lies half a pixel past its index: in a width of 1200 the middle, 600,
      // falls between pixels 599 and 600.
      const double dx = static_cast<double>(x) + 0.5 - cx;
      const double dy = static_cast<double>(y) + 0.5 - cy;
      image.at(0, x, y) += static_cast<float>(peak * std::exp(-(dx * dx + dy * dy) / (2.0 * sigma * sigma)));
    }
  }
}

void add_hot_pixels(ImageBuf& image) {
  DefectOptions hot;
  hot.hot_count = 40;
  hot.hot_value = 0.6f;
  // The settings and the seed are the same for darks and lights, so a master dark can remove the
  // lights' hot pixels.
  hot.margin_px = 4;
  (void)add_defects(image, hot, 7);
}

}  // namespace

DeepSkyFolder write_deep_sky_folder(const std::filesystem::path& dir, const DeepSkyFolderPlan& plan) {
  std::filesystem::create_directories(dir);
  const std::size_t w = plan.width;
  const std::size_t h = plan.height;
  const double calibration_noise = plan.light_noise / 10.0;
  for (std::size_t i = 0; i < plan.bias; ++i) {
    ImageBuf f(w, h, 1);
    add_constant(f, kBias);
    // Each frame kind has its own seed base, so noise seeds do not repeat while a kind has at most
    // 1000 frames.
    add_gaussian_noise(f, calibration_noise, 1000 + i);
    write_frame(dir / fmt::format("bias_{:03}.fits", i), std::move(f), "Bias Frame", 0.0);
  }
  for (std::size_t i = 0; i < plan.darks; ++i) {
    ImageBuf f(w, h, 1);
    add_constant(f, kDarkCurrent + kBias);
    add_gaussian_noise(f, calibration_noise, 2000 + i);
    add_hot_pixels(f);
    write_frame(dir / fmt::format("dark_{:03}.fits", i), std::move(f), "Dark Frame", plan.exposure_sec);
  }
  for (std::size_t i = 0; i < plan.flats; ++i) {
    ImageBuf f(w, h, 1);
    add_sky(f, {0.5, 0, 0, 0});
    apply_vignetting(f, kVignetting);
    add_gaussian_noise(f, calibration_noise, 3000 + i);
    // Added after the vignetting, because bias is not light and must not be dimmed with it. Flats
    // get no dark current or hot pixels.
    add_constant(f, kBias);
    write_frame(dir / fmt::format("flat_{:03}.fits", i), std::move(f), "Flat Field", 1.0);
  }

  DeepSkyFolder out;
  out.light_noise = plan.light_noise;
  RandomStarOptions so;
  so.count = plan.stars;
  so.width = w;
  so.height = h;
  so.margin_px = 10;
  so.flux_min = 0.3;
  so.flux_max = 12;
  so.fwhm_px = plan.fwhm_px;
  so.min_separation_px = 8;
  out.sky = random_stars(so, plan.seed);
  // A separate generator for the pointing, so the number of stars does not affect the shifts.
  Rng rng(plan.seed + 1);
  for (std::size_t i = 0; i < plan.lights; ++i) {
    // Light 0 stays unmoved as the reference and takes no draws. The others shift by up to 15 px
    // each way, more than the 10 px star margin, so some stars can leave the frame.
    const double dx = i == 0 ? 0 : (rng.uniform() - 0.5) * 30;
    const double dy = i == 0 ? 0 : (rng.uniform() - 0.5) * 30;
    const double turn = i == 0 ? 0 : (rng.uniform() - 0.5) * 0.6;
    const Affine map = Affine::similarity(dx, dy, turn, 1.0, w / 2.0, h / 2.0);
    out.maps.push_back(map);
    std::vector<Star> moved = transform_stars(out.sky, map);
    if (std::find(plan.trailed.begin(), plan.trailed.end(), i) != plan.trailed.end()) {
      for (Star& s : moved) {
        s.fwhm_px = 3.0 * plan.fwhm_px;  // a long, thin trail of the tracking error
        s.ellipticity = 2.0 / 3.0;
        s.angle_deg = 20.0;
      }
    }
    StarField field = render_star_field(w, h, moved);
    add_sky(field.image, {kSky, 0, 0, 0});
    // Filters repeat in turn: with three of them, light 4 takes filters[1].
    const std::string filter = plan.filters.empty() ? std::string() : plan.filters[i % plan.filters.size()];
    // Both names are empty by default and would compare equal, hence the test for an empty filter.
    if (!filter.empty() && filter == plan.glow_filter) add_glow(field.image, map, plan.glow_peak, plan.glow_sigma_px);
    apply_vignetting(field.image, kVignetting);
    add_gaussian_noise(field.image, plan.light_noise, 4000 + i);
    add_constant(field.image, kDarkCurrent + kBias);
    add_hot_pixels(field.image);
    const std::string name = fmt::format("light_{:03}.fits", i);
    write_frame(dir / name, std::move(field.image), "Light Frame", plan.exposure_sec, filter);
    out.light_names.push_back(name);
    out.light_filters.push_back(filter);
  }
  // Takes the number after the last light, light_016.fits for 16 lights, and is not listed in the
  // returned names.
  if (plan.unreadable) {
    std::ofstream(dir / fmt::format("light_{:03}.fits", plan.lights), std::ios::binary)
        << "SIMPLE  = this file was cut short by a full card";
  }
  return out;
}

}  // namespace nightloom::testsupport

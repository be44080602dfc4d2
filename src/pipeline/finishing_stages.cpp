/*
 * Changes a picture in place through separate finishing steps, most of them thin wrappers that
 * check the picture and the settings before calling a kernel. Steps that work on colour do nothing
 * unless three full planes are present. The tilt removal does its own work: it measures the darker
 * sky, fits a plane to the colour differences and subtracts only the slopes. Within the levels and
 * black point steps the order of measuring and changing decides the result.
 */
#include "pipeline/finishing_stages.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/finishing/colour_cast.hpp"
#include "engine/finishing/saturation.hpp"
#include "engine/pixels/colortools.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {
namespace {

// Checks the stored data as well as the channel count, because the callers go on to access planes
// 0 to 2 directly.
bool is_colour(const ImageBuf& p) { return p.channels >= 3 && p.data.size() >= 3 * p.plane_size(); }

/// Least-squares plane a + b u + c v through (u, v, d); slopes (b, c), or
/// (0, 0) when the normal equations are singular.
struct PlaneSums {
  // These running sums are all the fit needs, so no sample has to be stored. They are doubles to
  // limit rounding over many additions.
  double n = 0, su = 0, sv = 0, suu = 0, svv = 0, suv = 0, sd = 0, sud = 0, svd = 0;
  void add(double u, double v, double d) {
    n += 1;
    su += u;
    sv += v;
    suu += u * u;
    svv += v * v;
    suv += u * v;
    sd += d;
    sud += u * d;
    svd += v * d;
  }
  [[nodiscard]] std::pair<float, float> slopes() const {
    // | n   su  sv  | |a|   | sd  |
    // | su  suu suv | |b| = | sud |
    // | sv  suv svv | |c|   | svd |
    const auto det3 = [](double a, double b, double c, double d, double e, double f, double g, double h,
                         double i) { return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g); };
    const double det = det3(n, su, sv, su, suu, suv, sv, suv, svv);
    // Covers a fit without samples and a picture one column wide, where u is always -1 and cannot
    // be told apart from the constant term.
    if (std::fabs(det) < 1e-12) return {0.0f, 0.0f};
    // Cramer's rule: the right-hand side replaces the column of the wanted slope. Four samples at
    // u, v = +-1 with d = 0.02u give det = 64 and db = 1.28, so b = 0.02. The constant a is not
    // solved because the caller removes slopes only.
    const double db = det3(n, sd, sv, su, sud, suv, sv, svd, svv);
    const double dc = det3(n, su, sd, su, suu, sud, sv, suv, svd);
    return {static_cast<float>(db / det), static_cast<float>(dc / det)};
  }
};

}  // namespace

void colour_balance_gain(std::span<float> plane, float gain) { scale_plane(plane, gain); }

void apply_colour_balance(ImageBuf& picture, const Adjustments& adjustments) {
  if (!adjustments.color_balance || !is_colour(picture)) return;
  for (std::size_t c = 0; c < 3; ++c)
    colour_balance_gain(picture.plane_mut(c), num::clamp((*adjustments.color_balance)[c], 0.2f, 3.0f));
}

void sky_tilt(ImageBuf& picture) {
  if (!is_colour(picture)) return;
  const std::size_t w = picture.width, h = picture.height, n = picture.plane_size();
  if (n == 0) return;
  const std::vector<float> lum = imagebuf::luminance(picture);
  std::vector<float> sample;
  sample.reserve(n / 17 + 1);
  for (std::size_t i = 0; i < n; i += 17) sample.push_back(lum[i]);
  // Ascending in total order, so a stray NaN ranks last instead of breaking the sort.
  std::sort(sample.begin(), sample.end(), num::TotalOrderLess{});
  // Picks the upper middle value, index 5 of 10 samples. The min keeps the index inside the list.
  const auto index = std::min(sample.size() - 1, static_cast<std::size_t>(static_cast<float>(sample.size()) * 0.5f));
  const float m = sample[index];

  const std::span<float> red = picture.plane_mut(0), blue = picture.plane_mut(2);
  const std::span<const float> green = picture.plane(1);
  PlaneSums fr, fb;
  const double dw = static_cast<double>(w), dh = static_cast<double>(h);
  for (std::size_t i = 0; i < n; i += 7) {
    // Fits only samples no brighter than the median, so stars and bright objects do not bend the
    // plane. A NaN luminance fails the test too.
    if (!(lum[i] <= m)) continue;
    const double u = 2.0 * static_cast<double>(i % w) / dw - 1.0;
    const double v = 2.0 * static_cast<double>(i / w) / dh - 1.0;
    // Differences from green cancel a brightness gradient shared by the channels and leave the
    // colour gradient. Green is the reference and is never changed.
    fr.add(u, v, static_cast<double>(red[i] - green[i]));
    fb.add(u, v, static_cast<double>(blue[i] - green[i]));
  }
  const auto [br, cr] = fr.slopes();
  const auto [bb, cb] = fb.slopes();
  par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const double v = 2.0 * static_cast<double>(y) / dh - 1.0;
      for (std::size_t x = 0; x < w; ++x) {
        // Must use the same coordinates as the fit, or the slopes would not match. With br = 0.02
        // the left edge gains 0.02 red, the centre column of an even width keeps its value and the
        // right edge loses almost 0.02.
        const double u = 2.0 * static_cast<double>(x) / dw - 1.0;
        const std::size_t i = y * w + x;
        red[i] = std::max(static_cast<float>(static_cast<double>(red[i]) - (br * u + cr * v)), 0.0f);
        blue[i] = std::max(static_cast<float>(static_cast<double>(blue[i]) - (bb * u + cb * v)), 0.0f);
      }
    }
  });
}

std::optional<ChannelHistograms> apply_user_levels(ImageBuf& picture, const Adjustments& a) {
  if (!a.levels_black && !a.levels_mid && !a.levels_white) return std::nullopt;
  // Has to run before the levels are applied, since the returned counts describe the picture as it
  // was.
  ChannelHistograms histograms = channel_histograms(picture);
  const auto [black, mid, white] = levels_arguments(a.levels_black, a.levels_mid, a.levels_white);
  apply_levels(picture.data, black, mid, white);
  return histograms;
}

void desaturate_bright(ImageBuf& picture) {
  if (!is_colour(picture)) return;
  desaturate_highlights(picture.plane_mut(0), picture.plane_mut(1), picture.plane_mut(2));
}

void apply_colour_tools(ImageBuf& picture, const ColorAdjustments& colour) {
  if (colortools::is_neutral(colour)) return;
  picture = colortools::apply_adjustments(picture, colour);
}

void saturation_stage(ImageBuf& picture, const StyleParams& params,
                      const std::optional<SceneMeasurement>& measurement) {
  if (!is_colour(picture)) return;
  // Comes before the saturation, so the boost acts on the shifted colours; it also runs when the
  // saturation factor is neutral.
  if (measurement && measurement->ha_in_green) color::move_green_to_red(picture, ha_in_green_amount);
  const float s = params.saturation;
  if (std::fabs(s - 1.0f) >= 1e-4f) color::saturate(picture.plane_mut(0), picture.plane_mut(1), picture.plane_mut(2), s);
}

void black_point_stage(ImageBuf& picture, const StyleParams& params, const Adjustments& adjustments) {
  // Contrast goes first because it moves the median that the offset is measured from; in the other
  // order the background would miss its target. Halving the setting limits the strength to 0.5,
  // where the curve still keeps the order of tones.
  if (adjustments.contrast && std::fabs(*adjustments.contrast) >= 1e-4f)
    contrast_curve(picture.data, 0.5f * num::clamp(*adjustments.contrast, -1.0f, 1.0f));
  const std::optional<float> offset = black_point_offset(picture, params.target_background);
  if (!offset) return;
  // The same offset goes to every sample, so channel differences survive except where the floor at
  // 0 cuts in.
  lift_and_floor(picture.data, *offset);
}

}  // namespace nightloom::pipeline

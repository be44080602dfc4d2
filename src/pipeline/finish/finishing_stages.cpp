#include "pipeline/finish/finishing_stages.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/finishing/colour_cast.hpp"
#include "engine/finishing/rank_select.hpp"
#include "engine/finishing/saturation.hpp"
#include "engine/pixels/colortools.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {
namespace {

bool is_colour(const ImageBuf& p) { return p.channels >= 3 && p.data.size() >= 3 * p.plane_size(); }

/// Least-squares plane a + b u + c v through (u, v, d); slopes (b, c), or
/// (0, 0) when the normal equations are singular.
struct PlaneSums {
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
    if (std::fabs(det) < 1e-12) return {0.0f, 0.0f};
    const double db = det3(n, sd, sv, su, sud, suv, sv, svd, svv);
    const double dc = det3(n, su, sd, su, suu, sud, sv, suv, svd);
    return {static_cast<float>(db / det), static_cast<float>(dc / det)};
  }
};

}  // namespace

void colour_balance_gain(std::span<float> plane, float gain) { scale_plane(plane, gain); }

std::optional<std::array<float, 3>> colour_balance_gains(const Adjustments& adjustments) {
  if (!adjustments.color_balance) return std::nullopt;
  std::array<float, 3> gains = *adjustments.color_balance;
  for (float& g : gains) g = num::clamp(g, 0.2f, 3.0f);
  return gains;
}

void apply_colour_balance(ImageBuf& picture, const Adjustments& adjustments) {
  const auto gains = colour_balance_gains(adjustments);
  if (!gains || !is_colour(picture)) return;
  for (std::size_t c = 0; c < 3; ++c) colour_balance_gain(picture.plane_mut(c), (*gains)[c]);
}

void sky_tilt(ImageBuf& picture) {
  if (!is_colour(picture)) return;
  const std::size_t w = picture.width, h = picture.height, n = picture.plane_size();
  if (n == 0) return;
  const float* const r = picture.data.data();
  const float* const g = r + n;
  const float* const b = g + n;
  const auto lum = [&](std::size_t i) { return imagebuf::luminance_of(r[i], g[i], b[i]); };
  // The luminance of every 17th pixel, made on the pool, with the counts of
  // its ranking keys' top bits; its median is the value a sort in total
  // order (a stray NaN last) puts at the middle index, found by selection.
  const std::size_t samples = (n + 16) / 17;
  util::OverwriteVector<float> sample(samples);
  constexpr std::size_t chunk = std::size_t{1} << 16;
  const std::size_t chunks = (samples + chunk - 1) / chunk;
  std::vector<std::uint32_t> top_counts(chunks * rank::top_bins, 0);
  par::for_each_index(chunks, [&](std::size_t c) {
    std::uint32_t* counts = top_counts.data() + c * rank::top_bins;
    for (std::size_t k = c * chunk; k < std::min(samples, (c + 1) * chunk); ++k) {
      sample[k] = lum(k * 17);
      ++counts[rank::key_of(sample[k]) >> rank::top_shift];
    }
  });
  std::vector<std::uint64_t> top(rank::top_bins, 0);
  for (std::size_t c = 0; c < chunks; ++c)
    for (std::size_t t = 0; t < rank::top_bins; ++t) top[t] += top_counts[c * rank::top_bins + t];
  const auto index = std::min(samples - 1, static_cast<std::size_t>(static_cast<float>(samples) * 0.5f));
  const float m = rank::values_at_ranks<1>(sample, {index}, top)[0];

  const std::span<float> red = picture.plane_mut(0), blue = picture.plane_mut(2);
  const std::span<const float> green = picture.plane(1);
  PlaneSums fr, fb;
  const double dw = static_cast<double>(w), dh = static_cast<double>(h);
  // u of each column; the pixels every 7th in the plane's order, row by row.
  std::vector<double> u(w);
  for (std::size_t x = 0; x < w; ++x) u[x] = 2.0 * static_cast<double>(x) / dw - 1.0;
  for (std::size_t y = 0; y < h; ++y) {
    const double v = 2.0 * static_cast<double>(y) / dh - 1.0;
    const std::size_t row = y * w;
    for (std::size_t x = (7 - row % 7) % 7; x < w; x += 7) {
      const std::size_t i = row + x;
      if (!(lum(i) <= m)) continue;
      // A sample whose difference is not finite (a -inf channel passes the
      // luminance test) would make the slopes, and so the whole plane, NaN.
      const float dr = red[i] - green[i], db = blue[i] - green[i];
      if (std::isfinite(dr)) fr.add(u[x], v, static_cast<double>(dr));
      if (std::isfinite(db)) fb.add(u[x], v, static_cast<double>(db));
    }
  }
  const auto [br, cr] = fr.slopes();
  const auto [bb, cb] = fb.slopes();
  remove_tilt(red, w, h, br, cr);
  remove_tilt(blue, w, h, bb, cb);
}

std::optional<ChannelHistograms> apply_user_levels(ImageBuf& picture, const Adjustments& a) {
  if (!a.levels_black && !a.levels_mid && !a.levels_white) return std::nullopt;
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
  if (measurement && measurement->ha_in_green) color::move_green_to_red(picture, ha_in_green_amount);
  const float s = params.saturation;
  if (std::fabs(s - 1.0f) >= 1e-4f) color::saturate(picture.plane_mut(0), picture.plane_mut(1), picture.plane_mut(2), s);
}

void black_point_stage(ImageBuf& picture, const StyleParams& params, const Adjustments& adjustments) {
  if (adjustments.contrast && std::fabs(*adjustments.contrast) >= 1e-4f)
    contrast_curve(picture.data, 0.5f * num::clamp(*adjustments.contrast, -1.0f, 1.0f));
  const std::optional<float> offset = black_point_offset(picture, params.target_background);
  if (!offset) return;
  lift_and_floor(picture.data, *offset);
}

}  // namespace nightloom::pipeline

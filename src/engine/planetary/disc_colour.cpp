/*
 * Works on planar float pictures. The colour and burnt-globe stages measure a picture, decide
 * whether to act, then change the caller's buffer in place and report it through their return
 * value. lunar_strength leaves its input alone: it boosts a copy, then hands search_strength a
 * callback that boosts that copy further, blurs its luminance twice and asks grain_measure how
 * rough the flattest tiles became. The gains it returns belong to the boosted copy returned with
 * them.
 */
#include "engine/planetary/disc_colour.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

#include "engine/pixels/blur.hpp"
#include "engine/planetary/detail_boost.hpp"
#include "engine/planetary/disc_levels.hpp"
#include "engine/planetary/env_switch.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {
namespace {

// Comparing bit patterns gives NaN gradients and signed zeros a fixed place, so the sort has a
// valid strict ordering whatever the input: -0.0 precedes 0.0, and a positive NaN follows
// infinity.
bool before(const TileRecord& a, const TileRecord& b) {
  const auto ka = std::bit_cast<std::int32_t>(a.gradient);
  const auto kb = std::bit_cast<std::int32_t>(b.gradient);
  // Flip the magnitude bits of negatives so integer order is the total order.
  const std::int32_t fa = ka ^ ((ka >> 31) & 0x7fffffff);
  const std::int32_t fb = kb ^ ((kb >> 31) & 0x7fffffff);
  return fa < fb;
}

std::size_t index_at(std::size_t n, double q) {
  return std::min(n - 1, static_cast<std::size_t>(std::round(static_cast<double>(n - 1) * q)));
}

}  // namespace

WaveletParams lunar_base_gains() noexcept { return {{7.47f, 6.25f, -0.63f, 1.33f, 0.94f, 1.01f}, {}}; }

// At s = 1 the scaled layers come to 2.54, 10.57 and 1.38, the values is_seeing_preset looks for.
WaveletParams lunar_strength_gains(float s) noexcept {
  return {{-0.12f, 1.0f + 1.54f * s, 1.0f + 9.57f * s, -0.59f, 1.0f + 0.38f * s, 0.91f}, {}};
}

bool is_seeing_preset(const WaveletParams& gains) noexcept {
  const std::array<float, 6> preset{-0.12f, 2.54f, 10.57f, -0.59f, 1.38f, 0.91f};
  return gains.layers == preset && std::all_of(gains.denoise.begin(), gains.denoise.end(), [](float v) { return v == 0.0f; });
}

void scale_planes(ImageBuf& picture, const std::array<float, 3>& gains) {
  const std::size_t planes = std::min<std::size_t>(picture.channels, 3);
  par::for_each_index(planes, [&](std::size_t c) {
    for (float& v : picture.plane_mut(c)) v *= gains[c];
  });
}

void globe_shoulder(std::span<float> samples, float gain) {
  par::for_chunks(samples.size(), std::size_t{1} << 15, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const float v = samples[i];
      // Infinity would turn into NaN in the quotient below, so non-finite samples are left alone.
      if (!std::isfinite(v)) continue;
      const float x = std::pow(std::max(v, 0.0f), 2.2f) * gain;
      samples[i] = std::pow(x / (0.15f * x + 1.0f), 0.45454544f);
    }
  });
}

void sort_tiles(std::vector<TileRecord>& tiles) {
  for (std::size_t i = 1; i < tiles.size(); ++i) {
    const TileRecord t = tiles[i];
    std::size_t j = i;
    while (j > 0 && before(t, tiles[j - 1])) {
      tiles[j] = tiles[j - 1];
      --j;
    }
    tiles[j] = t;
  }
}

bool neutralise_disc_colour(ImageBuf& working, const ImageBuf& stretched, bool grey, bool lossy_large_disc,
                            bool lunar, ImageBuf* half_difference) {
  if (grey || lossy_large_disc || working.channels < 3) return false;
  if (!lunar && !disc_reaches_edge(stretched)) return false;
  const std::array<float, 3> f = disc_colour_gains(stretched, lunar, false);
  // Dividing by green cancels the common brightness factor in the gains, so this stage shifts
  // colour and leaves green's level as it is.
  const std::array<float, 3> gains{f[0] / f[1], 1.0f, f[2] / f[1]};
  // A gain that is not a finite positive number is no colour balance.
  if (!std::isfinite(gains[0]) || !std::isfinite(gains[2]) || !(gains[0] > 0.0f) || !(gains[2] > 0.0f)) return false;
  if (!(std::fabs(gains[0] - 1.0f) > 1e-4f || std::fabs(gains[2] - 1.0f) > 1e-4f)) return false;
  scale_planes(working, gains);
  if (half_difference != nullptr && half_difference->channels == 3) scale_planes(*half_difference, gains);
  return true;
}

std::optional<std::string> burnt_globe(ImageBuf& working) {
  std::vector<float> lum = imagebuf::luminance(working);
  std::erase_if(lum, [](float v) { return !std::isfinite(v); });
  if (lum.size() < 64) return std::nullopt;
  const float top = stats::select_in_place(lum, index_at(lum.size(), 0.999));
  const float threshold = 0.3f * top;
  // Dropping everything up to 0.3 of the near-peak level takes out dark sky, so the next quantile
  // describes the globe and not how much sky surrounds it.
  std::erase_if(lum, [&](float v) { return !(v > threshold); });
  if (lum.size() < 16) return std::nullopt;
  const float base = stats::select_in_place(lum, index_at(lum.size(), 0.99));
  if (!(base > 0.78f)) return std::nullopt;
  // Solves the shoulder for an output of 0.75: 0.75^2.2 is 0.531, and 1 - 0.15 * 0.531 is 0.920. A
  // base of 1 gives a gain of 0.577, or 0.8 stops down; at the 0.78 limit the gain is just under
  // 1, so this stage never brightens.
  const float gain = 0.5310492f / (std::pow(base, 2.2f) * 0.9203426f);
  globe_shoulder(std::span<float>(working.data.data(), working.data.size()), gain);
  return fmt::format(
      "The globe was burnt in the video (its brightest hundredth at {:.2f}), so the picture was pulled down {:.1f} "
      "stops in linear light through a soft shoulder, to {:.2f}, so the belts show.",
      base, -std::log2(gain), 0.75);
}

float grain_measure(std::span<const float> Y, std::span<const float> G, std::span<const float> H,
                    std::size_t width, std::size_t height, std::size_t tile) {
  const std::size_t n = width * height;
  if (tile == 0 || width < 2 * tile || height < 2 * tile || Y.size() < n || G.size() < n || H.size() < n) {
    return 0.0f;
  }
  std::vector<TileRecord> records;
  for (std::size_t ty = 0; ty + tile <= height; ty += tile) {
    for (std::size_t tx = 0; tx + tile <= width; tx += tile) {
      double sg = 0.0, sd = 0.0, sd2 = 0.0, sy = 0.0, count = 0.0;
      // Every second pixel is read, starting one in from the tile's border, so the differences at
      // i - 1, i + 1 and one row up or down stay inside the tile. A 32-pixel tile gives 15 by 15
      // samples.
      for (std::size_t y = ty + 1; y + 2 <= ty + tile; y += 2) {
        for (std::size_t x = tx + 1; x + 2 <= tx + tile; x += 2) {
          const std::size_t i = y * width + x;
          const float gx = H[i + 1] - H[i - 1];
          const float gy = H[i + width] - H[i - width];
          sg += std::sqrt(static_cast<double>(gx * gx + gy * gy));
          const double dv = static_cast<double>(Y[i]) - static_cast<double>(G[i]);
          sd += dv;
          sd2 += dv * dv;
          sy += Y[i];
          count += 1.0;
        }
      }
      if (count > 0.0) {
        const double md = sd / count;
        records.push_back({static_cast<float>(sg / count), static_cast<float>(std::sqrt(std::max(sd2 / count - md * md, 0.0))),
                           static_cast<float>(sy / count)});
      }
    }
  }
  if (records.empty()) return 0.0f;
  if (records.size() < 21) {
    sort_tiles(records);
  } else {
    std::stable_sort(records.begin(), records.end(), before);
  }
  const std::size_t k = std::max<std::size_t>(1, records.size() / 10);
  double S = 0.0, M = 0.0;
  for (std::size_t i = 0; i < k; ++i) {
    S += records[i].spread;
    M += records[i].level;
  }
  S /= static_cast<double>(k);
  M /= static_cast<double>(k);
  return M <= 1e-6 ? 0.0f : static_cast<float>(S / M);
}

StrengthSearch search_strength(const std::function<float(float)>& grain_of, float target) {
  StrengthSearch out;
  for (const float s : lunar_strengths) {
    const float grain = grain_of(s);
    out.trials.push_back(fmt::format("x{}: {:.4f}", s, grain));
    // Strength 1 is taken even above the target, and the search still goes on to 1.5. With grains
    // 0.020, 0.028 and 0.035 and a target of 0.031 it tries three strengths and keeps 1.5.
    if (grain <= target || s == 1.0f) {
      out.chosen = s;
    } else {
      break;
    }
  }
  return out;
}

LunarStrength lunar_strength(const ImageBuf& working, const WaveletParams& options_wavelets, float upscale,
                             const EnvLookup& env) {
  LunarStrength out;
  out.input = detail_boost(working, lunar_base_gains(), upscale);
  if (!is_seeing_preset(options_wavelets)) {
    out.gains = options_wavelets;
    return out;
  }
  const std::optional<float> env_target = env_number(env, "NIGHTLOOM_LUNAR_GRAIN_TARGET");
  const float target = env_target && !std::isnan(*env_target) ? *env_target : default_grain_target;
  // Tile and blurs grow with the upscale, so grain is judged over the same area of the scene: 1.5
  // gives 48-pixel tiles and blurs of 3 and 2.25.
  const float u = num::fmax_nan(upscale, 1.0f);
  const std::size_t tile = num::sat_cast<std::size_t>(std::round(32.0f * u));
  const std::size_t w = working.width;
  const std::size_t h = working.height;
  const StrengthSearch search = search_strength(
      [&](float s) {
        // A picture under two tiles wide or high reports zero grain, which meets a target of 0 or
        // more, so the search then runs up to strength 4.
        if (tile == 0 || w < 2 * tile || h < 2 * tile) return 0.0f;
        // Each trial starts from the same boosted input, so strengths don't pile up.
        ImageBuf boosted = detail_boost(out.input, lunar_strength_gains(s), upscale);
        clamp01_par(std::span<float>(boosted.data.data(), boosted.data.size()));
        const std::vector<float> Y = imagebuf::luminance(boosted);
        const std::vector<float> G = gaussian_blur(Y, w, h, 2.0f * u);
        const std::vector<float> H = gaussian_blur(Y, w, h, 1.5f * u);
        return grain_measure(Y, G, H, w, h, tile);
      },
      target);
  if (env_presence(env, "NIGHTLOOM_DIAG_STATS")) {
    std::string joined;
    for (std::size_t i = 0; i < search.trials.size(); ++i) joined += (i ? ", " : "") + search.trials[i];
    std::fputs(fmt::format("lunar strength: {} -> x{} (target {})\n", joined, search.chosen, target).c_str(), stderr);
  }
  out.chosen = search.chosen;
  out.gains = lunar_strength_gains(search.chosen);
  return out;
}

}  // namespace nightloom::planetary

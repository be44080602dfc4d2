/*
 * Stretches a disc picture so that its sky sits near 0 and its bright end below 1, and supplies
 * the matching disc masks and colour gains. stretch_to_disc shows the order: clipped red and blue
 * are rebuilt first, since that can raise the peak; levels and per-channel sky offsets are then
 * measured on the rebuilt picture, and map_levels applies them. The masks, edge test, offsets and
 * gains rest on disc_threshold, so they agree on where the disc is, while measure_levels works
 * from find_disc_box.
 */
#include "engine/planetary/disc_levels.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "engine/finishing/rank_select.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {

namespace {

constexpr std::size_t sample_chunk = 65536;

std::vector<float> strided_finite(std::span<const float> values, std::size_t stride) {
  std::vector<float> out;
  out.reserve(values.size() / stride + 1);
  for (std::size_t i = 0; i < values.size(); i += stride) {
    if (std::isfinite(values[i])) out.push_back(values[i]);
  }
  return out;
}

/// Index of the 99.9% level of n sorted values, in integers without overflow.
std::size_t p999_index(std::size_t n) {
  return std::min(n - 1, n / 1000 * 999 + n % 1000 * 999 / 1000);
}

/// Selected quantile on a copy, leaving `values` as it is.
float quantile_of_copy(std::span<const float> values, float q) {
  std::vector<float> copy(values.begin(), values.end());
  return stats::percentile(copy, q);
}

/// Planes a picture really holds (never more than its samples allow).
std::size_t held_planes(const ImageBuf& picture) {
  const std::size_t n = picture.plane_size();
  if (n == 0) return 0;
  return std::min(picture.channels, picture.data.size() / n);
}

/// Sorted finite luminance, its median and 99.9% level, for the disc mask and
/// the colour gains; none with fewer than 256 values or a spread below 0.001.
struct LumSplit {
  // Kept in pixel order with non-finite values in place, so an index here also addresses the
  // colour planes.
  std::vector<float> lum;
  float threshold = 0.0f;
};

/// The threshold of the disc mask: halfway from the median to the 99.9%
/// level of the finite values (both exact order statistics, found on the
/// pool by counting, without a copy or a sort).
std::optional<float> disc_threshold(std::span<const float> lum) {
  const auto finite = [&](std::size_t i, float& v) {
    v = lum[i];
    return std::isfinite(v);
  };
  const auto top = rank::select(lum.size(), finite, [](std::size_t m) { return p999_index(m); });
  if (!top || top->count < 256) return std::nullopt;
  const auto mid = rank::select(lum.size(), finite, [](std::size_t m) { return m / 2; });
  const float p = top->value;
  const float m = mid->value;
  // Without this a nearly flat picture would be split at its own noise. A median of 0.05 and a
  // 99.9% level of 0.65 give a threshold of 0.35.
  if (p - m < 0.001f) return std::nullopt;
  return m + (p - m) / 2.0f;
}

std::optional<LumSplit> split_luminance(const ImageBuf& picture) {
  LumSplit out;
  out.lum = imagebuf::luminance(picture);
  const auto t = disc_threshold(out.lum);
  if (!t) return std::nullopt;
  out.threshold = *t;
  return out;
}

}  // namespace

float parse_planet_hi(const char* value) {
  if (value == nullptr) return planet_hi_default;
  const char* first = value;
  const char* last = value + std::strlen(value);
  // from_chars takes no leading plus sign, so one is skipped here. The whole rest must then parse:
  // "0.8x" or a trailing space gives the default, while a readable number outside the limits is
  // pulled to the nearer one.
  if (first != last && *first == '+') ++first;
  float h = 0.0f;
  const auto [ptr, ec] = std::from_chars(first, last, h);
  if (first == last || ec != std::errc{} || ptr != last || std::isnan(h)) return planet_hi_default;
  if (h < planet_hi_min) return planet_hi_min;
  if (h > planet_hi_max) return planet_hi_max;
  return h;
}

float planet_hi() { return parse_planet_hi(std::getenv("NIGHTLOOM_PLANET_HI")); }

std::optional<float> sky_level(std::span<const float> values) {
  std::vector<float> s = strided_finite(values, 5);
  if (s.empty()) return std::nullopt;
  const float m = stats::upper_median(s);
  const float sigma = stats::mad_sigma(s, m);
  // Two sigma under the median keeps most sky noise above the black point: a median of 0.02 and a
  // sigma of 0.004 give 0.012. This describes the sky only while sky fills more than half of the
  // samples.
  return num::fmax_nan(m - 2.0f * num::fmax_nan(sigma, 1e-7f), 0.0f);
}

bool lacks_dark_sky(std::span<const float> values) {
  std::vector<float> s = strided_finite(values, 3);
  if (s.size() < 100) return false;
  // The 99.9% level by selection and the dark values by counting: what a
  // sort and a binary search give, without the sort.
  const float top = stats::select_in_place(s, p999_index(s.size()));
  if (top <= 1e-6f) return false;
  const float dark = 0.05f * top;
  const auto count = static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [&](float v) { return v < dark; }));
  // True when fewer than a tenth are dark. Of 1000 samples with a top of 0.8, 99 below 0.04 give
  // 990 < 1000, true; 100 give false.
  return 10 * count < s.size();
}

ImageBuf rebuild_clipped_channels(const ImageBuf& picture) {
  ImageBuf out = picture.clone();
  if (picture.channels != 3 || held_planes(picture) != 3) return out;
  const std::size_t n = picture.plane_size();
  const std::span<const float> green = picture.plane(1);
  float gmax = 0.0f;
  bool any_green = false;
  for (const float g : green) {
    if (std::isfinite(g) && (!any_green || g > gmax)) {
      gmax = g;
      any_green = true;
    }
  }
  std::size_t g_hi = 0;
  for (const float g : green) g_hi += g >= 0.99f * gmax ? 1 : 0;

  // Green is the reference for the other two and is never altered. Reads go to picture and writes
  // to out, so blue is judged against untouched values.
  for (const std::size_t c : {std::size_t{0}, std::size_t{2}}) {
    const std::span<const float> plane = picture.plane(c);
    float f = 0.0f;
    bool any = false;
    for (const float v : plane) {
      if (std::isfinite(v) && (!any || v > f)) {
        f = v;
        any = true;
      }
    }
    if (!(f > 0.0f)) continue;
    std::size_t n_hi = 0;
    for (const float v : plane) n_hi += v >= 0.99f * f ? 1 : 0;
    // Clipping shows as a pile-up at the channel's own peak: at least 0.3% of the pixels within 1%
    // of it, and five times green's count. In a million pixels, 3000 suffice while green has up to
    // 600.
    if (!(static_cast<double>(n_hi) >= 0.003 * static_cast<double>(n) && n_hi >= 5 * g_hi)) continue;
    std::vector<float> ratios;
    for (std::size_t i = 0; i < n; ++i) {
      const float v = plane[i];
      const float g = green[i];
      // This band is bright yet short of the clipped values, so its ratio to green still carries
      // the disc's colour.
      if (v >= 0.7f * f && v <= 0.9f * f && g > 1e-6f) ratios.push_back(v / g);
    }
    if (ratios.size() < 256) continue;
    const float r = stats::upper_median(ratios);
    std::span<float> dst = out.plane_mut(c);
    par::for_chunks(n, sample_chunk, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        const float v = plane[i];
        // The correction fades in from 0.95 of the peak to the peak and only brightens. With f =
        // 1, r = 1.6, v = 0.975 and green 0.75, w is 0.5 and the sample rises halfway to 1.2, to
        // 1.0875.
        const float w = num::clamp((v - 0.95f * f) / (0.05f * f), 0.0f, 1.0f);
        if (w > 0.0f) dst[i] = v + (num::fmax_nan(r * green[i], v) - v) * w;
      }
    });
  }
  return out;
}

DiscLevels measure_levels(const ImageBuf& picture, DiscMode mode) {
  const std::size_t w = picture.width;
  const std::size_t h = picture.height;
  const std::vector<float> lum = imagebuf::luminance(picture);
  std::vector<float> s = strided_finite(lum, 5);
  // With no finite sample, sky 0 and span 1 make map_levels a plain clamp to 0..1.
  if (s.empty()) return {0.0f, 1.0f};
  float sky = 0.0f;
  {
    std::vector<float> work = s;
    const float m = stats::upper_median(work);
    const float sigma = stats::mad_sigma(s, m);
    sky = num::fmax_nan(m - 2.0f * num::fmax_nan(sigma, 1e-7f), 0.0f);
  }
  if (lacks_dark_sky(lum)) {
    // When the subject fills the picture, the median is the subject's own level and would put
    // black far too high; 90% of the 0.1% level caps it.
    const float p = quantile_of_copy(s, 0.001f);
    sky = num::fmin_nan(sky, num::fmax_nan(0.9f * p, 0.0f));
  }

  const SubjectBox box = find_disc_box(lum, w, h, mode);
  const std::size_t bx0 = std::min(box.x0, w), bx1 = std::min(box.x1, w);
  const std::size_t by0 = std::min(box.y0, h), by1 = std::min(box.y1, h);
  const bool box_ok = bx1 > bx0 && by1 > by0 && lum.size() >= w * h;
  std::vector<float> b;
  if (box_ok) {
    b.reserve((bx1 - bx0) * (by1 - by0));
    for (std::size_t y = by0; y < by1; ++y) {
      for (std::size_t x = bx0; x < bx1; ++x) {
        const float v = lum[y * w + x];
        if (std::isfinite(v)) b.push_back(v);
      }
    }
  }
  float t = sky;
  if (b.size() >= 64) {
    const float p = quantile_of_copy(b, 0.999f);
    if (p > sky) t = sky + (p - sky) / 2.0f;
  }
  std::vector<float> d;
  for (const float v : b) {
    if (v >= t) d.push_back(v);
  }
  const double box_area = box_ok ? static_cast<double>(bx1 - bx0) * static_cast<double>(by1 - by0) : 0.0;
  const double coverage =
      std::min(box_area / std::max(static_cast<double>(w) * static_cast<double>(h), 1.0), 1.0);
  const bool wide = static_cast<float>(coverage) > 0.55f;
  const float q = wide ? 0.995f : 0.999f;

  float top = d.size() > 64 ? quantile_of_copy(d, q) : quantile_of_copy(s, 0.999f);
  top = num::fmax_nan(top, sky + 1e-4f);

  if (picture.channels >= 3 && held_planes(picture) >= 3 && box_ok) {
    // The three channels' levels side by side, taken into the top in order.
    std::array<std::optional<float>, 3> level;
    par::for_each_index(3, [&](std::size_t c) {
      const std::span<const float> plane = picture.plane(c);
      std::vector<float> vals;
      for (std::size_t y = by0; y < by1; ++y) {
        for (std::size_t x = bx0; x < bx1; ++x) {
          const std::size_t i = y * w + x;
          const float v = plane[i];
          if (!std::isfinite(v)) continue;
          if (wide ? v > sky : lum[i] >= t) vals.push_back(v);
        }
      }
      if (vals.size() > 64) level[c] = stats::percentile(vals, q);
    });
    // A channel can be brighter than the luminance, as red is on an orange disc, and would clip if
    // the top ignored it. A channel with 64 samples or fewer has no say.
    for (const std::optional<float>& l : level) {
      if (l) top = num::fmax_nan(top, *l);
    }
  }

  float span = 0.0f;
  if (wide) {
    span = (top - sky) / 0.9433963f;
  } else {
    // The divisor is where the top lands after mapping: sky 0.02 and top 0.52 give a span of 0.56,
    // so the top maps to 0.893. A wide subject's top lands at 0.943.
    span = (top - sky) / 0.8928571f;
    if (d.size() >= 65) {
      const float p90 = quantile_of_copy(d, 0.9f);
      // The span can only widen here, until the disc's 90% level lands no higher than planet_hi().
      // A broadly bright disc is thus held down even when its top alone would fit.
      if (std::isfinite(p90) && p90 > sky) span = num::fmax_nan(span, (p90 - sky) / planet_hi());
    }
  }
  span = num::fmax_nan(span, 1e-6f);
  return {sky, span};
}

ChannelSkyOffsets channel_sky_offsets(const ImageBuf& picture) {
  if (picture.channels < 3 || held_planes(picture) < 3) return std::nullopt;
  const auto mask = disc_mask(picture);
  if (!mask) return std::nullopt;
  std::size_t sum = 0;
  for (const std::uint8_t m : *mask) sum += m;
  const double mean = static_cast<double>(sum) / static_cast<double>(std::max<std::size_t>(mask->size(), 1));
  // A disc over a third of the picture, or one touching its edge, leaves too little sky for the
  // medians in sky_level to settle on it.
  if (!(mean < 0.33)) return std::nullopt;
  if (disc_reaches_edge(picture)) return std::nullopt;
  const std::vector<float> lum = imagebuf::luminance(picture);
  const auto sl = sky_level(lum);
  if (!sl) return std::nullopt;
  std::array<float, 3> offsets{};
  for (std::size_t c = 0; c < 3; ++c) {
    const auto sc = sky_level(picture.plane(c));
    if (!sc) return std::nullopt;
    // A luminance sky of 0.02 and a red sky of 0.03 give red an offset of 0.01; map_levels adds it
    // to the common sky, so red's own sky becomes its black point.
    offsets[c] = *sc - *sl;
  }
  return offsets;
}

ImageBuf map_levels(const ImageBuf& picture, const ChannelSkyOffsets& offsets, float sky,
                    float span) {
  ImageBuf out;
  out.width = picture.width;
  out.height = picture.height;
  out.channels = picture.channels;
  out.data.resize(picture.data.size());
  const std::size_t n = picture.plane_size();
  const auto map = [](float v, float level, float sp) {
    // NaN stays NaN. With sky 0.02 and span 0.56, a sample of 0.30 maps to 0.5. The span must be
    // above 0, which measure_levels ensures by its floor.
    return num::clamp_keep_nan((v - level) / sp, 0.0f, 1.0f);
  };
  if (offsets && picture.channels == 3 && n > 0 && picture.data.size() >= 3 * n) {
    par::for_each_index(3, [&](std::size_t c) {
      const float level = sky + (*offsets)[c];
      const float* src = picture.data.data() + c * n;
      float* dst = out.data.data() + c * n;
      for (std::size_t i = 0; i < n; ++i) dst[i] = map(src[i], level, span);
    });
  } else {
    par::for_chunks(picture.data.size(), sample_chunk, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) out.data[i] = map(picture.data[i], sky, span);
    });
  }
  return out;
}

std::vector<ImageBuf> prepare_video_frames(std::span<const ImageBuf> frames, float sky, float span,
                                           const ChannelSkyOffsets& offsets,
                                           const std::optional<FrameCrop>& crop_rect) {
  std::vector<ImageBuf> out;
  out.reserve(frames.size());
  for (const ImageBuf& frame : frames) {
    ImageBuf mapped = map_levels(frame, offsets, sky, span);
    if (crop_rect) {
      // The far corners saturate, so an oversized width or height can't wrap round to a corner
      // before the start.
      const CropRect corners{crop_rect->x, crop_rect->y, num::sat_add(crop_rect->x, crop_rect->width),
                             num::sat_add(crop_rect->y, crop_rect->height)};
      mapped = crop(mapped, corners);
    }
    out.push_back(std::move(mapped));
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> disc_mask(const ImageBuf& picture) {
  auto split = split_luminance(picture);
  if (!split) return std::nullopt;
  std::vector<std::uint8_t> mask(split->lum.size());
  const float t = split->threshold;
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = split->lum[i] >= t ? 1 : 0;
  return mask;
}

std::optional<std::vector<std::uint8_t>> disc_mask_of_luminance(std::span<const float> lum) {
  const auto t = disc_threshold(lum);
  if (!t) return std::nullopt;
  std::vector<std::uint8_t> mask(lum.size());
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = lum[i] >= *t ? 1 : 0;
  return mask;
}

bool disc_reaches_edge(const ImageBuf& picture) {
  const auto mask = disc_mask(picture);
  if (!mask) return false;
  return mask_reaches_edge(*mask, picture.width, picture.height);
}

bool mask_reaches_edge(std::span<const std::uint8_t> m, std::size_t w, std::size_t h) {
  if (w == 0 || h == 0 || m.size() < w * h) return false;
  std::size_t e = 0;
  for (std::size_t x = 0; x < w; ++x) e += m[x] + m[(h - 1) * w + x];
  for (std::size_t y = 0; y < h; ++y) e += m[y * w] + m[y * w + w - 1];
  // More than 2% of the border must be disc, with corners counted twice on both sides of the
  // comparison. At 100 by 100 the right side is 400, so 8 hits fail and 9 pass.
  return 50 * e > 2 * w + 2 * h;
}

std::array<float, 3> disc_colour_gains(const ImageBuf& picture, bool force_neutral,
                                       bool lift_blue) {
  const std::array<float, 3> unchanged{1.0f, 1.0f, 1.0f};
  if (picture.channels != 3 || held_planes(picture) != 3) return unchanged;
  const auto split = split_luminance(picture);
  if (!split) return unchanged;
  const std::span<const float> rp = picture.plane(0), gp = picture.plane(1), bp = picture.plane(2);
  std::vector<float> rv, gv, bv;
  for (std::size_t i = 0; i < split->lum.size(); ++i) {
    if (split->lum[i] >= split->threshold) {
      rv.push_back(rp[i]);
      gv.push_back(gp[i]);
      bv.push_back(bp[i]);
    }
  }
  if (rv.size() < 256) return unchanged;
  const float rm = quantile_of_copy(rv, 0.5f), gm = quantile_of_copy(gv, 0.5f),
              bm = quantile_of_copy(bv, 0.5f);
  const float rt = quantile_of_copy(rv, 0.999f), gt = quantile_of_copy(gv, 0.999f),
              bt = quantile_of_copy(bv, 0.999f);
  if (!(rm > 1e-4f && gm > 1e-4f && bm > 1e-4f)) return unchanged;
  if (std::fabs(rm - gm) < 1e-4f && std::fabs(gm - bm) < 1e-4f) return unchanged;

  float gr = 1.0f, gg = 1.0f, gb = 1.0f;
  if (force_neutral || disc_reaches_edge(picture)) {
    // Brings the red median to gm / 0.95 and the blue to 0.9 gm. Medians of 0.4, 0.5 and 0.3 give
    // gains of 1.316, 1 and 1.5.
    gr = gm / (0.95f * rm);
    gg = 1.0f;
    gb = 0.9f * gm / bm;
  } else {
    gr = 1.0f;
    // Red stays, green can only come down to red, and blue is capped at 0.86 of the lowered green.
    // Medians of 0.4, 0.5 and 0.45 give green 0.8 and blue 0.344 / 0.45 = 0.764.
    gg = rm < gm ? rm / gm : 1.0f;
    const float t = 0.86f * gm * gg;
    if (bm > t) {
      gb = t / bm;
    } else if (lift_blue && bm < 0.8f * gm * gg) {
      gb = 0.8f * gm * gg / bm;
    } else {
      gb = 1.0f;
    }
  }
  if (std::fabs(gr - 1.0f) <= 1e-4f && std::fabs(gg - 1.0f) <= 1e-4f && std::fabs(gb - 1.0f) <= 1e-4f) {
    return unchanged;
  }
  const float lum_before = 0.2126f * rm + 0.7152f * gm + 0.0722f * bm;
  const float lum_after = num::fmax_nan(0.2126f * rm * gr + 0.7152f * gm * gg + 0.0722f * bm * gb, 1e-6f);
  const auto max4 = [](float a, float b, float c, float d) {
    return num::fmax_nan(num::fmax_nan(num::fmax_nan(a, b), c), d);
  };
  const float top_before = max4(0.0f, rt, gt, bt);
  const float top_after = num::fmax_nan(max4(0.0f, gr * rt, gg * gt, gb * bt), 1e-6f);
  // Restores the median luminance as far as the peak allows: the smaller ratio wins, so the
  // channels' 99.9% levels don't pass the old top unless the floor of 0.5 steps in.
  const float k = num::fmax_nan(num::fmin_nan(lum_before / lum_after, top_before / top_after), 0.5f);
  return {gr * k, gg * k, gb * k};
}

ImageBuf stretch_to_disc(const ImageBuf& picture, DiscMode mode) {
  const ImageBuf rebuilt = rebuild_clipped_channels(picture);
  const DiscLevels levels = measure_levels(rebuilt, mode);
  const ChannelSkyOffsets offsets = channel_sky_offsets(rebuilt);
  return map_levels(rebuilt, offsets, levels.sky, levels.span);
}

}  // namespace nightloom::planetary

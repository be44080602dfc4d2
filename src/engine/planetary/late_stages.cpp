/*
 * Finishing steps for a stacked planetary picture: holding samples near a reference, balancing and
 * smoothing colour, taming coloured fringes round the disc and lifting or cutting the shadows. Two
 * steps return a changed copy, the others work in place. The fringe step ties most helpers
 * together: a disc mask gives the body's channel ratios and a distance map, and these set how
 * strongly red and blue are held to green outside the disc. Colour steps leave pictures of fewer
 * than three channels alone.
 */
#include "engine/planetary/late_stages.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "engine/pixels/blur.hpp"
#include "engine/planetary/disc_levels.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {
namespace {

// Samples per parallel chunk; the loops using it write only their own index, so chunk borders do
// not affect results.
constexpr std::size_t late_sample_chunk = 1 << 16;

/// The value at sorted position n / 2 (round((n - 1) / 2), halves up), by selection.
float middle_of(std::vector<float>& values) {
  return stats::select_in_place(values, values.size() / 2);
}

}  // namespace

// Holds each sample within fraction of the reference's magnitude: with fraction 0.1 and reference
// 0.5, the result stays in 0.45..0.55. A reference of another length gives an unchanged copy.
ImageBuf limit_to_reference(const ImageBuf& picture, std::span<const float> reference, float fraction) {
  ImageBuf out = picture.clone();
  if (reference.size() != picture.data.size()) return out;
  std::span<float> v = out.data;
  par::for_chunks(v.size(), late_sample_chunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const float r = reference[i];
      if (std::isnan(r) || std::isnan(v[i])) continue;
      // The 1e-4 minimum keeps the band from closing to zero width where the reference is near
      // black.
      const float m = fraction * std::max(std::fabs(r), 1e-4f);
      v[i] = std::min(std::max(v[i], r - m), r + m);
    }
  });
  return out;
}

bool is_grey(const ImageBuf& picture) {
  if (picture.channels < 3) return true;
  const std::size_t n = picture.plane_size();
  if (picture.data.size() < 3 * n) return true;
  const std::span<const float> r = picture.plane(0), g = picture.plane(1), b = picture.plane(2);
  for (std::size_t i = 0; i < n; ++i) {
    // The negated comparisons make a NaN count as colour, since it fails both tests.
    if (!(std::fabs(r[i] - g[i]) <= 1e-6f) || !(std::fabs(g[i] - b[i]) <= 1e-6f)) return false;
  }
  return true;
}

void balance_disc_colour(ImageBuf& picture, bool lunar, bool gas_giant) {
  if (picture.channels < 3 || is_grey(picture)) return;
  const std::array<float, 3> gains = disc_colour_gains(picture, lunar, gas_giant);
  // Gains this close to 1 return before the loop, so the samples are not clamped to 0..1 either.
  if (std::fabs(gains[0] - 1.0f) <= 1e-4f && std::fabs(gains[1] - 1.0f) <= 1e-4f &&
      std::fabs(gains[2] - 1.0f) <= 1e-4f) {
    return;
  }
  const std::size_t n = picture.plane_size();
  par::for_each_index(3, [&](std::size_t c) {
    std::span<float> p = picture.plane_mut(c);
    const float g = gains[c];
    for (std::size_t i = 0; i < n; ++i) p[i] = std::min(std::max(p[i] * g, 0.0f), 1.0f);
  });
}

// Ratio of the plane's median to green's median over the pixels marked 1 in the mask; 0 when there
// are none or the picture lacks the channels.
float disc_channel_ratio(std::span<const std::uint8_t> mask, const ImageBuf& picture, std::size_t plane) {
  const std::size_t n = std::min(mask.size(), picture.plane_size());
  if (picture.channels < 3 || plane >= picture.channels) return 0.0f;
  const std::span<const float> p = picture.plane(plane), g = picture.plane(1);
  std::vector<float> pv, gv;
  for (std::size_t i = 0; i < n; ++i) {
    if (mask[i] == 1) {
      pv.push_back(p[i]);
      gv.push_back(g[i]);
    }
  }
  if (pv.empty()) return 0.0f;
  // Selection may reorder each list on its own; that is harmless because the pixel pairing is no
  // longer needed.
  const float mp = middle_of(pv);
  const float mg = middle_of(gv);
  return mp / std::max(mg, 1e-6f);
}

// Replaces each pixel's colour by a blurred local one while keeping its luminance. The colour is
// blur(channel * L) / blur(L * L), so bright body pixels outweigh dim sky around them.
ImageBuf colour_from_body(const ImageBuf& picture, float upscale) {
  ImageBuf out = picture.clone();
  if (picture.channels < 3 || picture.data.size() < 3 * picture.plane_size()) return out;
  const std::size_t w = picture.width, h = picture.height, n = picture.plane_size();
  const float s = std::max(upscale, 1.0f);
  const std::vector<float> L = imagebuf::luminance(picture);
  std::vector<float> scratch(n);
  par::for_chunks(n, late_sample_chunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const float lp = std::max(L[i], 0.0f);
      scratch[i] = lp * lp;
    }
  });
  // Must be blurred before the channel loop, which reuses scratch for its own products.
  const std::vector<float> D = gaussian_blur(scratch, w, h, s);
  std::array<std::vector<float>, 3> R;
  for (std::size_t c = 0; c < 3; ++c) {
    const std::span<const float> p = picture.plane(c);
    par::for_chunks(n, late_sample_chunk, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) scratch[i] = p[i] * std::max(L[i], 0.0f);
    });
    R[c] = gaussian_blur(scratch, w, h, s);
    std::vector<float>& r = R[c];
    par::for_chunks(n, late_sample_chunk, [&](std::size_t b, std::size_t e) {
      // Where there is almost no light the ratio falls back to 1, a neutral colour, instead of
      // dividing by nearly zero.
      for (std::size_t i = b; i < e; ++i) r[i] = D[i] > 1e-10f ? r[i] / D[i] : 1.0f;
    });
  }
  std::span<float> o0 = out.plane_mut(0), o1 = out.plane_mut(1), o2 = out.plane_mut(2);
  par::for_chunks(n, late_sample_chunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      if (!(L[i] > 0.0f)) continue;
      const float Y = 0.2126f * R[0][i] + 0.7152f * R[1][i] + 0.0722f * R[2][i];
      if (!(Y > 1e-6f)) continue;
      // Rescales so the weighted sum is L again: ratios 1.2, 1.0, 0.8 give Y = 1.028, and L = 0.5
      // then yields about 0.584, 0.486, 0.389.
      const float k = L[i] / Y;
      o0[i] = R[0][i] * k;
      o1[i] = R[1][i] * k;
      o2[i] = R[2][i] * k;
    }
  });
  return out;
}

// Distance to the nearest marked pixel with diagonal steps costing 1, limited to cap: 3 columns
// and 2 rows away is 3. Pixels beyond the mask's end count as unmarked.
std::vector<std::uint16_t> chessboard_distance(std::span<const std::uint8_t> mask, std::size_t w, std::size_t h,
                                               std::uint16_t cap) {
  std::vector<std::uint16_t> d(w * h);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = i < mask.size() && mask[i] != 0 ? 0 : cap;
  const auto relax = [&](std::uint16_t& v, std::uint16_t n) {
    // Testing against cap first also keeps n + 1 from wrapping around in 16 bits.
    if (n < cap && static_cast<std::uint16_t>(n + 1) < v) v = static_cast<std::uint16_t>(n + 1);
  };
  // This pass carries distances right and down from neighbours already visited; the reverse pass
  // below brings them left and up, and both are needed.
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      std::uint16_t& v = d[y * w + x];
      if (x > 0) relax(v, d[y * w + x - 1]);
      if (y > 0) {
        if (x > 0) relax(v, d[(y - 1) * w + x - 1]);
        relax(v, d[(y - 1) * w + x]);
        if (x + 1 < w) relax(v, d[(y - 1) * w + x + 1]);
      }
    }
  }
  for (std::size_t y = h; y-- > 0;) {
    for (std::size_t x = w; x-- > 0;) {
      std::uint16_t& v = d[y * w + x];
      if (x + 1 < w) relax(v, d[y * w + x + 1]);
      if (y + 1 < h) {
        if (x + 1 < w) relax(v, d[(y + 1) * w + x + 1]);
        relax(v, d[(y + 1) * w + x]);
        if (x > 0) relax(v, d[(y + 1) * w + x - 1]);
      }
    }
  }
  return d;
}

// Zero on the disc and beyond 31 pixels. Luminance ramps the weight in from 0.003 to 0.013 and
// distance fades it from 25 on: L = 0.008 at distance 28 gives 0.5 * 0.5 = 0.25.
float fringe_weight(std::uint16_t dist, float L) noexcept {
  if (dist < 1 || dist > 31) return 0.0f;
  const float lw = num::clamp((L - 0.003f) / 0.01f, 0.0f, 1.0f);
  const float fade = dist < 25 ? 1.0f : static_cast<float>(32 - dist) / 8.0f;
  return lw * fade;
}

void limit_limb_fringe(ImageBuf& picture) {
  const std::size_t w = picture.width, h = picture.height, n = picture.plane_size();
  if (picture.channels != 3 || w < 16 || h < 16 || picture.data.size() < 3 * n || is_grey(picture)) return;
  const std::vector<float> L = imagebuf::luminance(picture);
  const auto mask = disc_mask_of_luminance(L);
  if (!mask) return;
  const std::size_t count = static_cast<std::size_t>(std::count(mask->begin(), mask->end(), std::uint8_t{1}));
  // Needs a disc of at least 256 pixels that fills no more than a third of the frame, leaving
  // surroundings to correct.
  if (count < 256 || 3 * count > w * h) return;
  if (mask_reaches_edge(*mask, w, h)) return;
  const float rR = disc_channel_ratio(*mask, picture, 0);
  const float rB = disc_channel_ratio(*mask, picture, 2);
  // The cap of 64 lies past the weight's reach of 31, so capped pixels are left untouched.
  const std::vector<std::uint16_t> dist = chessboard_distance(*mask, w, h, 64);
  const std::vector<float> green(picture.plane(1).begin(), picture.plane(1).end());
  const auto limit = [&](std::size_t c, float t) {
    if (!std::isfinite(t)) return;
    std::span<float> p = picture.plane_mut(c);
    par::for_chunks(n, late_sample_chunk, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        const float wt = fringe_weight(dist[i], L[i]);
        if (!(wt > 0.0f)) continue;
        // Only excess over green times the disc's ratio, with 5% slack, is pulled back: green 0.1
        // and t 0.945 cap red at 0.0945, so red 0.2 at weight 0.5 becomes about 0.147.
        const float cap = green[i] * t;
        if (p[i] > cap) p[i] -= wt * (p[i] - cap);
      }
    });
  };
  limit(0, 1.05f * rR);
  limit(2, 1.05f * rB);
}

void floor_shadows(ImageBuf& picture, bool lunar_path) {
  std::span<float> v = picture.data;
  par::for_chunks(v.size(), late_sample_chunk, [&](std::size_t b, std::size_t e) {
    if (lunar_path) {
      for (std::size_t i = b; i < e; ++i) {
        // The curve meets the straight part at 0.08 with equal value and slope, so no step shows;
        // 0 becomes about 0.029 and negative samples stay above zero in order.
        if (v[i] < 0.08f) v[i] = 0.08f * std::exp((v[i] - 0.08f) / 0.08f);
      }
    } else {
      for (std::size_t i = b; i < e; ++i) {
        if (v[i] < 0.0f) v[i] = 0.0f;
      }
    }
  });
}

}  // namespace nightloom::planetary

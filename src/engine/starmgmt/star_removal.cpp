/*
 * Splits a picture into a starless and a stars-only layer by running the same painting pass twice.
 * A pass turns the selected discs into a weight map and an owner map, clears the protected cores,
 * derives the binary mask from what is left and searches donor patches on it; this order matters,
 * since the fill and the donor search both read the final mask. Each channel then blends the
 * pyramid fill plus donor texture into the input through the weights. Weights, owners and donors
 * serve all channels, while the pyramid and texture buffers are overwritten for each.
 */
#include "engine/starmgmt/star_removal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/pixels/box_mean.hpp"
#include "engine/starmgmt/fill_masked.hpp"
#include "util/parallel.hpp"

namespace nightloom::starmgmt {

namespace {

// Marks a pixel no disc has claimed. Its weight is 0 as well, and the blend looks up an owner only
// where the weight is positive, so this value never indexes the donor list.
constexpr std::uint32_t no_owner = std::numeric_limits<std::uint32_t>::max();

// The pixel window [x0, x1] x [y0, y1] of reach `reach` round the rounded
// centre, clipped to the picture; false when nothing of it is inside.
struct Window {
  std::size_t x0, x1, y0, y1;
  long long cx, cy;
};

bool clipped_window(float x, float y, double reach, std::size_t width, std::size_t height, Window& w) {
  const double cx = std::round(static_cast<double>(x));
  const double cy = std::round(static_cast<double>(y));
  if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(reach) || reach < 0.0) return false;
  // Clipping is done in double, so a centre left of the picture or an empty picture (upper bound
  // -1) ends as an empty range instead of a wrapped unsigned index.
  const double lx = std::max(cx - reach, 0.0);
  const double hx = std::min(cx + reach, static_cast<double>(width) - 1.0);
  const double ly = std::max(cy - reach, 0.0);
  const double hy = std::min(cy + reach, static_cast<double>(height) - 1.0);
  if (lx > hx || ly > hy) return false;
  w = {static_cast<std::size_t>(lx), static_cast<std::size_t>(hx), static_cast<std::size_t>(ly),
       static_cast<std::size_t>(hy), static_cast<long long>(cx), static_cast<long long>(cy)};
  return true;
}

// Tests one row of a candidate patch. Leaving the picture counts as blocked, so a found donor
// patch lies wholly inside, and the bounds are settled before the mask is read.
bool donor_row_blocked(std::span<const std::uint8_t> mask, std::size_t width, std::size_t height, long long cx,
                       long long row, long long reach) {
  if (row < 0 || row >= static_cast<long long>(height)) return true;
  if (cx - reach < 0 || cx + reach >= static_cast<long long>(width)) return true;
  const std::uint8_t* r = mask.data() + static_cast<std::size_t>(row) * width;
  for (long long x = cx - reach; x <= cx + reach; ++x) {
    if (r[x] != 0) return true;
  }
  return false;
}

DonorOffset donor_for(const StarDisc& d, std::size_t k, std::span<const std::uint8_t> mask, std::size_t width,
                      std::size_t height) {
  const double reach_d = std::ceil(static_cast<double>(d.radius));
  const double cxd = std::round(static_cast<double>(d.x));
  const double cyd = std::round(static_cast<double>(d.y));
  // Coordinates and reach beyond this limit get no donor, which keeps the integer casts and sums
  // below in range; a 4000 x 3000 picture gives 33024.
  const double lim = static_cast<double>(std::max(width, height)) * 8.0 + 1024.0;
  if (!std::isfinite(reach_d) || !std::isfinite(cxd) || !std::isfinite(cyd) || reach_d > lim ||
      std::fabs(cxd) > lim || std::fabs(cyd) > lim) {
    return {};
  }
  const auto reach = static_cast<long long>(reach_d);
  const auto cx = static_cast<long long>(cxd);
  const auto cy = static_cast<long long>(cyd);
  // Radius 6 gives h = 15 and a reach of 6, so a patch straight to the right starts 9 columns from
  // the centre, clear of the star's own disc. Even indices try offset (15, 0) first; odd ones
  // start at 22.5 degrees with (14, 6).
  const float h = 2.0f * d.radius + 3.0f;
  const float a0 = (k % 2 == 1) ? 0.5f : 0.0f;
  const float dists[3] = {h, 1.6f * h, 2.4f * h};
  for (float dist : dists) {
    for (int j = 0; j < 8; ++j) {
      const float theta = (a0 + static_cast<float>(j)) * 0.7853982f;
      const auto dx = static_cast<long long>(std::round(dist * std::cos(theta)));
      const auto dy = static_cast<long long>(std::round(dist * std::sin(theta)));
      bool clean = true;
      for (long long r = -reach; r <= reach && clean; ++r) {
        if (donor_row_blocked(mask, width, height, cx + dx, cy + dy + r, reach)) clean = false;
      }
      if (clean) return {1, static_cast<std::int32_t>(dx), static_cast<std::int32_t>(dy)};
    }
  }
  return {};
}

// 1.4826 x the upper median of |E| over every seventh unmasked pixel.
float texture_noise(std::span<const float> e, std::span<const std::uint8_t> mask) {
  std::vector<float> v;
  v.reserve(e.size() / 7 + 1);
  // The stride counts all pixels and masked ones are then dropped, so a heavily masked plane gives
  // fewer samples. With none left the noise is 0, which clamps the donor texture to 0.
  for (std::size_t i = 0; i < e.size(); i += 7) {
    if (mask[i] != 0) continue;
    const float a = std::fabs(e[i]);
    if (std::isfinite(a)) v.push_back(a);
  }
  if (v.empty()) return 0.0f;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  const float s = 1.4826f * *mid;
  return std::isfinite(s) ? s : 0.0f;
}

}  // namespace

float protection_radius(const DeepSkyRegion& region) noexcept {
  // The radius falls sharply at the limit: 60 gives 36, 61 gives 7.32, and from 100 up it stays
  // 12. A negative radius gives a negative result, which the pass skips.
  if (region.radius <= small_region_limit) return 0.6f * region.radius;
  return std::clamp(0.12f * region.radius, 4.0f, 12.0f);
}

std::vector<DonorOffset> find_donor_offsets(std::span<const StarDisc> discs, std::span<const std::uint8_t> mask,
                                            std::size_t width, std::size_t height) {
  std::vector<DonorOffset> out(discs.size());
  if (mask.size() < width * height || width == 0 || height == 0) return out;
  par::for_chunks(discs.size(), 64, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) out[k] = donor_for(discs[k], k, mask, width, height);
  });
  return out;
}

ImageBuf starless_pass(const ImageBuf& picture, std::span<const DeepSkyRegion> regions) {
  return starless_pass(picture, regions, 0.0f).picture;
}

StarlessPass starless_pass(const ImageBuf& picture, std::span<const DeepSkyRegion> regions_in,
                           float field_fwhm_px) {
  const std::size_t width = picture.width;
  const std::size_t height = picture.height;
  const std::size_t n = width * height;
  if (n == 0 || picture.channels == 0 || picture.data.size() < n * picture.channels) {
    return {picture.clone(), field_fwhm_px};
  }
  const std::vector<DeepSkyRegion> regions = finite_regions(regions_in);

  StarSelection selection;
  {
    // The luminance without a serial zero-fill first (same values).
    util::OverwriteVector<float> lum_buf;
    const std::optional<float> given = field_fwhm_px > 0.0f ? std::optional<float>(field_fwhm_px) : std::nullopt;
    selection =
        select_stars_for_removal(imagebuf::luminance_plane(picture, lum_buf), width, height, regions, given);
  }
  const std::vector<StarDisc>& discs = selection.discs;

  // Weight and owner maps, in star order (the earlier star wins ties).
  util::OverwriteVector<float> weight(n);
  util::OverwriteVector<std::uint32_t> owner(n);
  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    // These buffers start uninitialised, and the disc loop compares against the stored weight, so
    // every row must be set first.
    std::fill(weight.begin() + static_cast<std::ptrdiff_t>(y0 * width),
              weight.begin() + static_cast<std::ptrdiff_t>(y1 * width), 0.0f);
    std::fill(owner.begin() + static_cast<std::ptrdiff_t>(y0 * width),
              owner.begin() + static_cast<std::ptrdiff_t>(y1 * width), no_owner);
  });
  for (std::size_t k = 0; k < discs.size(); ++k) {
    const StarDisc& d = discs[k];
    Window w{};
    if (!clipped_window(d.x, d.y, std::ceil(static_cast<double>(d.radius)), width, height, w)) continue;
    for (std::size_t py = w.y0; py <= w.y1; ++py) {
      const float ddy = static_cast<float>(py) - d.y;
      for (std::size_t px = w.x0; px <= w.x1; ++px) {
        const float ddx = static_cast<float>(px) - d.x;
        const float dist = std::sqrt(ddx * ddx + ddy * ddy);
        // A radius of 8 gives full weight up to 6.5, 0.5 at 7.25 and 0 from 8 on.
        const float m = std::clamp((d.radius - dist) / 1.5f, 0.0f, 1.0f);
        const std::size_t i = py * width + px;
        if (m > weight[i]) {
          weight[i] = m;
          owner[i] = static_cast<std::uint32_t>(k);
        }
      }
    }
  }
  // Region protection: the cores of catalogued objects are never painted.
  for (const DeepSkyRegion& r : regions) {
    // Runs after all discs are drawn, or a later star could paint into a core again. The edge is
    // hard, and an owner left behind goes unread because its weight is 0.
    const float rho = protection_radius(r);
    if (!(rho > 0.0f)) continue;
    Window w{};
    if (!clipped_window(r.x, r.y, std::ceil(static_cast<double>(rho)), width, height, w)) continue;
    for (std::size_t py = w.y0; py <= w.y1; ++py) {
      const auto dy = static_cast<float>(static_cast<long long>(py) - w.cy);
      for (std::size_t px = w.x0; px <= w.x1; ++px) {
        const auto dx = static_cast<float>(static_cast<long long>(px) - w.cx);
        if (std::sqrt(dx * dx + dy * dy) < rho) weight[py * width + px] = 0.0f;
      }
    }
  }
  util::OverwriteVector<std::uint8_t> mask(n);
  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    // Even the faintest rim weight masks a pixel, so the rim feeds neither the fill nor a donor
    // patch.
    for (std::size_t i = y0 * width; i < y1 * width; ++i) mask[i] = weight[i] > 0.0f ? 1 : 0;
  });

  const std::vector<DonorOffset> donors = find_donor_offsets(discs, mask, width, height);

  ImageBuf out = ImageBuf::for_overwrite(width, height, picture.channels);
  // The texture plane and the blur's scratch serve every channel in turn.
  util::OverwriteVector<float> texture, rows;
  MaskedFill pyramid;
  if (!discs.empty()) {
    texture.resize(n);
    rows.resize(n);
  }
  for (std::size_t c = 0; c < picture.channels; ++c) {
    const std::span<const float> p = picture.plane(c);
    const std::span<float> o = out.plane_mut(c);
    if (discs.empty()) {
      std::copy(p.begin(), p.end(), o.begin());
      continue;
    }
    // The span points into `pyramid` and is valid until the next channel's fill, so it must be
    // used up within this iteration.
    const std::span<const float> fill = fill_masked(p, mask, width, height, pyramid);
    box_blur_into(p, width, height, 2, rows, texture);
    par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t i = y0 * width; i < y1 * width; ++i) texture[i] = p[i] - texture[i];
    });
    const float sigma = texture_noise(texture, mask);
    const float lo = -2.0f * sigma;
    const float hi = 2.0f * sigma;
    par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
          const std::size_t i = y * width + x;
          const float m = weight[i];
          if (!(m > 0.0f)) {
            o[i] = p[i];
            continue;
          }
          float t = 0.0f;
          const DonorOffset& dn = donors[owner[i]];
          if (dn.found == 1) {
            // A disc pixel lies within the window round its star's rounded centre, and the search
            // checked that whole window at this offset, so the shifted pixel is star-free.
            const long long sx = static_cast<long long>(x) + dn.dx;
            const long long sy = static_cast<long long>(y) + dn.dy;
            if (sx >= 0 && sy >= 0 && sx < static_cast<long long>(width) && sy < static_cast<long long>(height)) {
              t = std::clamp(texture[static_cast<std::size_t>(sy) * width + static_cast<std::size_t>(sx)], lo, hi);
            }
          }
          const float f = fill[i] + t;
          // The weighted mix of two values <= p[i] can round one ulp above
          // p[i]; the pass must never brighten, so it is capped.
          const float v = (1.0f - m) * p[i] + m * std::fmin(f, p[i]);
          o[i] = v > p[i] ? p[i] : v;
        }
      }
    });
  }
  return {std::move(out), selection.field_fwhm_px};
}

StarlessLayers remove_stars(const ImageBuf& picture, std::span<const DeepSkyRegion> regions) {
  StarlessLayers layers;
  {
    // The second pass sees the picture with its stars gone: the star size
    // it judges galaxies by is the one the first pass measured.
    const StarlessPass first = starless_pass(picture, regions, 0.0f);
    // A first pass that found no stars reports 0, which makes the second measure for itself.
    layers.starless = starless_pass(first.picture, regions, first.field_fwhm_px).picture;
  }
  clamp01_par(layers.starless.data);
  layers.stars_only = ImageBuf::for_overwrite(picture.width, picture.height, picture.channels);
  const std::size_t n = std::min(picture.data.size(), layers.starless.data.size());
  // Only the first n samples are written below. When the picture holds fewer than its size claims,
  // the copy replaces the larger uninitialised buffer, so no sample past n is left unset.
  if (layers.stars_only.data.size() > n) layers.stars_only = picture.clone();
  const float* in = picture.data.data();
  const float* sl = layers.starless.data.data();
  float* so = layers.stars_only.data.data();
  par::for_chunks(n, std::size_t{1} << 16, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) so[i] = std::max(std::clamp(in[i], 0.0f, 1.0f) - sl[i], 0.0f);
  });
  return layers;
}

}  // namespace nightloom::starmgmt

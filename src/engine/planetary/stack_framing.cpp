/*
 * Chooses what part of a finished planetary stack to keep, evens out its thinly covered edges and
 * applies the wavelet gains. The two cropping functions share one box choice, which comes either
 * from crop_box or from planet_box, where a disc box is grown and then stretched over bright peaks
 * near the disc. The coverage trim works from brightness quantiles and does its own strip
 * counting. Functions that return a picture hand back a copy when there is nothing to do, while
 * the edge fill changes its argument in place.
 */
#include "engine/planetary/stack_framing.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/pixels/wavelet.hpp"
#include "engine/planetary/limb_sharpening.hpp"
#include "imagebuf/stats.hpp"

namespace nightloom::planetary {
namespace {

// A limit on separate bright peaks outside the box. The 13th makes planet_box give up altogether
// rather than return a box round the first twelve.
constexpr std::size_t most_moons = 12;

/// Whether planet_box cuts round a subject of this size at all.
bool cuts_round(std::size_t size, std::size_t width, std::size_t height) noexcept {
  // Multiplying instead of dividing keeps the test exact in integers: a 12 px subject needs a
  // shorter side of at least 60 px.
  return size >= 12 && 5 * size <= std::min(width, height);
}

std::optional<CropRect> box_for(const ImageBuf& picture, const PlanetaryOptions& options) {
  // Solar stacks are refused before auto_crop is looked at, so that option has no effect on them,
  // whereas it does switch cropping back on for a lunar surface.
  if (options.solar_palette || (options.lunar_surface && !options.auto_crop)) return std::nullopt;
  return options.auto_crop ? crop_box(picture) : planet_box(picture);
}

}  // namespace

std::optional<CropRect> planet_box(const ImageBuf& picture) {
  const std::size_t w = picture.width;
  const std::size_t h = picture.height;
  if (w == 0 || h == 0 || picture.channels == 0) return std::nullopt;
  const std::vector<float> L = imagebuf::luminance(picture);
  const SubjectBox subject = find_disc_box(L, w, h);
  // The comparison guards the unsigned subtraction: an empty or reversed subject box gives 0
  // instead of wrapping, and cuts_round then refuses it.
  const std::size_t bw = subject.x1 > subject.x0 ? subject.x1 - subject.x0 : 0;
  const std::size_t bh = subject.y1 > subject.y0 ? subject.y1 - subject.y0 : 0;
  const std::size_t size = std::max(bw, bh);
  if (!cuts_round(size, w, h)) return std::nullopt;
  // Half the longer side is added on all four sides. A subject over columns 200 to 220 and 20 px
  // high has a margin of 10, so the box starts at columns 190 to 230.
  const std::size_t v = size / 2;
  CropRect B{subject.x0 > v ? subject.x0 - v : 0, subject.y0 > v ? subject.y0 - v : 0,
             std::min(subject.x1 + v, w), std::min(subject.y1 + v, h)};

  std::vector<float> samples;
  samples.reserve(L.size() / 5 + 1);
  // Every fifth pixel is enough for a median and a spread, and costs a fifth of the selection
  // work.
  for (std::size_t i = 0; i < L.size(); i += 5) {
    if (std::isfinite(L[i])) samples.push_back(L[i]);
  }
  float sky = 0.0f;
  float noise = 0.0f;
  if (!samples.empty()) {
    sky = stats::upper_median(samples);
    noise = stats::mad_sigma(samples, sky);
  }
  const std::vector<float> Sm = wavelet::atrous_smooth(L, w, h, 1);
  float peak = sky;
  for (const float s : Sm) {
    if (std::isfinite(s) && s > peak) peak = s;
  }
  // The larger of two limits applies. With sky 0.1, noise 0.001 and peak 0.6 they are 0.112 and
  // 0.15, so 0.15 is used; in a noisy picture the first one takes over. The floor on the noise
  // keeps the limit from resting on a zero spread.
  const float thr = std::max(sky + 12.0f * std::max(noise, 1e-6f), sky + 0.1f * (peak - sky));
  const float reach = 11.0f * static_cast<float>(size);
  const float reach2 = reach * reach;
  // Below 17 px the unsigned bounds h - 9 and w - 9 would fall under the start value 8 or wrap
  // round. The 8 px border also keeps the four neighbour reads below inside the plane.
  if (h >= 17 && w >= 17) {
    std::size_t found = 0;
    for (std::size_t y = 8; y <= h - 9; ++y) {
      for (std::size_t x = 8; x <= w - 9; ++x) {
        // The box grows during this scan, so a later peak that falls inside the widened box is
        // skipped and does not count towards the limit. The result therefore depends on the raster
        // order.
        if (x >= B.x0 && x < B.x1 && y >= B.y0 && y < B.y1) continue;
        const std::size_t i = y * w + x;
        const float s = Sm[i];
        // Written as a negation so that a NaN sample is skipped too.
        if (!(s > thr)) continue;
        const float dx = static_cast<float>(x) - subject.cx;
        const float dy = static_cast<float>(y) - subject.cy;
        if (!(dx * dx + dy * dy <= reach2)) continue;
        // Equal neighbours pass as peaks. Since the margin is at least 6 px, the first pixel of a
        // small flat top pulls its neighbours into the box, and the test above then skips them.
        if (s < Sm[i - 1] || s < Sm[i + 1] || s < Sm[i - w] || s < Sm[i + w]) continue;
        if (++found > most_moons) return std::nullopt;
        B.x0 = std::min(B.x0, x > v ? x - v : 0);
        B.x1 = std::max(B.x1, std::min(x + v, w));
        B.y0 = std::min(B.y0, y > v ? y - v : 0);
        B.y1 = std::max(B.y1, std::min(y + v, h));
      }
    }
  }
  if (B.x1 - B.x0 < w || B.y1 - B.y0 < h) return B;
  return std::nullopt;
}

std::optional<std::array<std::size_t, 2>> planet_box_size(std::size_t width, std::size_t height,
                                                          std::size_t side) noexcept {
  // Shares its size test with planet_box so that the two agree on when to cut. On 640 x 480 a side
  // of 100 is refused, as 500 exceeds 480, and a side of 90 gives 180 x 180.
  if (!cuts_round(side, width, height)) return std::nullopt;
  // The subject's box and half its size on either side.
  const std::size_t across = 2 * side;
  return std::array<std::size_t, 2>{std::min(across, width), std::min(across, height)};
}

ImageBuf auto_crop(const ImageBuf& picture, const PlanetaryOptions& options) {
  const std::optional<CropRect> box = box_for(picture, options);
  return box ? crop(picture, *box) : picture;
}

// The box is in pixels of the measured picture, so both pictures must lie on the same grid for the
// crop to frame the same subject.
ImageBuf auto_crop_like(const ImageBuf& target, const ImageBuf& measured, const PlanetaryOptions& options) {
  const std::optional<CropRect> box = box_for(measured, options);
  return box ? crop(target, *box) : target;
}

std::optional<CropRect> trim_coverage_crop(const ImageBuf& picture, const CropRect& coverage) {
  const std::size_t w = picture.width;
  const std::size_t h = picture.height;
  if (!(coverage.x0 < std::min(w, coverage.x1) && coverage.y0 < std::min(h, coverage.y1))) return std::nullopt;
  const std::vector<float> L = imagebuf::luminance(picture);
  std::vector<float> finite;
  finite.reserve(L.size());
  for (const float v : L) {
    if (std::isfinite(v)) finite.push_back(v);
  }
  const std::size_t n = finite.size();
  if (n < 256) return std::nullopt;
  // For 1000 finite values this is index 999 and the low quantile below is index 100, which lies
  // within the part the second selection searches.
  const std::size_t i999 = std::min(n - 1, n * 999 / 1000);
  const float p999 = stats::select_in_place(finite, i999);
  // The selection left every value below index i999 in front of it.
  const float p10 = stats::select_in_place(std::span<float>(finite).first(i999 + 1), n / 10);
  if (!(p999 - p10 >= 0.001f)) return std::nullopt;
  // A quarter of the way up from the dark end: quantiles of 0.1 and 0.9 put the level at 0.3.
  // Non-finite pixels were left out of the quantiles, and a NaN compares false below, so it counts
  // as dark.
  const float level = p10 + 0.25f * (p999 - p10);
  std::vector<std::uint8_t> bright(L.size());
  std::size_t count = 0;
  for (std::size_t i = 0; i < L.size(); ++i) {
    bright[i] = L[i] >= level ? 1 : 0;
    count += bright[i];
  }
  if (10 * count < 4 * w * h) return std::nullopt;
  // An empty strip reports false. That is harmless, because an empty strip means the coverage
  // already touches that edge and both choices below are then the same column or row.
  const auto strip_bright = [&](std::size_t xa, std::size_t xb, std::size_t ya, std::size_t yb) {
    std::size_t pixels = 0;
    std::size_t lit = 0;
    for (std::size_t y = ya; y < yb; ++y) {
      for (std::size_t x = xa; x < xb; ++x) {
        ++pixels;
        lit += bright[y * w + x];
      }
    }
    return pixels > 0 && 10 * lit >= 3 * pixels;
  };
  const std::size_t cx0 = std::min(coverage.x0, w);
  const std::size_t cy0 = std::min(coverage.y0, h);
  const std::size_t cx1 = std::min(coverage.x1, w);
  const std::size_t cy1 = std::min(coverage.y1, h);
  // A bright strip means the subject runs into the margin, so the cut stays on that side; a dark
  // one gives the margin back. For a left strip 20 px wide and 1000 px high, 6000 bright pixels
  // keep the cut.
  const CropRect out{strip_bright(0, cx0, 0, h) ? cx0 : 0, strip_bright(0, w, 0, cy0) ? cy0 : 0,
                     strip_bright(cx1, w, 0, h) ? cx1 : w, strip_bright(0, w, cy1, h) ? cy1 : h};
  if (out == CropRect{0, 0, w, h}) return std::nullopt;
  return out;
}

std::uint64_t fill_outside_box(ImageBuf& picture, const CropRect& box) {
  const std::size_t w = picture.width;
  const std::size_t h = picture.height;
  if (!(box.x0 < std::min(w, box.x1) && box.y0 < std::min(h, box.y1)) || picture.channels == 0) return 0;
  const std::size_t x1 = std::min(w, box.x1);
  const std::size_t y1 = std::min(h, box.y1);
  std::uint64_t filled0 = 0;
  std::vector<float> inside;
  for (std::size_t c = 0; c < picture.channels; ++c) {
    const std::span<float> plane = picture.plane_mut(c);
    inside.clear();
    for (std::size_t y = box.y0; y < y1; ++y) {
      for (std::size_t x = box.x0; x < x1; ++x) {
        if (std::isfinite(plane[y * w + x])) inside.push_back(plane[y * w + x]);
      }
    }
    if (inside.empty()) return 0;
    // The fill level is taken per plane, so the border follows the colour of the dark part of the
    // box. With 100 finite samples it is the one at sorted index 25.
    const float t = stats::select_in_place(inside, inside.size() / 4);
    std::uint64_t filled = 0;
    for (std::size_t y = 0; y < h; ++y) {
      const bool row_out = y < box.y0 || y >= y1;
      for (std::size_t x = 0; x < w; ++x) {
        if (row_out || x < box.x0 || x >= x1) {
          plane[y * w + x] = t;
          ++filled;
        }
      }
    }
    // Each plane has the same number of pixels outside the box, so reporting the first one counts
    // pixels, not samples across channels.
    if (c == 0) filled0 = filled;
  }
  return filled0;
}

ImageBuf apply_wavelets(const ImageBuf& picture, const PlanetaryOptions& options) {
  const auto& layers = options.wavelets.layers;
  // A NaN gain fails this comparison, so it does not pass as neutral.
  const bool neutral =
      std::all_of(layers.begin(), layers.end(), [](float g) { return std::fabs(g - 1.0f) <= 1e-4f; });
  if (neutral) return picture;
  return detail_boost_clamped(picture, options.wavelets, 1.0f);
}

}  // namespace nightloom::planetary

/*
 * Works on star pixels through two independent kernels that rewrite their planes in place. The
 * first collects, for each candidate, the pixel indices of a disc and the samples of the ring
 * round it, then sets the disc to the ring's medians plus one shared excess. It goes star by star
 * because later stars read what earlier ones wrote. The second takes no star list, only a weight
 * per pixel, so it can run in parallel chunks.
 */
#include "engine/finishing/star_detail.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::color {

void neutralise_narrowband_stars(ImageBuf& picture, std::span<const stars::StarRecord> candidates) {
  const std::size_t n = picture.plane_size();
  if (picture.channels < 3 || picture.data.size() < 3 * n || n == 0) return;
  std::vector<stars::StarRecord> order(candidates.begin(), candidates.end());
  std::stable_sort(order.begin(), order.end(),
                   [](const stars::StarRecord& a, const stars::StarRecord& b) { return a.flux > b.flux; });
  float* const planes[3] = {picture.data.data(), picture.data.data() + n, picture.data.data() + 2 * n};
  const auto w = static_cast<long>(picture.width), h = static_cast<long>(picture.height);
  std::array<std::vector<float>, 3> ring;
  std::vector<std::size_t> disc;
  for (const stars::StarRecord& s : order) {
    // A non-finite centre would make the casts to long below undefined.
    if (!std::isfinite(s.x) || !std::isfinite(s.y)) continue;
    const float r = num::clamp(1.5f * s.fwhm, 1.5f, 40.0f);
    const float reach = r + 4.0f;
    const long x0 = std::max(0L, static_cast<long>(std::floor(s.x - reach)));
    const long x1 = std::min(w - 1, static_cast<long>(std::ceil(s.x + reach)));
    const long y0 = std::max(0L, static_cast<long>(std::floor(s.y - reach)));
    const long y1 = std::min(h - 1, static_cast<long>(std::ceil(s.y + reach)));
    for (auto& v : ring) v.clear();
    disc.clear();
    for (long y = y0; y <= y1; ++y) {
      for (long x = x0; x <= x1; ++x) {
        const float dx = static_cast<float>(x) - s.x, dy = static_cast<float>(y) - s.y;
        const float d = std::sqrt(dx * dx + dy * dy);
        const auto i = static_cast<std::size_t>(y * w + x);
        if (d < r + 1.0f) {
          disc.push_back(i);
        } else if (d < r + 4.0f) {
          for (int c = 0; c < 3; ++c) ring[c].push_back(planes[c][i]);
        }
      }
    }
    // The three rings grow together, so testing one covers all. A star near the border or off the
    // picture can fall short and is left as it was.
    if (ring[0].size() < 8) continue;
    const float mr = stats::upper_median(ring[0]);
    const float mg = stats::upper_median(ring[1]);
    const float mb = stats::upper_median(ring[2]);
    for (const std::size_t i : disc) {
      // The weights sum to 1, so adding q to all three medians keeps the luminance: medians of 0.1
      // and a pixel (0.5, 0.2, 0.4) give q = 0.178 and a grey of 0.278.
      const float q = 0.2126f * (planes[0][i] - mr) + 0.7152f * (planes[1][i] - mg) + 0.0722f * (planes[2][i] - mb);
      if (q > 0.0f) {
        planes[0][i] = mr + q;
        planes[1][i] = mg + q;
        planes[2][i] = mb + q;
      }
    }
  }
}

}  // namespace nightloom::color

namespace nightloom::enhance {

void protect_stars(std::span<float> a, std::span<const float> reference, std::span<const float> weight) {
  const std::size_t n = std::min({a.size(), reference.size(), weight.size()});
  par::for_chunks(n, 1 << 16, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const float wi = weight[i];
      a[i] = (1.0f - wi) * a[i] + wi * std::min(a[i], reference[i]);
    }
  });
}

}  // namespace nightloom::enhance

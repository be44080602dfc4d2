/*
 * Takes an evenly strided sample of the master, turns each sampled pixel into one grey value on
 * the pool, and sets the black point below the median by a multiple of the MAD spread.
 */
#include "engine/finishing/master_black_point.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/finishing/stretch.hpp"
#include "imagebuf/stats.hpp"
#include "util/parallel.hpp"

namespace nightloom::stretch {

float master_black_point(const ImageBuf& master, const std::optional<std::array<float, 3>>& gains) {
  const std::size_t p = master.plane_size();
  if (p == 0 || master.channels == 0) return 0.0f;
  const std::size_t step = std::max<std::size_t>(p / 400000, 1);
  // Rounds up so that the last partial stride is sampled too: p = 1,000,001 gives step 2 and n =
  // 500,001, whose last index is 1,000,000, still below p.
  const std::size_t n = (p + step - 1) / step;
  // Only the sampled pixels are turned grey.
  std::vector<float> samples(n);
  // With fewer than three planes the gains have no effect, since plane 0 alone is read.
  const bool weighted = gains.has_value() && master.channels >= 3;
  const float w0 = 0.2126f * (weighted ? (*gains)[0] : 1.0f);
  const float w1 = 0.7152f * (weighted ? (*gains)[1] : 1.0f);
  const float w2 = 0.0722f * (weighted ? (*gains)[2] : 1.0f);
  par::for_chunks(n, 65536, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const std::size_t k = i * step;
      if (master.channels >= 3) {
        samples[i] = (master.data[k] * w0 + master.data[p + k] * w1) + master.data[2 * p + k] * w2;
      } else {
        samples[i] = master.data[k];
      }
    }
  });
  std::erase_if(samples, [](float v) { return !std::isfinite(v); });
  if (samples.empty()) return 0.0f;
  std::vector<float> sorted = samples;
  const float median = stats::upper_median(sorted);
  const float sigma = stats::mad_sigma(samples, median);
  return median - shadow_clip_factor() * std::max(sigma, 1e-7f);
}

}  // namespace nightloom::stretch

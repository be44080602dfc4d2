/*
 * Compresses highlights in two passes. The first stores each pixel's largest sample in a separate
 * plane, and the second scales the planes in place by a factor read from it. The public entry only
 * decides whether the kernel runs.
 */
#include "engine/planetary/lunar_shoulder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/planetary/disc_levels.hpp"
#include "engine/planetary/env_switch.hpp"
#include "util/numeric.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {
namespace {
constexpr std::size_t shoulder_chunk = 1 << 16;
constexpr float knee = 0.9f;
}  // namespace

void lunar_shoulder_kernel(ImageBuf& picture) {
  const std::size_t n = picture.plane_size();
  const std::size_t planes = std::min<std::size_t>(picture.channels, 3);
  if (n == 0 || planes == 0 || picture.data.size() < planes * n) return;
  // The maxima are complete before any plane is written; taken from partly scaled planes, they
  // would give the channels different factors.
  util::OverwriteVector<float> peak(n);
  const float* data = picture.data.data();
  par::for_chunks(n, shoulder_chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      float m = std::numeric_limits<float>::lowest();
      for (std::size_t p = 0; p < planes; ++p) {
        const float v = data[p * n + i];
        if (!std::isnan(v) && v > m) m = v;
      }
      peak[i] = m;
    }
  });
  const float h = lunar_shoulder_width;
  for (std::size_t p = 0; p < planes; ++p) {
    std::span<float> plane = picture.plane_mut(p);
    par::for_chunks(n, shoulder_chunk, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        // At m = 1.0 the target is 0.9 + 0.1 (1 - exp(-1)), about 0.963, so a channel at 0.5
        // becomes about 0.482.
        const float m = peak[i];
        // An all-NaN pixel still holds lowest() and stops here; past this test the divisor m is
        // above 0.9.
        if (!(m > knee)) continue;
        plane[i] = plane[i] * (knee + h * (1.0f - std::exp(-(m - knee) / h))) / m;
      }
    });
  }
}

void apply_lunar_shoulder(ImageBuf& picture) {
  if (disc_reaches_edge(picture) && !env_presence("NIGHTLOOM_LUNAR_SHOULDER")) return;
  lunar_shoulder_kernel(picture);
}

}  // namespace nightloom::planetary

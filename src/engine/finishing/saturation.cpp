/*
 * Scales colour about each pixel's luminance and soft-thresholds detail coefficients, in place and
 * in parallel chunks. The three saturation kernels share luma and differ in how they pick the
 * factor and clamp the result; the two shrink kernels share soft and differ in the threshold they
 * hand it. Each element depends on its own index alone, so chunks need no ordering.
 */
#include "engine/finishing/saturation.hpp"

#include <algorithm>
#include <cmath>

#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::color {
namespace {

constexpr std::size_t saturation_chunk = 1 << 16;

// The weights sum to 1, so scaling the channels about this value keeps the luminance until a clamp
// cuts in.
float luma(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

float soft(float v, float t) {
  const float a = std::fabs(v);
  // With t = 0.02, -0.05 becomes -0.03 and 0.01 becomes 0; the result is continuous at the
  // threshold.
  if (a <= t) return 0.0f;
  return std::copysign(a - t, v);
}

}  // namespace

void saturate(std::span<float> red, std::span<float> green, std::span<float> blue, float s) {
  const std::size_t n = std::min({red.size(), green.size(), blue.size()});
  par::for_chunks(n, saturation_chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const float L = luma(red[i], green[i], blue[i]);
      red[i] = std::max(L + s * (red[i] - L), 0.0f);
      green[i] = std::max(L + s * (green[i] - L), 0.0f);
      blue[i] = std::max(L + s * (blue[i] - L), 0.0f);
    }
  });
}

void saturate_in_gamut(std::span<float> red, std::span<float> green, std::span<float> blue, float s) {
  const std::size_t n = std::min({red.size(), green.size(), blue.size()});
  par::for_chunks(n, saturation_chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const float L = luma(red[i], green[i], blue[i]);
      float k = s;
      if (s > 1.0f) {
        for (const float c : {red[i], green[i], blue[i]}) {
          const float d = c - L;
          float limit = 0.0f;
          // A channel already above 1 or below 0 sets no limit on that side, and one within 1e-6
          // of L is skipped to avoid a tiny divisor.
          if (c <= 1.0f && d > 1e-6f) {
            limit = (1.0f - L) / d;
          } else if (c >= 0.0f && d < -1e-6f) {
            limit = -L / d;
          } else {
            continue;
          }
          // The tightest channel decides for the whole pixel, which keeps the channel differences
          // in proportion. With L = 0.5, c = 0.9 and s = 3 the limit is 0.5 / 0.4 = 1.25, which
          // takes c to 1.
          k = std::min(k, std::max(limit, 1.0f));
        }
      }
      red[i] = std::max(L + k * (red[i] - L), 0.0f);
      green[i] = std::max(L + k * (green[i] - L), 0.0f);
      blue[i] = std::max(L + k * (blue[i] - L), 0.0f);
    }
  });
}

void saturate_stars(std::span<float> red, std::span<float> green, std::span<float> blue,
                    std::span<const float> star_mask, float s) {
  const std::size_t n = std::min({red.size(), green.size(), blue.size()});
  if (star_mask.size() != n) return;
  par::for_chunks(n, saturation_chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const float w = num::clamp(star_mask[i], 0.0f, 1.0f);
      // Skipping is not the same as k = 1, because the clamps below would still cut values outside
      // [0, 1].
      if (!(w > 0.0f)) continue;
      const float k = 1.0f + w * (s - 1.0f);
      const float L = luma(red[i], green[i], blue[i]);
      red[i] = num::clamp(L + k * (red[i] - L), 0.0f, 1.0f);
      green[i] = num::clamp(L + k * (green[i] - L), 0.0f, 1.0f);
      blue[i] = num::clamp(L + k * (blue[i] - L), 0.0f, 1.0f);
    }
  });
}

void shrink(std::span<float> values, float t) {
  par::for_chunks(values.size(), saturation_chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) values[i] = soft(values[i], t);
  });
}

void shrink_masked(std::span<float> values, std::span<const float> mask, float t, float h) {
  const std::size_t n = std::min(values.size(), mask.size());
  par::for_chunks(n, saturation_chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      // A high mask value protects detail: t = 0.02, h = 0.5 and mask 1 give 0.01, so 0.03 shrinks
      // to 0.02 instead of 0.01.
      const float o = t * (1.0f - h * mask[i]);
      if (!(o > 0.0f)) continue;
      values[i] = soft(values[i], o);
    }
  });
}

}  // namespace nightloom::color

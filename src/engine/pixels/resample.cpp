/*
 * Resizes a plane in two passes driven by precomputed weight tables, one per axis. The horizontal
 * pass writes an intermediate plane that has the new width but the old height, and the vertical
 * pass then blends whole rows of it into the result. The second pass must wait until the first has
 * finished, because one output row draws on several intermediate rows.
 */
#include "engine/pixels/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>

#include "engine/pixels/separable_fir.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {

namespace {

float lanczos3(float z) {
  const float a = std::fabs(z);
  // The formula below is 0/0 at zero, so its limit is returned instead.
  if (a < 1e-6f) return 1.0f;
  if (a >= 3.0f) return 0.0f;
  const float pz = std::numbers::pi_v<float> * z;
  return 3.0f * std::sin(pz) * std::sin(pz / 3.0f) / (pz * pz);
}

}  // namespace

ResampleTable lanczos3_table(std::size_t source, std::size_t target) {
  ResampleTable table;
  if (target == 0) return table;
  table.first.resize(target);
  table.count.resize(target);
  table.offset.resize(target);
  const float ratio = static_cast<float>(source) / static_cast<float>(target);
  // Shrinking stretches the kernel by the ratio so that it averages over the skipped samples;
  // enlarging keeps its natural width. For 100 to 50, output 10 has its centre at 20.5 and support
  // 6, so it takes samples 14 to 27.
  const float c = num::fmax_nan(ratio, 1.0f);
  const float support = 3.0f * c;
  const auto last = static_cast<std::int64_t>(source) - 1;
  for (std::size_t i = 0; i < target; ++i) {
    const float centre = ratio * (static_cast<float>(i) + 0.5f) - 0.5f;
    const std::int64_t lo =
        std::max<std::int64_t>(num::sat_cast<std::int64_t>(std::floor(centre - support)), 0);
    const std::int64_t hi =
        std::min<std::int64_t>(num::sat_cast<std::int64_t>(std::ceil(centre + support)), last);
    table.offset[i] = table.weights.size();
    table.first[i] = static_cast<std::size_t>(lo);
    // An empty source makes `last` -1, so the output keeps the zero count set by resize, and its
    // offset is already valid.
    if (hi < lo) continue;
    table.count[i] = static_cast<std::size_t>(hi - lo + 1);
    float sum = 0.0f;
    for (std::int64_t j = lo; j <= hi; ++j) {
      const float weight = lanczos3((static_cast<float>(j) - centre) / c);
      table.weights.push_back(weight);
      sum += weight;
    }
    // Taps cut off at the borders would otherwise darken or brighten the edges; dividing by the
    // sum keeps a constant plane constant up to rounding.
    if (std::fabs(sum) > 1e-6f) {
      for (std::size_t t = table.offset[i]; t < table.weights.size(); ++t) table.weights[t] /= sum;
    }
  }
  return table;
}

std::vector<float> resample_separable(std::span<const float> plane, std::size_t width,
                                      std::size_t height, std::size_t new_width,
                                      std::size_t new_height) {
  std::size_t count = 0;
  std::size_t new_count = 0;
  std::size_t between = 0;
  // Sizes are checked before anything is allocated. Ruling out an empty target also means that
  // both tables have entries.
  if (!num::mul_fits(width, height, count) || plane.size() != count ||
      !num::mul_fits(new_width, new_height, new_count) ||
      !num::mul_fits(height, new_width, between) || new_count == 0) {
    return {};
  }
  const ResampleTable across = lanczos3_table(width, new_width);
  const ResampleTable down = lanczos3_table(height, new_height);

  // Written in full by the horizontal pass before the vertical pass reads it.
  const std::unique_ptr<float[]> rows(new float[between]);
  // The horizontal pass runs while `out` is still being allocated, so it may write to `rows` but
  // not to `out`.
  std::vector<float> out = fir::zeroed_plane_during(new_count, [&] {
    par::for_rows(height, new_width, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        const float* src = plane.data() + y * width;
        float* dst = rows.get() + y * new_width;
        for (std::size_t i = 0; i < new_width; ++i) {
          const float* s = src + across.first[i];
          const float* wt = across.weights.data() + across.offset[i];
          float acc = 0.0f;
          for (std::size_t t = 0; t < across.count[i]; ++t) acc += s[t] * wt[t];
          dst[i] = acc;
        }
      }
    });
  });

  par::for_rows(new_height, new_width, [&](std::size_t y0, std::size_t y1) {
    std::vector<const float*> src;
    // Each band owns its pointer list, since bands run concurrently. Reserving for the band's
    // largest tap count lets the resize per row reuse the same memory.
    src.reserve(*std::max_element(down.count.begin() + y0, down.count.begin() + y1));
    for (std::size_t i = y0; i < y1; ++i) {
      const std::size_t taps = down.count[i];
      src.resize(taps);
      for (std::size_t t = 0; t < taps; ++t) src[t] = rows.get() + (down.first[i] + t) * new_width;
      fir::row_taps(src.data(), out.data() + i * new_width, new_width,
                    down.weights.data() + down.offset[i], taps);
    }
  });
  return out;
}

}  // namespace nightloom::planetary

#include "engine/starmgmt/fill_masked.hpp"

#include <algorithm>
#include <cmath>

#include "util/parallel.hpp"

namespace nightloom::starmgmt {

namespace {

using Level = MaskedFill::Level;

/// The finer level of a push or a pull: a level of the pyramid with its
/// weights, or the finest level, whose weights (0 masked, 1 not) are read
/// from the mask bytes instead of a plane of their own.
struct Fine {
  float* values;
  const float* weights;
  const std::uint8_t* masked;
  std::size_t w;
  std::size_t h;

  float weight(std::size_t i) const noexcept {
    if (weights != nullptr) return weights[i];
    return masked[i] != 0 ? 0.0f : 1.0f;
  }
};

Fine fine_of(Level& l) { return {l.values.data(), l.weights.data(), nullptr, l.w, l.h}; }

void push(const Fine& fine, Level& c) {
  c.w = (fine.w + 1) / 2;
  c.h = (fine.h + 1) / 2;
  c.values.resize(c.w * c.h);
  c.weights.resize(c.w * c.h);
  par::for_rows(c.h, c.w * 4, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      for (std::size_t x = 0; x < c.w; ++x) {
        float wsum = 0.0f;
        float ssum = 0.0f;
        for (std::size_t dy = 0; dy < 2; ++dy) {
          const std::size_t fy = 2 * y + dy;
          if (fy >= fine.h) continue;
          for (std::size_t dx = 0; dx < 2; ++dx) {
            const std::size_t fx = 2 * x + dx;
            if (fx >= fine.w) continue;
            const std::size_t i = fy * fine.w + fx;
            const float wi = fine.weight(i);
            wsum += wi;
            ssum += fine.values[i] * wi;
          }
        }
        const std::size_t o = y * c.w + x;
        c.values[o] = wsum > 0.0f ? ssum / wsum : 0.0f;
        c.weights[o] = std::min(wsum, 1.0f);
      }
    }
  });
}

// Fills the pixels of `fine` whose weight is below 1 from `coarse`.
void pull(const Level& coarse, const Fine& fine) {
  const std::size_t wc = coarse.w;
  const std::size_t hc = coarse.h;
  par::for_rows(fine.h, fine.w, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const float sy = std::max(0.5f * static_cast<float>(y) - 0.25f, 0.0f);
      const std::size_t ya = std::min(static_cast<std::size_t>(std::floor(sy)), hc - 1);
      const std::size_t yb = std::min(ya + 1, hc - 1);
      const float fy = sy - static_cast<float>(ya);
      const float* row0 = coarse.values.data() + ya * wc;
      const float* row1 = coarse.values.data() + yb * wc;
      for (std::size_t x = 0; x < fine.w; ++x) {
        const std::size_t i = y * fine.w + x;
        const float wf = fine.weight(i);
        if (!(wf < 1.0f)) continue;
        const float sx = std::max(0.5f * static_cast<float>(x) - 0.25f, 0.0f);
        const std::size_t xa = std::min(static_cast<std::size_t>(std::floor(sx)), wc - 1);
        const std::size_t xb = std::min(xa + 1, wc - 1);
        const float fx = sx - static_cast<float>(xa);
        const float b = (1.0f - fy) * (1.0f - fx) * row0[xa] + (1.0f - fy) * fx * row0[xb] +
                        fy * (1.0f - fx) * row1[xa] + fy * fx * row1[xb];
        fine.values[i] = fine.values[i] * wf + b * (1.0f - wf);
      }
    }
  });
}

// Fills the pixels of the coarsest level that no unmasked pixel reached
// (weight 0), so that the pull has no black cells to spread: ring by ring,
// each such pixel next to a known one takes the weighted mean of its known
// 8-neighbours and the weight min(sum, 1). Pixels filled in one ring count
// as known from the next ring on, so the result does not depend on the
// visiting order. Without any weighted pixel the level stays as it is (all
// zeros). The coarsest level is at most 2 pixels on one side, so this runs
// on the calling thread.
void fill_coarsest(Level& c) {
  const std::size_t n = c.w * c.h;
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(c.weights[i] > 0.0f)) open.push_back(i);
  }
  if (open.empty() || open.size() == n) return;
  struct Fill {
    std::size_t i;
    float value, weight;
  };
  std::vector<Fill> ring;
  std::vector<std::size_t> still_open;
  while (!open.empty()) {
    ring.clear();
    still_open.clear();
    for (const std::size_t i : open) {
      const std::size_t x = i % c.w, y = i / c.w;
      float wsum = 0.0f, ssum = 0.0f;
      for (std::size_t ny = y == 0 ? 0 : y - 1; ny <= std::min(y + 1, c.h - 1); ++ny) {
        for (std::size_t nx = x == 0 ? 0 : x - 1; nx <= std::min(x + 1, c.w - 1); ++nx) {
          const std::size_t k = ny * c.w + nx;
          wsum += c.weights[k];
          ssum += c.values[k] * c.weights[k];
        }
      }
      if (wsum > 0.0f) {
        ring.push_back({i, ssum / wsum, std::min(wsum, 1.0f)});
      } else {
        still_open.push_back(i);
      }
    }
    if (ring.empty()) return;  // unreachable with one weighted pixel; kept as a guard
    for (const Fill& f : ring) {
      c.values[f.i] = f.value;
      c.weights[f.i] = f.weight;
    }
    open.swap(still_open);
  }
}

/// When a pixel is masked, the pyramid built up from `values` (the finest
/// level, whose weights the mask gives) and pulled back down, which fills
/// `values` under the mask.
void fill_levels(float* values, std::span<const std::uint8_t> mask, std::size_t width,
                 std::size_t height, std::vector<Level>& levels) {
  const std::size_t n = width * height;
  // Without a masked pixel the pull changes nothing: the values stand.
  const int any_masked = par::reduce_chunks(
      n, std::size_t{1} << 18, 0,
      [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i)
          if (mask[i] != 0) return 1;
        return 0;
      },
      [](int a, int b) { return a | b; });
  if (!any_masked) return;
  levels[0].w = width;
  levels[0].h = height;
  const Fine finest{values, nullptr, mask.data(), width, height};
  std::size_t used = 1;
  while (levels[used - 1].w >= 3 && levels[used - 1].h >= 3) {
    if (levels.size() == used) levels.emplace_back();
    push(used == 1 ? finest : fine_of(levels[used - 1]), levels[used]);
    ++used;
  }
  if (used > 1) fill_coarsest(levels[used - 1]);
  for (std::size_t l = used - 1; l >= 1; --l)
    pull(levels[l], l == 1 ? finest : fine_of(levels[l - 1]));
}

}  // namespace

std::span<const float> fill_masked(std::span<const float> plane, std::span<const std::uint8_t> mask,
                                   std::size_t width, std::size_t height, MaskedFill& work) {
  const std::size_t n = width * height;
  if (plane.size() < n || mask.size() < n || n == 0) return plane;
  std::vector<Level>& levels = work.levels;
  if (levels.empty()) levels.resize(1);
  levels[0].values.resize(n);
  float* values = levels[0].values.data();
  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    std::copy(plane.begin() + static_cast<std::ptrdiff_t>(y0 * width),
              plane.begin() + static_cast<std::ptrdiff_t>(y1 * width), values + y0 * width);
  });
  fill_levels(values, mask, width, height, levels);
  return {values, n};
}

void fill_masked_in_place(std::span<float> plane, std::span<const std::uint8_t> mask,
                          std::size_t width, std::size_t height, MaskedFill& work) {
  const std::size_t n = width * height;
  if (plane.size() < n || mask.size() < n || n == 0) return;
  std::vector<Level>& levels = work.levels;
  if (levels.empty()) levels.resize(1);
  fill_levels(plane.data(), mask, width, height, levels);
}

util::OverwriteVector<float> fill_masked(std::span<const float> plane, std::span<const std::uint8_t> mask,
                                        std::size_t width, std::size_t height) {
  const std::size_t n = width * height;
  if (plane.size() < n || mask.size() < n || n == 0) return {plane.begin(), plane.end()};
  MaskedFill work;
  (void)fill_masked(plane, mask, width, height, work);
  util::OverwriteVector<float> out = std::move(work.levels[0].values);
  out.resize(n);
  return out;
}

}  // namespace nightloom::starmgmt

#include "engine/pixels/wavelet.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "engine/pixels/separable_fir.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::wavelet {

namespace {

constexpr std::array<float, 5> b3_weights = {1.0f / 16, 1.0f / 4, 3.0f / 8, 1.0f / 4, 1.0f / 16};

std::size_t mirror_index(std::int64_t j, std::int64_t n) {
  std::int64_t m = j < 0 ? -j : j;
  if (m >= n) m = 2 * (n - 1) - m;
  return static_cast<std::size_t>(num::clamp<std::int64_t>(m, 0, n - 1));
}

/// From a step of 3N on, every off-centre tap of an axis of length N mirrors
/// past both ends and clamps to sample 0, so larger steps give the same result;
/// capping keeps the padded row short and the offsets small.
std::size_t effective_step(std::size_t step, std::size_t n) { return std::min(step, 3 * n); }

/// Row pass of one smoothing: `in` into `rows` (w*h each).
void smooth_rows(const float* in, std::size_t width, std::size_t height, std::size_t step,
                 float* rows) {
  const std::size_t sx = effective_step(step, width);
  const auto w = static_cast<std::int64_t>(width);
  const std::size_t padded = width + 4 * sx;
  std::vector<std::size_t> pad_source(padded);
  for (std::size_t p = 0; p < padded; ++p) {
    pad_source[p] =
        mirror_index(static_cast<std::int64_t>(p) - 2 * static_cast<std::int64_t>(sx), w);
  }
  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    std::vector<float> pad(padded);
    for (std::size_t y = y0; y < y1; ++y) {
      const float* src = in + y * width;
      for (std::size_t p = 0; p < 2 * sx; ++p) pad[p] = src[pad_source[p]];
      std::copy_n(src, width, pad.data() + 2 * sx);
      for (std::size_t p = 2 * sx + width; p < padded; ++p) pad[p] = src[pad_source[p]];
      fir::strided_taps(pad.data(), rows + y * width, width, b3_weights.data(), b3_weights.size(),
                        sx);
    }
  });
}

/// Column pass of one smoothing: `rows` into `out`. With `layer`, also writes
/// layer[k] = in[k] - out[k]; `layer` may be `in` itself, since this pass
/// reads only `rows` besides that one sample.
void smooth_columns(const float* rows, std::size_t width, std::size_t height, std::size_t step,
                    float* out, const float* in, float* layer) {
  const std::size_t sy = effective_step(step, height);
  const auto h = static_cast<std::int64_t>(height);
  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    std::array<const float*, 5> src{};
    for (std::size_t y = y0; y < y1; ++y) {
      for (std::size_t k = 0; k < src.size(); ++k) {
        const auto offset = (static_cast<std::int64_t>(k) - 2) * static_cast<std::int64_t>(sy);
        src[k] = rows + mirror_index(static_cast<std::int64_t>(y) + offset, h) * width;
      }
      float* dst = out + y * width;
      fir::row_taps(src.data(), dst, width, b3_weights.data(), b3_weights.size());
      if (layer != nullptr) {
        const float* cur = in + y * width;
        float* lay = layer + y * width;
        for (std::size_t x = 0; x < width; ++x) lay[x] = cur[x] - dst[x];
      }
    }
  });
}

bool has_shape(std::span<const float> plane, std::size_t width, std::size_t height) {
  std::size_t count = 0;
  return num::mul_fits(width, height, count) && plane.size() == count && count != 0;
}

}  // namespace

std::vector<float> atrous_smooth(std::span<const float> plane, std::size_t width,
                                 std::size_t height, std::size_t step) {
  if (!has_shape(plane, width, height)) return {};
  // Written in full by the row pass before the column pass reads it.
  const std::unique_ptr<float[]> rows(new float[plane.size()]);
  std::vector<float> out = fir::zeroed_plane_during(
      plane.size(), [&] { smooth_rows(plane.data(), width, height, step, rows.get()); });
  smooth_columns(rows.get(), width, height, step, out.data(), nullptr, nullptr);
  return out;
}

bool atrous_smooth_into(std::span<const float> plane, std::size_t width, std::size_t height,
                        std::size_t step, std::span<float> rows, std::span<float> out) {
  if (!has_shape(plane, width, height) || rows.size() != plane.size() ||
      out.size() != plane.size()) {
    return false;
  }
  smooth_rows(plane.data(), width, height, step, rows.data());
  smooth_columns(rows.data(), width, height, step, out.data(), nullptr, nullptr);
  return true;
}

WaveletLayers decompose(std::span<const float> plane, std::size_t width, std::size_t height,
                        std::size_t levels) {
  WaveletLayers result;
  if (!has_shape(plane, width, height)) return result;
  levels = std::min(levels, max_levels);
  const std::size_t n = plane.size();
  if (levels == 0) {
    result.residual.assign(plane.begin(), plane.end());
    return result;
  }
  // Each level turns `current` into its layer in place (current - smoothed)
  // and continues with `smoothed`; every plane allocated here ends up in the
  // result. The plane for the next level is allocated while this one runs.
  std::vector<float> current;
  std::vector<float> smoothed =
      fir::zeroed_plane_during(n, [&] { current.assign(plane.begin(), plane.end()); });
  // Written in full by each level's row pass before its column pass reads it.
  const std::unique_ptr<float[]> rows(new float[n]);
  result.layers.reserve(levels);
  for (std::size_t i = 0; i < levels; ++i) {
    const auto level = [&] {
      const std::size_t step = std::size_t{1} << i;
      smooth_rows(current.data(), width, height, step, rows.get());
      smooth_columns(rows.get(), width, height, step, smoothed.data(), current.data(),
                     current.data());
    };
    std::vector<float> following;
    if (i + 1 < levels) {
      following = fir::zeroed_plane_during(n, level);
    } else {
      level();
    }
    result.layers.push_back(std::move(current));
    current = std::move(smoothed);
    smoothed = std::move(following);
  }
  result.residual = std::move(current);
  return result;
}

void decompose_into(std::span<const float> plane, std::size_t width, std::size_t height, std::size_t levels,
                    WaveletLayers& out, std::vector<float>& rows) {
  std::vector<std::vector<float>> pool;
  for (std::vector<float>& l : out.layers) pool.push_back(std::move(l));
  pool.push_back(std::move(out.residual));
  out.layers.clear();
  out.residual.clear();
  if (!has_shape(plane, width, height)) return;
  levels = std::min(levels, max_levels);
  const std::size_t n = plane.size();
  // A pooled plane of length n keeps its memory (resize to the same length
  // writes nothing); others are made anew, zeroed by another worker while
  // `work` runs (a fresh plane's zero-fill and page faults are one thread's
  // work otherwise). Every plane is written in full before it is read.
  const auto take_during = [&](auto&& work) {
    for (std::size_t i = pool.size(); i-- > 0;) {
      if (pool[i].size() == n) {
        std::vector<float> v = std::move(pool[i]);
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(i));
        work();
        return v;
      }
    }
    return fir::zeroed_plane_during(n, work);
  };
  std::vector<float> current;
  for (std::size_t i = pool.size(); i-- > 0;) {
    if (pool[i].size() == n) {
      current = std::move(pool[i]);
      pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  const auto fill_current = [&] {
    if (current.size() != n) {
      current.assign(plane.begin(), plane.end());
      return;
    }
    par::for_chunks(n, par::min_band_samples, [&](std::size_t b, std::size_t e) {
      std::copy(plane.begin() + static_cast<std::ptrdiff_t>(b), plane.begin() + static_cast<std::ptrdiff_t>(e),
                current.begin() + static_cast<std::ptrdiff_t>(b));
    });
  };
  if (levels == 0) {
    fill_current();
    out.residual = std::move(current);
    return;
  }
  std::vector<float> smoothed = take_during([&] {
    if (rows.size() != n) {
      rows = fir::zeroed_plane_during(n, fill_current);
    } else {
      fill_current();
    }
  });
  out.layers.reserve(levels);
  for (std::size_t i = 0; i < levels; ++i) {
    const std::size_t step = std::size_t{1} << i;
    const auto level = [&] {
      smooth_rows(current.data(), width, height, step, rows.data());
      smooth_columns(rows.data(), width, height, step, smoothed.data(), current.data(), current.data());
    };
    std::vector<float> following;
    if (i + 1 < levels) {
      following = take_during(level);
    } else {
      level();
    }
    out.layers.push_back(std::move(current));
    current = std::move(smoothed);
    smoothed = std::move(following);
  }
  out.residual = std::move(current);
}

bool decompose_into_planes(std::span<const float> plane, std::size_t width, std::size_t height,
                           std::span<const std::span<float>> layers, std::span<float> residual,
                           std::span<float> rows) {
  if (!has_shape(plane, width, height) || layers.size() > max_levels) return false;
  const std::size_t n = plane.size();
  if (residual.size() != n || rows.size() != n) return false;
  for (const std::span<float>& l : layers) {
    if (l.size() != n) return false;
  }
  if (layers.empty()) {
    par::for_chunks(n, par::min_band_samples, [&](std::size_t b, std::size_t e) {
      std::copy(plane.begin() + static_cast<std::ptrdiff_t>(b), plane.begin() + static_cast<std::ptrdiff_t>(e),
                residual.begin() + static_cast<std::ptrdiff_t>(b));
    });
    return true;
  }
  // Level i smooths its input into the next layer's plane (the residual's
  // after the last level) and writes its layer over its input; level 0
  // reads the plane itself and writes its layer into the first plane.
  const std::size_t levels = layers.size();
  for (std::size_t i = 0; i < levels; ++i) {
    const std::size_t step = std::size_t{1} << i;
    const float* in = i == 0 ? plane.data() : layers[i].data();
    float* smoothed = i + 1 < levels ? layers[i + 1].data() : residual.data();
    smooth_rows(in, width, height, step, rows.data());
    smooth_columns(rows.data(), width, height, step, smoothed, in, layers[i].data());
  }
  return true;
}

std::vector<float> reconstruct(const WaveletLayers& layers) {
  std::vector<float> out = layers.residual;
  // One pass over the output: each chunk adds the layers in order, which keeps
  // every sample's order of additions.
  par::for_chunks(out.size(), par::min_band_samples, [&](std::size_t b, std::size_t e) {
    for (const auto& layer : layers.layers) {
      const std::size_t end = std::min(e, layer.size());
      for (std::size_t k = b; k < end; ++k) out[k] = layer[k] + out[k];
    }
  });
  return out;
}

}  // namespace nightloom::wavelet

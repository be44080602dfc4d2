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

/// The column pass done in place on `plane`, in bands of whole rows, each
/// band top to bottom. A row's original is kept in a ring of the band's last
/// 2 s + 1 rows before the row is overwritten; rows within 2 s beyond a
/// band's ends, which the neighbouring bands overwrite, are copied before
/// any band starts. A tap at or above its row then reads the ring (or the
/// copy above the band), one below it the plane (or the copy below the
/// band), which there still holds the originals. A mirrored tap lands within
/// 2 s of its row while 2 s is less than the height; a shorter picture is
/// one band whose ring holds every row. Each sample takes the same products
/// in the same order as in smooth_columns, so the bits are the same, with a
/// few rows a band in place of a second full plane.
void smooth_columns_in_place(float* plane, std::size_t width, std::size_t height,
                             std::size_t step) {
  const std::size_t sy = effective_step(step, height);
  const auto h = static_cast<std::int64_t>(height);
  const std::size_t reach = 2 * sy;
  const bool short_picture = reach + 1 >= height;
  const std::size_t ring_rows = short_picture ? height : reach + 1;
  // Two bands a thread, each at least four reaches tall so that the copies
  // at the bands' ends stay a small share of the plane.
  const std::size_t threads = static_cast<std::size_t>(std::max(par::thread_count(), 1));
  const std::size_t band =
      short_picture
          ? height
          : std::max({(height + 2 * threads - 1) / (2 * threads), 4 * reach, std::size_t{16}});
  const std::size_t bands = (height + band - 1) / band;
  // Band b's copy holds rows [b * band - reach, b * band + reach) clipped to
  // the picture: its top half lies above band b, its bottom half below band
  // b - 1. Every row is written in full before a tap reads it.
  const std::size_t edge_rows = 2 * reach;
  const std::unique_ptr<float[]> edges(bands > 1 ? new float[(bands - 1) * edge_rows * width]
                                                 : nullptr);
  const auto edge_first = [&](std::size_t b) { return b * band - std::min(b * band, reach); };
  const auto edge_row = [&](std::size_t b, std::size_t r) {
    return edges.get() + ((b - 1) * edge_rows + (r - edge_first(b))) * width;
  };
  par::for_chunks(bands - 1, 1, [&](std::size_t b0, std::size_t b1) {
    for (std::size_t b = b0 + 1; b < b1 + 1; ++b) {
      const std::size_t end = std::min(b * band + reach, height);
      for (std::size_t r = edge_first(b); r < end; ++r)
        std::copy_n(plane + r * width, width, edge_row(b, r));
    }
  });
  par::for_chunks(bands, 1, [&](std::size_t b0, std::size_t b1) {
    // Each slot is written with its row before any tap reads it.
    const std::unique_ptr<float[]> ring(new float[ring_rows * width]);
    std::array<const float*, 5> src{};
    for (std::size_t b = b0; b < b1; ++b) {
      const std::size_t y0 = b * band;
      const std::size_t y1 = std::min(y0 + band, height);
      for (std::size_t y = y0; y < y1; ++y) {
        float* row = plane + y * width;
        std::copy_n(row, width, ring.get() + (y % ring_rows) * width);
        for (std::size_t k = 0; k < src.size(); ++k) {
          const auto offset = (static_cast<std::int64_t>(k) - 2) * static_cast<std::int64_t>(sy);
          const std::size_t r = mirror_index(static_cast<std::int64_t>(y) + offset, h);
          if (r < y0) {
            src[k] = edge_row(b, r);
          } else if (r >= y1) {
            src[k] = edge_row(b + 1, r);
          } else {
            src[k] = r <= y ? ring.get() + (r % ring_rows) * width : plane + r * width;
          }
        }
        fir::row_taps(src.data(), row, width, b3_weights.data(), b3_weights.size());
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
                        std::size_t step, std::span<float> out) {
  if (!has_shape(plane, width, height) || out.size() != plane.size()) return false;
  if (out.data() == plane.data()) return false;
  smooth_rows(plane.data(), width, height, step, out.data());
  smooth_columns_in_place(out.data(), width, height, step);
  return true;
}

bool atrous_smooth_into(std::span<const float> plane, std::size_t width, std::size_t height,
                        std::size_t step, std::span<float> out, std::span<float> rows) {
  if (!has_shape(plane, width, height) || out.size() != plane.size() || rows.size() != plane.size())
    return false;
  if (out.data() == plane.data() || rows.data() == plane.data() || rows.data() == out.data())
    return false;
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

#include "engine/restoration/wavelet_denoise.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include "engine/finishing/rank_select.hpp"
#include "engine/pixels/wavelet.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom::denoise {
namespace {

constexpr std::size_t chunk = 1 << 16;

void clamp01(std::span<float> v) {
  par::for_chunks(v.size(), chunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      if (v[i] < 0.0f) v[i] = 0.0f;
      if (v[i] > 1.0f) v[i] = 1.0f;
    }
  });
}

/// Elements 0, s, 2s, ... of `plane`, copied on the pool.
util::OverwriteVector<float> every_nth(std::span<const float> plane, std::size_t s) {
  util::OverwriteVector<float> out((plane.size() + s - 1) / s);
  par::for_chunks(out.size(), chunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t j = b; j < e; ++j) out[j] = plane[j * s];
  });
  return out;
}

/// The upper median of the samples `keep` accepts and the MAD sigma about
/// it, as stats::upper_median and stats::mad_sigma give them on a list of
/// those samples (both are total-order selections): exact selections on the
/// pool instead of two serial ones on a copy. None without a sample.
template <class Keep>
std::optional<std::pair<float, float>> median_and_sigma(std::span<const float> v, Keep keep) {
  const auto median = rank::upper_median(v.size(), [&](std::size_t i, float& x) {
    x = v[i];
    return keep(x);
  });
  if (!median) return std::nullopt;
  const float c = median->value;
  const auto deviation = rank::upper_median(v.size(), [&](std::size_t i, float& x) {
    if (!keep(v[i])) return false;
    x = std::fabs(v[i] - c);
    return true;
  });
  return std::pair{c, 1.4826f * deviation->value};
}

/// The signal mask of `plane` written into `out` (same length; may be the plane itself).
void signal_mask_into(std::span<const float> plane, std::span<float> out) {
  const util::OverwriteVector<float> samples = every_nth(plane, 7);
  const auto stats = median_and_sigma(samples, [](float x) { return std::isfinite(x); });
  if (!stats) {
    par::for_chunks(out.size(), chunk, [&](std::size_t b, std::size_t e) {
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(b), out.begin() + static_cast<std::ptrdiff_t>(e), 0.0f);
    });
    return;
  }
  const float m = stats->first;
  const float sigma = std::max(stats->second, 1e-7f);
  const float scale = 6.0f * sigma;
  par::for_chunks(plane.size(), chunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) out[i] = std::clamp((plane[i] - m) / scale, 0.0f, 1.0f);
  });
}

/// The soft threshold of layer `u` (0 finest), whose sample i is `at(i)`
/// for i below `len`.
template <class At>
float layer_threshold(std::size_t u, std::size_t len, At&& at, float strength,
                      std::span<const std::uint8_t> sample_mask) {
  std::vector<float> marked_sample;
  if (sample_mask.size() == len) {
    std::size_t marked = 0;
    for (std::size_t i = 0; i < len; ++i) {
      if (sample_mask[i] == 1) {
        if (marked % 3 == 0) marked_sample.push_back(at(i));
        ++marked;
      }
    }
  }
  const auto every = [](float) { return true; };
  // The marked coefficients when there are enough, else every fifth one
  // whatever its value.
  std::optional<std::pair<float, float>> stats;
  if (marked_sample.size() >= 256) {
    stats = median_and_sigma(marked_sample, every);
  } else {
    util::OverwriteVector<float> fifth((len + 4) / 5);
    par::for_chunks(fifth.size(), chunk, [&](std::size_t b, std::size_t e) {
      for (std::size_t j = b; j < e; ++j) fifth[j] = at(j * 5);
    });
    stats = median_and_sigma(fifth, every);
  }
  float sigma = stats ? stats->second : 0.0f;
  if (!(sigma >= 1e-9f)) sigma = 1e-9f;
  return sigma * strength / (1.0f + 0.9f * static_cast<float>(u));
}

/// Soft-thresholds detail layers in place, finest first (see shrink_layers).
/// `first` is the level of layers[0] (the lean split shrinks one layer at a time).
void shrink_detail(std::span<const std::span<float>> layers, std::span<const float> mask, float strength,
                   float mask_relief, std::span<const std::uint8_t> sample_mask, std::size_t first = 0) {
  for (std::size_t j = 0; j < layers.size(); ++j) {
    const std::size_t u = first + j;
    const std::span<float> layer = layers[j];
    const float threshold =
        layer_threshold(u, layer.size(), [&](std::size_t i) { return layer[i]; }, strength, sample_mask);
    const std::size_t len = std::min(layer.size(), mask.size());
    par::for_chunks(len, chunk, [&](std::size_t b, std::size_t e) {
      // Soft threshold: |v| <= o gives +0, beyond it v moves o towards 0; a
      // sample whose threshold is not above 0 (or NaN) keeps its value. The
      // choices are bit masks so that the loop vectorises (float selects
      // stay branches while floating-point traps are honoured).
      for (std::size_t i = b; i < e; ++i) {
        const float o = threshold * (1.0f - mask_relief * mask[i]);
        const float v = layer[i];
        const float a = std::fabs(v);
        const std::uint32_t within = 0u - static_cast<std::uint32_t>(a <= o);
        const std::uint32_t applies = 0u - static_cast<std::uint32_t>(o > 0.0f);
        const std::uint32_t shrunk = std::bit_cast<std::uint32_t>(std::copysign(a - o, v)) & ~within;
        layer[i] = std::bit_cast<float>((shrunk & applies) | (std::bit_cast<std::uint32_t>(v) & ~applies));
      }
    });
  }
}

/// Planes from this many samples on are denoised by the lean split (see
/// Workspace::shrink_lean): two planes fewer, four more smoothings per split.
constexpr std::size_t lean_min_samples = std::size_t{8} << 20;

/// The planes of one denoise, in one block: a repeated render of one size
/// then takes the block back from the allocator's kept blocks (no page
/// faults, no zero-fill), and nothing is allocated per plane or per level.
/// The whole split holds the layers and the residual (levels + 1 planes);
/// the lean one two smoothings in turn and the sum it builds (3 planes).
class Workspace {
 public:
  Workspace(std::size_t len, std::size_t levels, bool lean)
      : len_(len), levels_(levels), lean_(lean), block_((fixed + (lean ? 3 : levels + 1)) * len) {}
  [[nodiscard]] bool lean() const noexcept { return lean_; }
  /// The luminance; once split, its plane is free (the whole split's shrunk
  /// luminance, the lean split's sum for the colour differences).
  [[nodiscard]] std::span<float> luminance() { return plane(0); }
  [[nodiscard]] std::span<float> signal() { return plane(1); }
  /// Plane k of the whole decomposition: layer k below `levels`, the residual at `levels`.
  [[nodiscard]] std::span<float> level(std::size_t k) { return plane(fixed + k); }
  /// The lean split's two smoothings and its shrunk luminance.
  [[nodiscard]] std::span<float> turn(std::size_t k) { return plane(fixed + k % 2); }
  [[nodiscard]] std::span<float> lean_shrunk_luminance() { return plane(fixed + 2); }
  /// The a-trous decomposition of `in` (not one of these planes), as
  /// wavelet::decompose() makes it: the smoothing of each level, then the
  /// layer as the difference, left in the plane the level started from.
  void decompose(std::span<const float> in, std::size_t width, std::size_t height) {
    for (std::size_t i = 0; i < levels_; ++i) {
      const std::span<const float> current = i == 0 ? in : std::span<const float>(level(i));
      const std::span<float> smoothed = level(i + 1);
      (void)wavelet::atrous_smooth_into(current, width, height, std::size_t{1} << i, smoothed);
      const std::span<float> layer = level(i);
      par::for_chunks(len_, par::min_band_samples, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) layer[k] = current[k] - smoothed[k];
      });
    }
  }
  /// The residual of `levels` smoothings of `in`, as decompose() leaves it;
  /// uses two planes of the split and returns one of them.
  [[nodiscard]] std::span<float> smoothed_residual(std::span<const float> in, std::size_t width,
                                                   std::size_t height) {
    std::span<float> out = plane(fixed), spare = plane(fixed + 1);
    (void)wavelet::atrous_smooth_into(in, width, height, 1, out);
    for (std::size_t i = 1; i < levels_; ++i) {
      (void)wavelet::atrous_smooth_into(out, width, height, std::size_t{1} << i, spare);
      std::swap(out, spare);
    }
    return out;
  }
  /// wavelet::reconstruct() of the decomposition, written into `out`.
  void reconstruct_into(std::span<float> out) {
    const std::span<const float> residual = level(levels_);
    par::for_chunks(len_, par::min_band_samples, [&](std::size_t b, std::size_t e) {
      std::copy(residual.begin() + static_cast<std::ptrdiff_t>(b), residual.begin() + static_cast<std::ptrdiff_t>(e),
                out.begin() + static_cast<std::ptrdiff_t>(b));
      for (std::size_t l = 0; l < levels_; ++l) {
        const float* layer = block_.data() + (fixed + l) * len_;
        for (std::size_t k = b; k < e; ++k) out[k] = layer[k] + out[k];
      }
    });
  }
  [[nodiscard]] std::vector<std::span<float>> layers() {
    std::vector<std::span<float>> out;
    for (std::size_t l = 0; l < levels_; ++l) out.push_back(level(l));
    return out;
  }
  /// decompose(in), shrink_detail() and reconstruct_into(out) without
  /// holding the layers: `out` first takes the residual, then each layer in
  /// order, made as the difference of two smoothings held in turn, has its
  /// threshold measured, is shrunk over the finer smoothing (`in` itself for
  /// the first) and added. Every sample takes the same operations in the
  /// same order, each pass written as the whole split writes it, so the bits
  /// are those of the whole split. `in` is used up; `out` is neither `in`
  /// nor a split plane.
  void shrink_lean(std::span<float> in, std::span<float> out, std::size_t width, std::size_t height,
                   std::span<const float> mask, float strength, float mask_relief,
                   std::span<const std::uint8_t> sample_mask) {
    std::span<const float> from = in;
    for (std::size_t i = 0; i < levels_; ++i) {
      const std::span<float> to = i + 1 < levels_ ? turn(i) : out;
      (void)wavelet::atrous_smooth_into(from, width, height, std::size_t{1} << i, to);
      from = to;
    }
    std::span<float> layer = in;
    for (std::size_t u = 0; u < levels_; ++u) {
      const std::span<float> smoothed = turn(u);
      (void)wavelet::atrous_smooth_into(layer, width, height, std::size_t{1} << u, smoothed);
      par::for_chunks(len_, par::min_band_samples, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) layer[k] = layer[k] - smoothed[k];
      });
      const std::span<float> one[] = {layer};
      shrink_detail(one, mask, strength, mask_relief, sample_mask, u);
      par::for_chunks(len_, par::min_band_samples, [&](std::size_t b, std::size_t e) {
        for (std::size_t k = b; k < e; ++k) out[k] = layer[k] + out[k];
      });
      layer = smoothed;
    }
  }

 private:
  static constexpr std::size_t fixed = 2;
  [[nodiscard]] std::span<float> plane(std::size_t k) { return {block_.data() + k * len_, len_}; }
  std::size_t len_;
  std::size_t levels_;
  bool lean_;
  util::OverwriteVector<float> block_;
};
}  // namespace

std::vector<float> smoothed_residual(std::span<const float> plane, std::size_t width, std::size_t height,
                                     std::size_t levels) {
  std::vector<float> a, b;
  smoothed_residual_into(plane, width, height, levels, a, b);
  return a;
}

void smoothed_residual_into(std::span<const float> plane, std::size_t width, std::size_t height,
                            std::size_t levels, std::vector<float>& out,
                            std::vector<float>& spare) {
  std::size_t n = 0;
  if (!num::mul_fits(width, height, n) || n == 0 || plane.size() != n) {
    out.clear();
    return;
  }
  levels = std::min(levels, wavelet::max_levels);
  // Planes of the right length keep their memory; others are made once.
  for (std::vector<float>* v : {&out, &spare})
    if (v->size() != n) *v = std::vector<float>(n);
  if (levels == 0) {
    par::for_chunks(n, chunk, [&](std::size_t b, std::size_t e) {
      std::copy(plane.begin() + static_cast<std::ptrdiff_t>(b), plane.begin() + static_cast<std::ptrdiff_t>(e),
                out.begin() + static_cast<std::ptrdiff_t>(b));
    });
    return;
  }
  // The smoothings of decompose(), without forming the layers between them.
  (void)wavelet::atrous_smooth_into(plane, width, height, 1, out);
  for (std::size_t i = 1; i < levels; ++i) {
    (void)wavelet::atrous_smooth_into(out, width, height, std::size_t{1} << i, spare);
    std::swap(out, spare);
  }
}

std::vector<float> signal_mask(std::span<const float> plane) {
  std::vector<float> out(plane.size());
  signal_mask_into(plane, out);
  return out;
}

std::vector<float> shrink_layers(std::span<const float> plane, std::size_t width, std::size_t height,
                                 std::size_t n, std::span<const float> mask, float strength,
                                 float mask_relief, std::span<const std::uint8_t> sample_mask) {
  wavelet::WaveletLayers w = wavelet::decompose(plane, width, height, n);
  const std::vector<std::span<float>> layers(w.layers.begin(), w.layers.end());
  shrink_detail(layers, mask, strength, mask_relief, sample_mask);
  return wavelet::reconstruct(w);
}

void denoise_in_place(ImageBuf& picture, const DenoiseParams& params) {
  if (!(params.strength > 0.0f) || params.layers == 0) return;
  const std::size_t n = std::min(params.layers, max_layers);
  const std::size_t W = picture.width, H = picture.height, len = picture.plane_size();
  if (len == 0) return;
  using Split = DenoiseParams::Split;
  const bool lean = params.split == Split::lean || (params.split == Split::automatic && len >= lean_min_samples);
  Workspace ws(len, n, lean);
  const std::span<float> L = ws.luminance();
  if (!imagebuf::luminance_into(picture, L)) {
    // A grey picture: its luminance is its own first plane.
    const std::vector<float> grey = imagebuf::luminance(picture);
    std::fill(L.begin(), L.end(), 0.0f);
    std::copy_n(grey.begin(), std::min(grey.size(), len), L.begin());
  }
  const std::span<float> S = ws.signal();
  // A colour picture's whole split of the luminance ends in the very
  // smoothings the mask reads (the residual is the last of them), so the
  // luminance is split first and the mask made from its residual; the split
  // reads the luminance without changing it.
  const bool split_first = picture.channels == 3 && !ws.lean();
  if (split_first) {
    ws.decompose(L, W, H);
    signal_mask_into(ws.level(n), S);
  } else {
    signal_mask_into(ws.smoothed_residual(L, W, H), S);
  }
  std::vector<std::uint8_t> U;
  if (params.measure_on_signal) {
    std::vector<float> finite;
    for (float v : L)
      if (std::isfinite(v)) finite.push_back(v);
    U.assign(len, 1);
    if (finite.size() >= 256) {
      std::sort(finite.begin(), finite.end());
      const std::size_t k = finite.size();
      const float m = finite[k / 2];
      const float p = finite[std::min(k * 999 / 1000, k - 1)];
      const float t = m + (p - m) * 0.5f;
      for (std::size_t i = 0; i < len; ++i) U[i] = L[i] >= t ? 1 : 0;
    }
  }
  const std::vector<std::span<float>> layers = ws.lean() ? std::vector<std::span<float>>{} : ws.layers();
  if (picture.channels == 3) {
    // The colour differences replace the planes first, so that the
    // luminance's plane is free once the luminance is split.
    for (std::size_t c = 0; c < 3; ++c) {
      const std::span<float> o = picture.plane_mut(c);
      par::for_chunks(len, chunk, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) o[i] = o[i] - L[i];
      });
    }
    std::span<float> Ls;
    if (ws.lean()) {
      Ls = ws.lean_shrunk_luminance();
      ws.shrink_lean(L, Ls, W, H, S, params.strength, params.mask_relief, U);
    } else {
      shrink_detail(layers, S, params.strength, params.mask_relief, U);
      Ls = L;
      ws.reconstruct_into(Ls);
    }
    const float chroma = params.strength * std::max(params.chroma_boost, 1.0f);
    // The shrunk colour difference plus the shrunk luminance replaces the
    // plane, clamped to 0..1.
    const auto store = [&](std::span<float> o, std::span<const float> shrunk) {
      par::for_chunks(len, chunk, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          float v = Ls[i] + shrunk[i];
          if (v < 0.0f) v = 0.0f;
          if (v > 1.0f) v = 1.0f;
          o[i] = v;
        }
      });
    };
    for (std::size_t c = 0; c < 3; ++c) {
      const std::span<float> o = picture.plane_mut(c);
      std::span<float> shrunk = o;
      if (ws.lean()) {
        shrunk = L;
        ws.shrink_lean(o, shrunk, W, H, S, chroma, params.mask_relief * 0.35f, U);
      } else {
        ws.decompose(o, W, H);
        shrink_detail(layers, S, chroma, params.mask_relief * 0.35f, U);
        ws.reconstruct_into(o);
      }
      store(o, shrunk);
    }
  } else {
    for (std::size_t c = 0; c < picture.channels; ++c) {
      const std::span<float> o = picture.plane_mut(c);
      if (ws.lean()) {
        ws.shrink_lean(o, L, W, H, S, params.strength, params.mask_relief, U);
        par::for_chunks(len, chunk, [&](std::size_t b, std::size_t e) {
          std::copy(L.begin() + static_cast<std::ptrdiff_t>(b), L.begin() + static_cast<std::ptrdiff_t>(e),
                    o.begin() + static_cast<std::ptrdiff_t>(b));
        });
      } else {
        ws.decompose(o, W, H);
        shrink_detail(layers, S, params.strength, params.mask_relief, U);
        ws.reconstruct_into(o);
      }
      clamp01(o);
    }
  }
}

ImageBuf denoise_image(const ImageBuf& picture, const DenoiseParams& params) {
  ImageBuf out = picture.clone();
  denoise_in_place(out, params);
  return out;
}

std::pair<float, float> neighbour_medians_at(std::span<const float> plane, std::size_t width,
                                             std::size_t x, std::size_t y) {
  std::array<float, 8> inner{};
  std::array<float, 16> outer{};
  std::size_t ni = 0, no = 0;
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      if (dx == 0 && dy == 0) continue;
      const float v = plane[(y + dy) * width + (x + dx)];
      if (std::abs(dx) <= 1 && std::abs(dy) <= 1) {
        inner[ni++] = v;
      } else {
        outer[no++] = v;
      }
    }
  }
  auto total_less = [](float a, float b) {
    auto key = [](float f) {
      std::int32_t i;
      std::memcpy(&i, &f, sizeof i);
      return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
    };
    return key(a) < key(b);
  };
  std::sort(inner.begin(), inner.end(), total_less);
  std::sort(outer.begin(), outer.end(), total_less);
  return {(inner[3] + inner[4]) * 0.5f, (outer[7] + outer[8]) * 0.5f};
}

}  // namespace nightloom::denoise

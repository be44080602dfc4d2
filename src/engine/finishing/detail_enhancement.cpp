#include "engine/finishing/detail_enhancement.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "engine/finishing/rank_select.hpp"
#include "engine/finishing/star_detail.hpp"
#include "engine/pixels/separable_fir.hpp"
#include "engine/pixels/wavelet.hpp"
#include "engine/starmgmt/fill_masked.hpp"
#include "imagebuf/stats.hpp"
#include "util/cpu_clones.hpp"
#include "util/numeric.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom::enhance {
namespace {

constexpr std::size_t layer_count = 5;
constexpr std::size_t chunk = 1 << 16;
/// Beyond the fifth entry the profile is flat, so a larger shift changes nothing.
constexpr float max_shift = 64.0f;

bool above_zero(float v) { return v > 0.0f; }

LayerProfile entry(float a, float b, std::size_t k) noexcept {
  switch (k) {
    case 0: return {0.5f * b, 1.5f};
    case 1: return {0.3f * b + 0.25f * a, 1.0f};
    case 2: return {a, 0.5f};
    case 3: return {a, 0.2f};
    default: return {0.5f * a, 0.0f};
  }
}

/// The finite values of `samples`' upper median of |v - median|, times
/// 1.4826, at least 1e-9; 0 without a finite value.
float compact_sigma(std::span<const float> samples) {
  const auto finite = [&](std::size_t j, float& v) {
    v = samples[j];
    return std::isfinite(v);
  };
  const std::optional<rank::Selected> centre = rank::upper_median(samples.size(), finite);
  if (!centre) return 0.0f;
  const float m = centre->value;
  const std::optional<rank::Selected> dev = rank::upper_median(samples.size(), [&](std::size_t j, float& v) {
    if (!finite(j, v)) return false;
    v = std::fabs(v - m);
    return true;
  });
  return num::fmax_nan(1.4826f * dev->value, 1e-9f);
}

/// `out` = of(0), of(step), of(2 step), ... below n: the sparse samples a
/// statistic reads, gathered once so that its selection passes run over a
/// short array instead of striding through whole planes.
template <class Of>
void gather(std::size_t n, std::size_t step, util::OverwriteVector<float>& out, Of&& of) {
  const std::size_t count = (n + step - 1) / step;
  out.resize(count);
  par::for_chunks(count, chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t j = lo; j < hi; ++j) out[j] = of(j * step);
  });
}

/// max(mad sigma about the upper median, 1e-9) of the finite values at
/// 0, step, 2 step, ...; 0 without a finite value.
float layer_sigma(std::span<const float> layer, std::size_t step, util::OverwriteVector<float>& samples) {
  gather(layer.size(), step, samples, [&](std::size_t i) { return layer[i]; });
  return compact_sigma(samples);
}

}  // namespace

LayerProfile layer_profile(float a, float b, float position) noexcept {
  const float u = std::floor(position);
  const float f = position - u;
  const auto k = num::sat_cast<std::size_t>(u);
  const LayerProfile lo = entry(a, b, k);
  const LayerProfile hi = entry(a, b, k >= layer_count ? k : k + 1);
  return {(1.0f - f) * lo.gain + f * hi.gain, (1.0f - f) * lo.factor + f * hi.factor};
}

namespace {

/// The planes one run of the whole split reuses from plane to plane: the
/// split's layers, residual and row plane (the first three layers, the
/// residual and the row plane also serve the smoothings of the mask and of
/// the noise measure) and the sparse samples of a statistic. None is
/// zero-filled: each is written in full before it is read.
struct Work {
  std::array<util::OverwriteVector<float>, layer_count> layers;
  util::OverwriteVector<float> residual;
  util::OverwriteVector<float> rows;
  util::OverwriteVector<float> samples;
};

void make_planes(Work& work, std::size_t n) {
  for (util::OverwriteVector<float>& l : work.layers) l.resize(n);
  work.residual.resize(n);
  work.rows.resize(n);
}

/// The smoothed luminance `r` made the signal mask: 0 up to the sky's
/// floor (its 10th percentile plus three low-side sigmas), rising to 1 over
/// a span set by the noise and the bright end, from a sparse sample (every
/// seventh) of the plane in `samples`. NaN stays NaN.
void normalise_signal(util::OverwriteVector<float>& r, util::OverwriteVector<float>& samples) {
  const std::size_t n = r.size();
  gather(n, 7, samples, [&](std::size_t i) { return r[i]; });
  const std::size_t count = samples.size();
  const auto sample = [&](std::size_t j, float& v) {
    v = samples[j];
    return std::isfinite(v);
  };
  const auto at = [&](float q) {
    // The index of stats::percentile: round(q (m - 1)) in 32-bit floats.
    return rank::select(count, sample, [q](std::size_t m) {
      return std::min(m - 1, num::round_sat<std::size_t>(q * static_cast<float>(m - 1)));
    });
  };
  const std::optional<rank::Selected> s10 = at(0.1f);
  if (!s10) {
    par::for_chunks(r.size(), chunk, [&](std::size_t lo, std::size_t hi) { std::fill(r.begin() + lo, r.begin() + hi, 0.0f); });
    return;
  }
  const float p10 = s10->value;
  const float med = at(0.5f)->value;
  const float p99 = at(0.99f)->value;
  const auto low = [&](std::size_t j, float& v) { return sample(j, v) && v <= med; };
  const float c = rank::upper_median(count, low)->value;
  const float sigma_low = 1.4826f * rank::upper_median(count, [&](std::size_t j, float& v) {
                                      if (!low(j, v)) return false;
                                      v = std::fabs(v - c);
                                      return true;
                                    })->value;
  const float floor = p10 + 3.0f * sigma_low;
  const float span = num::fmax_nan(num::fmax_nan(6.0f * sigma_low, 0.1f * (p99 - floor)), 1e-6f);
  par::for_chunks(r.size(), chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) r[i] = num::clamp_keep_nan((r[i] - floor) / span, 0.0f, 1.0f);
  });
}

struct Treat {
  const float* layer;
  bool active;
  float thr;
  float gain;
};

constexpr std::size_t tile = 1024;

/// c ? a : b by bit masks, so that a loop of them has no branch.
[[gnu::always_inline]] inline float pick(bool c, float a, float b) noexcept {
  const std::uint32_t m = 0u - static_cast<std::uint32_t>(c);
  return std::bit_cast<float>((std::bit_cast<std::uint32_t>(a) & m) | (std::bit_cast<std::uint32_t>(b) & ~m));
}

/// One treated layer sample: the soft threshold thr * (1 - 0.8 w), then the
/// gain 1 + gain * w. Quiet comparisons (false on NaN, like the plain ones)
/// let the selections become blends instead of branches; a NaN sample and a
/// threshold not above 0 keep the sample.
[[gnu::always_inline]] inline float treated_sample(float v, float w, float thr, float gain) noexcept {
  const float th = thr * (1.0f - 0.8f * w);
  const float av = std::fabs(v);
  const float shrunk = std::copysign(av - th, v);
  float u = pick(std::islessequal(av, th), 0.0f, shrunk);
  u = pick(std::isunordered(v, v), v, u);
  u = pick(std::isgreater(th, 0.0f), u, v);
  return u * (1.0f + gain * w);
}

/// Samples [lo, hi) of the boost (see boost_plane), a tile at a time: the
/// accumulators start at the residual and take each layer in order, so every
/// sample adds its terms in the same order as one sample at a time would,
/// while the loop over a tile runs over contiguous memory and vectorises.
/// `masked` says whether the mask covers these samples (else no layer is
/// treated). Both clones give the same bits.
NIGHTLOOM_AVX2_CLONES void boost_samples(float* dst, const float* res, const Treat* treats, std::size_t count,
                                         const float* mask, bool masked, const float* orig, const float* fill,
                                         std::size_t lo, std::size_t hi) {
  alignas(64) float acc[tile];
  for (std::size_t t0 = lo; t0 < hi; t0 += tile) {
    const std::size_t len = std::min(tile, hi - t0);
    // Not restrict: the output may be the residual's plane (each tile's
    // residual is read before its output is written).
    const float* r = res + t0;
    for (std::size_t j = 0; j < len; ++j) acc[j] = r[j];
    for (std::size_t q = 0; q < count; ++q) {
      const Treat& t = treats[q];
      const float* __restrict l = t.layer + t0;
      if (!masked || !t.active) {
        for (std::size_t j = 0; j < len; ++j) acc[j] = l[j] + acc[j];
        continue;
      }
      const float* __restrict m = mask + t0;
      const float thr = t.thr, gain = t.gain;
      for (std::size_t j = 0; j < len; ++j) acc[j] = treated_sample(l[j], m[j], thr, gain) + acc[j];
    }
    float* d = dst + t0;
    if (orig == nullptr) {
      for (std::size_t j = 0; j < len; ++j) d[j] = num::clamp_keep_nan(acc[j], 0.0f, 1.0f);
    } else {
      const float* __restrict o = orig + t0;
      const float* __restrict f = fill + t0;
      for (std::size_t j = 0; j < len; ++j) {
        const float c = num::clamp_keep_nan(acc[j], 0.0f, 1.0f);
        d[j] = num::clamp_keep_nan(c + (o[j] - f[j]), 0.0f, 1.0f);
      }
    }
  }
}

/// The boost of one plane into `dst`. Per sample: the residual of `src`'s
/// split plus each treated layer in order, clamped to 0..1; with `orig` (the
/// plane before the star fill that gave `src`), the stars are then added
/// back and the sum clamped again. Layer i's noise sigma is noise[i], or
/// measured on the layer beyond the end of `noise`.
void boost_plane(std::span<float> dst, std::span<const float> src, const float* orig, std::size_t width,
                 std::size_t height, float a, float b, std::span<const float> mask, std::span<const float> noise,
                 float shift, Work& work) {
  const std::size_t n = src.size();
  make_planes(work, n);
  std::array<std::span<float>, layer_count> layers;
  for (std::size_t i = 0; i < layer_count; ++i) layers[i] = work.layers[i];
  if (!wavelet::decompose_into_planes(src, width, height, layers, work.residual, work.rows)) {
    par::for_chunks(n, chunk, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) dst[i] = num::clamp_keep_nan(src[i], 0.0f, 1.0f);
    });
    return;
  }
  std::vector<Treat> treats;
  for (std::size_t i = 0; i < layer_count; ++i) {
    const LayerProfile prof = layer_profile(a, b, static_cast<float>(i) + shift);
    Treat t{layers[i].data(), !(std::fabs(prof.gain) < 1e-6f && prof.factor <= 0.0f), 0.0f, prof.gain};
    if (t.active) {
      const float sigma = i < noise.size() ? noise[i] : layer_sigma(layers[i], 5, work.samples);
      t.thr = prof.factor * sigma;
    }
    treats.push_back(t);
  }
  const std::size_t m = std::min(n, mask.size());
  par::for_chunks(n, chunk, [&](std::size_t lo, std::size_t hi) {
    const std::size_t mid = std::clamp(m, lo, hi);
    if (lo < mid) {
      boost_samples(dst.data(), work.residual.data(), treats.data(), treats.size(), mask.data(), true, orig,
                    src.data(), lo, mid);
    }
    if (mid < hi) {
      boost_samples(dst.data(), work.residual.data(), treats.data(), treats.size(), nullptr, false, orig,
                    src.data(), mid, hi);
    }
  });
}

/// Samples [lo, hi) of one layer of the lean split added to `dst`: the
/// layer is cur - next, treated (masked and active) or not, with the very
/// operations boost_samples applies to a stored layer.
NIGHTLOOM_AVX2_CLONES void add_layer_samples(float* dst, const float* cur, const float* next, const float* mask,
                                             bool treated, float thr, float gain, std::size_t lo, std::size_t hi) {
  float* __restrict d = dst;
  const float* __restrict c = cur;
  const float* __restrict x = next;
  if (!treated) {
    for (std::size_t j = lo; j < hi; ++j) {
      const float l = c[j] - x[j];
      d[j] = l + d[j];
    }
    return;
  }
  const float* __restrict m = mask;
  for (std::size_t j = lo; j < hi; ++j) d[j] = treated_sample(c[j] - x[j], m[j], thr, gain) + d[j];
}

/// The last step of boost_samples on sums already in `dst`: the clamp, and
/// with `orig` the stars added back and the sum clamped again.
NIGHTLOOM_AVX2_CLONES void finish_samples(float* dst, const float* orig, const float* fill, std::size_t lo,
                                          std::size_t hi) {
  float* __restrict d = dst;
  if (orig == nullptr) {
    for (std::size_t j = lo; j < hi; ++j) d[j] = num::clamp_keep_nan(d[j], 0.0f, 1.0f);
    return;
  }
  const float* __restrict o = orig;
  const float* __restrict f = fill;
  for (std::size_t j = lo; j < hi; ++j) {
    const float c = num::clamp_keep_nan(d[j], 0.0f, 1.0f);
    d[j] = num::clamp_keep_nan(c + (o[j] - f[j]), 0.0f, 1.0f);
  }
}

/// The star pixels of a picture (non-zero bytes) and how many of them lie
/// before each chunk of samples, so that a chunk finds its own in a list of
/// star values kept in pixel order.
struct StarPixels {
  std::span<const std::uint8_t> bytes;
  std::vector<std::size_t> before;  ///< per chunk, then the total
};

StarPixels star_pixels(std::span<const std::uint8_t> bytes) {
  const std::size_t chunks = (bytes.size() + chunk - 1) / chunk;
  StarPixels out{bytes, std::vector<std::size_t>(chunks + 1, 0)};
  par::for_chunks(bytes.size(), chunk, [&](std::size_t lo, std::size_t hi) {
    std::size_t count = 0;
    for (std::size_t j = lo; j < hi; ++j) count += bytes[j] != 0 ? 1 : 0;
    out.before[lo / chunk + 1] = count;
  });
  for (std::size_t k = 1; k <= chunks; ++k) out.before[k] += out.before[k - 1];
  return out;
}

/// Calls at(j, k) for every star pixel j of the chunks, k its place in the
/// list of star values.
template <class At>
void for_star_pixels(const StarPixels& stars, At&& at) {
  par::for_chunks(stars.bytes.size(), chunk, [&](std::size_t lo, std::size_t hi) {
    std::size_t k = stars.before[lo / chunk];
    for (std::size_t j = lo; j < hi; ++j) {
      if (stars.bytes[j] != 0) at(j, k++);
    }
  });
}

/// The star pixels' own values of `plane`, in pixel order, into `kept`.
void keep_star_values(std::span<const float> plane, const StarPixels& stars,
                      util::OverwriteVector<float>& kept) {
  kept.resize(stars.before.back());
  for_star_pixels(stars, [&](std::size_t j, std::size_t k) { kept[k] = plane[j]; });
}

float shift_of(float scale) { return scale > 1.0f ? std::min(std::log2(scale), max_shift) : 0.0f; }

// ------------------------------------------------------------------
// The lean split works band by band: every smoothing of a band's rows is
// made on the band widened by the split's reach, so the band's own rows
// take the same taps, in the same order, as on the whole plane, while only
// a few band-sized planes are held instead of the split's whole planes.

/// How far one value of the split reaches along a column: the outer taps of
/// the five smoothings, two steps each.
constexpr std::size_t split_reach = 2 * ((std::size_t{1} << layer_count) - 1);

/// A band of the lean split: the rows [y0, y1) it finishes and the rows
/// [b0, b1) it reads to do so.
struct Band {
  std::size_t y0, y1, b0, b1;
};

/// The bands of a plane `height` rows tall: as many as `core` rows go into
/// it (at least one), of nearly equal heights, each at least twice the reach
/// so that no mirrored tap leaves a band's rows (or the whole plane).
std::vector<Band> split_bands(std::size_t height, std::size_t core) {
  core = std::max(core, 2 * split_reach);
  const std::size_t count = std::max<std::size_t>(height / core, 1);
  std::vector<Band> bands;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t y0 = k * height / count, y1 = (k + 1) * height / count;
    bands.push_back(
        {y0, y1, y0 > split_reach ? y0 - split_reach : 0, std::min(height, y1 + split_reach)});
  }
  return bands;
}

/// The planes a band's smoothings use, `width` samples a row: two
/// smoothings held in turn, the band's residual and then its boost, the
/// band's rows of the plane boosted (or of the luminance), a smoothing's row
/// pass, and the next band's rows above its own. None is zero-filled.
struct BandPlanes {
  std::array<std::span<float>, 2> turn;
  std::span<float> sums;
  std::span<float> src;
  std::span<float> rows;
  std::span<float> halo;
  std::size_t width = 0;

  /// One smoothing of a band `height` rows tall, `from` into `to`.
  void smooth(std::span<const float> from, std::size_t height, std::size_t step,
              std::span<float> to) {
    (void)wavelet::atrous_smooth_into(from, width, height, step, to, rows.first(from.size()));
  }
};

/// The band-sized planes of the lean split, sized once for its largest band
/// and reused from band to band and plane to plane.
struct LeanPlanes {
  std::array<util::OverwriteVector<float>, 5> planes;
  util::OverwriteVector<float> halo;
  BandPlanes view;

  LeanPlanes(std::span<const Band> bands, std::size_t w) {
    std::size_t most = 0;
    for (const Band& b : bands) most = std::max(most, b.b1 - b.b0);
    for (util::OverwriteVector<float>& p : planes) p.resize(most * w);
    halo.resize(split_reach * w);
    view = {{planes[0], planes[1]}, planes[2], planes[3], planes[4], halo, w};
  }
};

/// The whole split's planes seen as those of one band of `n` samples: its
/// first three layers, its residual and its row plane.
BandPlanes whole_band_planes(Work& work, std::size_t n, std::size_t w) {
  for (std::size_t i = 0; i < 3; ++i) work.layers[i].resize(n);
  work.residual.resize(n);
  work.rows.resize(n);
  return {{work.layers[0], work.layers[1]}, work.residual, work.layers[2], work.rows, {}, w};
}

/// Samples [lo, hi) of `v`, cut to its size.
std::span<const float> part(std::span<const float> v, std::size_t lo, std::size_t hi) {
  lo = std::min(lo, v.size());
  return v.subspan(lo, std::min(hi, v.size()) - lo);
}

/// signal_mask_into band by band: the luminance's smoothings are made on
/// band-sized planes and only the mask's plane is whole.
bool signal_mask_banded(const ImageBuf& picture, std::span<const Band> bands, BandPlanes& bp,
                        util::OverwriteVector<float>& samples, util::OverwriteVector<float>& out) {
  const std::size_t w = picture.width, h = picture.height;
  std::size_t n = 0;
  if (!num::mul_fits(w, h, n) || n == 0) return false;
  if (picture.channels <= 1 && picture.data.size() < n) return false;
  out.resize(n);
  const std::size_t last = std::min<std::size_t>(picture.channels - 1, 2);
  // A picture shorter than its planes has a luminance of zeros.
  const bool colour = picture.channels > 1 && picture.data.size() >= (last + 1) * n;
  for (const Band& band : bands) {
    const std::size_t rows = band.b1 - band.b0, m = rows * w, first = band.b0 * w;
    std::span<const float> lum;
    if (picture.channels <= 1) {
      lum = std::span<const float>(picture.data).subspan(first, m);
    } else {
      float* l = bp.src.data();
      const float* r = picture.data.data() + first;
      const float* g = r + n;
      const float* b = r + last * n;
      par::for_chunks(m, chunk, [&](std::size_t lo, std::size_t hi) {
        if (colour) {
          for (std::size_t i = lo; i < hi; ++i) l[i] = imagebuf::luminance_of(r[i], g[i], b[i]);
        } else {
          std::fill(l + lo, l + hi, 0.0f);
        }
      });
      lum = bp.src.first(m);
    }
    std::span<const float> from = lum;
    for (std::size_t i = 0; i < layer_count; ++i) {
      const std::span<float> to = i + 1 < layer_count ? bp.turn[i % 2].first(m) : bp.sums.first(m);
      bp.smooth(from, rows, std::size_t{1} << i, to);
      from = to;
    }
    const float* smoothed = bp.sums.data() + (band.y0 - band.b0) * w;
    par::for_chunks((band.y1 - band.y0) * w, chunk, [&](std::size_t lo, std::size_t hi) {
      std::copy(smoothed + lo, smoothed + hi, out.data() + band.y0 * w + lo);
    });
  }
  normalise_signal(out, samples);
  return true;
}

/// measure_noise band by band: each layer's sparse samples (every fifth of
/// the plane) are gathered from the bands' own rows, so the smoothings need
/// band-sized planes only; the samples of all five layers are held until
/// their sigmas are taken.
void measure_noise_banded(std::span<const float> plane, std::size_t width,
                          std::span<const Band> bands, BandPlanes& bp,
                          util::OverwriteVector<float>& samples, std::vector<float>& sigmas) {
  const std::size_t count = (plane.size() + 4) / 5;
  samples.resize(layer_count * count);
  for (const Band& band : bands) {
    const std::size_t rows = band.b1 - band.b0, m = rows * width, first = band.b0 * width;
    // The samples at multiples of 5 inside the band's own rows.
    const std::size_t j0 = (band.y0 * width + 4) / 5, j1 = (band.y1 * width + 4) / 5;
    std::span<const float> from = plane.subspan(first, m);
    for (std::size_t i = 0; i < layer_count; ++i) {
      const std::span<float> to = bp.turn[i % 2].first(m);
      bp.smooth(from, rows, std::size_t{1} << i, to);
      const float* in = from.data();
      const float* out = to.data();
      float* gathered = samples.data() + i * count;
      par::for_chunks(j1 - j0, chunk, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t j = j0 + lo; j < j0 + hi; ++j) {
          const std::size_t k = 5 * j - first;
          gathered[j] = in[k] - out[k];
        }
      });
      from = to;
    }
  }
  for (std::size_t i = 0; i < layer_count; ++i) {
    sigmas.push_back(compact_sigma(std::span<const float>(samples).subspan(i * count, count)));
  }
}

/// The signal mask into `out` (w*h samples), its smoothings made in the
/// whole split's planes of `work`. False, writing nothing, for a picture
/// without planes.
bool signal_mask_into(const ImageBuf& picture, Work& work, util::OverwriteVector<float>& out) {
  std::size_t n = 0;
  if (!num::mul_fits(picture.width, picture.height, n) || n == 0) return false;
  BandPlanes bp = whole_band_planes(work, n, picture.width);
  const Band whole{0, picture.height, 0, picture.height};
  return signal_mask_banded(picture, {&whole, 1}, bp, work.samples, out);
}

/// The noise sigmas of the layers of `plane`'s split, measured in the whole
/// split's planes of `work` without keeping the layers. False, measuring
/// nothing, when the plane has not the shape.
bool measure_noise(std::span<const float> plane, std::size_t width, std::size_t height, Work& work,
                   std::vector<float>& sigmas) {
  std::size_t n = 0;
  if (!num::mul_fits(width, height, n) || n != plane.size() || n == 0) return false;
  BandPlanes bp = whole_band_planes(work, n, width);
  const Band whole{0, height, 0, height};
  measure_noise_banded(plane, width, {&whole, 1}, bp, work.samples, sigmas);
  return true;
}

/// Where star pixel `j` (or the first star pixel from `j` on) sits in the
/// list of star values.
std::size_t star_place(const StarPixels& stars, std::size_t j) {
  const std::size_t start = j / chunk * chunk;
  std::size_t k = stars.before[j / chunk];
  for (std::size_t i = start; i < j; ++i) k += stars.bytes[i] != 0 ? 1 : 0;
  return k;
}

/// One plane's lean boost, written over the plane band by band, followed by
/// protect_stars against the plane it replaces: the same bits as the boost
/// of the whole plane, the clamp, and the store. `noise` holds every
/// layer's sigma. With `stars`, the plane holds its stars filled and
/// `kept` their own values (keep_star_values): each band adds its stars
/// back as finish_samples does from a separate filled plane, and the plane
/// has its own values again before the clamp against it.
void boost_banded(std::span<float> plane, std::size_t width, std::size_t height,
                  std::span<const Band> bands, float a, float b, std::span<const float> mask,
                  std::span<const float> noise, float shift, const StarPixels* stars,
                  util::OverwriteVector<float>* kept, std::span<const float> clamp_map,
                  BandPlanes& bp) {
  const std::size_t n = plane.size();
  const std::size_t covered = std::min(n, mask.size());
  std::array<Treat, layer_count> treats{};
  for (std::size_t i = 0; i < layer_count; ++i) {
    const LayerProfile prof = layer_profile(a, b, static_cast<float>(i) + shift);
    const bool active = !(std::fabs(prof.gain) < 1e-6f && prof.factor <= 0.0f);
    treats[i] = {nullptr, active, active ? prof.factor * noise[i] : 0.0f, prof.gain};
  }
  for (const Band& band : bands) {
    const std::size_t rows = band.b1 - band.b0, m = rows * width, first = band.b0 * width;
    const std::size_t own = band.y0 * width, own_end = band.y1 * width, skip = own - first;
    // The rows above the band's own were overwritten by the band before,
    // which kept them; the rest are read from the plane.
    float* src = bp.src.data();
    std::copy(bp.halo.data(), bp.halo.data() + skip, src);
    par::for_chunks(m - skip, chunk, [&](std::size_t lo, std::size_t hi) {
      std::copy(plane.data() + own + lo, plane.data() + own + hi, src + skip + lo);
    });
    const std::span<const float> whole_src(src, m);
    std::span<const float> from = whole_src;
    for (std::size_t i = 0; i < layer_count; ++i) {
      const std::span<float> to = i + 1 < layer_count ? bp.turn[i % 2].first(m) : bp.sums.first(m);
      bp.smooth(from, rows, std::size_t{1} << i, to);
      from = to;
    }
    float* d = bp.sums.data() + skip;
    from = whole_src;
    for (std::size_t i = 0; i < layer_count; ++i) {
      const std::span<float> to = bp.turn[i % 2].first(m);
      bp.smooth(from, rows, std::size_t{1} << i, to);
      const float* c = from.data() + skip;
      const float* x = to.data() + skip;
      const Treat& t = treats[i];
      par::for_chunks(own_end - own, chunk, [&](std::size_t lo, std::size_t hi) {
        const std::size_t mid = std::clamp(covered, own + lo, own + hi) - own;
        if (lo < mid)
          add_layer_samples(d, c, x, mask.data() + own, t.active, t.thr, t.gain, lo, mid);
        if (mid < hi) add_layer_samples(d, c, x, nullptr, false, t.thr, t.gain, mid, hi);
      });
      from = to;
    }
    // The next band's rows above its own, before this band's output lands.
    if (band.y1 < height) {
      std::copy(src + (band.y1 - split_reach - band.b0) * width, src + (band.y1 - band.b0) * width,
                bp.halo.data());
    }
    // Chunk by chunk of the plane: each star pixel's finished value (the
    // clamped sum, its star added back, clamped again) goes into its place
    // in the list while the plane takes its own value back; then every
    // pixel is finished against the plane, where a pixel that is no star
    // has the filled value; last, the star pixels take their values from
    // the list.
    float* p = plane.data();
    const std::size_t c0 = own / chunk, c1 = (own_end + chunk - 1) / chunk;
    par::for_chunks(c1 - c0, 1, [&](std::size_t q0, std::size_t q1) {
      for (std::size_t q = c0 + q0; q < c0 + q1; ++q) {
        const std::size_t lo = std::max(q * chunk, own), hi = std::min((q + 1) * chunk, own_end);
        if (stars == nullptr) {
          finish_samples(d + (lo - own), nullptr, nullptr, 0, hi - lo);
          continue;
        }
        const std::size_t first_star = star_place(*stars, lo);
        std::size_t k = first_star;
        for (std::size_t j = lo; j < hi; ++j) {
          if (stars->bytes[j] == 0) continue;
          const float mine = (*kept)[k];
          const float s = num::clamp_keep_nan(d[j - own], 0.0f, 1.0f);
          (*kept)[k++] = num::clamp_keep_nan(s + (mine - p[j]), 0.0f, 1.0f);
          p[j] = mine;
        }
        finish_samples(d + (lo - own), p + lo, p + lo, 0, hi - lo);
        k = first_star;
        for (std::size_t j = lo; j < hi; ++j) {
          if (stars->bytes[j] != 0) d[j - own] = (*kept)[k++];
        }
      }
    });
    const std::span<float> boosted(d, own_end - own);
    const std::span<float> mine = plane.subspan(own, own_end - own);
    protect_stars(boosted, mine, part(clamp_map, own, own_end));
    par::for_chunks(boosted.size(), chunk, [&](std::size_t lo, std::size_t hi) {
      std::copy(boosted.data() + lo, boosted.data() + hi, mine.data() + lo);
    });
  }
}

}  // namespace

std::vector<float> signal_mask(const ImageBuf& picture) {
  Work work;
  util::OverwriteVector<float> out;
  if (!signal_mask_into(picture, work, out)) return {};
  return {out.begin(), out.end()};
}

ImageBuf detail_core(const ImageBuf& picture, float a, float b, std::span<const float> mask,
                     const std::optional<NoiseTable>& noise, float scale) {
  ImageBuf out = ImageBuf::for_overwrite(picture.width, picture.height, picture.channels);
  const float shift = shift_of(scale);
  Work work;
  for (std::size_t c = 0; c < picture.channels; ++c) {
    const std::span<const float> row = noise && c < noise->size() ? std::span<const float>((*noise)[c]) : std::span<const float>();
    boost_plane(out.plane_mut(c), picture.plane(c), nullptr, picture.width, picture.height, a, b, mask, row, shift,
                work);
  }
  return out;
}

ImageBuf boost_local_contrast(const ImageBuf& picture, float a, float b, float scale) {
  if (!above_zero(a) && !above_zero(b)) return picture.clone();
  Work work;
  util::OverwriteVector<float> mask;
  (void)signal_mask_into(picture, work, mask);
  ImageBuf out = ImageBuf::for_overwrite(picture.width, picture.height, picture.channels);
  const float shift = shift_of(scale);
  for (std::size_t c = 0; c < picture.channels; ++c) {
    boost_plane(out.plane_mut(c), picture.plane(c), nullptr, picture.width, picture.height, a, b, mask, {}, shift,
                work);
  }
  return out;
}

namespace {

/// enhance_detail with the star pixels given as bytes (non-zero = star), at
/// least one of them set, one per pixel.
ImageBuf enhance_guarded(const ImageBuf& picture, float a, float b, std::span<const std::uint8_t> stars,
                         float scale) {
  const std::size_t w = picture.width, h = picture.height;
  // One set of planes serves the mask, every noise measure and every split
  // of the stage, one pyramid every fill. The sparse samples are sized once
  // for the noise measure (every fifth sample of five layers), not grown into.
  Work work;
  work.samples.reserve(layer_count * ((picture.plane_size() + 4) / 5));
  util::OverwriteVector<float> mask;
  (void)signal_mask_into(picture, work, mask);
  ImageBuf boosted = ImageBuf::for_overwrite(w, h, picture.channels);
  const float shift = shift_of(scale);
  starmgmt::MaskedFill fill;
  std::vector<float> sigmas;
  for (std::size_t c = 0; c < picture.channels; ++c) {
    const std::span<const float> plane = picture.plane(c);
    // The noise is measured with the stars in place, the boost made on the
    // plane with its stars filled from their surroundings.
    sigmas.clear();
    (void)measure_noise(plane, w, h, work, sigmas);
    const std::span<const float> filled = starmgmt::fill_masked(plane, stars, w, h, fill);
    boost_plane(boosted.plane_mut(c), filled, plane.data(), w, h, a, b, mask, sigmas, shift, work);
  }
  return boosted;
}

/// The star bytes of `n` pixels, star where `is_star(i)`; false when no
/// pixel is a star.
template <class IsStar>
bool star_bytes(std::size_t n, util::OverwriteVector<std::uint8_t>& stars, IsStar&& is_star) {
  stars.resize(n);
  // Partial answers as int: a vector<bool> of them would share bytes between tasks.
  return par::reduce_chunks(
             n, chunk, 0,
             [&](std::size_t lo, std::size_t hi) {
               int any = 0;
               for (std::size_t i = lo; i < hi; ++i) {
                 const bool s = is_star(i);
                 stars[i] = s ? 1 : 0;
                 any |= s ? 1 : 0;
               }
               return any;
             },
             [](int x, int y) { return x | y; }) != 0;
}

}  // namespace

ImageBuf enhance_detail(const ImageBuf& picture, float a, float b, std::span<const float> star_map, float scale) {
  if (!above_zero(a) && !above_zero(b)) return picture.clone();
  const std::size_t n = picture.plane_size();
  util::OverwriteVector<std::uint8_t> stars;
  if (star_map.size() != n || !star_bytes(n, stars, [&](std::size_t i) { return star_map[i] > 0.2f; })) {
    return boost_local_contrast(picture, a, b, scale);
  }
  return enhance_guarded(picture, a, b, stars, scale);
}

ImageBuf enhance_detail(const ImageBuf& picture, float a, float b, std::span<const float> narrow,
                        std::span<const float> wide, float scale) {
  if (!above_zero(a) && !above_zero(b)) return picture.clone();
  const std::size_t n = picture.plane_size();
  util::OverwriteVector<std::uint8_t> stars;
  if (std::min(narrow.size(), wide.size()) != n ||
      !star_bytes(n, stars, [&](std::size_t i) { return num::fmax_nan(narrow[i], wide[i]) > 0.2f; })) {
    return boost_local_contrast(picture, a, b, scale);
  }
  return enhance_guarded(picture, a, b, stars, scale);
}

namespace {

bool use_lean(SplitMemory split, std::size_t n) {
  return split == SplitMemory::lean || (split == SplitMemory::automatic && n >= lean_split_min_samples);
}

/// Writes `boosted` over plane `c` of `picture` after protect_stars against
/// the plane it replaces.
void protect_and_store(ImageBuf& picture, std::size_t c, std::span<float> boosted, std::span<const float> clamp_map) {
  const std::span<float> plane = picture.plane_mut(c);
  protect_stars(boosted, plane, clamp_map);
  par::for_chunks(plane.size(), chunk, [&](std::size_t lo, std::size_t hi) {
    std::copy(boosted.begin() + static_cast<std::ptrdiff_t>(lo), boosted.begin() + static_cast<std::ptrdiff_t>(hi),
              plane.begin() + static_cast<std::ptrdiff_t>(lo));
  });
}

/// enhance_detail_in_place with the lean split, band by band: beside the
/// picture only the signal mask, the noise measure's samples, the star
/// bytes and values, band-sized planes and, for a moment, the fill's
/// coarser levels are held.
void enhance_lean_in_place(ImageBuf& picture, float a, float b, std::span<const std::uint8_t> stars,
                           bool guarded, float scale, std::span<const float> clamp_map,
                           std::size_t band_rows) {
  const std::size_t w = picture.width, h = picture.height;
  if (w == 0 || h == 0) return;
  const std::size_t core = band_rows > 0 ? band_rows : (lean_band_samples + w - 1) / w;
  const std::vector<Band> bands = split_bands(h, core);
  LeanPlanes planes(bands, w);
  BandPlanes& bp = planes.view;
  util::OverwriteVector<float> mask;
  // The noise measure's samples (a plane's worth) serve every plane, so
  // that the pages are faulted in once.
  util::OverwriteVector<float> samples;
  (void)signal_mask_banded(picture, bands, bp, samples, mask);
  const float shift = shift_of(scale);
  const StarPixels star_list = guarded ? star_pixels(stars) : StarPixels{};
  util::OverwriteVector<float> kept;
  std::vector<float> sigmas;
  for (std::size_t c = 0; c < picture.channels; ++c) {
    const std::span<float> own = picture.plane_mut(c);
    // The noise is measured with the stars in place, the boost made on the
    // plane with its stars filled from their surroundings.
    sigmas.clear();
    measure_noise_banded(own, w, bands, bp, samples, sigmas);
    if (!guarded) {
      boost_banded(own, w, h, bands, a, b, mask, sigmas, shift, nullptr, nullptr, clamp_map, bp);
      continue;
    }
    // The stars are filled in the plane itself; only their own values are
    // kept aside.
    keep_star_values(own, star_list, kept);
    {
      starmgmt::MaskedFill fill;
      starmgmt::fill_masked_in_place(own, stars, w, h, fill);
    }
    boost_banded(own, w, h, bands, a, b, mask, sigmas, shift, &star_list, &kept, clamp_map, bp);
  }
}

}  // namespace

void enhance_detail_in_place(ImageBuf& picture, float a, float b, std::span<const float> narrow,
                             std::span<const float> wide, float scale,
                             std::span<const float> clamp_map, SplitMemory split,
                             std::size_t band_rows) {
  const std::size_t w = picture.width, h = picture.height, n = picture.plane_size();
  if (!above_zero(a) && !above_zero(b)) {
    // The unboosted picture, protected against itself.
    for (std::size_t c = 0; c < picture.channels; ++c) {
      const std::span<float> plane = picture.plane_mut(c);
      protect_stars(plane, plane, clamp_map);
    }
    return;
  }
  util::OverwriteVector<std::uint8_t> stars;
  const bool guarded = std::min(narrow.size(), wide.size()) == n &&
                       star_bytes(n, stars, [&](std::size_t i) { return num::fmax_nan(narrow[i], wide[i]) > 0.2f; });
  if (use_lean(split, n)) {
    enhance_lean_in_place(picture, a, b, stars, guarded, scale, clamp_map, band_rows);
    return;
  }
  Work work;
  if (guarded) work.samples.reserve(layer_count * ((n + 4) / 5));
  util::OverwriteVector<float> mask;
  (void)signal_mask_into(picture, work, mask);
  const float shift = shift_of(scale);
  starmgmt::MaskedFill fill;
  std::vector<float> sigmas;
  for (std::size_t c = 0; c < picture.channels; ++c) {
    const std::span<const float> plane = picture.plane(c);
    // Each plane's boost lands in the residual's plane (which the whole
    // split reads tile by tile before writing), then replaces the plane.
    work.residual.resize(n);
    const std::span<float> out = work.residual;
    if (!guarded) {
      boost_plane(out, plane, nullptr, w, h, a, b, mask, {}, shift, work);
      protect_and_store(picture, c, out, clamp_map);
      continue;
    }
    sigmas.clear();
    (void)measure_noise(plane, w, h, work, sigmas);
    // The fill's pyramid borrows the split's first two layers, idle until
    // the split, for its second level.
    if (fill.levels.size() < 2) fill.levels.resize(2);
    fill.levels[1].values = std::move(work.layers[0]);
    fill.levels[1].weights = std::move(work.layers[1]);
    const std::span<const float> filled = starmgmt::fill_masked(plane, stars, w, h, fill);
    work.layers[0] = std::move(fill.levels[1].values);
    work.layers[1] = std::move(fill.levels[1].weights);
    boost_plane(out, filled, plane.data(), w, h, a, b, mask, sigmas, shift, work);
    protect_and_store(picture, c, out, clamp_map);
  }
}

}  // namespace nightloom::enhance

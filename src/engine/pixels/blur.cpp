#include "engine/pixels/blur.hpp"

#include <sys/mman.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "util/numeric.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {

std::size_t mirror_index(std::int64_t j, std::int64_t n) {
  std::int64_t m = j;
  if (j < 0) {
    m = -j;
  } else if (j >= n) {
    m = 2 * (n - 1) - j;
  }
  return static_cast<std::size_t>(num::clamp<std::int64_t>(m, 0, n - 1));
}

std::int32_t gaussian_radius(float sigma, std::int32_t max_radius) {
  const float r = num::fmax_nan(std::ceil(3.0f * sigma), 1.0f);
  return std::max(std::min(num::sat_cast<std::int32_t>(r), max_radius), 1);
}

std::vector<float> gaussian_kernel(float sigma, std::int32_t radius) {
  radius = std::max(radius, 0);
  const float d = sigma * (sigma + sigma);
  std::vector<float> weights(2 * static_cast<std::size_t>(radius) + 1);
  for (std::int32_t i = -radius; i <= radius; ++i) {
    const float ii = static_cast<float>(static_cast<std::int64_t>(i) * i);
    weights[static_cast<std::size_t>(i + radius)] = std::exp(-ii / d);
  }
  float sum = 0.0f;
  for (const float w : weights) sum += w;
  for (float& w : weights) w /= sum;
  return weights;
}

namespace {

// Both passes sum, for every output sample, the products of its taps in
// kernel order, starting from 0.0f, each product rounded on its own (the build
// disables fused multiply-add); the loops below only choose which samples
// share an instruction, so the bits are the same for any thread count and on
// every instruction set.
//
// Column pass: strips of 64 neighbouring columns, each copied with its mirrored
// rows above and below into a buffer of 64-sample rows. Output row o of the
// strip is the sum over k of buffer row o + k times weight k, for all 64 lanes
// at once; every loaded buffer row feeds several output rows held in
// registers, and the loads are contiguous whatever the picture's width.
// Row pass, large kernels: the same over groups of 64 rows stored transposed
// (buffer row p holds padded column p of each of the 64 rows). Row pass,
// small kernels and the rows left over: one padded row at a time, a block of
// neighbouring outputs per instruction.
constexpr std::size_t strip_lanes = 64;
/// Outputs per strip kernel call, staged (32 KiB) before they are written out.
constexpr std::size_t staged_outputs = 128;
/// From this many taps on, transposing groups of rows beats padded rows.
constexpr std::size_t transposed_min_taps = 97;
/// Samples a padded row holds beyond its own (the widest block of outputs).
constexpr std::size_t row_slack = 64;

template <int L>
struct Lanes {
  typedef float type __attribute__((vector_size(L * sizeof(float))));
};

/// acc + p with acc as the first operand. Where both are NaN the sum keeps
/// acc's (the first NaN the sum met in kernel order); written out so that the
/// compiler, free to swap the operands of an addition, cannot make that
/// choice differ between builds.
template <class V>
[[gnu::always_inline]] inline void add_in_order(V& acc, const V& p) {
#if defined(__x86_64__)
  if constexpr (sizeof(V) == 16) {
    asm("addps %1, %0" : "+x"(acc) : "x"(p));
  } else if constexpr (sizeof(V) == 32) {
    asm("vaddps %2, %1, %0" : "=x"(acc) : "x"(acc), "x"(p));
  } else {
    asm("vaddps %2, %1, %0" : "=v"(acc) : "v"(acc), "v"(p));
  }
#else
  acc = acc + p;
#endif
}

/// R consecutive outputs of NV*L lanes: out[j][lane] = sum over k of
/// in[j + k][lane] * w[k], k ascending. Rows of `in` and `out` are
/// strip_lanes apart; taps >= R.
template <int L, int NV, int R>
[[gnu::always_inline]] inline void strip_block(const float* __restrict in, float* __restrict out,
                                               const float* __restrict w, std::size_t taps) {
  using V = typename Lanes<L>::type;
  V acc[R][NV];
#pragma GCC unroll 16
  for (int j = 0; j < R; ++j) {
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) acc[j][v] = V{};
  }
  // Input row i reaches output j with tap i - j: the first R - 1 rows reach
  // only the outputs that have started, the last R - 1 only those not done.
#pragma GCC unroll 16
  for (int i = 0; i < R - 1; ++i) {
    V d[NV];
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) std::memcpy(&d[v], in + i * strip_lanes + v * L, sizeof(V));
#pragma GCC unroll 16
    for (int j = 0; j <= i; ++j) {
      const float wk = w[i - j];
#pragma GCC unroll 16
      for (int v = 0; v < NV; ++v) add_in_order(acc[j][v], d[v] * wk);
    }
  }
  for (std::size_t i = R - 1; i < taps; ++i) {
    V d[NV];
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) std::memcpy(&d[v], in + i * strip_lanes + v * L, sizeof(V));
#pragma GCC unroll 16
    for (int j = 0; j < R; ++j) {
      const float wk = w[i - static_cast<std::size_t>(j)];
#pragma GCC unroll 16
      for (int v = 0; v < NV; ++v) add_in_order(acc[j][v], d[v] * wk);
    }
  }
#pragma GCC unroll 16
  for (int e = 0; e < R - 1; ++e) {
    const std::size_t i = taps + static_cast<std::size_t>(e);
    V d[NV];
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) std::memcpy(&d[v], in + i * strip_lanes + v * L, sizeof(V));
#pragma GCC unroll 16
    for (int j = e + 1; j < R; ++j) {
      const float wk = w[i - static_cast<std::size_t>(j)];
#pragma GCC unroll 16
      for (int v = 0; v < NV; ++v) add_in_order(acc[j][v], d[v] * wk);
    }
  }
#pragma GCC unroll 16
  for (int j = 0; j < R; ++j) {
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) std::memcpy(out + j * strip_lanes + v * L, &acc[j][v], sizeof(V));
  }
}

/// n outputs of all strip_lanes lanes from n + taps - 1 strip rows.
template <int L, int NV, int R>
[[gnu::always_inline]] inline void strip_rows(const float* in, float* out, std::size_t n,
                                              const float* w, std::size_t taps) {
  static_assert(strip_lanes % (NV * L) == 0);
  for (std::size_t c = 0; c < strip_lanes; c += NV * L) {
    std::size_t o = 0;
    if (taps >= R) {
      for (; o + R <= n; o += R)
        strip_block<L, NV, R>(in + o * strip_lanes + c, out + o * strip_lanes + c, w, taps);
    }
    for (; o < n; ++o)
      strip_block<L, NV, 1>(in + o * strip_lanes + c, out + o * strip_lanes + c, w, taps);
  }
}

/// NV*L consecutive outputs of one padded row: out[x] = sum over k of
/// pad[x + k] * w[k], k ascending.
template <int L, int NV>
[[gnu::always_inline]] inline void row_block(const float* __restrict pad, float* __restrict out,
                                             const float* __restrict w, std::size_t taps) {
  using V = typename Lanes<L>::type;
  V acc[NV];
#pragma GCC unroll 16
  for (int v = 0; v < NV; ++v) acc[v] = V{};
  for (std::size_t k = 0; k < taps; ++k) {
    const float wk = w[k];
#pragma GCC unroll 16
    for (int v = 0; v < NV; ++v) {
      V d;
      std::memcpy(&d, pad + k + v * L, sizeof(V));
      add_in_order(acc[v], d * wk);
    }
  }
#pragma GCC unroll 16
  for (int v = 0; v < NV; ++v) std::memcpy(out + v * L, &acc[v], sizeof(V));
}

/// n outputs of a padded row of n + taps - 1 samples and row_slack more (any
/// values: they reach only outputs beyond n, staged in `tail` and dropped).
template <int L, int NV>
[[gnu::always_inline]] inline void padded_row(const float* pad, float* out, std::size_t n,
                                              const float* w, std::size_t taps, float* tail) {
  static_assert(NV * L <= row_slack);
  std::size_t x = 0;
  for (; x + NV * L <= n; x += NV * L) row_block<L, NV>(pad + x, out + x, w, taps);
  if (x < n) {
    row_block<L, NV>(pad + x, tail, w, taps);
    std::copy_n(tail, n - x, out + x);
  }
}

using StripRows = void (*)(const float*, float*, std::size_t, const float*, std::size_t);
using PaddedRow = void (*)(const float*, float*, std::size_t, const float*, std::size_t, float*);

struct Loops {
  StripRows strip;
  PaddedRow row;
};

// The builds differ only in how many lanes one instruction carries and how
// many outputs stay in registers.
__attribute__((optimize("no-predictive-commoning"))) void strip_rows_baseline(
    const float* in, float* out, std::size_t n, const float* w, std::size_t taps) {
  strip_rows<4, 2, 5>(in, out, n, w, taps);
}
void padded_row_baseline(const float* pad, float* out, std::size_t n, const float* w,
                         std::size_t taps, float* tail) {
  padded_row<4, 4>(pad, out, n, w, taps, tail);
}

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define NIGHTLOOM_BLUR_ISA_BUILDS 1
__attribute__((target("avx2"), optimize("no-predictive-commoning"))) void strip_rows_avx2(
    const float* in, float* out, std::size_t n, const float* w, std::size_t taps) {
  strip_rows<8, 2, 5>(in, out, n, w, taps);
}
__attribute__((target("avx2"))) void padded_row_avx2(const float* pad, float* out, std::size_t n,
                                                     const float* w, std::size_t taps,
                                                     float* tail) {
  padded_row<8, 4>(pad, out, n, w, taps, tail);
}
__attribute__((target("avx512f"), optimize("no-predictive-commoning"))) void strip_rows_avx512(
    const float* in, float* out, std::size_t n, const float* w, std::size_t taps) {
  strip_rows<16, 4, 6>(in, out, n, w, taps);
}
__attribute__((target("avx512f"))) void padded_row_avx512(const float* pad, float* out,
                                                          std::size_t n, const float* w,
                                                          std::size_t taps, float* tail) {
  padded_row<16, 4>(pad, out, n, w, taps, tail);
}
#endif

const Loops& loops() {
  static const Loops picked = [] {
#ifdef NIGHTLOOM_BLUR_ISA_BUILDS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return Loops{strip_rows_avx512, padded_row_avx512};
    if (__builtin_cpu_supports("avx2")) return Loops{strip_rows_avx2, padded_row_avx2};
#endif
    return Loops{strip_rows_baseline, padded_row_baseline};
  }();
  return picked;
}

/// Per worker: a strip, its staged outputs and a padded row, 64-byte aligned,
/// grown as needed and reused by both passes.
class Scratch {
 public:
  float* strip(std::size_t rows) { return aligned(strip_, rows * strip_lanes); }
  float* staged() { return aligned(staged_, staged_outputs * strip_lanes); }
  /// A padded row of n samples whose slack holds zeros.
  float* padded_row(std::size_t n) {
    if (row_.size() < n + row_slack) row_.assign(n + row_slack, 0.0f);
    return row_.data();
  }
  float* tail() { return tail_; }

 private:
  static float* aligned(util::OverwriteVector<float>& v, std::size_t n) {
    if (v.size() < n + 16) v.resize(n + 16);
    const auto address = reinterpret_cast<std::uintptr_t>(v.data());
    return v.data() + ((64 - address % 64) % 64) / sizeof(float);
  }
  util::OverwriteVector<float> strip_;
  util::OverwriteVector<float> staged_;
  std::vector<float> row_;
  alignas(64) float tail_[row_slack];
};

using Scratches = tbb::enumerable_thread_specific<Scratch>;

struct Kernel {
  const float* weights;
  std::size_t taps;
  std::size_t radius;
};

/// Source index of each of the n + 2r padded positions of an axis of length n.
std::vector<std::size_t> padded_sources(std::size_t n, std::size_t r) {
  std::vector<std::size_t> src(n + 2 * r);
  for (std::size_t p = 0; p < src.size(); ++p) {
    src[p] = mirror_index(static_cast<std::int64_t>(p) - static_cast<std::int64_t>(r),
                          static_cast<std::int64_t>(n));
  }
  return src;
}

/// Rows y0 .. y0 + 63 through the transposed strip.
void transposed_rows(const float* src, float* dst, std::size_t width, std::size_t y0,
                     const Kernel& k, const std::vector<std::size_t>& cols, Scratch& s) {
  float* strip = s.strip(cols.size());
  float* staged = s.staged();
  constexpr std::size_t block = 16;
  for (std::size_t p0 = 0; p0 < cols.size(); p0 += block) {
    const std::size_t p1 = std::min(cols.size(), p0 + block);
    for (std::size_t lane = 0; lane < strip_lanes; ++lane) {
      const float* row = src + (y0 + lane) * width;
      for (std::size_t p = p0; p < p1; ++p) strip[p * strip_lanes + lane] = row[cols[p]];
    }
  }
  for (std::size_t o0 = 0; o0 < width; o0 += staged_outputs) {
    const std::size_t n = std::min(staged_outputs, width - o0);
    loops().strip(strip + o0 * strip_lanes, staged, n, k.weights, k.taps);
    for (std::size_t lane = 0; lane < strip_lanes; ++lane) {
      float* out = dst + (y0 + lane) * width + o0;
      for (std::size_t j = 0; j < n; ++j) out[j] = staged[j * strip_lanes + lane];
    }
  }
}

/// Row y through a padded row.
void padded_row_at(const float* src, float* dst, std::size_t width, std::size_t y, const Kernel& k,
                   const std::vector<std::size_t>& cols, Scratch& s) {
  float* pad = s.padded_row(cols.size());
  const float* in = src + y * width;
  const std::size_t r = k.radius;
  for (std::size_t p = 0; p < r; ++p) pad[p] = in[cols[p]];
  std::copy_n(in, width, pad + r);
  for (std::size_t p = r + width; p < cols.size(); ++p) pad[p] = in[cols[p]];
  loops().row(pad, dst + y * width, width, k.weights, k.taps, s.tail());
}

/// The row pass. `dst` may be `src`: a row is read whole before it is written.
void row_pass(const float* src, float* dst, std::size_t width, std::size_t height, const Kernel& k,
              Scratches& scratch) {
  const std::vector<std::size_t> cols = padded_sources(width, k.radius);
  const std::size_t groups = k.taps >= transposed_min_taps ? height / strip_lanes : 0;
  const std::size_t first_single = groups * strip_lanes;
  // Groups of 64 rows, then the rows left over one band at a time.
  const std::size_t band =
      std::max<std::size_t>(1, par::min_band_samples / std::max<std::size_t>(width, 1));
  const std::size_t bands = (height - first_single + band - 1) / band;
  par::for_chunks(groups + bands, 1, [&](std::size_t b, std::size_t e) {
    Scratch& s = scratch.local();
    for (std::size_t u = b; u < e; ++u) {
      if (u < groups) {
        transposed_rows(src, dst, width, u * strip_lanes, k, cols, s);
        continue;
      }
      const std::size_t y0 = first_single + (u - groups) * band, y1 = std::min(height, y0 + band);
      for (std::size_t y = y0; y < y1; ++y) padded_row_at(src, dst, width, y, k, cols, s);
    }
  });
}

/// The column pass. `dst` may be `src`: a strip is read whole before its
/// columns are written.
void column_pass(const float* src, float* dst, std::size_t width, std::size_t height,
                 const Kernel& k, Scratches& scratch) {
  const std::vector<std::size_t> rows = padded_sources(height, k.radius);
  const std::size_t strips = (width + strip_lanes - 1) / strip_lanes;
  par::for_chunks(strips, 1, [&](std::size_t b, std::size_t e) {
    Scratch& s = scratch.local();
    float* strip = s.strip(rows.size());
    float* staged = s.staged();
    for (std::size_t g = b; g < e; ++g) {
      const std::size_t x0 = g * strip_lanes, nx = std::min(strip_lanes, width - x0);
      for (std::size_t p = 0; p < rows.size(); ++p) {
        float* to = strip + p * strip_lanes;
        std::copy_n(src + rows[p] * width + x0, nx, to);
        std::fill(to + nx, to + strip_lanes, 0.0f);
      }
      for (std::size_t o0 = 0; o0 < height; o0 += staged_outputs) {
        const std::size_t n = std::min(staged_outputs, height - o0);
        loops().strip(strip + o0 * strip_lanes, staged, n, k.weights, k.taps);
        for (std::size_t j = 0; j < n; ++j)
          std::copy_n(staged + j * strip_lanes, nx, dst + (o0 + j) * width + x0);
      }
    }
  });
}

/// Runs `work` while another worker sets up the zeroed plane of n samples the
/// blur returns. The plane's pages are offered to huge pages first (where the
/// system grants them on request), so zeroing a fresh plane costs a few
/// faults instead of one per 4 KiB page. Its contents do not depend on this.
template <class Work>
std::vector<float> zeroed_result_during(std::size_t n, Work&& work) {
  std::vector<float> plane;
  tbb::task_group group;
  group.run([&plane, n] {
    plane.reserve(n);
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(plane.data());
    const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = (begin + n * sizeof(float)) & ~(huge - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    plane.resize(n);
  });
  work();
  group.wait();
  return plane;
}

/// The checks every form shares: false for the shapes that give an empty plane.
bool valid_shape(std::span<const float> plane, std::size_t width, std::size_t height) {
  std::size_t count = 0;
  return num::mul_fits(width, height, count) && plane.size() == count && count != 0;
}

/// The centre weight is exp(-0/d): with d = 0 it is undefined, and the blur
/// of a vanishing sigma is the identity anyway.
bool copies(float sigma) { return !(sigma > 0.0f) || !(sigma * (sigma + sigma) > 0.0f); }

std::vector<float> weights_for(std::size_t width, std::size_t height, float sigma) {
  const std::size_t longest = std::max(width, height);
  const std::int32_t cap = num::sat_int<std::int32_t>(std::max(longest, min_radius_cap_px));
  return gaussian_kernel(sigma, gaussian_radius(sigma, cap));
}

}  // namespace

std::vector<float> gaussian_blur(std::span<const float> plane, std::size_t width,
                                 std::size_t height, float sigma) {
  if (!valid_shape(plane, width, height)) return {};
  if (copies(sigma)) return std::vector<float>(plane.begin(), plane.end());
  const std::vector<float> weights = weights_for(width, height, sigma);
  const Kernel k{weights.data(), weights.size(), weights.size() / 2};
  Scratches scratch;
  // The intermediate plane is written whole by the row pass, so it is left
  // unset; another worker zeroes the result meanwhile.
  util::OverwriteVector<float> rows(plane.size());
  std::vector<float> out = zeroed_result_during(
      plane.size(), [&] { row_pass(plane.data(), rows.data(), width, height, k, scratch); });
  column_pass(rows.data(), out.data(), width, height, k, scratch);
  return out;
}

bool gaussian_blur_into(std::span<const float> plane, std::size_t width, std::size_t height,
                        float sigma, std::span<float> out) {
  if (!valid_shape(plane, width, height) || out.size() != plane.size()) return false;
  if (copies(sigma)) {
    if (out.data() != plane.data()) std::copy(plane.begin(), plane.end(), out.begin());
    return true;
  }
  const std::vector<float> weights = weights_for(width, height, sigma);
  const Kernel k{weights.data(), weights.size(), weights.size() / 2};
  // Both passes read what they replace before writing it, so they run in the
  // caller's plane.
  Scratches scratch;
  row_pass(plane.data(), out.data(), width, height, k, scratch);
  column_pass(out.data(), out.data(), width, height, k, scratch);
  return true;
}

}  // namespace nightloom::planetary

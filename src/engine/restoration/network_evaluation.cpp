#include "engine/restoration/network_evaluation.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "util/parallel.hpp"

namespace nightloom::learned {

using detail::Kernel;

namespace {

// Output channels computed together by one inner step. Every kernel uses the
// same packing, so the weights are arranged once per layer for all of them.
constexpr std::size_t block_channels = 4;
// Pixels per AVX2 vector, and the widest vector any kernel uses: rows are
// rounded up to whole wide vectors, and the stride leaves room past them.
constexpr std::size_t lanes = 8;
constexpr std::size_t wide_lanes = 16;

enum class Activation { none, relu_zero_nan, relu_keep_nan };
enum class Border { zero, repeat };

std::size_t round_up(std::size_t v, std::size_t m) { return (v + m - 1) / m * m; }

struct AlignedFree {
  void operator()(float* p) const noexcept { std::free(p); }
};
using Buffer = std::unique_ptr<float[], AlignedFree>;

}  // namespace

// Buffers released by finished layers, handed to later layers (and later
// tiles) so that the page faults of fresh memory are paid once. Used by one
// evaluation at a time.
struct EvaluationScratch::Pool {
  struct Held {
    Buffer data;
    std::size_t floats = 0;
  };
  std::vector<Held> free;

  Held take(std::size_t floats) {
    std::size_t best = free.size();
    for (std::size_t k = 0; k < free.size(); ++k) {
      if (free[k].floats >= floats && (best == free.size() || free[k].floats < free[best].floats)) best = k;
    }
    if (best != free.size()) {
      Held h = std::move(free[best]);
      free.erase(free.begin() + static_cast<std::ptrdiff_t>(best));
      return h;
    }
    // Cache-line aligned so that rows of whole vectors start on a line;
    // every sample is written before it is read, so nothing is cleared.
    const std::size_t bytes = round_up(floats * sizeof(float), 64);
    Buffer b(static_cast<float*>(std::aligned_alloc(64, std::max<std::size_t>(bytes, 64))));
    if (!b) throw std::bad_alloc();
    return {std::move(b), floats};
  }
  void give(Held h) {
    if (h.data) free.push_back(std::move(h));
  }
};

EvaluationScratch::EvaluationScratch() : pool_(std::make_unique<Pool>()) {}
EvaluationScratch::~EvaluationScratch() = default;
EvaluationScratch::EvaluationScratch(EvaluationScratch&&) noexcept = default;
EvaluationScratch& EvaluationScratch::operator=(EvaluationScratch&&) noexcept = default;

namespace {

using Pool = EvaluationScratch::Pool;

// Planes with a one-sample border: sample (x, y) lies at (y + 1) * stride + x + 1.
// The stride leaves room for whole wide vectors past the right edge, so the
// kernels need no special case for the last pixels of a row.
struct Tensor {
  std::size_t count = 0, w = 0, h = 0, stride = 0;
  Pool* pool = nullptr;
  Pool::Held mem;

  Tensor() = default;
  Tensor(Pool& p, std::size_t c, std::size_t width, std::size_t height)
      : count(c), w(width), h(height), stride(round_up(width, wide_lanes) + wide_lanes), pool(&p),
        mem(p.take(c * (height + 2) * stride)) {}
  Tensor(Tensor&& o) noexcept { *this = std::move(o); }
  Tensor& operator=(Tensor&& o) noexcept {
    if (this != &o) {
      release();
      count = o.count, w = o.w, h = o.h, stride = o.stride, pool = o.pool;
      mem = std::move(o.mem);
      o.pool = nullptr;
    }
    return *this;
  }
  ~Tensor() { release(); }
  void release() {
    if (pool) pool->give(std::move(mem));
    pool = nullptr;
  }
  [[nodiscard]] std::size_t plane_len() const { return (h + 2) * stride; }
  [[nodiscard]] float* plane(std::size_t c) { return mem.data.get() + c * plane_len(); }
  [[nodiscard]] const float* plane(std::size_t c) const { return mem.data.get() + c * plane_len(); }
};

// Sets the border samples of rows 1..h (columns 0 and w+1..stride-1) and
// the whole of rows 0 and h+1, by zeros or by repeating the edge.
void fill_border(float* p, std::size_t w, std::size_t h, std::size_t stride, Border border,
                 std::size_t row_begin, std::size_t row_end) {
  for (std::size_t r = row_begin; r < row_end; ++r) {
    float* row = p + r * stride;
    const bool repeat = border == Border::repeat;
    row[0] = repeat ? row[1] : 0.0f;
    row[w + 1] = repeat ? row[w] : 0.0f;
    std::fill(row + w + 2, row + stride, 0.0f);
  }
}

void fill_top_bottom(float* p, std::size_t h, std::size_t stride, Border border) {
  if (border == Border::repeat) {
    std::memcpy(p, p + stride, stride * sizeof(float));
    std::memcpy(p + (h + 1) * stride, p + h * stride, stride * sizeof(float));
  } else {
    std::fill(p, p + stride, 0.0f);
    std::fill(p + (h + 1) * stride, p + (h + 2) * stride, 0.0f);
  }
}

Tensor to_tensor(Pool& pool, const Planes& planes, std::size_t w, std::size_t h, Border border) {
  Tensor t(pool, planes.size(), w, h);
  par::for_each_index(planes.size(), [&](std::size_t c) {
    float* p = t.plane(c);
    for (std::size_t y = 0; y < h; ++y) {
      std::memcpy(p + (y + 1) * t.stride + 1, planes[c].data() + y * w, w * sizeof(float));
    }
    fill_border(p, w, h, t.stride, border, 1, h + 1);
    fill_top_bottom(p, h, t.stride, border);
  });
  return t;
}

Planes from_tensor(const Tensor& t) {
  Planes out(t.count);
  par::for_each_index(t.count, [&](std::size_t c) {
    out[c].resize(t.w * t.h);
    const float* p = t.plane(c);
    for (std::size_t y = 0; y < t.h; ++y) {
      std::memcpy(out[c].data() + y * t.w, p + (y + 1) * t.stride + 1, t.w * sizeof(float));
    }
  });
  return out;
}

}  // namespace

// A layer's weights regrouped for the kernels: for each block of four output
// channels, element (i * 9 + k) * 4 + j is the weight of channel 4b + j,
// input i, tap k; channels past the layer's count have zero weights.
struct PackedLayer {
  std::size_t in = 0, out = 0, blocks = 0;
  std::vector<float> weights;
  std::vector<float> biases;
};

struct PackedUnet {
  std::vector<PackedLayer> layers;
  std::size_t in_planes = 0;
  bool fits = false;
};

namespace {

PackedLayer pack(const Layer& layer) {
  PackedLayer p;
  p.in = layer.in_channels;
  p.out = layer.out_channels;
  p.blocks = (p.out + block_channels - 1) / block_channels;
  p.weights.assign(p.blocks * p.in * 9 * block_channels, 0.0f);
  p.biases.assign(p.blocks * block_channels, 0.0f);
  for (std::size_t o = 0; o < p.out; ++o) {
    const std::size_t b = o / block_channels, j = o % block_channels;
    p.biases[o] = layer.biases[o];
    float* dst = p.weights.data() + b * p.in * 9 * block_channels;
    for (std::size_t i = 0; i < p.in; ++i) {
      for (std::size_t k = 0; k < 9; ++k) {
        dst[(i * 9 + k) * block_channels + j] = layer.weights[(o * p.in + i) * 9 + k];
      }
    }
  }
  return p;
}

struct RowJob {
  const float* const* in;  // padded input planes
  std::size_t cin;
  const float* weights;  // this block's packed weights
  const float* biases;   // this block's four biases
  float* out[block_channels];  // null for channels past the layer's count
  std::size_t w, stride;
  Activation act;
  std::size_t row0 = 0;  // padded row that in[i] points at (rows are read relative to it)
};

// How the products of one input plane join a sample. The U-Net's layers add
// each kernel row's three products as (w0 a + w1 b) + w2 c, row by row; the
// chain's layers add the nine products of a plane summed in the order of the
// weights. A sample starts at its bias and takes the planes in order. Every
// product is rounded on its own (no fused multiply-add) and every addition
// runs in the order written, so all the kernels below give the same bits.
enum class Grouping { rows, planes };

Grouping grouping_of(Border border) { return border == Border::zero ? Grouping::rows : Grouping::planes; }

float activate(float v, Activation act) {
  return act == Activation::relu_zero_nan   ? (v > 0.0f ? v : 0.0f)
         : act == Activation::relu_keep_nan ? (v < 0.0f ? 0.0f : v)
                                            : v;
}

// The portable kernel: N pixels of four output channels.
template <Grouping G, std::size_t N>
void block_plain(const RowJob& job, std::size_t y, std::size_t x) {
  constexpr std::size_t C = block_channels;
  float acc[C][N];
  for (std::size_t j = 0; j < C; ++j)
    for (std::size_t q = 0; q < N; ++q) acc[j][q] = job.biases[j];
  for (std::size_t i = 0; i < job.cin; ++i) {
    const float* base = job.in[i] + (y - job.row0) * job.stride + x;
    const float* wi = job.weights + i * 9 * C;
    if constexpr (G == Grouping::rows) {
      for (std::size_t ky = 0; ky < 3; ++ky) {
        const float* r = base + ky * job.stride;
        const float* wk = wi + ky * 3 * C;
        for (std::size_t j = 0; j < C; ++j)
          for (std::size_t q = 0; q < N; ++q) {
            float t = wk[j] * r[q];
            t = t + wk[C + j] * r[q + 1];
            t = t + wk[2 * C + j] * r[q + 2];
            acc[j][q] = acc[j][q] + t;
          }
      }
    } else {
      for (std::size_t j = 0; j < C; ++j)
        for (std::size_t q = 0; q < N; ++q) {
          float t = wi[j] * base[q];
          for (std::size_t k = 1; k < 9; ++k) t = t + wi[k * C + j] * base[(k / 3) * job.stride + k % 3 + q];
          acc[j][q] = acc[j][q] + t;
        }
    }
  }
  for (std::size_t j = 0; j < C; ++j) {
    if (!job.out[j]) continue;
    float* dst = job.out[j] + (y + 1) * job.stride + x + 1;
    for (std::size_t q = 0; q < N; ++q) dst[q] = activate(acc[j][q], job.act);
  }
}

// The vector kernels: four output channels by NV vectors of pixels. For each
// kernel row a channel's three weights are broadcast once and serve the NV
// vectors; the 4 x NV sums are independent, which hides the latency of the
// separate multiplies and adds. One macro writes both widths, since each
// function needs its own target.
#define NIGHTLOOM_CONV_BLOCK(NAME, TARGET, VEC, LANES, LOAD, STORE, SET1, MUL, ADD, MAX, ZERO)              \
  template <Grouping G, std::size_t NV>                                                                  \
  __attribute__((target(TARGET))) inline void NAME(const RowJob& job, std::size_t y, std::size_t x) {   \
    constexpr std::size_t C = block_channels;                                                            \
    VEC acc[C][NV];                                                                                      \
    _Pragma("GCC unroll 4") for (std::size_t j = 0; j < C; ++j)                                          \
        _Pragma("GCC unroll 8") for (std::size_t q = 0; q < NV; ++q) acc[j][q] = SET1(job.biases[j]);    \
    for (std::size_t i = 0; i < job.cin; ++i) {                                                          \
      const float* base = job.in[i] + (y - job.row0) * job.stride + x;                                   \
      const float* wi = job.weights + i * 9 * C;                                                         \
      if constexpr (G == Grouping::rows) {                                                               \
        for (std::size_t ky = 0; ky < 3; ++ky) {                                                         \
          const float* r = base + ky * job.stride;                                                       \
          const float* wk = wi + ky * 3 * C;                                                             \
          _Pragma("GCC unroll 4") for (std::size_t j = 0; j < C; ++j) {                                  \
            const VEC w0 = SET1(wk[j]), w1 = SET1(wk[C + j]), w2 = SET1(wk[2 * C + j]);                  \
            _Pragma("GCC unroll 8") for (std::size_t q = 0; q < NV; ++q) {                               \
              VEC t = MUL(w0, LOAD(r + q * LANES));                                                      \
              t = ADD(t, MUL(w1, LOAD(r + 1 + q * LANES)));                                              \
              t = ADD(t, MUL(w2, LOAD(r + 2 + q * LANES)));                                              \
              acc[j][q] = ADD(acc[j][q], t);                                                             \
            }                                                                                            \
          }                                                                                              \
        }                                                                                                \
      } else {                                                                                           \
        _Pragma("GCC unroll 8") for (std::size_t q = 0; q < NV; ++q) {                                   \
          VEC v[9];                                                                                      \
          _Pragma("GCC unroll 9") for (std::size_t k = 0; k < 9; ++k) v[k] =                             \
              LOAD(base + (k / 3) * job.stride + k % 3 + q * LANES);                                     \
          _Pragma("GCC unroll 4") for (std::size_t j = 0; j < C; ++j) {                                  \
            VEC t = MUL(SET1(wi[j]), v[0]);                                                              \
            _Pragma("GCC unroll 8") for (std::size_t k = 1; k < 9; ++k) t =                              \
                ADD(t, MUL(SET1(wi[k * C + j]), v[k]));                                                  \
            acc[j][q] = ADD(acc[j][q], t);                                                               \
          }                                                                                              \
        }                                                                                                \
      }                                                                                                  \
    }                                                                                                    \
    const VEC zero = ZERO();                                                                             \
    for (std::size_t j = 0; j < C; ++j) {                                                                \
      if (!job.out[j]) continue;                                                                         \
      float* dst = job.out[j] + (y + 1) * job.stride + x + 1;                                            \
      _Pragma("GCC unroll 8") for (std::size_t q = 0; q < NV; ++q) {                                     \
        VEC v = acc[j][q];                                                                               \
        /* max returns its second operand when either is NaN. */                                        \
        if (job.act == Activation::relu_zero_nan) v = MAX(v, zero);                                      \
        if (job.act == Activation::relu_keep_nan) v = MAX(zero, v);                                      \
        STORE(dst + q * LANES, v);                                                                       \
      }                                                                                                  \
    }                                                                                                    \
  }

NIGHTLOOM_CONV_BLOCK(block_avx2, "avx2", __m256, lanes, _mm256_loadu_ps, _mm256_storeu_ps, _mm256_set1_ps,
                     _mm256_mul_ps, _mm256_add_ps, _mm256_max_ps, _mm256_setzero_ps)
NIGHTLOOM_CONV_BLOCK(block_avx512, "avx512f", __m512, wide_lanes, _mm512_loadu_ps, _mm512_storeu_ps,
                     _mm512_set1_ps, _mm512_mul_ps, _mm512_add_ps, _mm512_max_ps, _mm512_setzero_ps)
#undef NIGHTLOOM_CONV_BLOCK

template <Grouping G, std::size_t NV>
struct Plain {
  static void run(const RowJob& job, std::size_t y, std::size_t x) { block_plain<G, NV * lanes>(job, y, x); }
};
template <Grouping G, std::size_t NV>
struct Avx2 {
  __attribute__((target("avx2"))) static void run(const RowJob& job, std::size_t y, std::size_t x) {
    block_avx2<G, NV>(job, y, x);
  }
};
template <Grouping G, std::size_t NV>
struct Avx512 {
  __attribute__((target("avx512f"))) static void run(const RowJob& job, std::size_t y, std::size_t x) {
    block_avx512<G, NV>(job, y, x);
  }
};

// A row in blocks of NV vectors of L pixels, the rest in one shorter block.
// Rows are rounded up to whole vectors; the samples past the row land in
// the padding.
template <template <Grouping, std::size_t> class Block, Grouping G, std::size_t NV, std::size_t L>
void row_in_blocks(const RowJob& job, std::size_t y) {
  const std::size_t nv = round_up(job.w, L) / L;
  std::size_t q = 0;
  for (; q + NV <= nv; q += NV) Block<G, NV>::run(job, y, q * L);
  const std::size_t x = q * L;
  [&]<std::size_t... K>(std::index_sequence<K...>) {
    ((nv - q == K + 1 ? Block<G, K + 1>::run(job, y, x) : void()), ...);
  }(std::make_index_sequence<NV - 1>{});
}

using RowKernel = void (*)(const RowJob&, std::size_t);

template <Grouping G>
RowKernel row_kernel(Kernel kernel) {
  switch (kernel) {
    case Kernel::avx512: return row_in_blocks<Avx512, G, 4, wide_lanes>;
    case Kernel::avx2: return row_in_blocks<Avx2, G, 1, lanes>;
    default: return row_in_blocks<Plain, G, 3, lanes>;
  }
}

Kernel supported_kernel() {
  static const Kernel best = __builtin_cpu_supports("avx512f")                                  ? Kernel::avx512
                             : __builtin_cpu_supports("avx2")                                  ? Kernel::avx2
                                                                                                : Kernel::plain;
  return best;
}

std::atomic<int> forced_kernel{-1};

Kernel active_kernel() {
  const int f = forced_kernel.load(std::memory_order_relaxed);
  return f < 0 ? supported_kernel() : static_cast<Kernel>(f);
}

// One layer on padded planes. Rows are split into bands; each band computes
// every output channel for its rows, so the input rows it reads stay in cache.
// Every output sample is computed by one kernel call whatever the banding,
// so the result does not depend on the thread count. `inputs` (y0, y1,
// pointers) gives a band's input planes: pointers at padded row y0 of planes
// that hold at least the padded rows y0 .. y1 + 1.
template <class Inputs>
Tensor conv_bands(Pool& pool, const Inputs& inputs, std::size_t w, std::size_t h, const PackedLayer& layer,
                  Activation act, Border border) {
  Tensor out(pool, layer.out, w, h);
  const std::size_t stride = out.stride;
  const Kernel kernel = active_kernel();
  const RowKernel row = grouping_of(border) == Grouping::rows ? row_kernel<Grouping::rows>(kernel)
                                                              : row_kernel<Grouping::planes>(kernel);
  // Bands of about 2048 samples, and at least eight bands where the rows
  // allow, so that the small levels of a tile also keep several threads busy.
  const std::size_t band =
      std::max<std::size_t>(1, std::min(2048 / std::max<std::size_t>(w, 1), h / 8));
  par::for_chunks(h, band, [&](std::size_t y0, std::size_t y1) {
    thread_local std::vector<const float*> in;
    inputs(y0, y1, in);
    for (std::size_t y = y0; y < y1; ++y) {
      for (std::size_t b = 0; b < layer.blocks; ++b) {
        RowJob job{in.data(), layer.in,
                   layer.weights.data() + b * layer.in * 9 * block_channels,
                   layer.biases.data() + b * block_channels, {}, w, stride, act, y0};
        for (std::size_t j = 0; j < block_channels; ++j) {
          const std::size_t o = b * block_channels + j;
          job.out[j] = o < layer.out ? out.plane(o) : nullptr;
        }
        row(job, y);
      }
      for (std::size_t o = 0; o < layer.out; ++o) {
        fill_border(out.plane(o), w, h, stride, border, y + 1, y + 2);
      }
    }
  });
  par::for_each_index(layer.out,
                      [&](std::size_t o) { fill_top_bottom(out.plane(o), h, stride, border); });
  return out;
}

Tensor conv_padded(Pool& pool, const std::vector<const float*>& in, std::size_t w, std::size_t h,
                   const PackedLayer& layer, Activation act, Border border) {
  const std::size_t stride = round_up(w, wide_lanes) + wide_lanes;
  const auto inputs = [&](std::size_t y0, std::size_t, std::vector<const float*>& p) {
    p.resize(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) p[i] = in[i] + y0 * stride;
  };
  return conv_bands(pool, inputs, w, h, layer, act, border);
}

std::vector<const float*> pointers(const Tensor& t) {
  std::vector<const float*> p(t.count);
  for (std::size_t c = 0; c < t.count; ++c) p[c] = t.plane(c);
  return p;
}

std::vector<const float*> pointers(const Tensor& a, const Tensor& b) {
  std::vector<const float*> p = pointers(a);
  const auto q = pointers(b);
  p.insert(p.end(), q.begin(), q.end());
  return p;
}

Tensor down_padded(Pool& pool, const Tensor& in) {
  const std::size_t w = in.w / 2, h = in.h / 2;
  Tensor out(pool, in.count, w, h);
  par::for_each_index(in.count, [&](std::size_t c) {
    const float* s = in.plane(c);
    float* d = out.plane(c);
    for (std::size_t y = 0; y < h; ++y) {
      const float* r0 = s + (2 * y + 1) * in.stride + 1;
      const float* r1 = r0 + in.stride;
      float* o = d + (y + 1) * out.stride + 1;
      for (std::size_t x = 0; x < w; ++x) {
        o[x] = (((r0[2 * x] + r0[2 * x + 1]) + r1[2 * x]) + r1[2 * x + 1]) * 0.25f;
      }
    }
    fill_border(d, w, h, out.stride, Border::zero, 1, h + 1);
    fill_top_bottom(d, h, out.stride, Border::zero);
  });
  return out;
}

// Doubles one row: o[2x] = o[2x + 1] = r[x] for x below n.
void widen_row_plain(const float* r, float* o, std::size_t n) {
  for (std::size_t x = 0; x < n; ++x) o[2 * x] = o[2 * x + 1] = r[x];
}

__attribute__((target("avx512f"))) void widen_row_avx512(const float* r, float* o, std::size_t n) {
  const __m512i lo = _mm512_set_epi32(7, 7, 6, 6, 5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0);
  const __m512i hi = _mm512_set_epi32(15, 15, 14, 14, 13, 13, 12, 12, 11, 11, 10, 10, 9, 9, 8, 8);
  std::size_t x = 0;
  for (; x + wide_lanes <= n; x += wide_lanes) {
    const __m512 v = _mm512_loadu_ps(r + x);
    _mm512_storeu_ps(o + 2 * x, _mm512_permutexvar_ps(lo, v));
    _mm512_storeu_ps(o + 2 * x + wide_lanes, _mm512_permutexvar_ps(hi, v));
  }
  widen_row_plain(r + x, o + 2 * x, n - x);
}

// Nearest-neighbour doubling on padded planes: each input row is widened
// once into the first of its two output rows, which (borders included) is
// then copied to the second. Only copies, so the samples are the input's.
Tensor up_padded(Pool& pool, const Tensor& in) {
  const std::size_t w = in.w * 2, h = in.h * 2;
  Tensor out(pool, in.count, w, h);
  const auto widen = active_kernel() == Kernel::avx512 ? widen_row_avx512 : widen_row_plain;
  par::for_each_index(in.count, [&](std::size_t c) {
    const float* s = in.plane(c);
    float* d = out.plane(c);
    for (std::size_t y = 0; y < in.h; ++y) {
      float* first = d + (2 * y + 1) * out.stride;
      widen(s + (y + 1) * in.stride + 1, first + 1, in.w);
      fill_border(d, w, h, out.stride, Border::zero, 2 * y + 1, 2 * y + 2);
      std::memcpy(first + out.stride, first, out.stride * sizeof(float));
    }
    fill_top_bottom(d, h, out.stride, Border::zero);
  });
  return out;
}

// A layer whose input is the nearest-neighbour doubling of `half` followed
// by the planes of `rest` (full size), without the doubled planes ever being
// whole: each band doubles only the rows it reads (its own and one above and
// below) into a buffer of its thread, laid out as up_padded lays them out, so
// the kernel reads the same samples as from the doubled planes.
Tensor conv_upsampled(Pool& pool, const Tensor& half, const Tensor& rest, const PackedLayer& layer, Activation act) {
  const std::size_t w = half.w * 2, h = half.h * 2;
  const std::size_t stride = round_up(w, wide_lanes) + wide_lanes;
  const auto widen = active_kernel() == Kernel::avx512 ? widen_row_avx512 : widen_row_plain;
  const auto inputs = [&](std::size_t y0, std::size_t y1, std::vector<const float*>& p) {
    thread_local std::vector<float> rows;
    const std::size_t n = y1 - y0 + 2;  // padded rows y0 .. y1 + 1
    rows.resize(half.count * n * stride);
    p.resize(half.count + rest.count);
    for (std::size_t c = 0; c < half.count; ++c) {
      float* dst = rows.data() + c * n * stride;
      for (std::size_t j = 0; j < n; ++j) {
        const std::size_t r = y0 + j;  // padded row: 0 and h + 1 are the zero border
        float* row = dst + j * stride;
        if (r == 0 || r == h + 1) {
          std::fill(row, row + stride, 0.0f);
          continue;
        }
        widen(half.plane(c) + ((r - 1) / 2 + 1) * half.stride + 1, row + 1, half.w);
        row[0] = 0.0f;
        std::fill(row + w + 1, row + stride, 0.0f);
      }
      p[c] = dst;
    }
    for (std::size_t c = 0; c < rest.count; ++c) p[half.count + c] = rest.plane(c) + y0 * stride;
  };
  return conv_bands(pool, inputs, w, h, layer, act, Border::zero);
}

bool planes_fit(const Planes& planes, std::size_t w, std::size_t h) {
  return std::all_of(planes.begin(), planes.end(),
                     [&](const std::vector<float>& p) { return p.size() == w * h; });
}

bool layer_whole(const Layer& l) {
  return l.in_channels > 0 && l.out_channels > 0 &&
         l.weights.size() == std::size_t{l.in_channels} * l.out_channels * 9 &&
         l.biases.size() == l.out_channels;
}

std::unexpected<std::string> misuse() { return std::unexpected(std::string(evaluation_misuse_message)); }

bool unet_fits(const Model& model, std::size_t planes) {
  const auto& L = model.layers;
  if (L.size() != unet_layers || !std::all_of(L.begin(), L.end(), layer_whole)) return false;
  const std::uint32_t c0 = L[0].out_channels, c1 = L[2].out_channels;
  return L[0].in_channels == planes && L[1].in_channels == c0 && L[1].out_channels == c0 &&
         L[2].in_channels == c0 && L[3].in_channels == c1 && L[3].out_channels == c1 &&
         L[4].in_channels == c1 && L[5].in_channels == L[4].out_channels &&
         L[6].in_channels == L[5].out_channels + c1 && L[7].in_channels == L[6].out_channels &&
         L[8].in_channels == L[7].out_channels + c0 && L[9].in_channels == L[8].out_channels &&
         L[10].in_channels == L[9].out_channels;
}

}  // namespace

namespace detail {

Kernel force_kernel(std::optional<Kernel> kernel) {
  if (!kernel) {
    forced_kernel.store(-1, std::memory_order_relaxed);
    return supported_kernel();
  }
  const Kernel use = std::min(*kernel, supported_kernel());
  forced_kernel.store(static_cast<int>(use), std::memory_order_relaxed);
  return use;
}

Kernel kernel_in_use() { return active_kernel(); }

}  // namespace detail

Evaluated conv3x3(const Planes& planes, std::size_t width, std::size_t height, const Layer& layer,
                  bool relu) {
  if (!layer_whole(layer) || planes.size() != layer.in_channels || !planes_fit(planes, width, height)) {
    return misuse();
  }
  if (width == 0 || height == 0) return Planes(layer.out_channels);
  Pool pool;
  const Tensor in = to_tensor(pool, planes, width, height, Border::zero);
  return from_tensor(conv_padded(pool, pointers(in), width, height, pack(layer),
                                 relu ? Activation::relu_zero_nan : Activation::none, Border::zero));
}

Evaluated chain_conv3x3(const Planes& planes, std::size_t width, std::size_t height,
                        const Layer& layer, bool last) {
  if (!layer_whole(layer) || planes.size() != layer.in_channels || !planes_fit(planes, width, height)) {
    return misuse();
  }
  if (width == 0 || height == 0) return Planes(layer.out_channels);
  Pool pool;
  const Tensor in = to_tensor(pool, planes, width, height, Border::repeat);
  return from_tensor(conv_padded(pool, pointers(in), width, height, pack(layer),
                                 last ? Activation::none : Activation::relu_keep_nan, Border::repeat));
}

Evaluated run_chain(const Model& model, const Planes& planes, std::size_t width, std::size_t height) {
  const auto& L = model.layers;
  if (L.empty() || !std::all_of(L.begin(), L.end(), layer_whole) || planes.size() != L[0].in_channels ||
      !planes_fit(planes, width, height)) {
    return misuse();
  }
  for (std::size_t l = 0; l + 1 < L.size(); ++l) {
    if (L[l].out_channels != L[l + 1].in_channels) return misuse();
  }
  if (width == 0 || height == 0) return Planes(L.back().out_channels);
  Pool pool;
  Tensor t = to_tensor(pool, planes, width, height, Border::repeat);
  for (std::size_t l = 0; l < L.size(); ++l) {
    const bool last = l + 1 == L.size();
    t = conv_padded(pool, pointers(t), width, height, pack(L[l]),
                    last ? Activation::none : Activation::relu_keep_nan, Border::repeat);
  }
  return from_tensor(t);
}

Evaluated downsample2(const Planes& planes, std::size_t width, std::size_t height) {
  if (!planes_fit(planes, width, height)) return misuse();
  const std::size_t w = width / 2, h = height / 2;
  Planes out(planes.size());
  par::for_each_index(planes.size(), [&](std::size_t c) {
    out[c].resize(w * h);
    const float* s = planes[c].data();
    for (std::size_t y = 0; y < h; ++y) {
      const float* r0 = s + 2 * y * width;
      const float* r1 = r0 + width;
      for (std::size_t x = 0; x < w; ++x) {
        out[c][y * w + x] = (((r0[2 * x] + r0[2 * x + 1]) + r1[2 * x]) + r1[2 * x + 1]) * 0.25f;
      }
    }
  });
  return out;
}

Evaluated upsample2(const Planes& planes, std::size_t width, std::size_t height) {
  if (!planes_fit(planes, width, height)) return misuse();
  const std::size_t w = width * 2, h = height * 2;
  Planes out(planes.size());
  par::for_each_index(planes.size(), [&](std::size_t c) {
    out[c].resize(w * h);
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) out[c][y * w + x] = planes[c][(y / 2) * width + x / 2];
  });
  return out;
}

std::shared_ptr<const PackedUnet> pack_unet(const Model& model) {
  auto p = std::make_shared<PackedUnet>();
  const auto& L = model.layers;
  p->in_planes = L.empty() ? 0 : L[0].in_channels;
  p->fits = unet_fits(model, p->in_planes);
  if (p->fits) {
    p->layers.reserve(L.size());
    for (const Layer& l : L) p->layers.push_back(pack(l));
  }
  return p;
}

Evaluated unet_forward(const PackedUnet& unet, const Planes& planes, std::size_t width,
                       std::size_t height, EvaluationScratch& scratch) {
  if (width == 0 || height == 0 || width % 4 != 0 || height % 4 != 0 || !unet.fits ||
      planes.size() != unet.in_planes || !planes_fit(planes, width, height)) {
    return misuse();
  }
  Pool& pool = *scratch.pool_;
  const auto& packed = unet.layers;
  const std::size_t wm = width / 2, hm = height / 2, wq = width / 4, hq = height / 4;
  const auto relu = Activation::relu_zero_nan;
  const auto zero = Border::zero;

  Tensor s0, s1, d;
  {
    const Tensor in = to_tensor(pool, planes, width, height, zero);
    const Tensor a = conv_padded(pool, pointers(in), width, height, packed[0], relu, zero);
    s0 = conv_padded(pool, pointers(a), width, height, packed[1], relu, zero);
  }
  {
    const Tensor p = down_padded(pool, s0);
    const Tensor e = conv_padded(pool, pointers(p), wm, hm, packed[2], relu, zero);
    s1 = conv_padded(pool, pointers(e), wm, hm, packed[3], relu, zero);
  }
  {
    // Each list goes back to the scratch as soon as the next step has read
    // it, so that the later, larger lists reuse its buffer.
    Tensor q = down_padded(pool, s1);
    Tensor f = conv_padded(pool, pointers(q), wq, hq, packed[4], relu, zero);
    q = Tensor();
    Tensor b = conv_padded(pool, pointers(f), wq, hq, packed[5], relu, zero);
    f = Tensor();
    Tensor u = up_padded(pool, b);
    b = Tensor();
    Tensor g = conv_padded(pool, pointers(u, s1), wm, hm, packed[6], relu, zero);
    u = Tensor();
    s1 = Tensor();
    d = conv_padded(pool, pointers(g), wm, hm, packed[7], relu, zero);
  }
  Tensor net;
  {
    const Tensor k = conv_upsampled(pool, d, s0, packed[8], relu);
    d = Tensor();
    s0 = Tensor();
    const Tensor m = conv_padded(pool, pointers(k), width, height, packed[9], relu, zero);
    net = conv_padded(pool, pointers(m), width, height, packed[10], Activation::none, zero);
  }
  const std::size_t n = std::min(planes.size(), net.count);
  Planes out(n);
  par::for_each_index(n, [&](std::size_t c) {
    out[c].resize(width * height);
    const float* p = net.plane(c);
    for (std::size_t y = 0; y < height; ++y) {
      const float* r = p + (y + 1) * net.stride + 1;
      const float* src = planes[c].data() + y * width;
      float* dst = out[c].data() + y * width;
      for (std::size_t x = 0; x < width; ++x) dst[x] = src[x] - r[x];
    }
  });
  return out;
}

Evaluated unet_forward(const Model& model, const Planes& planes, std::size_t width,
                       std::size_t height) {
  if (width == 0 || height == 0 || width % 4 != 0 || height % 4 != 0 ||
      !unet_fits(model, planes.size()) || !planes_fit(planes, width, height)) {
    return misuse();
  }
  EvaluationScratch scratch;
  return unet_forward(*pack_unet(model), planes, width, height, scratch);
}

}  // namespace nightloom::learned

#include "engine/registration/fft.hpp"

#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include "util/parallel.hpp"

namespace nightloom::corralign {
namespace {

struct Twiddles {
  std::vector<double> cos;  // cos(2 pi k / N), k < N/2
  std::vector<double> sin;  // sin(+-2 pi k / N), sign by direction
};

Twiddles make_twiddles(std::size_t n, bool inverse) {
  Twiddles t;
  t.cos.resize(n / 2);
  t.sin.resize(n / 2);
  const double sign = inverse ? 1.0 : -1.0;
  for (std::size_t k = 0; k < n / 2; ++k) {
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(n);
    t.cos[k] = std::cos(angle);
    t.sin[k] = sign * std::sin(angle);
  }
  return t;
}

// Iterative radix-2 transform of one row of n samples. The twiddle of a
// stage of length `len` is entry k * (n / len) of the table; each butterfly
// product is formed in f64 and rounded to f32.
void fft_row(float* re, float* im, std::size_t n, const Twiddles& tw) {
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::size_t half = len / 2, stride = n / len;
    for (std::size_t base = 0; base < n; base += len) {
      for (std::size_t k = 0; k < half; ++k) {
        const double wr = tw.cos[k * stride], wi = tw.sin[k * stride];
        const std::size_t u = base + k, v = u + half;
        const auto vr =
            static_cast<float>(static_cast<double>(re[v]) * wr - static_cast<double>(im[v]) * wi);
        const auto vi =
            static_cast<float>(static_cast<double>(re[v]) * wi + static_cast<double>(im[v]) * wr);
        const float ur = re[u], ui = im[u];
        re[u] = ur + vr;
        im[u] = ui + vi;
        re[v] = ur - vr;
        im[v] = ui - vi;
      }
    }
  }
}

void transform_rows(std::span<float> re, std::span<float> im, std::size_t n, const Twiddles& tw) {
  par::for_rows(n, n, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) fft_row(re.data() + y * n, im.data() + y * n, n, tw);
  });
}

// In-place transpose; each task swaps the pairs above the diagonal of its rows.
void transpose(std::span<float> p, std::size_t n) {
  par::for_rows(n, n, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      for (std::size_t x = y + 1; x < n; ++x) std::swap(p[y * n + x], p[x * n + y]);
    }
  });
}

}  // namespace

void fft2(std::span<float> re, std::span<float> im, std::size_t n, bool inverse) {
  if (!is_power_of_two(n) || re.size() < n * n || im.size() < n * n) return;
  const Twiddles tw = make_twiddles(n, inverse);
  transform_rows(re, im, n, tw);
  transpose(re, n);
  transpose(im, n);
  transform_rows(re, im, n, tw);
  transpose(re, n);
  transpose(im, n);
  if (inverse) {
    const float scale = 1.0f / static_cast<float>(n * n);
    par::for_rows(n, n, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t i = y0 * n; i < y1 * n; ++i) {
        re[i] *= scale;
        im[i] *= scale;
      }
    });
  }
}

}  // namespace nightloom::corralign

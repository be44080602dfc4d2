// Two-dimensional discrete Fourier transform of square power-of-two planes,
// used by the phase correlation.
//
// Forward kernel e^(-2 pi i k n / N); the inverse uses e^(+2 pi i k n / N)
// and scales every element by 1 / N^2, so forward then inverse returns the
// input up to rounding.
//
// Input:        real and imaginary parts, N * N samples each, row-major.
// Determinism:  bit-identical for any thread count (each row is one task's).
// Memory:       a twiddle table of N/2 entries; the transposes work in place.
#pragma once

#include <cstddef>
#include <span>

namespace nightloom::corralign {

/// True for 1, 2, 4, 8, ...
[[nodiscard]] constexpr bool is_power_of_two(std::size_t n) noexcept {
  return n != 0 && (n & (n - 1)) == 0;
}

/// In-place 2-D transform: radix-2 transforms of every row, a transpose,
/// the rows again and a transpose back. N must be a power of two and both
/// spans hold at least N * N samples (a programming error otherwise; the
/// call then does nothing).
void fft2(std::span<float> re, std::span<float> im, std::size_t n, bool inverse);

}  // namespace nightloom::corralign

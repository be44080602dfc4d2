#include "engine/encode/neuquant.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <utility>

#include "util/cpu_clones.hpp"

namespace nightloom::encode {

namespace {

constexpr int netsize = NeuQuant::colour_count;
// Steps through the picture: the first of these primes that does not divide
// the pixel count, so the samples visit the picture evenly.
constexpr int prime1 = 499;
constexpr int prime2 = 491;
constexpr int prime3 = 487;
constexpr int prime4 = 503;
constexpr std::size_t min_picture_pixels = prime4;

// Fixed-point scales of the map: colours carry 4 fraction bits.
constexpr int netbiasshift = 4;
constexpr int ncycles = 100;  // learning cycles: alpha and radius shrink after each

// Frequencies and biases of the neurons.
constexpr int intbiasshift = 16;
constexpr int intbias = 1 << intbiasshift;
constexpr int gammashift = 10;
constexpr int betashift = 10;
constexpr int beta = intbias >> betashift;                     // 1/1024
constexpr int betagamma = intbias << (gammashift - betashift);  // beta * gamma

// Neighbourhood radius: 1/8 of the network at first, decreasing by 1/30 a cycle.
constexpr int initrad = netsize >> 3;
constexpr int radiusbiasshift = 6;
constexpr int radiusbias = 1 << radiusbiasshift;
constexpr int initradius = initrad * radiusbias;
constexpr int radiusdec = 30;

// Learning rate alpha, 1.0 at first.
constexpr int alphabiasshift = 10;
constexpr int initalpha = 1 << alphabiasshift;
constexpr int radbiasshift = 8;
constexpr int radbias = 1 << radbiasshift;
constexpr int alpharadbshift = alphabiasshift + radbiasshift;
constexpr int alpharadbias = 1 << alpharadbshift;

/// The map while it learns, one array per component so the search over all
/// neurons vectorises.
struct Network {
  alignas(64) int b[netsize];
  alignas(64) int g[netsize];
  alignas(64) int r[netsize];
  alignas(64) int bias[netsize];
  alignas(64) int freq[netsize];
  int radpower[initrad];

  Network() {
    for (int i = 0; i < netsize; ++i) {
      const int v = (i << (netbiasshift + 8)) / netsize;
      b[i] = v;
      g[i] = v;
      r[i] = v;
      freq[i] = intbias / netsize;
      bias[i] = 0;
    }
  }

  /// The neuron whose biased distance to (bb, gg, rr) is least (the first
  /// such); the unbiased winner gains frequency and loses bias, every other
  /// neuron's frequency decays.
  int contest(int bb, int gg, int rr) {
    // Each distance carries its neuron's number in the low 8 bits, so one
    // minimum gives the least distance and, among equals, the first neuron.
    // Distances are below 2^14 and biases below 2^31, so a biased distance
    // times 256 stays within 32 bits.
    int best_key = INT_MAX;
    int best_bias_key = INT_MAX;
    for (int i = 0; i < netsize; ++i) {
      const int d = std::abs(b[i] - bb) + std::abs(g[i] - gg) + std::abs(r[i] - rr);
      const int bd = d - (bias[i] >> (intbiasshift - netbiasshift));
      best_key = std::min(best_key, d * 256 + i);
      best_bias_key = std::min(best_bias_key, bd * 256 + i);
      const int betafreq = freq[i] >> betashift;
      freq[i] -= betafreq;
      bias[i] += betafreq << gammashift;
    }
    const int best_pos = best_key & 255;
    freq[best_pos] += beta;
    bias[best_pos] -= betagamma;
    return best_bias_key & 255;
  }

  /// Moves neuron i towards the colour by alpha/initalpha.
  void alter_single(int alpha, int i, int bb, int gg, int rr) {
    b[i] -= (alpha * (b[i] - bb)) / initalpha;
    g[i] -= (alpha * (g[i] - gg)) / initalpha;
    r[i] -= (alpha * (r[i] - rr)) / initalpha;
  }

  /// Moves the neighbours of neuron i within `rad` towards the colour, less
  /// the further they are.
  void alter_neighbours(int rad, int i, int bb, int gg, int rr) {
    const int lo = std::max(i - rad, -1);
    const int hi = std::min(i + rad, netsize);
    int j = i + 1;
    int k = i - 1;
    int m = 1;
    while (j < hi || k > lo) {
      const int a = radpower[m++];
      if (j < hi) {
        b[j] -= (a * (b[j] - bb)) / alpharadbias;
        g[j] -= (a * (g[j] - gg)) / alpharadbias;
        r[j] -= (a * (r[j] - rr)) / alpharadbias;
        ++j;
      }
      if (k > lo) {
        b[k] -= (a * (b[k] - bb)) / alpharadbias;
        g[k] -= (a * (g[k] - gg)) / alpharadbias;
        r[k] -= (a * (r[k] - rr)) / alpharadbias;
        --k;
      }
    }
  }

  void set_radpower(int rad, int alpha) {
    for (int i = 0; i < rad; ++i) radpower[i] = alpha * (((rad * rad - i * i) * radbias) / (rad * rad));
  }
};

int radius_in_neurons(int radius) {
  const int rad = radius >> radiusbiasshift;
  return rad <= 1 ? 0 : rad;
}

/// Trains the map on the picture. Integer arithmetic only, so the wider
/// vector instructions, where the processor has them, give the same map.
NIGHTLOOM_AVX2_CLONES void learn(Network& net, std::span<const std::uint8_t> rgb, int sampling_factor) {
  const std::size_t pixels = rgb.size() / 3;
  if (pixels == 0) return;
  int samplefac = std::clamp(sampling_factor, 1, 30);
  if (pixels < min_picture_pixels) samplefac = 1;
  const int alphadec = 30 + ((samplefac - 1) / 3);
  const std::size_t samplepixels = pixels / static_cast<std::size_t>(samplefac);
  const std::size_t delta = std::max<std::size_t>(samplepixels / ncycles, 1);
  int alpha = initalpha;
  int radius = initradius;
  int rad = radius_in_neurons(radius);
  net.set_radpower(rad, alpha);

  std::size_t step = prime4;
  if (pixels % prime1 != 0) {
    step = prime1;
  } else if (pixels % prime2 != 0) {
    step = prime2;
  } else if (pixels % prime3 != 0) {
    step = prime3;
  }
  step %= pixels;

  std::size_t pos = 0;
  for (std::size_t i = 1; i <= samplepixels; ++i) {
    const std::uint8_t* p = rgb.data() + 3 * pos;
    const int rr = p[0] << netbiasshift;
    const int gg = p[1] << netbiasshift;
    const int bb = p[2] << netbiasshift;
    const int j = net.contest(bb, gg, rr);
    net.alter_single(alpha, j, bb, gg, rr);
    if (rad != 0) net.alter_neighbours(rad, j, bb, gg, rr);
    pos += step;
    if (pos >= pixels) pos -= pixels;
    if (i % delta == 0) {
      alpha -= alpha / alphadec;
      radius -= radius / radiusdec;
      rad = radius_in_neurons(radius);
      net.set_radpower(rad, alpha);
    }
  }
}

}  // namespace

NeuQuant::NeuQuant(std::span<const std::uint8_t> rgb, int sampling_factor) {
  Network net;
  learn(net, rgb, sampling_factor);

  // Back to 8-bit colours, then the search structure sorted by green.
  for (int i = 0; i < netsize; ++i) {
    auto unbias = [](int v) {
      const int t = (v + (1 << (netbiasshift - 1))) >> netbiasshift;
      return std::clamp(t, 0, 255);
    };
    sorted_[i] = {unbias(net.b[i]), unbias(net.g[i]), unbias(net.r[i]), i};
    palette_[i] = {static_cast<std::uint8_t>(sorted_[i][2]), static_cast<std::uint8_t>(sorted_[i][1]),
                   static_cast<std::uint8_t>(sorted_[i][0])};
  }
  int previous = 0;
  int start = 0;
  for (int i = 0; i < netsize; ++i) {
    int small_pos = i;
    int small_val = sorted_[i][1];
    for (int j = i + 1; j < netsize; ++j) {
      if (sorted_[j][1] < small_val) {
        small_pos = j;
        small_val = sorted_[j][1];
      }
    }
    if (small_pos != i) std::swap(sorted_[i], sorted_[small_pos]);
    if (small_val != previous) {
      green_start_[previous] = (start + i) >> 1;
      for (int j = previous + 1; j < small_val; ++j) green_start_[j] = i;
      previous = small_val;
      start = i;
    }
  }
  green_start_[previous] = (start + netsize - 1) >> 1;
  for (int j = previous + 1; j < 256; ++j) green_start_[j] = netsize - 1;
}

std::uint8_t NeuQuant::nearest(int r, int g, int b) const noexcept {
  // Outwards from the entries of about this green; a side stops once its
  // green difference alone reaches the best distance found.
  int best_d = 1000;  // above any possible distance (3 * 255)
  int best = 0;
  int i = green_start_[g];
  int j = i - 1;
  while (i < netsize || j >= 0) {
    if (i < netsize) {
      const auto& p = sorted_[i];
      int d = p[1] - g;
      if (d >= best_d) {
        i = netsize;
      } else {
        ++i;
        d = std::abs(d) + std::abs(p[0] - b);
        if (d < best_d) {
          d += std::abs(p[2] - r);
          if (d < best_d) {
            best_d = d;
            best = p[3];
          }
        }
      }
    }
    if (j >= 0) {
      const auto& p = sorted_[j];
      int d = g - p[1];
      if (d >= best_d) {
        j = -1;
      } else {
        --j;
        d = std::abs(d) + std::abs(p[0] - b);
        if (d < best_d) {
          d += std::abs(p[2] - r);
          if (d < best_d) {
            best_d = d;
            best = p[3];
          }
        }
      }
    }
  }
  return static_cast<std::uint8_t>(best);
}

}  // namespace nightloom::encode

/*
 * Reduces a picture to a handful of numbers that describe its faults, with one path for planets
 * and another for deep sky. The planet path works from a grey plane: a high percentile sets the
 * threshold that separates body from sky, and the body's count, level and burnt share follow from
 * it. The deep sky path computes grey as it reads, takes noise from the corners and levels from a
 * sorted sample, and measures faint signal on pixels picked by a reference. Input too small to
 * measure returns a record with nothing filled in.
 */
#include "enhance/weakness_measures.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/planetary/limb_profile.hpp"
#include "engine/finishing/sample_select.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::enhance {
namespace {

/// Grey value of pixel i without making a grey plane.
struct GreyReader {
  const float* r = nullptr;
  const float* g = nullptr;
  const float* b = nullptr;
  bool colour = false;

  // Keeps bare pointers into the image, so the image must outlive the reader and keep its buffer.
  // With two planes, plane 1 serves as both green and blue.
  explicit GreyReader(const ImageBuf& image) {
    const std::size_t n = image.plane_size();
    r = image.data.data();
    colour = image.channels > 1;
    if (colour) {
      g = r + n;
      b = r + std::min<std::size_t>(image.channels - 1, 2) * n;
    }
  }
  [[nodiscard]] float operator()(std::size_t i) const {
    if (!colour) return r[i];
    const float rr = r[i] * 0.2126f;
    const float gg = g[i] * 0.7152f;
    const float bb = b[i] * 0.0722f;
    // Float addition depends on grouping, so another order could change the last bits of the grey
    // values.
    return (rr + gg) + bb;
  }
};

// One saturated plane is enough: a pure red of 1.0 has a grey of just 0.2126 but still counts as
// burnt. NaN does not.
bool any_plane_burnt(const ImageBuf& image, std::size_t i) {
  const std::size_t n = image.plane_size();
  for (std::size_t c = 0; c < image.channels; ++c) {
    if (image.data[c * n + i] >= 0.98f) return true;
  }
  return false;
}

// Must not depend on the thread count, or the floating-point sums built from these chunks would
// round differently from run to run.
constexpr std::size_t kChunk = std::size_t{1} << 16;

}  // namespace

BodyMetrics planet_measures(const ImageBuf& picture) {
  if (picture.channels == 0 || picture.plane_size() == 0) return {};
  return planet_measures(picture, imagebuf::luminance(picture));
}

BodyMetrics planet_measures(const ImageBuf& picture, std::span<const float> g) {
  BodyMetrics m;
  if (picture.channels == 0 || picture.plane_size() == 0 || g.size() != picture.plane_size()) return m;

  // The finite grey values: how many, the largest, and the one at rank
  // round(0.999 (n - 1)).
  struct Finite {
    std::size_t count = 0;
    float largest = -std::numeric_limits<float>::infinity();
  };
  const Finite finite = par::reduce_chunks(
      g.size(), kChunk, Finite{},
      [&](std::size_t b, std::size_t e) {
        Finite f;
        for (std::size_t i = b; i < e; ++i) {
          if (!std::isfinite(g[i])) continue;
          ++f.count;
          f.largest = std::max(f.largest, g[i]);
        }
        return f;
      },
      [](Finite a, const Finite& f) {
        a.count += f.count;
        a.largest = std::max(a.largest, f.largest);
        return a;
      });
  const std::size_t n = finite.count;
  // Besides refusing tiny input, this guarantees that the selection below has a value to return,
  // so it is dereferenced without a test.
  if (n < 64) return m;
  const float largest = finite.largest;
  const auto top = select_one(
      g.size(),
      [&](std::size_t i, float& v) {
        v = g[i];
        return std::isfinite(v);
      },
      [](std::size_t count) {
        // With 10,001 finite values the rank is 9990, which leaves the ten brightest out, so a few
        // hot pixels cannot set the body threshold.
        return std::min(num::round_sat<std::size_t>(static_cast<double>(count - 1) * 0.999), count - 1);
      });
  // The floor keeps the body threshold above zero even when the picture is black or negative.
  const float P = std::max(top->value, 1e-6f);

  // Body pixels: grey above 0.3 P (NaN never counts).
  const float body_floor = 0.3f * P;
  struct Body {
    std::size_t count = 0;
    std::uint64_t burnt = 0;
  };
  const Body body = par::reduce_chunks(
      g.size(), kChunk, Body{},
      [&](std::size_t b, std::size_t e) {
        Body part;
        for (std::size_t i = b; i < e; ++i) {
          if (!(g[i] > body_floor)) continue;
          ++part.count;
          if (any_plane_burnt(picture, i)) ++part.burnt;
        }
        return part;
      },
      [](Body a, const Body& part) {
        a.count += part.count;
        a.burnt += part.burnt;
        return a;
      });
  const std::size_t nb = body.count;
  const std::uint64_t burnt = body.burnt;
  // Under 16 body pixels the percentile would rest on next to nothing, so the picture's own high
  // level stands in for it.
  if (nb >= 16) {
    m.bodyP99 = select_one(
                    g.size(),
                    [&](std::size_t i, float& v) {
                      v = g[i];
                      return v > body_floor;
                    },
                    [](std::size_t count) {
                      return std::min(num::round_sat<std::size_t>(static_cast<double>(count - 1) * 0.99), count - 1);
                    })
                    ->value;
  } else {
    m.bodyP99 = P;
  }

  if (picture.channels > 2) {
    const float mx = std::max(largest, 1e-6f);
    const std::size_t plane = picture.plane_size();
    const float* R = picture.data.data();
    const float* G = R + plane;
    const float* B = G + plane;
    double sum = 0;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < plane; ++i) {
      const float t = g[i] / mx;
      // Keeps the dim band between sky and bright body, 15 to 60 % of the largest grey value; the
      // negated test also drops NaN.
      if (!(t >= 0.15f && t < 0.6f)) continue;
      const float mean = (R[i] + G[i] + B[i]) / 3.0f;
      const float dr = R[i] - mean, dg = G[i] - mean, db = B[i] - mean;
      // Distance from neutral relative to brightness: R, G, B of 0.3, 0.2, 0.1 have mean 0.2 and
      // distance 0.141, which gives 0.71.
      sum += std::sqrt(dr * dr + dg * dg + db * db) / std::max(mean, 1e-4f);
      ++count;
    }
    m.edgeChroma = static_cast<float>(sum / static_cast<double>(std::max<std::uint64_t>(count, 1)));
  }

  const float limb = planetary::limb_profile(g, picture.width, picture.height);
  if (std::isfinite(limb)) {
    m.limbPx = limb;
    if (nb >= 16) {
      // The diameter of a circle with the body's area: 7854 pixels give 100, so a limb of 5 pixels
      // is a share of 0.05.
      const float diameter = 2.0f * std::sqrt(static_cast<float>(nb) / 3.14159265f);
      m.limbShare = limb / std::max(diameter, 1.0f);
    }
  }
  m.burntShare = static_cast<float>(static_cast<double>(burnt) / static_cast<double>(std::max<std::size_t>(nb, 1)));
  return m;
}

BodyMetrics deep_sky_measures(const ImageBuf& picture, const ImageBuf* reference) {
  BodyMetrics m;
  const std::size_t W = picture.width, H = picture.height;
  if (W < 16 || H < 16 || picture.channels == 0) return m;
  const std::size_t n = W * H;
  const GreyReader grey(picture);

  // Noise: the quietest of the four corner patches.
  const std::size_t pw = std::min(W, std::max<std::size_t>(W / 8, 8));
  const std::size_t ph = std::min(H, std::max<std::size_t>(H / 8, 8));
  const std::size_t corners[4][2] = {{0, 0}, {W - pw, 0}, {0, H - ph}, {W - pw, H - ph}};
  std::array<float, 4> sigmas{};
  par::for_each_index(4, [&](std::size_t c) {
    std::vector<float> patch;
    patch.reserve(pw * ph);
    for (std::size_t y = corners[c][1]; y < corners[c][1] + ph; ++y) {
      for (std::size_t x = corners[c][0]; x < corners[c][0] + pw; ++x) patch.push_back(grey(y * W + x));
    }
    std::vector<float> work = patch;
    const float median = stats::upper_median(work);
    sigmas[c] = stats::mad_sigma(patch, median);
  });
  float noise = sigmas[0];
  // The minimum is taken because a star or nebula in one corner raises that corner's figure alone.
  for (float s : sigmas) noise = std::min(noise, s);

  // The sample: every k-th pixel.
  const std::size_t k = std::max<std::size_t>(n / 200000, 1);
  const std::size_t ns = (n + k - 1) / k;
  std::vector<float> sample(ns);
  std::uint64_t burnt = 0;
  for (std::size_t j = 0; j < ns; ++j) {
    sample[j] = grey(j * k);
    if (any_plane_burnt(picture, j * k)) ++burnt;
  }
  // Plain less-than is not a valid order for std::sort once a NaN is present, hence the total
  // order.
  std::sort(sample.begin(), sample.end(), num::TotalOrderLess{});
  const float p20 = sample[ns / 5];
  const float median = sample[ns / 2];
  m.levelP99 = sample[std::min(ns * 99 / 100, ns - 1)];

  if (reference != nullptr && reference->width == W && reference->height == H && reference->channels > 0) {
    const GreyReader rgrey(*reference);
    std::vector<float> rs(ns);
    for (std::size_t j = 0; j < ns; ++j) rs[j] = rgrey(j * k);
    const float mr = stats::upper_median(rs);
    for (float& v : rs) v = std::fabs(v - mr);
    // The factor 1.4826 turns a median absolute deviation into the standard deviation of Gaussian
    // noise. The loop above overwrote the sample with deviations, so mr had to be taken first.
    const float sr = 1.4826f * stats::upper_median(rs);
    struct Faint {
      double sum = 0;
      std::uint64_t count = 0;
    };
    const Faint f = par::reduce_chunks(
        n, kChunk, Faint{},
        [&](std::size_t b, std::size_t e) {
          Faint p;
          for (std::size_t i = b; i < e; ++i) {
            const float z = (rgrey(i) - mr) / sr;
            // The reference picks the faint pixels and the picture supplies their values, so two
            // pictures measured against one reference are compared on the same pixels. A flat
            // reference has sr = 0, z is then infinite or NaN, and no pixel counts.
            if (z >= 2.0f && z < 8.0f) {
              p.sum += static_cast<double>(grey(i) - median);
              ++p.count;
            }
          }
          return p;
        },
        [](Faint a, const Faint& p) {
          a.sum += p.sum;
          a.count += p.count;
          return a;
        });
    if (f.count >= 1001) {
      // Mean height above the sky median in units of noise: 0.02 over a noise of 0.005 gives 4.
      m.faintSnr = static_cast<float>((f.sum / static_cast<double>(f.count)) / std::max(static_cast<double>(noise), 1e-9));
    }
  }
  m.burntShare = static_cast<float>(static_cast<double>(burnt) / static_cast<double>(std::max<std::size_t>(ns, 1)));
  // Noise relative to the dark sky level, so 0.002 over 0.1 gives 0.02; the floor prevents
  // division by zero in a black sky.
  m.grain = noise / std::max(p20, 1e-4f);
  return m;
}

}  // namespace nightloom::enhance

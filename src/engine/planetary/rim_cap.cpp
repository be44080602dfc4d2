/*
 * Dims an over-bright rim that sharpening leaves along a disc's edge, using the unsharpened
 * reference to tell real limb shape from artefact. The disc is cut from the reference by
 * brightness and peeled into numbered rings, and sector profiles of both pictures decide whether
 * anything is corrected. If so, the passes run in a fixed order, each working on the previous
 * one's result: a cap against an inner band, an outward ring-by-ring cap, and an optional
 * reshaping towards a third picture. They take their local means from summed-area tables
 * restricted to a range of ring labels.
 */
#include "engine/planetary/rim_cap.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "engine/planetary/disc_levels.hpp"
#include "engine/planetary/env_switch.hpp"
#include "engine/planetary/limb_sharpening.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {
namespace {

// Each sector spans 15 degrees, so this count and the divisor 15.0 used for binning must change
// together.
constexpr std::size_t sectors = 24;
// Twice this depth is 65534, the largest ring count the 16-bit labels have to hold.
constexpr std::uint32_t deepest_depth = 32767;

/// Columns x0..x1 - 1, rows y0..y1 - 1.
struct Rect {
  // A rectangle with x1 <= x0 counts as empty; the default value is one.
  std::size_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

/// A summed-area table over a rectangle outside which every value is 0.
/// Entry (i, j) holds the sum over the rectangle's columns below i and rows
/// below j: the row sum runs left to right and is added to the entry above,
/// so a table over any rectangle holding all nonzero values gives exactly
/// the bits of a table over the whole picture.
class Sat {
 public:
  template <class Value>
  void build(const Rect& rect, Value&& value) {
    r_ = rect;
    rw_ = rect.x1 > rect.x0 ? rect.x1 - rect.x0 : 0;
    rh_ = rect.y1 > rect.y0 ? rect.y1 - rect.y0 : 0;
    // Resizing keeps old contents when a table is rebuilt, so the zero row and the leading zero of
    // each row are written explicitly.
    t_.resize((rw_ + 1) * (rh_ + 1));
    std::fill(t_.begin(), t_.begin() + static_cast<std::ptrdiff_t>(rw_ + 1), 0.0);
    for (std::size_t j = 0; j < rh_; ++j) {
      double* above = t_.data() + j * (rw_ + 1);
      double* row = above + (rw_ + 1);
      row[0] = 0.0;
      double acc = 0.0;
      for (std::size_t i = 0; i < rw_; ++i) {
        acc += static_cast<double>(value(r_.x0 + i, r_.y0 + j));
        // The running row sum plus the entry above gives the whole rectangle up to this corner, so
        // rows must be filled top to bottom.
        row[i + 1] = above[i + 1] + acc;
      }
    }
  }

  /// The sum over columns x-R..x+R and rows y-R..y+R clipped to a w x h picture.
  [[nodiscard]] double window(std::size_t x, std::size_t y, std::size_t R, std::size_t w, std::size_t h) const {
    const std::size_t a0 = x >= R ? x - R : 0;
    const std::size_t b0 = y >= R ? y - R : 0;
    const std::size_t a1 = std::min(x + R, w - 1) + 1;
    const std::size_t b1 = std::min(y + R, h - 1) + 1;
    const auto cx = [&](std::size_t a) { return std::clamp(a, r_.x0, std::max(r_.x0, r_.x1)) - r_.x0; };
    const auto cy = [&](std::size_t b) { return std::clamp(b, r_.y0, std::max(r_.y0, r_.y1)) - r_.y0; };
    const auto at = [&](std::size_t i, std::size_t j) { return t_[j * (rw_ + 1) + i]; };
    // Four corners suffice: the strips left of and above the window are subtracted, and their
    // shared corner, removed twice, is added back.
    return at(cx(a1), cy(b1)) - at(cx(a0), cy(b1)) - at(cx(a1), cy(b0)) + at(cx(a0), cy(b0));
  }

 private:
  Rect r_;
  std::size_t rw_ = 0, rh_ = 0;
  std::vector<double> t_;
};

std::size_t finite_count(std::span<const float> v) {
  return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](float x) { return std::isfinite(x); }));
}

// NaN falls back too, because a comparison with a NaN threshold is false and its test could never
// trigger.
double env_f64_or(const EnvLookup& env, std::string_view name, double fallback) {
  const auto v = env_number64(env, name);
  return v && !std::isnan(*v) ? *v : fallback;
}

/// The bounding rectangle of the listed pixels (empty for none).
Rect bounds_of(std::span<const std::size_t> pixels, std::size_t w) {
  if (pixels.empty()) return {};
  // The minima start at values no pixel exceeds and the maxima at 0, so the first pixel sets all
  // four sides.
  Rect r{w, SIZE_MAX, 0, 0};
  for (const std::size_t p : pixels) {
    const std::size_t x = p % w;
    const std::size_t y = p / w;
    r.x0 = std::min(r.x0, x);
    r.x1 = std::max(r.x1, x + 1);
    r.y0 = std::min(r.y0, y);
    r.y1 = std::max(r.y1, y + 1);
  }
  return r;
}

// An empty operand is skipped instead of merged, as its zero corner would otherwise stretch the
// result to the picture's origin. Only the columns are tested, which suffices because bounds_of
// leaves both directions empty or neither.
Rect merge(const Rect& a, const Rect& b) {
  if (a.x1 <= a.x0) return b;
  if (b.x1 <= b.x0) return a;
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

/// One local sum to take: the values (a plane, or none for the mask alone)
/// times a 0/1 selection of labels.
struct Quantity {
  const float* plane = nullptr;  ///< null: the selection itself
};

/// Window sums of plane x [lo <= label <= hi] at the listed pixels, one list
/// per quantity; the tables are built one per task.
std::vector<std::vector<double>> local_sums(std::span<const Quantity> quantities,
                                            std::span<const std::uint16_t> labels, std::uint32_t lo,
                                            std::uint32_t hi, const Rect& rect, std::span<const std::size_t> at,
                                            std::size_t R, std::size_t w, std::size_t h) {
  std::vector<std::vector<double>> out(quantities.size(), std::vector<double>(at.size()));
  par::for_each_index(quantities.size(), [&](std::size_t q) {
    Sat sat;
    const float* plane = quantities[q].plane;
    sat.build(rect, [&](std::size_t x, std::size_t y) -> float {
      const std::size_t i = y * w + x;
      const bool in = labels[i] >= lo && labels[i] <= hi;
      if (!in) return 0.0f;
      return plane ? plane[i] : 1.0f;
    });
    for (std::size_t k = 0; k < at.size(); ++k) out[q][k] = sat.window(at[k] % w, at[k] / w, R, w, h);
  });
  return out;
}

// Returns the largest drop below the running maximum over the first d rings, going inward. A
// profile that only rises gives 0; 0.5, 0.8, 0.7, 0.9 gives 0.1, from the step 0.8 to 0.7.
double profile_ripple(std::span<const double> x, std::uint32_t d) {
  if (d < 2) return 0.0;
  double m = x[0];
  double worst = 0.0;
  for (std::uint32_t j = 1; j < d; ++j) {
    m = std::max(m, x[j]);
    worst = std::max(worst, m - x[j]);
  }
  return worst;
}

}  // namespace

std::optional<RimSizes> rim_sizes(float depth) {
  // Written as a negation so that NaN is refused along with depths below 1.
  if (!(depth >= 1.0f)) return std::nullopt;
  const float rounded = std::round(depth);
  // Checked before the cast to integer, which also keeps infinity out of it.
  if (rounded > static_cast<float>(deepest_depth)) return std::nullopt;
  // A depth of 5 gives d = 5 rings to correct, K = 10 rings in all, Rr = 5 and Rb = 20; a depth of
  // 1 still gets Rr = 4.
  RimSizes s;
  s.d = static_cast<std::uint32_t>(rounded);
  s.K = 2 * s.d;
  s.Rr = std::max<std::uint32_t>(s.d, 4);
  s.Rb = 2 * s.K;
  return s;
}

// Windows are clipped at the picture's edge, so sums there cover fewer pixels. Values shorter than
// the picture give all zeros.
std::vector<double> box_sum(std::span<const float> values, std::size_t width, std::size_t height,
                            std::size_t radius) {
  const std::size_t n = width * height;
  std::vector<double> out(n, 0.0);
  if (n == 0 || values.size() < n) return out;
  Sat sat;
  sat.build(Rect{0, 0, width, height}, [&](std::size_t x, std::size_t y) { return values[y * width + x]; });
  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      for (std::size_t x = 0; x < width; ++x) out[y * width + x] = sat.window(x, y, radius, width, height);
    }
  });
  return out;
}

// The result is a mean only if counts holds the box sums of the same mask at the same radius.
// Where the count is below 1 or absent the mean is 0, and pixels beyond the shorter of values and
// mask add nothing.
std::vector<double> masked_local_mean(std::span<const float> values, std::span<const float> mask,
                                      std::span<const double> counts, std::size_t width, std::size_t height,
                                      std::size_t radius) {
  const std::size_t m = std::min(values.size(), mask.size());
  std::vector<float> product(width * height, 0.0f);
  for (std::size_t i = 0; i < std::min(m, product.size()); ++i) product[i] = values[i] * mask[i];
  std::vector<double> sums = box_sum(product, width, height, radius);
  for (std::size_t i = 0; i < sums.size(); ++i) {
    sums[i] = i < counts.size() && counts[i] >= 1.0 ? sums[i] / counts[i] : 0.0;
  }
  return sums;
}

// Both ends of the label range are included.
std::vector<float> ring_band_mask(std::span<const std::uint16_t> labels, std::uint32_t lo, std::uint32_t hi) {
  std::vector<float> out(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) out[i] = labels[i] >= lo && labels[i] <= hi ? 1.0f : 0.0f;
  return out;
}

// Gains are held to 0.5..2, so one extreme ratio can at most halve or double a pixel. Only the
// length common to both spans is changed.
void apply_clamped_gains(std::span<float> plane, std::span<const float> gains) {
  const std::size_t n = std::min(plane.size(), gains.size());
  par::for_chunks(n, std::size_t{1} << 15, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) plane[i] *= num::clamp(gains[i], 0.5f, 2.0f);
  });
}

// Each early return hands back an unchanged copy of the sharpened picture. The sharpened picture
// and the reference must agree in size and channels; a shape picture that does not match only
// disables the last pass.
ImageBuf cap_limb_rim(const ImageBuf& sharpened, const ImageBuf& reference, const ImageBuf& shape, float depth,
                      const EnvLookup& env, RimMeasure* measure) {
  ImageBuf result = sharpened;
  // Cleared before the first check, so a caller never sees numbers from an earlier call when this
  // one returns early.
  if (measure) *measure = {};
  if (sharpened.width != reference.width || sharpened.height != reference.height ||
      sharpened.channels != reference.channels || sharpened.channels == 0) {
    return result;
  }
  const std::optional<RimSizes> sizes = rim_sizes(depth);
  if (!sizes || disc_reaches_edge(reference)) return result;
  const std::uint32_t d = sizes->d;
  const std::uint32_t K = sizes->K;
  const std::size_t w = sharpened.width;
  const std::size_t h = sharpened.height;
  const std::size_t n = w * h;

  const std::vector<float> lr = imagebuf::luminance(reference);
  if (finite_count(lr) < 256) return result;
  const float pr = stats::percentile_999(lr);
  std::vector<std::uint8_t> disc(n);
  std::size_t disc_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // A pixel belongs to the disc above a fifth of the reference's 99.9th percentile; with 0.8
    // that means above 0.16. NaN compares false and stays outside.
    disc[i] = lr[i] > 0.2f * pr ? 1 : 0;
    disc_count += disc[i];
  }
  // Also guarantees that the centroid below divides by a nonzero count.
  if (disc_count < 64) return result;
  const std::vector<std::uint16_t> labels = peel_depth(disc, w, h, K, 0);

  const std::vector<float> li = imagebuf::luminance(sharpened);
  if (finite_count(li) == 0) return result;
  // The floor keeps the normalisation of an almost black picture from dividing by zero.
  const float pi = std::max(stats::percentile_999(li), 1e-6f);

  double sx = 0.0, sy = 0.0, cnt = 0.0;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      if (disc[y * w + x]) {
        sx += static_cast<double>(x);
        sy += static_cast<double>(y);
        cnt += 1.0;
      }
    }
  }
  const double cx = sx / cnt;
  const double cy = sy / cnt;

  // Sector profiles, and the pixels of each ring in index order.
  std::vector<double> A(sectors * K, 0.0), B(sectors * K, 0.0), C(sectors * K, 0.0);
  // Indexed by label, so ring[0] stays empty. The profile arrays have no such slot, hence their k
  // - 1.
  std::vector<std::vector<std::size_t>> ring(K + 1);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t p = y * w + x;
      const std::uint16_t k = labels[p];
      if (k < 1 || k > K) continue;
      ring[k].push_back(p);
      double a = std::fmod(std::atan2(static_cast<double>(y) - cy, static_cast<double>(x) - cx) * 57.29577951308232,
                           360.0);
      if (a < 0.0) a += 360.0;
      // An angle of -30 becomes 330 and lands in sector 22. A tiny negative angle can round to
      // exactly 360 when shifted, which would give sector 24; the minimum puts it in 23.
      const std::size_t s = std::min<std::size_t>(static_cast<std::size_t>(std::floor(a / 15.0)), sectors - 1);
      const std::size_t cell = s * K + (k - 1);
      A[cell] += static_cast<double>(li[p] / pi);
      B[cell] += static_cast<double>(lr[p] / pr);
      C[cell] += 1.0;
    }
  }
  double worst_ripple = 0.0;
  double worst_rim = 0.0;
  std::vector<double> a(K), b(K);
  for (std::size_t s = 0; s < sectors; ++s) {
    bool thin = false;
    // One ring with fewer than 8 pixels drops the whole sector, which keeps noisy means out and
    // the divisions below away from zero.
    for (std::size_t k = 0; k < K; ++k) thin = thin || C[s * K + k] < 8.0;
    if (thin) continue;
    for (std::size_t k = 0; k < K; ++k) {
      a[k] = A[s * K + k] / C[s * K + k];
      b[k] = B[s * K + k] / C[s * K + k];
    }
    // Only ripple beyond the reference's own counts, so real structure near the limb does not
    // trigger a correction.
    const double ripple = profile_ripple(a, d) - profile_ripple(b, d);
    if (ripple > worst_ripple) worst_ripple = ripple;
    // Compares the brightest of the outer d rings with the mean of the rings inside them: a peak
    // of 1.1 over an inner mean of 1.0 gives 0.1. The reference's value is floored at 0, so its
    // natural darkening towards the limb is not added to the score: 0.05 against -0.2 stays 0.05
    // and does not become 0.25.
    const auto rim_of = [&](std::span<const double> x, bool floor_zero) {
      double peak = x[0];
      for (std::uint32_t k = 1; k < d; ++k) peak = std::max(peak, x[k]);
      double inner = 0.0;
      for (std::uint32_t k = d; k < K; ++k) inner += x[k];
      inner /= static_cast<double>(std::max<std::uint32_t>(K - d, 1));
      if (!(inner > 1e-9)) return 0.0;
      const double r = peak / inner - 1.0;
      return floor_zero ? std::max(r, 0.0) : r;
    };
    const double rim = rim_of(a, false) - rim_of(b, true);
    if (rim > worst_rim) worst_rim = rim;
  }
  // Stored ahead of the threshold test, so the caller gets the measurements even when nothing is
  // corrected.
  if (measure) *measure = {worst_ripple, worst_rim};
  const double ripple_at = env_f64_or(env, "NIGHTLOOM_RIM_RIPPLE", 0.01);
  const double rim_at = env_f64_or(env, "NIGHTLOOM_RIM_RIM", 0.03);
  if (env_presence(env, "NIGHTLOOM_RIM_DEBUG")) {
    std::fputs(fmt::format("cap_limb_rim: worst ripple {:.4f}, worst rim {:.4f}\n", worst_ripple, worst_rim).c_str(),
               stderr);
  }
  // Either measure reaching its threshold is enough to start the correction.
  if (!(worst_ripple >= ripple_at || worst_rim >= rim_at)) return result;

  // Channels past the third are not corrected and keep their sharpened values.
  const std::size_t T = std::min<std::size_t>(sharpened.channels, 3);
  const std::size_t Rr = sizes->Rr;
  const std::size_t Rb = sizes->Rb;
  const auto plane_of = [&](const ImageBuf& img, std::size_t c) { return img.data.data() + c * n; };

  // Band references at every corrected ring pixel: quantities are the band
  // itself, then sharpened x band and reference x band per channel.
  std::vector<std::size_t> corrected;
  // Rings are joined in the order 1..d; the running offset that fills ring_sums relies on the same
  // order.
  for (std::uint32_t k = 1; k <= d; ++k) corrected.insert(corrected.end(), ring[k].begin(), ring[k].end());
  Rect band_rect;
  for (std::uint32_t k = d + 1; k <= K; ++k) band_rect = merge(band_rect, bounds_of(ring[k], w));
  // The order fixes the indices used below: 0 is the pixel count, 1 + c the sharpened channel and
  // 1 + T + c the reference channel.
  std::vector<Quantity> band_q{{nullptr}};
  for (std::size_t c = 0; c < T; ++c) band_q.push_back({plane_of(sharpened, c)});
  for (std::size_t c = 0; c < T; ++c) band_q.push_back({plane_of(reference, c)});
  const auto band = local_sums(band_q, labels, d + 1, K, band_rect, corrected, Rb, w, h);

  // Ring references at the pixels of their own ring.
  std::vector<std::vector<double>> ring_sums(band_q.size(), std::vector<double>(corrected.size()));
  {
    std::size_t offset = 0;
    for (std::uint32_t k = 1; k <= d; ++k) {
      // Each ring is summed on its own with the small radius Rr, so neighbouring rings do not blur
      // into its mean.
      const auto sums = local_sums(band_q, labels, k, k, bounds_of(ring[k], w), ring[k], Rr, w, h);
      for (std::size_t q = 0; q < sums.size(); ++q) {
        std::copy(sums[q].begin(), sums[q].end(), ring_sums[q].begin() + static_cast<std::ptrdiff_t>(offset));
      }
      offset += ring[k].size();
    }
  }

  // First pass: each ring pixel capped against the band, colour from the band.
  par::for_chunks(corrected.size(), 4096, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t j = lo; j < hi; ++j) {
      const std::size_t p = corrected[j];
      const double D = band[0][j];
      const double N1 = ring_sums[0][j];
      // Without a band pixel inside the window there is no level to cap against, and the pixel
      // stays as it is.
      if (!(D >= 1.0) || !(N1 >= 1.0)) continue;
      std::array<float, 3> g{1.0f, 1.0f, 1.0f};
      std::array<float, 3> bi{}, si2{};
      for (std::size_t c = 0; c < T; ++c) {
        bi[c] = static_cast<float>(band[1 + c][j] / D);
        const auto br = static_cast<float>(band[1 + T + c][j] / D);
        const auto si = static_cast<float>(ring_sums[1 + c][j] / N1);
        const auto sr = static_cast<float>(ring_sums[1 + T + c][j] / N1);
        si2[c] = si;
        if (br > 1e-9f && si > 1e-9f) {
          // The ring may exceed the band by the reference's own ratio, at least 1, plus 3 percent.
          // With a band mean of 0.5, a ring mean of 0.6 and a reference ratio of 0.9, the gain is
          // 1 x 0.5 x 1.03 / 0.6, about 0.86; with a reference ratio of 1.2 it stays at 1.
          g[c] = std::min(std::max(sr / br, 1.0f) * bi[c] * 1.03f / si, 1.0f);
          si2[c] = g[c] * si;
        }
      }
      // Keeps the capped ring's total brightness but shares it out in the band's colour
      // proportions. Capped means of 0.4, 0.3, 0.3 against a band of 0.5, 0.3, 0.2 multiply the
      // first gain by 1.25, so a single channel's gain may end above 1.
      if (T == 3 && sharpened.channels == 3) {
        const float tot = si2[0] + si2[1] + si2[2];
        const float totb = bi[0] + bi[1] + bi[2];
        if (tot > 1e-9f && totb > 1e-9f) {
          for (std::size_t c = 0; c < 3; ++c) {
            if (si2[c] > 1e-9f) g[c] = g[c] * (tot * bi[c] / totb) / si2[c];
          }
        }
      }
      // Reads the sharpened input, and all sums were taken beforehand, so the chunks do not depend
      // on one another.
      for (std::size_t c = 0; c < T; ++c) result.data[c * n + p] = sharpened.data[c * n + p] * g[c];
    }
  });

  // Second pass: no ring brighter than the two inside it beyond the reference's ratio.
  if (d >= 2 && env_default_on(env, "NIGHTLOOM_RIM_MONOTONE")) {
    // Runs outward from ring d - 1, so each ring is compared with inner rings that are already
    // settled. Stopping at k = 0 keeps the unsigned counter from wrapping.
    for (std::uint32_t k = d - 1; k >= 1; --k) {
      const Rect ra = bounds_of(ring[k], w);
      const Rect rb = merge(bounds_of(ring[k + 1], w), k + 2 <= K ? bounds_of(ring[k + 2], w) : Rect{});
      // Every local sum of this ring is taken before any of its pixels
      // changes, so the result itself serves as the copy.
      std::vector<Quantity> qa{{nullptr}};
      for (std::size_t c = 0; c < T; ++c) qa.push_back({result.data.data() + c * n});
      for (std::size_t c = 0; c < T; ++c) qa.push_back({plane_of(reference, c)});
      // Both sets of sums are centred on the pixels of ring k, so ring and inner neighbours are
      // compared over the same stretch of limb.
      const auto sa = local_sums(qa, labels, k, k, ra, ring[k], Rb, w, h);
      const auto sb = local_sums(qa, labels, k + 1, k + 2, rb, ring[k], Rb, w, h);
      const auto mean = [](double sum, double count) { return count >= 1.0 ? sum / count : 0.0; };
      for (std::size_t c = 0; c < T; ++c) {
        float* out = result.data.data() + c * n;
        par::for_chunks(ring[k].size(), 4096, [&](std::size_t lo, std::size_t hi) {
          for (std::size_t j = lo; j < hi; ++j) {
            const double hh = mean(sa[1 + c][j], sa[0][j]);
            const double l = mean(sb[1 + c][j], sb[0][j]);
            const double rk = mean(sa[1 + T + c][j], sa[0][j]);
            const double rl = mean(sb[1 + T + c][j], sb[0][j]);
            if (!(hh > 1e-9 && l > 1e-9 && rl > 1e-9)) continue;
            // With an inner mean of 0.5 and a reference ratio below 1, up to 0.505 is allowed; a
            // local mean of 0.55 then gives a factor of about 0.92. The factor comes from means,
            // so fine detail within the ring is scaled and not flattened.
            const double allowed = l * std::max(rk / rl, 1.0) * 1.01;
            if (hh > allowed) out[ring[k][j]] *= static_cast<float>(allowed / hh);
          }
        });
      }
    }
  }

  // Third pass: the outer rings follow the shape picture's limb profile.
  const bool reshape = env_presence(env, "NIGHTLOOM_LIMB_RESHAPE") && env_default_on(env, "NIGHTLOOM_LIMB_RESHAPE");
  if (reshape && shape.width == w && shape.height == h && shape.channels == sharpened.channels) {
    // Rings t..d are reshaped: a depth of 10 gives 3..10, with rings 11..13 as the inner anchor.
    // Rings outside t keep the result of the earlier passes.
    const std::uint32_t t = std::max<std::uint32_t>(d / 3, 1);
    const std::uint32_t hi1 = std::min(d + 3, K);
    std::vector<std::size_t> zone;
    for (std::uint32_t k = t; k <= d; ++k) zone.insert(zone.end(), ring[k].begin(), ring[k].end());
    Rect r1;
    for (std::uint32_t k = d + 1; k <= hi1; ++k) r1 = merge(r1, bounds_of(ring[k], w));
    // At depth 1, t equals d; the minimum of 1 avoids dividing zero by zero.
    const double span = std::max<double>(static_cast<double>(d) - static_cast<double>(t), 1.0);
    std::vector<float> gains(n);
    for (std::size_t c = 0; c < T; ++c) {
      std::vector<float> P(result.data.begin() + static_cast<std::ptrdiff_t>(c * n),
                           result.data.begin() + static_cast<std::ptrdiff_t>((c + 1) * n));
      const std::vector<Quantity> q{{nullptr}, {P.data()}, {plane_of(shape, c)}};
      const auto s1 = local_sums(q, labels, d + 1, hi1, r1, zone, Rb, w, h);
      const auto s2 = local_sums(q, labels, t, t, bounds_of(ring[t], w), zone, Rb, w, h);
      // The buffer is shared by the channels, so it is reset for each; pixels that get no gain are
      // multiplied by 1.
      std::fill(gains.begin(), gains.end(), 1.0f);
      std::size_t offset = 0;
      const auto mean = [](double sum, double count) { return count >= 1.0 ? sum / count : 0.0; };
      for (std::uint32_t k = t; k <= d; ++k) {
        const auto sk = local_sums(q, labels, k, k, bounds_of(ring[k], w), ring[k], Rb, w, h);
        const double f = static_cast<double>(k - t) / span;
        for (std::size_t j = 0; j < ring[k].size(); ++j) {
          // s1 and s2 are indexed over the whole zone, sk only over this ring, hence the two
          // indices.
          const std::size_t z = offset + j;
          const double A1 = mean(s1[1][z], s1[0][z]), B1 = mean(s1[2][z], s1[0][z]);
          const double A2 = mean(s2[1][z], s2[0][z]), B2 = mean(s2[2][z], s2[0][z]);
          const double Ak = mean(sk[1][j], sk[0][j]), Bk = mean(sk[2][j], sk[0][j]);
          if (!(Ak > 1e-9 && Bk > 1e-9 && B1 > 1e-9 && B2 > 1e-9)) continue;
          // The ratio of result to shape is blended from its value at ring t (f = 0) to its value
          // just inside ring d (f = 1), then multiplied by the shape's level here. For d = 3 and t
          // = 1, ring 2 has f = 0.5, so ratios of 1.2 at t and 1.0 inside give 1.1; equal Ak and
          // Bk then make the gain 1.1. At ring t itself the terms cancel to about 1, so the zone
          // joins the rings outside it without a step.
          gains[ring[k][j]] = static_cast<float>((f * (A1 / B1 - A2 / B2) + A2 / B2) * Bk / Ak);
        }
        offset += ring[k].size();
      }
      apply_clamped_gains(std::span<float>(result.data.data() + c * n, n), gains);
    }
  }
  return result;
}

}  // namespace nightloom::planetary

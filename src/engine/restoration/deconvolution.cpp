/*
 * Sharpens a picture by Richardson-Lucy iterations on its luminance with a Gaussian blur kernel.
 * `at` drives the work: `prepare` builds the kernel, the signal weight, the bright-pixel
 * protection and, with the guard on, the sky plane; `advance` runs the iterations; `finish` turns
 * the luminance estimate into a picture. The estimate and its iteration count persist between
 * calls, so a later request for more iterations continues where the last one stopped, while a
 * smaller one uses a kept snapshot or starts over. Parallel passes write separate rows, columns or
 * samples, and each pass must end before the next reads its result.
 */
#include "engine/restoration/deconvolution.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/pixels/wavelet.hpp"
#include "engine/stars/star_background.hpp"
#include "imagebuf/stats.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom::deconvolve {
namespace {

constexpr std::size_t chunk = 1 << 16;

// Indices run concurrently in chunks, so `fn(i)` may write only what belongs to index i.
template <class Fn>
void each(std::size_t n, Fn&& fn) {
  par::for_chunks(n, chunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) fn(i);
  });
}

/// The sky level at every pixel: the 64 px background grid sampled at the
/// pixel centres (as grid_to_plane_par does), into memory that is not
/// cleared first.
util::OverwriteVector<float> sky_plane(std::span<const float> plane, std::size_t w, std::size_t h) {
  // Callers index the result by picture position, so `grid.width` and `grid.height` have to be the
  // plane's own size, not the number of 64 px cells.
  const stars::BackgroundGrid grid = stars::background_grid(plane, w, h, 64);
  util::OverwriteVector<float> out(grid.width * grid.height);
  par::for_rows(grid.height, grid.width, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const float cy = static_cast<float>(y) + 0.5f;
      float* row = out.data() + y * grid.width;
      for (std::size_t x = 0; x < grid.width; ++x) {
        row[x] = stars::sample_background(grid, grid.levels, static_cast<float>(x) + 0.5f, cy);
      }
    }
  });
  return out;
}

/// A copy made on the pool, so its pages are first touched there.
void copy_par(std::span<const float> from, util::OverwriteVector<float>& to) {
  // The resize must come before the parallel loop, since it may move the memory the chunks write
  // into.
  to.resize(from.size());
  par::for_chunks(from.size(), chunk, [&](std::size_t b, std::size_t e) {
    std::copy(from.begin() + static_cast<std::ptrdiff_t>(b), from.begin() + static_cast<std::ptrdiff_t>(e),
              to.begin() + static_cast<std::ptrdiff_t>(b));
  });
}

/// One row of the row pass: o[x] = sum over k of taps[k] * row[clamp(x - h + k)],
/// each sum taken from 0 in tap order. Away from the ends the taps run over
/// the whole row at once (the same sums in the same order per sample).
void row_taps(const float* row, float* o, std::size_t width, std::span<const float> taps) {
  const std::size_t K = taps.size();
  // The tap count must be odd so that tap h lies on the sample itself: 5 taps give h = 2 and cover
  // x - 2 to x + 2.
  const std::size_t h = (K - 1) / 2;
  const auto W = static_cast<std::ptrdiff_t>(width);
  const auto hs = static_cast<std::ptrdiff_t>(h);
  const auto clamped = [&](std::size_t x) {
    float s = 0.0f;
    for (std::size_t k = 0; k < K; ++k) {
      const std::ptrdiff_t xx =
          std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(x) - hs + static_cast<std::ptrdiff_t>(k), 0, W - 1);
      s += taps[k] * row[xx];
    }
    o[x] = s;
  };
  // In a row shorter than the kernel no sample has all its taps inside, and `width - h` below
  // could wrap around: width 2 with h = 3 would give a huge unsigned bound.
  if (width < 2 * h + 1) {
    for (std::size_t x = 0; x < width; ++x) clamped(x);
    return;
  }
  for (std::size_t x = 0; x < h; ++x) clamped(x);
  for (std::size_t x = width - h; x < width; ++x) clamped(x);
  const std::size_t end = width - h;
  // The interior is summed tap by tap across the row, so it has to start at zero; the output may
  // be uncleared memory.
  for (std::size_t x = h; x < end; ++x) o[x] = 0.0f;
  for (std::size_t k = 0; k < K; ++k) {
    const float t = taps[k];
    // No index leaves the row: x is at least h, so `x + k - h` cannot wrap, and the last one is
    // (width - h - 1) + 2h - h = width - 1.
    for (std::size_t x = h; x < end; ++x) o[x] += t * row[x + k - h];
  }
}

/// One row of the column pass over `mid`: rows clamped at the picture's ends.
void column_taps(const float* mid, float* o, std::size_t y, std::size_t width, std::size_t height,
                 std::span<const float> taps) {
  // Row y needs the finished rows y - h to y + h of `mid`, so the row pass must be complete first,
  // and `o` must not overlap `mid`. At y = 0 with h = 2 the taps read rows 0, 0, 0, 1, 2.
  const auto h = static_cast<std::ptrdiff_t>((taps.size() - 1) / 2);
  const auto H = static_cast<std::ptrdiff_t>(height);
  for (std::size_t x = 0; x < width; ++x) o[x] = 0.0f;
  for (std::size_t k = 0; k < taps.size(); ++k) {
    const std::ptrdiff_t yy =
        std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(y) - h + static_cast<std::ptrdiff_t>(k), 0, H - 1);
    const float* r = mid + static_cast<std::size_t>(yy) * width;
    const float t = taps[k];
    for (std::size_t x = 0; x < width; ++x) o[x] += t * r[x];
  }
}

/// The protection weight at distance D from a bright pixel: 1 inside
/// `inner`, a smoothstep down to 0 at `outer`.
float protection_at(float D, float inner, float outer) {
  // With inner 4 and outer 11, a distance of 7.5 gives t = 0.5 and a weight of 1 - 0.25 * 2 = 0.5.
  if (D <= inner) return 1.0f;
  if (D >= outer) return 0.0f;
  const float t = (D - inner) / (outer - inner);
  return 1.0f - t * t * (3.0f - 2.0f * t);
}

/// The protection plane the direct way: every bright pixel stamps its
/// square neighbourhood, keeping the largest weight. Used only when the
/// weights do not fall with distance, which the fast way relies on.
util::OverwriteVector<float> stamped_protection(std::span<const float> L, std::size_t W, std::size_t H,
                                                float inner, float outer, std::ptrdiff_t reach) {
  util::OverwriteVector<float> P(L.size(), 0.0f);
  for (std::size_t i = 0; i < L.size(); ++i) {
    // Written as a negated comparison so that a NaN sample is skipped too.
    if (!(L[i] >= 0.5f)) continue;
    const auto x = static_cast<std::ptrdiff_t>(i % W), y = static_cast<std::ptrdiff_t>(i / W);
    for (std::ptrdiff_t dy = -reach; dy <= reach; ++dy) {
      const std::ptrdiff_t yy = y + dy;
      if (yy < 0 || yy >= static_cast<std::ptrdiff_t>(H)) continue;
      for (std::ptrdiff_t dx = -reach; dx <= reach; ++dx) {
        const std::ptrdiff_t xx = x + dx;
        if (xx < 0 || xx >= static_cast<std::ptrdiff_t>(W)) continue;
        const float v = protection_at(std::sqrt(static_cast<float>(dx * dx + dy * dy)), inner, outer);
        float& p = P[static_cast<std::size_t>(yy) * W + static_cast<std::size_t>(xx)];
        if (v > p) p = v;
      }
    }
  }
  return P;
}

/// Protection around bright pixels (luminance at least 0.5): the largest
/// weight any bright pixel within the square of side 2 reach + 1 gives.
/// Empty when no pixel is bright. The weight depends only on the squared
/// distance and does not grow with it, so each pixel takes the weight of its
/// nearest bright pixel: column distances first, then the nearest along the
/// row, both within the reach, on the pool.
util::OverwriteVector<float> protection_plane(std::span<const float> L, std::size_t W, std::size_t H,
                                              float sigma) {
  const std::size_t n = L.size();
  bool any = false;
  for (std::size_t i = 0; i < n && !any; ++i) any = L[i] >= 0.5f;
  // An empty plane means "no protection"; `advance` and `finish` both test for it and skip the
  // blending.
  if (!any) return {};
  const float inner = 2.0f * sigma + 2.0f, outer = 6.0f * sigma + 5.0f;
  const auto reach = static_cast<std::ptrdiff_t>(std::ceil(outer));
  const auto R = static_cast<std::int64_t>(reach);
  // Indexed by squared distance. The farthest corner of the square is R rows and R columns away,
  // so the largest index is 2R². For sigma 1, outer is 11, R is 11 and the table has 243 entries.
  std::vector<float> weight(static_cast<std::size_t>(2 * R * R + 1));
  bool falling = true;
  for (std::size_t d2 = 0; d2 < weight.size(); ++d2) {
    const float v = protection_at(std::sqrt(static_cast<float>(d2)), inner, outer);
    weight[d2] = v > 0.0f ? v : 0.0f;
    // Taking only the nearest bright pixel equals taking the largest weight only if no farther
    // pixel can weigh more, so the finished table is checked for that.
    falling = falling && (d2 == 0 || weight[d2] <= weight[d2 - 1]);
  }
  if (!falling) return stamped_protection(L, W, H, inner, outer, reach);

  // Rows to the nearest bright pixel of the same column, reach + 1 when
  // none lies within the reach.
  const auto far = static_cast<std::int32_t>(R + 1);
  util::OverwriteVector<std::int32_t> g(n);
  // Split by columns, not rows, because both sweeps carry a distance from one row to the next.
  // Each block of columns runs its downward and then its upward sweep independently of the others.
  par::for_chunks(W, 256, [&](std::size_t x0, std::size_t x1) {
    for (std::size_t y = 0; y < H; ++y) {
      for (std::size_t x = x0; x < x1; ++x) {
        const std::size_t i = y * W + x;
        // Downward sweep: rows since the last bright pixel above, capped at `far`. A bright pixel
        // in row 3 of 5 gives far, far, far, 0, 1.
        g[i] = L[i] >= 0.5f ? 0 : (y > 0 ? std::min(g[i - W] + 1, far) : far);
      }
    }
    // Upward sweep from the second-last row, taking the smaller of the distances above and below;
    // the example becomes 3, 2, 1, 0, 1 when the reach is at least 3. H is at least 1 here because
    // a bright pixel was found.
    for (std::size_t y = H - 1; y-- > 0;) {
      for (std::size_t x = x0; x < x1; ++x) {
        const std::size_t i = y * W + x;
        g[i] = std::min(g[i], g[i + W] + 1);
      }
    }
  });
  util::OverwriteVector<float> P(n);  // every sample written below
  const auto Wi = static_cast<std::ptrdiff_t>(W);
  // One more than any squared distance within the reach, so it marks "nothing found" and never
  // indexes the table.
  const std::int64_t none = 2 * R * R + 1;
  par::for_rows(H, W, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::int32_t* row = g.data() + y * W;
      for (std::ptrdiff_t x = 0; x < Wi; ++x) {
        std::int64_t best = none;
        const std::ptrdiff_t a = std::max<std::ptrdiff_t>(x - reach, 0), b = std::min<std::ptrdiff_t>(x + reach, Wi - 1);
        for (std::ptrdiff_t xx = a; xx <= b; ++xx) {
          const std::int64_t gy = row[xx];
          if (gy > R) continue;
          // The column distance is already the smallest for that column, so one candidate per
          // column is enough: 3 columns and 4 rows away gives 25, the weight at distance 5.
          const std::int64_t d2 = (xx - x) * (xx - x) + gy * gy;
          best = std::min(best, d2);
        }
        P[y * W + static_cast<std::size_t>(x)] = best < none ? weight[static_cast<std::size_t>(best)] : 0.0f;
      }
    }
  });
  return P;
}

}  // namespace

// 2.35482 is the ratio of full width at half maximum to sigma for a Gaussian. A width of 3 px
// gives sigma 1.27 and r = 4, so 9 taps; the limits keep the count between 3 and 65.
std::vector<float> psf_kernel(float fwhm_px) {
  const float sigma = std::max(fwhm_px / 2.35482f, 0.4f);
  const int r = std::clamp(static_cast<int>(std::ceil(3.0f * sigma)), 1, 32);
  std::vector<float> taps(2 * static_cast<std::size_t>(r) + 1);
  float sum = 0.0f;
  for (int k = 0; k <= 2 * r; ++k) {
    const float d = static_cast<float>(k - r);
    taps[k] = std::exp(-(d * d) / (2.0f * sigma * sigma));
    sum += taps[k];
  }
  // Taps that sum to 1 leave a flat area unchanged, even where the limit on r cuts off the tails.
  for (float& t : taps) t /= sum;
  return taps;
}

std::vector<float> convolve_separable(std::span<const float> plane, std::size_t width,
                                      std::size_t height, std::span<const float> taps) {
  // Sizes that do not fit together, or a kernel without taps, give back the plane unfiltered.
  if (width == 0 || height == 0 || plane.size() != width * height || taps.empty()) {
    return std::vector<float>(plane.begin(), plane.end());
  }
  util::OverwriteVector<float> mid(plane.size());
  std::vector<float> out(plane.size());
  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) row_taps(plane.data() + y * width, mid.data() + y * width, width, taps);
  });
  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) column_taps(mid.data(), out.data() + y * width, y, width, height, taps);
  });
  return out;
}

// Weight of each sample from 0 (sky and noise) to 1 (clear signal), from the 5th percentile and a
// noise estimate. With percentile 0.1 and sigma 0.01 it is 0 up to 0.12, 0.5 at 0.16 and 1 from
// 0.20.
std::vector<float> signal_weight(std::span<const float> plane, std::size_t width, std::size_t height) {
  const std::size_t len = plane.size();
  std::vector<float> out(len);
  // Both statistics use an evenly spaced subset of fewer than 800,000 samples; 24 million pixels
  // give a step of 60.
  const std::size_t step = std::max<std::size_t>(len / 400000, 1);
  std::vector<float> samples;
  for (std::size_t i = 0; i < len; i += step)
    if (std::isfinite(plane[i])) samples.push_back(plane[i]);
  if (samples.empty()) {
    std::fill(out.begin(), out.end(), 0.0f);
    return out;
  }
  const std::size_t n = samples.size();
  const float p05 = stats::select_in_place(samples, std::min(n - 1, n * 5 / 100));
  const std::vector<float> smooth = wavelet::atrous_smooth(plane, width, height, 1);
  std::vector<float> diffs;
  for (std::size_t i = 0; i < len && i < smooth.size(); i += step) {
    // Subtracting the smoothed plane leaves mostly fine-scale variation, so broad gradients do not
    // inflate the noise estimate.
    const float d = plane[i] - smooth[i];
    if (std::isfinite(d)) diffs.push_back(d);
  }
  // The floor keeps the division below away from zero when the picture is perfectly flat.
  float sigma = 1e-7f;
  if (!diffs.empty()) {
    const float c = stats::upper_median(diffs);
    sigma = std::max(stats::mad_sigma(diffs, c), 1e-7f);
  }
  each(len, [&](std::size_t i) {
    out[i] = std::clamp((plane[i] - p05 - 2.0f * sigma) / (8.0f * sigma), 0.0f, 1.0f);
  });
  return out;
}

Deconvolver::Deconvolver(const ImageBuf& picture, bool undershoot_guard, float fwhm_px,
                         std::span<const std::size_t> keep)
    : picture_(picture), guard_(undershoot_guard), fwhm_(fwhm_px), keep_(keep.begin(), keep.end()) {}

Deconvolver::~Deconvolver() = default;

// Runs its work once. The luminance comes first because the other planes are derived from it;
// after this only the estimate `E_` and the scratch planes change, so a restart merely copies `L_`
// into `E_` again.
void Deconvolver::prepare() {
  if (prepared_) return;
  prepared_ = true;
  const std::size_t W = picture_.width, H = picture_.height;
  taps_ = psf_kernel(fwhm_);
  // Must stay the same formula as in `psf_kernel`, so that the protection radius follows the blur
  // actually used.
  const float sigma = std::max(fwhm_ / 2.35482f, 0.4f);
  L_ = imagebuf::luminance(picture_);
  S_ = signal_weight(L_, W, H);
  P_ = protection_plane(L_, W, H, sigma);
  if (guard_) B_ = sky_plane(L_, W, H);
  copy_par(L_, E_);
  done_ = 0;
}

// `iterations` is the total to reach, not a number to add: with 10 done, a call with 15 runs 5
// more and a call with 10 runs none.
void Deconvolver::advance(std::size_t iterations) {
  const std::size_t W = picture_.width, H = picture_.height, n = picture_.plane_size();
  if (mid_.size() != n) mid_.resize(n);
  if (ratio_.size() != n) ratio_.resize(n);
  const std::span<const float> taps = taps_;
  const float* L = L_.data();
  const float* S = S_.data();
  const float* P = P_.empty() ? nullptr : P_.data();
  const float* B = B_.data();
  float* E = E_.data();
  float* mid = mid_.data();
  float* ratio = ratio_.data();
  const bool guard = guard_;
  while (done_ < iterations) {
    // Blur of the estimate, then the clamped ratio of the picture to it,
    // damped by the protection.
    par::for_rows(H, W, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) row_taps(E + y * W, mid + y * W, W, taps);
    });
    par::for_rows(H, W, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        float* r = ratio + y * W;
        // The blurred row lands in `ratio` and is replaced there by the ratio, sample by sample;
        // only `mid` feeds the blur, so nothing still needed is lost.
        column_taps(mid, r, y, W, H, taps);
        const std::size_t base = y * W;
        for (std::size_t x = 0; x < W; ++x) {
          const std::size_t i = base + x;
          const float blurred = r[x];
          // A near-zero blur gives the neutral ratio 1 instead of a division. Protection then
          // pulls the ratio towards 1: a ratio of 2 at protection 0.5 becomes 1.5.
          float q = blurred > 1e-6f ? std::clamp(L[i] / blurred, 0.0f, 4.0f) : 1.0f;
          if (P != nullptr) q = 1.0f + (1.0f - P[i]) * (q - 1.0f);
          r[x] = q;
        }
      }
    });
    // Blur of the ratio, applied where the picture holds signal.
    par::for_rows(H, W, [&](std::size_t y0, std::size_t y1) {
      // `mid` can be reused because the first blur has been fully consumed. Richardson-Lucy calls
      // for the mirrored kernel here; the Gaussian is symmetric, so the same taps serve.
      for (std::size_t y = y0; y < y1; ++y) row_taps(ratio + y * W, mid + y * W, W, taps);
    });
    par::for_rows(H, W, [&](std::size_t y0, std::size_t y1) {
      // Allocated inside the task so that row ranges running at the same time do not share it.
      util::OverwriteVector<float> correction(W);
      for (std::size_t y = y0; y < y1; ++y) {
        column_taps(mid, correction.data(), y, W, H, taps);
        const std::size_t base = y * W;
        for (std::size_t x = 0; x < W; ++x) {
          const std::size_t i = base + x;
          // At signal weight 0 the correction has no effect. An estimate of 0.2 with weight 0.5
          // and correction 1.4 becomes 0.2 * 1.2 = 0.24.
          float e = std::max(E[i] * (1.0f + S[i] * (correction[x] - 1.0f)), 0.0f);
          if (guard) {
            // At least 30 % of the picture's height above the sky survives: sky 0.1 and luminance
            // 0.3 give a floor of 0.16. A sample at or below the sky may not drop below its own
            // value.
            const float floor = L[i] <= B[i] ? L[i] : B[i] + 0.3f * (L[i] - B[i]);
            if (e < floor) e = floor;  // a NaN estimate stays
          }
          E[i] = e;
        }
      }
    });
    ++done_;
    if (std::find(keep_.begin(), keep_.end(), done_) != keep_.end()) {
      kept_.emplace_back(done_, util::OverwriteVector<float>());
      copy_par(E_, kept_.back().second);
    }
    // Reported between parallel passes as a share of the requested total, so a run continued from
    // 10 to 20 starts at 11/20.
    if (progress_) progress_(static_cast<float>(done_) / static_cast<float>(iterations));
  }
}

// Works on a copy, because the estimate may be `E_`, which later iterations continue from, or a
// kept snapshot that can be asked for again.
ImageBuf Deconvolver::finish(std::span<const float> estimate) {
  const std::size_t W = picture_.width, H = picture_.height, n = picture_.plane_size();
  util::OverwriteVector<float> E;
  copy_par(estimate, E);
  // Blends protected areas back to the original luminance: an estimate of 0.8 over 0.6 at
  // protection 0.25 gives 0.75.
  if (!P_.empty()) each(n, [&](std::size_t i) { E[i] = E[i] * (1.0f - P_[i]) + P_[i] * L_[i]; });

  ImageBuf out = ImageBuf::for_overwrite(W, H, picture_.channels);
  if (picture_.channels == 1) {
    std::copy(E.begin(), E.end(), out.data.begin());
    return out;
  }
  util::OverwriteVector<float>& gain = E;  // each sample read once, before it is replaced
  // Colour pictures get one gain per pixel, shared by all channels, which keeps their ratios
  // wherever no floor applies. Luminance raised from 0.4 to 0.6 gives 1.5; near-black pixels get
  // 1.
  each(n, [&](std::size_t i) { gain[i] = L_[i] > 1e-6f ? std::clamp(E[i] / L_[i], 0.0f, 8.0f) : 1.0f; });
  // Built at the first colour result with the guard on and reused afterwards, since it depends on
  // the picture and not on the iteration count.
  if (guard_ && channel_sky_.empty()) {
    channel_sky_.resize(picture_.channels);
    for (std::size_t c = 0; c < picture_.channels; ++c) channel_sky_[c] = sky_plane(picture_.plane(c), W, H);
  }
  for (std::size_t c = 0; c < picture_.channels; ++c) {
    const auto v = picture_.plane(c);
    const float* Bc = guard_ ? channel_sky_[c].data() : nullptr;
    auto o = out.plane_mut(c);
    each(n, [&](std::size_t i) {
      // The floor of `advance` applied again per channel, because the shared gain knows nothing of
      // a channel's own sky. A value of 0.5 over sky 0.2 with gain 0.4 would drop to 0.2 and is
      // held at 0.29.
      const float floor = Bc != nullptr ? (v[i] <= Bc[i] ? v[i] : Bc[i] + 0.3f * (v[i] - Bc[i])) : 0.0f;
      o[i] = std::max({gain[i] * v[i], 0.0f, floor});
    });
  }
  return out;
}

ImageBuf Deconvolver::at(std::size_t iterations) {
  // The negated comparison also catches a NaN width. Returning before `prepare` means the later
  // steps can rely on a non-empty picture.
  if (iterations == 0 || !(fwhm_ > 0.0f) || picture_.empty()) return picture_.clone();
  prepare();
  for (const auto& [count, estimate] : kept_) {
    if (count == iterations) return finish(estimate);
  }
  // Iterations cannot be undone, so a smaller count that was not kept starts again from the
  // luminance. After 30, a request for 20 reruns all 20, while 40 adds only 10.
  if (iterations < done_) {
    copy_par(L_, E_);
    done_ = 0;
  }
  advance(iterations);
  return finish(E_);
}

ImageBuf deconvolve(const ImageBuf& picture, std::size_t iterations, bool undershoot_guard,
                    float fwhm_px, const IterationProgress& progress) {
  Deconvolver run(picture, undershoot_guard, fwhm_px);
  // Must be set before `at`, which runs all iterations before it returns.
  run.on_iteration(progress);
  return run.at(iterations);
}

}  // namespace nightloom::deconvolve

/*
 * Applies tone changes to float samples in parallel chunks and measures the values those changes
 * need. The measuring functions only return offsets or levels and leave the picture alone; a
 * caller passes a black point offset on to the lift, while the levels kernel resolves its own
 * limits before it touches a sample. The in-place kernels can be split freely because a result
 * depends on no neighbouring pixel. The two black point overloads must keep the same sampling step
 * and the same finite-value filter to agree.
 */
#include "pipeline/finish/tone_kernels.hpp"

#include <algorithm>
#include <cmath>

#include "engine/finishing/rank_select.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {
namespace {

constexpr std::size_t tone_chunk = 1 << 16;

// Chunks may run at the same time, so fn must not change shared state. The kernels here capture
// plain values by copy for that reason.
template <class Fn>
void each(std::span<float> values, Fn fn) {
  par::for_chunks(values.size(), tone_chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) values[i] = fn(values[i]);
  });
}

/// Smoothstep after clamping to [0, 1].
float smooth(float t) {
  // The clamp has to come first because the cubic leaves the range outside [0, 1]: t = 2 would
  // give 4 * (3 - 4) = -4.
  t = num::clamp(t, 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

/// Width of the desaturation's ramp: 1 - 0.85 in single precision, just below 0.15.
constexpr float desaturation_width = 0.1499999761581421f;

}  // namespace

void scale_plane(std::span<float> values, float k) {
  each(values, [k](float v) { return k * v; });
}

void contrast_curve(std::span<float> values, float e) {
  each(values, [e](float v) {
    const float g = num::clamp(v, 0.0f, 1.0f);
    // The last factor is a tent, 1 at mid-grey and 0 at both ends. With e = 0.5, g = 0.25 gives h
    // = -0.0625 and the result 0.125, while 0.75 goes to 0.875; a negative e flattens instead. The
    // curve keeps the order of tones while |e| is at most 0.5; beyond that it folds back near the
    // ends or the middle.
    const float h = e * (g - 0.5f) * (1.0f - std::fabs(2.0f * g - 1.0f));
    return num::clamp(g + 2.0f * h, 0.0f, 1.0f);
  });
}

void lift_and_floor(std::span<float> values, float d) {
  // There is no upper limit, so a positive offset can lift samples above 1. A NaN stays NaN,
  // because max returns its first argument when the comparison fails.
  each(values, [d](float v) { return std::max(v + d, 0.0f); });
}

ChannelHistograms channel_histograms(const ImageBuf& image) {
  ChannelHistograms out(image.channels, std::vector<std::uint32_t>(256, 0));
  const std::size_t n = image.plane_size();
  // Stops at the first channel whose plane is not completely present; that channel and those after
  // it keep 256 zero counts.
  for (std::size_t c = 0; c < image.channels && image.data.size() >= (c + 1) * n; ++c) {
    const std::span<const float> p = image.plane(c);
    auto& bins = out[c];
    for (const float v : p) {
      if (!std::isfinite(v)) continue;
      // Out-of-range samples are counted in the end bins: -0.2 goes to bin 0 and 1.7 to bin 255,
      // while 0.2 goes to bin 51.
      const auto bin = num::round_sat<std::size_t>(num::clamp(v, 0.0f, 1.0f) * 255.0f);
      ++bins[std::min<std::size_t>(bin, 255)];
    }
  }
  return out;
}

Levels levels_for(float lo, float mid, float hi) noexcept {
  Levels l;
  l.lo = num::clamp(lo, 0.0f, 1.0f);
  // A white level at or below black is pushed just above it: black 0.6 with white 0.3 gives 0.601.
  l.hi = num::clamp(num::fmax_nan(hi, l.lo + 0.001f), 0.0f, 1.0f);
  // Above 0.999 the white level has no room left; the floor keeps the width finite and positive.
  l.width = num::fmax_nan(l.hi - l.lo, 1e-6f);
  // Holding m off 0 and 1 keeps both logarithms usable below; m = 1 would make log(m) zero and the
  // gamma a division by zero.
  l.m = num::clamp((num::clamp(mid, 0.0f, 1.0f) - l.lo) / l.width, 0.01f, 0.99f);
  // Solves m^gamma = 0.5. With lo 0.1, mid 0.3 and hi 0.9, m is 0.25 and gamma 0.5, so a sample of
  // 0.3 ends at 0.25^0.5 = 0.5.
  l.gamma = std::log(0.5f) / std::log(l.m);
  return l;
}

void apply_levels(std::span<float> values, float lo, float mid, float hi) {
  const Levels l = levels_for(lo, mid, hi);
  const float w = l.width;
  const float lo_v = l.lo, gamma = l.gamma;
  each(values, [=](float v) {
    const float x = num::clamp((v - lo_v) / w, 0.0f, 1.0f);
    // Gamma is positive, so 0 and 1 map to themselves and the power can be skipped for clipped
    // samples.
    if (x == 0.0f || x == 1.0f) return x;
    return std::pow(x, gamma);
  });
}

std::array<float, 3> levels_arguments(std::optional<float> black, std::optional<float> mid,
                                      std::optional<float> white) noexcept {
  const float lo = num::clamp(black.value_or(0.0f), 0.0f, 1.0f);
  const float hi = num::clamp(white.value_or(1.0f), 0.0f, 1.0f);
  // The midtone is not limited here because levels_for does that. The default midpoint gives m =
  // 0.5 and gamma 1, a straight stretch, as long as white is at least 0.001 above black.
  return {lo, mid.value_or((lo + hi) / 2.0f), hi};
}

void desaturate_highlights(std::span<float> red, std::span<float> green, std::span<float> blue) {
  const std::size_t n = std::min({red.size(), green.size(), blue.size()});
  par::for_chunks(n, tone_chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const float r = red[i], g = green[i], b = blue[i];
      const float M = std::max({r, g, b});
      if (!(M > 0.85f)) continue;
      // The weights add up to 1, so a grey pixel has L equal to its channels and does not change.
      const float L = 0.2126f * r + 0.7152f * g + 0.0722f * b;
      const float a = smooth((M - 0.85f) / desaturation_width);
      // Luminance gates the effect, so strongly coloured but dark highlights keep their colour.
      // Pure red (1, 0, 0) has L = 0.2126 and weight 0; pure green has L = 0.7152, full weight,
      // and turns grey at that level.
      const float bw = smooth((L - 0.4f) / 0.3f);
      const float w = a * bw;
      red[i] = r + w * (L - r);
      green[i] = g + w * (L - g);
      blue[i] = b + w * (L - b);
    }
  });
}

void remove_tilt(std::span<float> plane, std::size_t width, std::size_t height, float sx, float sy) {
  if (width == 0 || height == 0 || plane.size() < width * height) return;
  // The ramp in the coordinates the sky fit uses, u = 2x/W - 1 and
  // v = 2y/H - 1, in double precision: what is subtracted is exactly the
  // fitted slope. The column terms are made once, the row term once a row.
  const double dw = static_cast<double>(width), dh = static_cast<double>(height);
  std::vector<double> column(width);
  // The ramp starts at -1 and stops one step short of 1. For width 4 it runs -1, -0.5, 0, 0.5, so
  // sx = 0.02 adds 0.02 to the first column and takes 0.01 from the last.
  for (std::size_t x = 0; x < width; ++x) column[x] = static_cast<double>(sx) * (2.0 * static_cast<double>(x) / dw - 1.0);
  par::for_rows(height, width, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const double row_term = static_cast<double>(sy) * (2.0 * static_cast<double>(y) / dh - 1.0);
      float* const row = plane.data() + y * width;
      for (std::size_t x = 0; x < width; ++x)
        row[x] = std::max(static_cast<float>(static_cast<double>(row[x]) - (column[x] + row_term)), 0.0f);
    }
  });
}

std::optional<float> black_point_offset(std::span<const float> luminance, float target_background) {
  std::vector<float> samples;
  samples.reserve(luminance.size() / 9 + 1);
  for (std::size_t i = 0; i < luminance.size(); i += 9) {
    if (std::isfinite(luminance[i])) samples.push_back(luminance[i]);
  }
  if (samples.empty()) return std::nullopt;
  // With a target of 0.075 and a median of 0.12 the offset is -0.045; adding it moves the median
  // sample onto the target.
  return target_background - stats::upper_median(samples);
}

std::optional<float> black_point_offset(const ImageBuf& picture, float target_background) {
  // The step of 9 must match the one in the span overload, or the two would take different samples
  // and different medians.
  const util::OverwriteVector<float> lum = strided_luminance(picture, 9);
  const auto median = rank::upper_median(lum.size(), [&](std::size_t i, float& v) {
    v = lum[i];
    return std::isfinite(v);
  });
  if (!median) return std::nullopt;
  return target_background - median->value;
}

util::OverwriteVector<float> strided_luminance(const ImageBuf& picture, std::size_t stride) {
  const std::size_t s = std::max<std::size_t>(stride, 1);
  const std::size_t n = picture.plane_size();
  // Rounds the division up, so index 0 counts whenever there is data: with s = 9, a length of 9
  // yields 1 sample, 10 yields 2 and 0 yields none.
  const auto taken = [s](std::size_t len) { return (len + s - 1) / s; };
  const float* data = picture.data.data();
  if (picture.channels <= 1) {
    // imagebuf::luminance copies a grey picture's first plane (or what it holds of it).
    const std::size_t len = std::min(n, picture.data.size());
    util::OverwriteVector<float> out(taken(len));
    par::for_chunks(out.size(), tone_chunk, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t j = lo; j < hi; ++j) out[j] = data[j * s];
    });
    return out;
  }
  // A two-channel picture reads its second plane as both green and blue; planes past the third are
  // not used.
  const std::size_t last = std::min<std::size_t>(picture.channels - 1, 2);
  // A picture shorter than its planes has an all-zero luminance there.
  if (picture.data.size() < (last + 1) * n) return util::OverwriteVector<float>(taken(n), 0.0f);
  util::OverwriteVector<float> out(taken(n));
  const float* r = data;
  const float* g = r + n;
  const float* b = r + last * n;
  par::for_chunks(out.size(), tone_chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t j = lo; j < hi; ++j) {
      const std::size_t i = j * s;
      out[j] = imagebuf::luminance_of(r[i], g[i], b[i]);
    }
  });
  return out;
}

std::array<float, 3> neutralisation_offsets(const std::array<float, 3>& sky) noexcept {
  const float mean = (sky[0] + sky[1] + sky[2]) / 3.0f;
  std::array<float, 3> d{};
  for (std::size_t c = 0; c < 3; ++c) {
    // Sky levels of 0.10, 0.12 and 0.08 have the mean 0.10 and give offsets of about 0, -0.02 and
    // 0.02. The test below turns rounding residue in the first into an exact 0.
    d[c] = num::clamp(mean - sky[c], -0.1f, 0.1f);
    if (std::fabs(d[c]) < 1e-6f) d[c] = 0.0f;
  }
  return d;
}

void blend_by_weight(ImageBuf& after, const ImageBuf& before, std::span<const float> weights) {
  const std::size_t n = after.plane_size();
  // The loop indexes both pictures and the weights with the same i, so a mismatch has to leave
  // `after` unchanged.
  if (before.width != after.width || before.height != after.height || before.channels != after.channels ||
      weights.size() != n) {
    return;
  }
  for (std::size_t c = 0; c < after.channels; ++c) {
    auto a = after.plane_mut(c);
    const auto b = before.plane(c);
    par::for_chunks(n, 65536, [&](std::size_t lo, std::size_t hi) {
      // Weights are used as given, without a clamp: 1 keeps `after`, 0 restores `before`, and 0.25
      // takes a quarter of `after`.
      for (std::size_t i = lo; i < hi; ++i) a[i] = weights[i] * a[i] + (1.0f - weights[i]) * b[i];
    });
  }
}

}  // namespace nightloom::pipeline

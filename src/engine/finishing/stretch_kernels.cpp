/*
 * Stretches linear samples into display values in place: each kernel is a plain loop over a range,
 * and a pooled form splits the planes into chunks and runs that loop on each. A stretched value
 * passes through black point and range, then the optional arcsinh lift, the roll-off and last the
 * midtone transfer. In colour, one gain per pixel replaces the per-value lift. A sampler reads
 * luminance at evenly spaced indices directly from the picture's planes.
 */
#include "engine/finishing/stretch_kernels.hpp"

#include <algorithm>
#include <cmath>

#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::stretch {
namespace {

constexpr std::size_t stretch_chunk = 1 << 16;

template <class Fn>
void chunked(std::size_t n, Fn fn) {
  par::for_chunks(n, stretch_chunk, fn);
}

}  // namespace

// An input equal to m lands on 0.5: for m = x = 0.25, e is -0.125 and the result is -0.1875 /
// -0.375. The x tests come first, so 0 and 1 stay fixed even when m is outside (0, 1).
float mtf(float m, float x) noexcept {
  if (x <= 0.0f) return 0.0f;
  if (x >= 1.0f) return 1.0f;
  if (m <= 0.0f) return 1.0f;
  if (m >= 1.0f) return 0.0f;
  const float e = x * (2.0f * m - 1.0f);
  if (std::fabs(e - m) < mtf_tolerance) return x;
  return x * (m - 1.0f) / (e - m);
}

float rolloff(float x) noexcept {
  if (x > rolloff_knee) return rolloff_knee + rolloff_width * (1.0f - std::exp((x - rolloff_knee) / -rolloff_width));
  return x;
}

void stretch_value_range(std::span<float> values, const StretchParams& p, float range) {
  const float b = p.shadow_clip, beta = p.arcsinh, m = p.midtone;
  if (beta > 0.0f) {
    // Dividing by asinh(beta) brings x = 1 back to 1 for any positive beta.
    const float norm = std::asinh(beta);
    for (float& v : values) {
      float x = std::max((v - b) / range, 0.0f);
      x = std::asinh(beta * x) / norm;
      v = mtf(m, rolloff(x));
    }
  } else {
    for (float& v : values) v = mtf(m, rolloff(std::max((v - b) / range, 0.0f)));
  }
}

void stretch_colour_range(std::span<float> red, std::span<float> green, std::span<float> blue,
                          const StretchParams& p, float range) {
  const float b = p.shadow_clip, beta = p.arcsinh, m = p.midtone;
  const float norm = beta > 0.0f ? std::asinh(beta) : 1.0f;
  const std::size_t n = std::min({red.size(), green.size(), blue.size()});
  for (std::size_t i = 0; i < n; ++i) {
    const float t = std::max((red[i] - b) / range, 0.0f);
    const float u = std::max((green[i] - b) / range, 0.0f);
    const float v = std::max((blue[i] - b) / range, 0.0f);
    const float L = 0.2126f * t + 0.7152f * u + 0.0722f * v;
    float w = 0.0f;
    // Near black w stays 0, which avoids dividing by a tiny L. A NaN in one channel also fails
    // this test, so the pixel's finite channels become 0.
    if (L > 1e-8f) w = beta > 0.0f ? (std::asinh(beta * L) / norm) / L : 1.0f;
    red[i] = mtf(m, rolloff(t * w));
    green[i] = mtf(m, rolloff(u * w));
    blue[i] = mtf(m, rolloff(v * w));
  }
}

void highlight_shoulder_range(std::span<float> values, float h) {
  if (!(h > 0.0f)) return;
  const float k = num::clamp(1.0f - h, 0.05f, 0.99f);
  const float g = 1.0f - k;
  for (float& v : values) {
    if (!(v > k)) continue;
    const float t = num::clamp((v - k) / g, 0.0f, 1.0f);
    // With h = 0.5 the knee is 0.5, and v = 0.75 gives t = 0.5 and 0.5 + 0.25 / 1.25 = 0.7.
    v = k + g * t / (h * (1.0f - t) + 1.0f);
  }
}

void clamp_unit_range(std::span<float> values) {
  for (float& v : values) v = std::isnan(v) ? 0.0f : std::min(std::max(v, 0.0f), 1.0f);
}

void stretch_value(std::span<float> values, const StretchParams& params, float range) {
  chunked(values.size(), [&](std::size_t lo, std::size_t hi) {
    stretch_value_range(values.subspan(lo, hi - lo), params, range);
  });
}

void stretch_colour(std::span<float> red, std::span<float> green, std::span<float> blue,
                    const StretchParams& params, float range) {
  const std::size_t n = std::min({red.size(), green.size(), blue.size()});
  chunked(n, [&](std::size_t lo, std::size_t hi) {
    stretch_colour_range(red.subspan(lo, hi - lo), green.subspan(lo, hi - lo), blue.subspan(lo, hi - lo),
                         params, range);
  });
}

void highlight_shoulder(std::span<float> values, float h) {
  if (!(h > 0.0f)) return;
  chunked(values.size(), [&](std::size_t lo, std::size_t hi) {
    highlight_shoulder_range(values.subspan(lo, hi - lo), h);
  });
}

void clamp_unit(std::span<float> values) {
  chunked(values.size(), [&](std::size_t lo, std::size_t hi) { clamp_unit_range(values.subspan(lo, hi - lo)); });
}

// Keeps raw pointers into image.data, so the picture must outlive the sampler and its buffer must
// not be reallocated.
LuminanceSampler::LuminanceSampler(const ImageBuf& image) noexcept {
  const std::size_t n = image.plane_size();
  if (n == 0 || image.channels == 0 || image.data.size() < n * image.channels) return;
  step_ = std::max<std::size_t>(n / 400000, 1);
  // Rounded up so that a last partial step still gives a sample: n = 1,000,001 has step 2 and
  // 500,001 samples, the last at index 1,000,000.
  count_ = (n + step_ - 1) / step_;
  r_ = image.data.data();
  if (image.channels == 1) return;
  g_ = r_ + n;
  // With two channels b_ is the same plane as g_; planes after the third are not read.
  b_ = r_ + std::min<std::size_t>(image.channels - 1, 2) * n;
}

std::vector<float> luminance_samples(const ImageBuf& image) {
  // The luminance is formed only at the sampled indices, with the same
  // arithmetic as imagebuf::luminance, so no full-size plane is made.
  const LuminanceSampler sampler(image);
  std::vector<float> out;
  out.reserve(sampler.count());
  for (std::size_t j = 0; j < sampler.count(); ++j) {
    float y;
    if (sampler(j, y)) out.push_back(y);
  }
  return out;
}

}  // namespace nightloom::stretch

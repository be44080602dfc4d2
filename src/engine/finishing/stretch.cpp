/*
 * Turns a linear picture into a display picture in two steps that share only a StretchParams. The
 * fit reduces the picture to luminance samples and takes robust statistics from them, first the
 * median, then the spread, then the median again after the black point is removed. From that last
 * median it solves for the arcsinh strength and then the midtone, each step starting from the
 * result of the one before. The apply step copies the samples and runs the pixel kernels over them
 * in chunks. The black-point factor is thread-local state read during the fit, so it must be set
 * on the calling thread beforehand.
 */
#include "engine/finishing/stretch.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "crash/crash.hpp"
#include "engine/finishing/rank_select.hpp"
#include "engine/finishing/stretch_kernels.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom::stretch {
namespace {

constexpr float default_shadow_clip_factor = 2.8f;
constexpr float default_asinh_share = 0.6f;
constexpr std::size_t chunk = 1 << 16;

thread_local float tl_shadow_clip_factor = default_shadow_clip_factor;


}  // namespace

// The sign is handled here because std::from_chars rejects a leading '+'. A second sign is
// refused, otherwise "+-5" would pass, since from_chars itself accepts '-'.
std::optional<float> parse_f32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  }
  float v = 0.0f;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text such as "0.6x" fails here. An out-of-range number still consumes all its
  // characters, so it gets past this test to the next one.
  if (end != s.data() + s.size()) return std::nullopt;
  // from_chars leaves v untouched in this case, so the value is supplied by hand: "1e50" becomes
  // infinity and "-1e-60" becomes -0.
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of f32: the nearest value is +-inf or +-0 by the exponent's sign.
    const bool tiny = s.find_first_of("eE") != std::string_view::npos &&
                      s.find('-', s.find_first_of("eE")) != std::string_view::npos;
    v = tiny ? 0.0f : std::numeric_limits<float>::infinity();
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

float shadow_clip_factor() noexcept { return tl_shadow_clip_factor; }

// The old factor is saved before the body overwrites it, so scopes nest. Each must end on the
// thread that created it, in reverse order of creation.
ShadowClipFactorScope::ShadowClipFactorScope(float factor) noexcept : previous_(tl_shadow_clip_factor) {
  tl_shadow_clip_factor = factor;
}

ShadowClipFactorScope::~ShadowClipFactorScope() { tl_shadow_clip_factor = previous_; }

// The number is not range-checked here; fit_stretch clamps its product with the target.
float asinh_share() {
  const char* text = std::getenv("NIGHTLOOM_ASINH_SHARE");
  if (text == nullptr) return default_asinh_share;
  const std::string_view s(text);
  if (!crash::is_valid_utf8(s)) return default_asinh_share;
  return parse_f32(s).value_or(default_asinh_share);
}

StretchParams fit_stretch(const ImageBuf& picture, bool use_given_black, float target_background,
                          float highlight_protection, float given_black) {
  const float t = target_background, h = highlight_protection;
  // Every statistic is an exact selection on the pool: the values
  // stats::upper_median and stats::mad_sigma give on a list of the samples.
  // The samples are formed once on the pool (each selection reads them
  // three times); a non-finite one stays in place and is left out.
  const LuminanceSampler sampler(picture);
  util::OverwriteVector<float> values(sampler.count());
  par::for_chunks(values.size(), chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t j = lo; j < hi; ++j) (void)sampler(j, values[j]);
  });
  const auto sample = [&](std::size_t j, float& v) {
    v = values[j];
    return std::isfinite(v);
  };
  const std::optional<rank::Selected> centre = rank::upper_median(values.size(), sample);
  if (!centre) return {0.0f, 0.0f, 0.5f, t, h};

  const float m0 = centre->value;
  // The factor 1.4826 turns a median absolute deviation into a standard deviation for Gaussian
  // noise. The result is dereferenced unchecked because the first median proved that a finite
  // sample exists.
  const float sigma = 1.4826f * rank::upper_median(values.size(), [&](std::size_t j, float& v) {
                                  if (!sample(j, v)) return false;
                                  v = std::fabs(v - m0);
                                  return true;
                                })->value;
  const float candidate =
      use_given_black ? given_black : m0 - shadow_clip_factor() * num::fmax_nan(sigma, 1e-7f);
  // The cap keeps the black point below the sky median, so the sky is not cut to zero. With a
  // median of 0.01, a given black of 0.05 becomes 0.0099.
  const float black = num::fmin_nan(num::fmax_nan(candidate, 0.0f), num::fmax_nan(m0 - 1e-4f, 0.0f));

  const float scale = num::fmax_nan(1.0f - black, 1e-6f);
  // The sky median as the kernels will meet it, after black is subtracted and the rest rescaled.
  // The floor keeps it positive for the arcsinh ratios below.
  const float median = num::fmax_nan(rank::upper_median(values.size(), [&](std::size_t j, float& v) {
                                       if (!sample(j, v)) return false;
                                       v = std::max((v - black) / scale, 0.0f);
                                       return true;
                                     })->value,
                                     1e-6f);

  const float a = num::clamp(t * asinh_share(), 0.001f, 0.5f);
  float beta = 0.0f;
  float stretched = median;
  // The left side is the curve at strength 1, the low end of the search. A sky already bright
  // enough keeps beta at 0, which apply_stretch takes as no arcsinh colour pass.
  if (!(std::asinh(median) / std::asinh(1.0f) >= a)) {
    float lo = 1.0f, hi = 100000.0f;
    // Bisection on a logarithmic scale, as beta spans five decades. For a median of 0.0056 and a
    // goal of 0.15, the first midpoint of about 316 gives 0.21, so the upper bound drops to 316.
    for (int i = 0; i < 40; ++i) {
      const float product = lo * hi;
      const float mid = std::sqrt(product);
      const float value = product == 0.0f ? median : std::asinh(median * mid) / std::asinh(mid);
      if (value < a) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    beta = std::sqrt(lo * hi);
    stretched = std::asinh(median * beta) / std::asinh(beta);
  }

  float midtone = 0.5f;
  // Solves the midtones transfer function for the balance that maps the stretched sky to the
  // target. A sky at 0.15 with a target of 0.25 gives 0.1125 / 0.325, about 0.35; a sky already on
  // target gives 0.5, the identity.
  if (stretched > 0.0f && stretched < 1.0f) {
    const float w = num::clamp(t, 0.001f, 0.999f);
    const float d = w + stretched * (1.0f - 2.0f * w);
    if (std::fabs(d) >= 1e-9f) midtone = num::clamp(stretched * (1.0f - w) / d, 1e-4f, 0.9999f);
  }
  return {black, beta, midtone, t, h};
}

ImageBuf apply_stretch(const ImageBuf& picture, const StretchParams& params) {
  // The output is written chunk by chunk on the pool (copy, then the passes
  // while the samples are in cache), so its pages are first touched in
  // parallel rather than by one serial copy.
  ImageBuf out(SampleVector(picture.data.size()), picture.width, picture.height, picture.channels);
  // Must match the scale used in fit_stretch, or the fitted strength and midtone would no longer
  // suit the samples.
  const float range = num::fmax_nan(1.0f - params.shadow_clip, 1e-6f);
  const float h = params.highlight_protection;
  const std::size_t n = out.plane_size();
  if (out.data.empty()) return out;
  const float* src = picture.data.data();
  float* dst = out.data.data();
  if (out.channels >= 3 && params.arcsinh > 0.0f && out.data.size() >= 3 * n) {
    float* r = dst;
    float* g = r + n;
    float* b = g + n;
    // Chunks count pixels of one plane, so each task holds all three colours of its pixels.
    par::for_chunks(n, chunk, [&](std::size_t lo, std::size_t hi) {
      const std::size_t len = hi - lo;
      for (std::size_t c = 0; c < 3; ++c) std::copy_n(src + c * n + lo, len, dst + c * n + lo);
      stretch_colour_range({r + lo, len}, {g + lo, len}, {b + lo, len}, params, range);
      for (float* p : {r, g, b}) {
        highlight_shoulder_range({p + lo, len}, h);
        clamp_unit_range({p + lo, len});
      }
    });
    // Planes past the third are not stretched but still take the shoulder and the clamp.
    const std::size_t rest_len = out.data.size() - 3 * n;
    std::copy_n(src + 3 * n, rest_len, dst + 3 * n);
    const std::span<float> rest(dst + 3 * n, rest_len);
    highlight_shoulder(rest, h);
    clamp_unit(rest);
    return out;
  }
  // Here samples are independent of each other, so chunks may run across plane boundaries.
  const std::span<float> all(out.data);
  par::for_chunks(all.size(), chunk, [&](std::size_t lo, std::size_t hi) {
    std::copy_n(src + lo, hi - lo, dst + lo);
    const std::span<float> part = all.subspan(lo, hi - lo);
    stretch_value_range(part, params, range);
    highlight_shoulder_range(part, h);
    clamp_unit_range(part);
  });
  return out;
}

}  // namespace nightloom::stretch

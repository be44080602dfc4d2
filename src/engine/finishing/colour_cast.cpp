/*
 * Removes green and magenta casts sample by sample, writing into the caller's planes and keeping
 * no state between calls. The green caps come in two forms, against a drawn sky picture or a sky
 * model; both check the sizes, wrap their sky as a callable `ref(c, i)` and share the templates
 * `allowance` and `cap_excess`. The remaining kernels take plain levels or compare the channels
 * with each other. Each pass over the pixels is split into chunks whose samples do not depend on
 * one another, so chunk order cannot change the result.
 */
#include "engine/finishing/colour_cast.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/finishing/rank_select.hpp"
#include "engine/finishing/star_repair.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::color {
namespace {

constexpr std::size_t chunk = 1 << 16;

struct Rgb {
  float* r;
  float* g;
  float* b;
  std::size_t n;
};

// The pointers go straight into the picture's storage, so has_rgb must hold first and the data
// must not be resized while they are in use.
Rgb planes(ImageBuf& picture) {
  const std::size_t n = picture.plane_size();
  float* r = picture.data.data();
  return {r, r + n, r + 2 * n, n};
}

// The buffer length is tested as well as the channel count, since the kernels index up to 3n
// through raw pointers.
bool has_rgb(const ImageBuf& picture) {
  return picture.channels >= 3 && picture.data.size() >= 3 * picture.plane_size();
}

}  // namespace

namespace {

/// green_noise_allowance against the sky `ref(c, i)` (plane c, sample i).
template <class Ref>
float allowance(const ImageBuf& picture, std::span<const float> mask, const Ref& ref) {
  const std::size_t n = picture.plane_size();
  const float* g = picture.data.data() + n;
  const auto diff = [&](std::size_t j, float& v) {
    // Written negated so that a NaN mask value is rejected too.
    if (!(mask[j * 7] <= 0.0f)) return false;
    v = g[j * 7] - ref(1, j * 7);
    return true;
  };
  // Rounded up so the last partial step still gives a sample: n = 15 gives 3, at 0, 7 and 14.
  const std::size_t count = (n + 6) / 7;
  const std::optional<rank::Selected> centre = rank::upper_median(count, diff);
  if (!centre || centre->count < 64) return 0.0f;
  const float m = centre->value;
  // Accepts exactly the samples the first selection accepted, so a value exists here and can be
  // read unchecked.
  const float mad = rank::upper_median(count, [&](std::size_t j, float& v) {
                      if (!diff(j, v)) return false;
                      v = std::fabs(v - m);
                      return true;
                    })->value;
  // 1.4826 turns a MAD into a sigma for normal noise; a MAD of 0.002 allows about 0.0074.
  return 2.5f * (1.4826f * mad);
}

/// cap_green_excess against the sky `ref(c, i)`.
template <class Ref>
void cap_excess(ImageBuf& picture, std::span<const float> mask, const Ref& ref) {
  const std::size_t n = picture.plane_size();
  // Reads pixels with mask <= 0, while the loop below changes only those with a weight above 0, so
  // capping does not disturb its own measure.
  const float d = allowance(picture, mask, ref);
  const Rgb p = planes(picture);
  par::for_chunks(n, chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const float w = num::clamp(mask[i], 0.0f, 1.0f);
      if (!(w > 0.0f)) continue;
      const float e = (p.r[i] - ref(0, i)) + (p.b[i] - ref(2, i));
      // Without a red-plus-blue excess there is nothing to scale the cap by, so green stays; a NaN
      // in red or blue also ends here.
      if (!(e > 0.0f)) continue;
      const float excess = p.g[i] - ref(1, i);
      const float limit = green_cap_ratio * e + d;
      // With e = 0.2 and d = 0.01 the limit is 0.115; an excess of 0.215 at w = 0.5 lowers green
      // by 0.05, half of the overshoot.
      if (excess > limit) p.g[i] = p.g[i] - w * (excess - limit);
    }
  });
}

/// The drawn sky's planes, read by plane and sample.
auto drawn(const ImageBuf& reference) {
  const float* r = reference.data.data();
  const std::size_t n = reference.plane_size();
  // Captures a bare pointer, so the reference picture must outlive the callable.
  return [r, n](std::size_t c, std::size_t i) { return r[c * n + i]; };
}

/// The model's level at a sample of the picture `width` wide.
auto modelled(const SkyModel& sky, std::size_t width) {
  // Holds the model by reference and turns the index into column and row: sample 10 at width 4 is
  // x = 2, y = 2.
  return [&sky, width](std::size_t c, std::size_t i) { return sky.at(c, i % width, i / width); };
}

bool drawn_fits(const ImageBuf& picture, std::span<const float> mask, const ImageBuf& reference) {
  const std::size_t n = picture.plane_size();
  return has_rgb(picture) && mask.size() == n && reference.data.size() == 3 * n;
}

// The model must have one `tx` entry per column and one `ty` entry per row, because `modelled`
// asks for every position of the picture.
bool model_fits(const ImageBuf& picture, std::span<const float> mask, const SkyModel& sky) {
  return has_rgb(picture) && mask.size() == picture.plane_size() && sky.planes >= 3 &&
         sky.tx.size() == picture.width && sky.ty.size() == picture.height;
}

}  // namespace

float green_noise_allowance(const ImageBuf& picture, std::span<const float> mask,
                            const ImageBuf& reference) {
  return drawn_fits(picture, mask, reference) ? allowance(picture, mask, drawn(reference)) : 0.0f;
}

float green_noise_allowance(const ImageBuf& picture, std::span<const float> mask,
                            const SkyModel& sky) {
  return model_fits(picture, mask, sky) ? allowance(picture, mask, modelled(sky, picture.width))
                                        : 0.0f;
}

void cap_green_excess(ImageBuf& picture, std::span<const float> mask, const ImageBuf& reference) {
  if (drawn_fits(picture, mask, reference)) cap_excess(picture, mask, drawn(reference));
}

void cap_green_excess(ImageBuf& picture, std::span<const float> mask, const SkyModel& sky) {
  if (model_fits(picture, mask, sky)) cap_excess(picture, mask, modelled(sky, picture.width));
}

// Same rule as `cap_excess` but with one level per channel and no noise allowance, so green is cut
// as soon as it passes the ratio.
void cap_green_plain(ImageBuf& picture, std::span<const float> mask, const std::array<float, 3>& sky) {
  const std::size_t n = picture.plane_size();
  if (!has_rgb(picture) || mask.size() != n) return;
  const Rgb p = planes(picture);
  par::for_chunks(n, chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const float w = num::clamp(mask[i], 0.0f, 1.0f);
      const float e = (p.r[i] - sky[0]) + (p.b[i] - sky[2]);
      if (e > 0.0f && w > 0.0f && p.g[i] - sky[1] > green_cap_ratio * e) {
        p.g[i] = p.g[i] - w * ((p.g[i] - sky[1]) - green_cap_ratio * e);
      }
    }
  });
}

void neutralise_sky_green(ImageBuf& picture, const std::array<float, 3>& sky, float range, float amount,
                          std::span<const float> weight) {
  const std::size_t n = picture.plane_size();
  if (!has_rgb(picture)) return;
  // An empty weight means full strength everywhere; a weight of another length leaves the picture
  // alone.
  if (!weight.empty() && weight.size() != n) return;
  const Rgb p = planes(picture);
  par::for_chunks(n, chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const float mid = (p.r[i] + p.b[i]) / 2.0f;
      if (!(p.g[i] > mid)) continue;
      // Green at or below the sky level gives t = 1. With sky 0.1, range 0.2 and green 0.15, t =
      // 0.75; a midpoint of 0.11 and amount 0.5 then bring green to 0.135.
      float t = num::clamp(1.0f - std::max(p.g[i] - sky[1], 0.0f) / range, 0.0f, 1.0f);
      if (!weight.empty()) t *= weight[i];
      // The step is taken as (t (G - n)) k, the order the sky-green stage
      // has always rounded in.
      if (t > 0.0f) p.g[i] = p.g[i] - t * (p.g[i] - mid) * amount;
    }
  });
}

void lift_magenta_green(ImageBuf& picture, float amount) {
  if (!has_rgb(picture)) return;
  const Rgb p = planes(picture);
  par::for_chunks(p.n, chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const float floor_rb = std::min(p.r[i], p.b[i]);
      // Amount 1 lands exactly on the smaller of red and blue; red 0.5, blue 0.4, green 0.2 at
      // amount 0.5 gives 0.3.
      if (p.g[i] < floor_rb) p.g[i] = p.g[i] + amount * (floor_rb - p.g[i]);
    }
  });
}

void move_green_to_red(ImageBuf& picture, float amount) {
  if (!has_rgb(picture)) return;
  const Rgb p = planes(picture);
  par::for_chunks(p.n, chunk, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      // Taken before either channel changes, so red and green move by shares of the same u. Pixels
      // without a green excess leave here and skip the scaling below, even if they exceed 1.
      const float u = amount * (p.g[i] - (p.r[i] + p.b[i]) / 2.0f);
      if (!(u > 0.0f)) continue;
      p.r[i] = p.r[i] + u;
      p.g[i] = p.g[i] - 0.3f * u;
      // A non-number among the three is passed over.
      const float M = num::fmax_nan(num::fmax_nan(p.r[i], p.g[i]), p.b[i]);
      // Dividing all three by the peak keeps their ratios, where clipping would shift the hue.
      // From (0.6, 1.0, 0.2) at amount 1, u = 0.6 gives (1.2, 0.82, 0.2), scaled to about (1,
      // 0.683, 0.167).
      if (M > 1.0f) {
        p.r[i] /= M;
        p.g[i] /= M;
        p.b[i] /= M;
      }
    }
  });
}

}  // namespace nightloom::color

namespace nightloom::background {

void lift_faint_colour(std::span<float> channel, std::span<const float> guide, float sky, float threshold,
                       float amount) {
  // Spans of different lengths are processed up to the shorter one; the rest of the channel keeps
  // its values.
  const std::size_t n = std::min(channel.size(), guide.size());
  par::for_chunks(n, 1 << 16, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const float e = guide[i] - sky;
      if (!(e > 0.0f)) continue;
      if (e <= threshold) {
        channel[i] = std::max(channel[i] + amount * e, 0.0f);
      } else {
        // Meets the branch above at e = threshold, where both add amount * threshold, so there is
        // no step. With threshold 0.1 and amount 0.5 the lift is 0.05 at e = 0.1, 0.025 at 0.3 and
        // 0 from 0.5 on.
        const float fade = num::clamp(1.0f - (e - threshold) / (4.0f * threshold), 0.0f, 1.0f);
        channel[i] = std::max(channel[i] + amount * threshold * fade, 0.0f);
      }
    }
  });
}

}  // namespace nightloom::background

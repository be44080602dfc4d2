/*
 * Estimates the noise left after finishing and shrinks wavelet detail where it dominates. The
 * stage runs the stack plus and minus its half difference through the same finishing steps, and
 * half the gap between the two results becomes the noise picture. The denoiser then splits picture
 * and noise into matching layers, compares their local energies and sums the shrunk layers back
 * onto the residual. Unusable input yields a clone of the picture.
 */
#include "engine/planetary/measured_denoise.hpp"

#include <algorithm>
#include <cmath>

#include "engine/pixels/box_mean.hpp"
#include "engine/pixels/wavelet.hpp"
#include "engine/planetary/detail_boost.hpp"
#include "engine/planetary/disc_colour.hpp"
#include "engine/planetary/env_switch.hpp"
#include "engine/restoration/deconvolution.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {
namespace {

constexpr std::size_t denoise_sample_chunk = 1 << 16;
constexpr std::size_t denoise_layers = 4;

bool same_shape(const ImageBuf& a, const ImageBuf& b) {
  return a.width == b.width && a.height == b.height && a.channels == b.channels;
}

}  // namespace

std::vector<float> box_mean(std::span<const float> values, std::size_t width, std::size_t height,
                            std::size_t radius) {
  return starmgmt::box_blur(values, width, height, radius);
}

// Both pointers are dereferenced unchecked, so the caller tests them first, as
// measured_denoise_stage does. The order of the steps matters: levels, optional deconvolution,
// then sharpening, each working on the output of the one before.
ImageBuf processed_half_stack(const HalfStackInputs& in, float sign) {
  ImageBuf X = in.working_copy->clone();
  const std::size_t n = std::min(X.data.size(), in.half_difference->data.size());
  std::span<float> x = X.data;
  const std::span<const float> d = in.half_difference->data;
  par::for_chunks(n, denoise_sample_chunk, [&](std::size_t b, std::size_t e) {
    // With a stack sample of 0.50 and a difference of 0.02, sign +1 gives 0.52 and sign -1 gives
    // 0.48.
    for (std::size_t i = b; i < e; ++i) x[i] = x[i] + sign * d[i];
  });
  ImageBuf Y = map_levels(X, in.offsets, in.levels.sky, in.levels.span);
  if (in.restoration.applied) {
    Y = deconvolve::deconvolve(Y, static_cast<std::size_t>(in.restoration.iterations), true, in.restoration.fwhm);
  }
  // The lunar path sharpens twice, and the clamp in between limits what the second boost receives.
  if (in.lunar_path) {
    Y = detail_boost(Y, lunar_base_gains(), in.upscale);
    clamp01_par(Y.data);
  }
  Y = detail_boost(Y, in.gains, in.upscale);
  clamp01_par(Y.data);
  return Y;
}

ImageBuf measured_denoise(const ImageBuf& picture, const ImageBuf& noise, float strength) {
  // Written as a negated comparison so that a NaN strength also returns the picture unchanged.
  if (!(strength > 0.0f) || !same_shape(picture, noise)) return picture.clone();
  const std::size_t w = picture.width, h = picture.height, n = picture.plane_size();
  if (n == 0 || picture.data.size() < n * picture.channels || noise.data.size() < n * noise.channels) {
    return picture.clone();
  }
  ImageBuf out = ImageBuf::for_overwrite(w, h, picture.channels);
  // One scratch plane serves both energies: box_mean returns its own vector, so S stays valid when
  // the buffer is refilled for N.
  std::vector<float> energy(n);
  // The first plane's splits make their planes while they work; the others reuse them.
  wavelet::WaveletLayers P, D;
  std::vector<float> rows;
  for (std::size_t c = 0; c < picture.channels; ++c) {
    if (c == 0) {
      P = wavelet::decompose(picture.plane(c), w, h, denoise_layers);
      D = wavelet::decompose(noise.plane(c), w, h, denoise_layers);
    } else {
      wavelet::decompose_into(picture.plane(c), w, h, denoise_layers, P, rows);
      wavelet::decompose_into(noise.plane(c), w, h, denoise_layers, D, rows);
    }
    const std::size_t layers = std::min(P.layers.size(), D.layers.size());
    for (std::size_t k = 0; k < layers; ++k) {
      // The window grows with the scale of the layer: radius 3, 4, 6 and 10 for k = 0 to 3.
      const std::size_t r = (std::size_t{1} << k) + 2;
      std::vector<float>& Wk = P.layers[k];
      const std::vector<float>& Dk = D.layers[k];
      par::for_chunks(n, denoise_sample_chunk, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) energy[i] = Wk[i] * Wk[i];
      });
      const std::vector<float> S = box_mean(energy, w, h, r);
      par::for_chunks(n, denoise_sample_chunk, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) energy[i] = Dk[i] * Dk[i];
      });
      const std::vector<float> N = box_mean(energy, w, h, r);
      par::for_chunks(n, denoise_sample_chunk, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          // With S = 4e-4, N = 1e-4 and strength 1.5 the gain is (4 - 1.5) / 4 = 0.625; at N =
          // 3e-4 it would be negative and is clamped to 0. The floor on S keeps the division away
          // from zero.
          const float g = S[i] > 1e-12f ? num::clamp((S[i] - strength * N[i]) / S[i], 0.0f, 1.0f) : 0.0f;
          // The shrink happens inside P, so this plane must be summed into the output before the
          // next channel's split reuses P.
          Wk[i] = g * Wk[i];
        }
      });
    }
    // The plane summed back as wavelet::reconstruct does, straight into the output.
    const std::span<float> o = out.plane_mut(c);
    par::for_chunks(std::min(n, P.residual.size()), denoise_sample_chunk,
                    [&](std::size_t b, std::size_t e) {
                      // The output was allocated for overwriting, so the residual is assigned
                      // first and the layers are added to it afterwards.
                      for (std::size_t i = b; i < e; ++i) o[i] = P.residual[i];
                      for (const std::vector<float>& layer : P.layers) {
                        const std::size_t end = std::min(e, layer.size());
                        for (std::size_t i = b; i < end; ++i) o[i] = layer[i] + o[i];
                      }
                    });
  }
  return out;
}

float measured_strength(const EnvLookup& env) {
  const auto v = env_number(env, "NIGHTLOOM_MEASURED_STRENGTH");
  // Zero and negative numbers are returned as they are; measured_denoise_stage reads them as off.
  if (!v || std::isnan(*v)) return 1.5f;
  return *v;
}

ImageBuf measured_denoise_stage(const ImageBuf& result, const HalfStackInputs& in, const EnvLookup& env) {
  // The null tests come first because the shape comparison dereferences both pointers.
  if (in.working_copy == nullptr || in.half_difference == nullptr ||
      !same_shape(*in.working_copy, *in.half_difference)) {
    return result.clone();
  }
  const float strength = measured_strength(env);
  // Tested before the half stacks are built, so a disabled stage skips both finishing runs.
  if (!(strength > 0.0f)) return result.clone();
  const ImageBuf plus = processed_half_stack(in, 1.0f);
  ImageBuf D = processed_half_stack(in, -1.0f);
  const std::size_t n = std::min(plus.data.size(), D.data.size());
  std::span<float> d = D.data;
  const std::span<const float> p = plus.data;
  par::for_chunks(n, denoise_sample_chunk, [&](std::size_t b, std::size_t e) {
    // Finished halves of 0.52 and 0.48 leave a noise sample of 0.02. The minus half is overwritten
    // with the result, which saves another picture.
    for (std::size_t i = b; i < e; ++i) d[i] = (p[i] - d[i]) * 0.5f;
  });
  D.width = plus.width;
  D.height = plus.height;
  D.channels = plus.channels;
  return measured_denoise(result, D, strength);
}

}  // namespace nightloom::planetary

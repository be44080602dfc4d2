/*
 * Shrinks pictures by averaging square blocks and renders them as PNG data URLs, both for a
 * deep-sky stack that grows frame by frame and for intermediate planetary stacks. block_factor
 * fixes the geometry and block_sum reads the samples for both. A deep-sky frame reaches the
 * running sums directly through add, or in two steps through share_of and then add of the share.
 * averaged divides a copy by the total weight, snapshot renders that copy and records time and
 * frame count, and due judges by those two records. The planetary function keeps no sums and works
 * on the picture of each call.
 */
#include "pipeline/stack/live_preview.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/export/png_data_url.hpp"
#include "engine/finishing/stretch.hpp"
#include "engine/pixels/blur.hpp"
#include "engine/planetary/disc_levels.hpp"
#include "pipeline/stack/frame_pass.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {
namespace {

// For 6000 x 4000 the ratio is 6000 / 1280 = 4.6875, so the factor is 5 and the preview 1200 x
// 800. The lower bound of 1 keeps small and zero-sized pictures from giving ceil_div a zero
// divisor.
std::uint64_t block_factor(std::uint64_t width, std::uint64_t height) {
  const float ratio = static_cast<float>(std::max(width, height)) / static_cast<float>(preview_longest_edge);
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(ratio)), 1);
}

// Rounding up gives a cut-off last block its own pixel: 4001 rows at factor 5 make 801 preview
// rows, the last fed by one source row. Adding the remainder test, rather than b - 1 to a, cannot
// overflow.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

/// The finite samples of preview block (i, j) of a w x h plane with block
/// side f, each taken as v * gain + offset in single precision, summed in
/// double precision.
struct BlockSum {
  double sum = 0.0;
  // Kept beside the sum because clipped edge blocks and skipped samples make the divisor differ
  // from f * f.
  std::uint64_t count = 0;
};
BlockSum block_sum(const float* plane, std::uint64_t w, std::uint64_t h, std::uint64_t f, std::uint64_t i,
                   std::uint64_t j, float gain, float offset) {
  BlockSum s;
  const std::uint64_t y1 = std::min((i + 1) * f, h);
  const std::uint64_t x1 = std::min((j + 1) * f, w);
  for (std::uint64_t y = i * f; y < y1; ++y) {
    const float* row = plane + y * w;
    for (std::uint64_t x = j * f; x < x1; ++x) {
      const float v = row[x];
      // One NaN let through would spoil its pixel in the running sums for every later frame.
      if (!std::isfinite(v)) continue;
      s.sum += static_cast<double>(v * gain + offset);
      ++s.count;
    }
  }
  return s;
}

}  // namespace

// An empty clock is replaced here, since calling an empty std::function throws. sums_ gets its
// final size in the body; add of a share later compares against that size.
LivePreview::LivePreview(std::uint64_t width, std::uint64_t height, std::uint64_t channels, PreviewClock clock)
    : factor_(block_factor(width, height)),
      channels_(channels),
      source_width_(width),
      source_height_(height),
      clock_(clock ? std::move(clock) : PreviewClock([] { return std::chrono::steady_clock::now(); })) {
  preview_width_ = ceil_div(width, factor_);
  preview_height_ = ceil_div(height, factor_);
  sums_.assign(channels_ * preview_width_ * preview_height_, 0.0);
}

void LivePreview::add(const ImageBuf& frame, float offset, float gain, float weight) {
  // A refused frame changes neither weight nor count, so it cannot make a snapshot due.
  if (!(std::isfinite(weight) && weight > 0.0f)) return;
  if (frame.channels != channels_ || frame.width != source_width_ || frame.height != source_height_ ||
      frame.data.size() != frame.width * frame.height * frame.channels) {
    return;
  }
  const std::uint64_t f = factor_;
  const std::uint64_t pw = preview_width_;
  const std::uint64_t ph = preview_height_;
  const std::uint64_t w = source_width_;
  const std::uint64_t h = source_height_;
  const double wd = static_cast<double>(weight);
  for (std::size_t c = 0; c < channels_; ++c) {
    const std::span<const float> plane = frame.plane(c);
    double* out = sums_.data() + c * pw * ph;
    // Each task writes only its own preview rows, so the sums need no lock. pw * f * f is about
    // the number of source samples behind one preview row.
    par::for_rows(ph, pw * f * f, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) {
        for (std::size_t j = 0; j < pw; ++j) {
          const BlockSum b = block_sum(plane.data(), w, h, f, i, j, gain, offset);
          // A block of 20 finite samples summing to 4.0 has mean 0.2; with weight 2 it adds 0.4.
          if (b.count > 0) out[i * pw + j] += b.sum * wd / static_cast<double>(b.count);
        }
      }
    });
  }
  total_weight_ += weight;
  frames_added_ += 1;
}

// Mirrors add with the same checks and arithmetic, but writes into its own buffer. A refused frame
// returns with weight 0, which add of a share turns away.
PreviewShare LivePreview::share_of(const ImageBuf& frame, float offset, float gain, float weight) const {
  PreviewShare share;
  if (!(std::isfinite(weight) && weight > 0.0f)) return share;
  if (frame.channels != channels_ || frame.width != source_width_ || frame.height != source_height_ ||
      frame.data.size() != frame.width * frame.height * frame.channels) {
    return share;
  }
  const std::uint64_t f = factor_;
  const std::uint64_t pw = preview_width_;
  const std::uint64_t ph = preview_height_;
  const std::uint64_t w = source_width_;
  const std::uint64_t h = source_height_;
  const double wd = static_cast<double>(weight);
  share.weight = weight;
  share.terms.resize(sums_.size());
  for (std::size_t c = 0; c < channels_; ++c) {
    const std::span<const float> plane = frame.plane(c);
    double* out = share.terms.data() + c * pw * ph;
    par::for_rows(ph, pw * f * f, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) {
        for (std::size_t j = 0; j < pw; ++j) {
          const BlockSum b = block_sum(plane.data(), w, h, f, i, j, gain, offset);
          out[i * pw + j] = b.count > 0 ? b.sum * wd / static_cast<double>(b.count)
                                        : std::numeric_limits<double>::quiet_NaN();
        }
      }
    });
  }
  return share;
}

// Floating-point sums depend on the order of addition, so shares must be added in a fixed order
// for repeatable bits.
void LivePreview::add(const PreviewShare& share) {
  if (share.terms.size() != sums_.size() || !(share.weight > 0.0f)) return;
  par::for_chunks(sums_.size(), par::min_band_samples, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      if (!std::isnan(share.terms[k])) sums_[k] += share.terms[k];
    }
  });
  total_weight_ += share.weight;
  frames_added_ += 1;
}

std::optional<ImageBuf> LivePreview::averaged() const {
  if (!(total_weight_ > 0.0f)) return std::nullopt;
  ImageBuf image = ImageBuf::for_overwrite(preview_width_, preview_height_, channels_);
  const double scale = 1.0 / static_cast<double>(total_weight_);
  par::for_chunks(sums_.size(), par::min_band_samples, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) image.data[i] = static_cast<float>(sums_[i] * scale);
  });
  if (channels_ >= 3) {
    const float m0 = imagebuf::plane_median_positive(image, 0);
    const float m1 = imagebuf::plane_median_positive(image, 1);
    const float m2 = imagebuf::plane_median_positive(image, 2);
    // All three medians must clear the floor, or no channel is scaled. Medians of 0.10, 0.20 and
    // 0.05 give red 0.20 / 0.10 = 2 and blue 0.20 / 0.05 = 4, clamped to 2. Only the copy is
    // scaled, so the correction does not build up.
    if (m0 > 1e-6f && m1 > 1e-6f && m2 > 1e-6f) {
      const float g0 = std::clamp(m1 / m0, 0.5f, 2.0f);
      const float g2 = std::clamp(m1 / m2, 0.5f, 2.0f);
      for (float& v : image.plane_mut(0)) v *= g0;
      for (float& v : image.plane_mut(2)) v *= g2;
    }
  }
  return image;
}

std::optional<std::string> LivePreview::snapshot() {
  auto image = averaged();
  if (!image) return std::nullopt;
  const auto params = stretch::fit_stretch(*image, false, 0.16f, 0.5f, 0.0f);
  const ImageBuf stretched = stretch::apply_stretch(*image, params);
  auto url = exporting::encode_png_data_url(stretched, static_cast<std::uint32_t>(preview_longest_edge));
  if (!url) return std::nullopt;
  // Both records are set only after a successful encoding, so a failed one stays due. The interval
  // counts from the end of rendering.
  snapshot_time_ = clock_();
  frames_at_snapshot_ = frames_added_;
  return std::move(*url);
}

bool LivePreview::due() const {
  if (!has_new_frames()) return false;
  if (!snapshot_time_) return true;
  return clock_() - *snapshot_time_ >= preview_interval;
}

// An empty picture, or one whose sample count contradicts its dimensions, gives an empty result,
// which the planetary snapshot tests for before sharpening.
ImageBuf block_average_preview(const ImageBuf& image) {
  const std::uint64_t w = image.width, h = image.height;
  if (w == 0 || h == 0 || image.channels == 0 || image.data.size() != w * h * image.channels) return {};
  const std::uint64_t f = block_factor(w, h);
  const std::uint64_t pw = ceil_div(w, f), ph = ceil_div(h, f);
  ImageBuf out = ImageBuf::for_overwrite(pw, ph, image.channels);
  for (std::size_t c = 0; c < image.channels; ++c) {
    const std::span<const float> plane = image.plane(c);
    float* dst = out.data.data() + c * pw * ph;
    par::for_rows(ph, pw * f * f, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) {
        for (std::size_t j = 0; j < pw; ++j) {
          const BlockSum b = block_sum(plane.data(), w, h, f, i, j, 1.0f, 0.0f);
          dst[i * pw + j] = b.count > 0 ? static_cast<float>(b.sum / static_cast<double>(b.count)) : 0.0f;
        }
      }
    });
  }
  return out;
}

void planetary_preview_snapshot(PlanetaryPreview& context, const ImageBuf& image, std::uint64_t frames) {
  const auto now = [&] { return context.clock ? context.clock() : std::chrono::steady_clock::now(); };
  ImageBuf picture = planetary::stretch_to_disc(block_average_preview(image), context.disc_mode);
  if (context.sharpen && picture.width > 0 && picture.height > 0) {
    // Luminance and blur are taken before any channel changes, so each channel receives the same
    // detail: 0.50 against a blurred 0.45 adds 0.04.
    const std::vector<float> lum = imagebuf::luminance(picture);
    const std::vector<float> blurred = planetary::gaussian_blur(lum, picture.width, picture.height, 1.2f);
    const std::size_t n = lum.size();
    for (std::size_t c = 0; c < picture.channels; ++c) {
      float* p = picture.data.data() + c * n;
      par::for_chunks(n, par::min_band_samples, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) p[i] = std::clamp(p[i] + (lum[i] - blurred[i]) * 0.8f, 0.0f, 1.0f);
      });
    }
  }
  auto url = exporting::encode_png_data_url(picture, static_cast<std::uint32_t>(preview_longest_edge));
  if (url && context.job != nullptr) publish_preview(*context.job, std::move(*url), frames, context.preview_frame_base);
  // The lock covers just the time stamp; rendering and publishing happen outside it.
  std::lock_guard lock(context.mutex);
  context.last_update = now();
}

}  // namespace nightloom::pipeline

/*
 * Builds the small pictures shown while a job runs. LivePreview folds each stacked frame straight
 * into block sums at preview size, so no full-size sum is held; averaged() divides them by the
 * total weight, and snapshot() stretches and encodes the result, then records the time and frame
 * count that due() compares against. The planetary path shares the block size rule but starts from
 * a single picture: it block-averages, stretches, optionally sharpens, encodes and publishes it.
 */
#include "pipeline/live_preview.hpp"

#include <algorithm>
#include <cmath>

#include "engine/export/png_data_url.hpp"
#include "engine/finishing/stretch.hpp"
#include "engine/pixels/blur.hpp"
#include "engine/planetary/disc_levels.hpp"
#include "pipeline/frame_pass.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {
namespace {

std::uint64_t block_factor(std::uint64_t width, std::uint64_t height) {
  const float ratio = static_cast<float>(std::max(width, height)) / static_cast<float>(preview_longest_edge);
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(ratio)), 1);
}

// A partly filled last block counts as a whole one: 10 samples in blocks of 4 give 3. `b` must not
// be 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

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

// Each preview sample gains the mean of its block's finite samples, after gain and offset, times
// the frame's weight. A frame whose weight is not finite and above 0, or whose shape differs from
// the constructor's, is ignored and counts neither in the total weight nor in the frame count.
void LivePreview::add(const ImageBuf& frame, float offset, float gain, float weight) {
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
    par::for_rows(ph, pw * f * f, [&](std::size_t i0, std::size_t i1) {
      for (std::size_t i = i0; i < i1; ++i) {
        const std::uint64_t y1 = std::min((i + 1) * f, h);
        for (std::size_t j = 0; j < pw; ++j) {
          // Blocks at the right and bottom edges may be cut short: with width 5 and factor 2 the
          // third block holds only x = 4. Dividing by k, the samples really counted, keeps such
          // blocks as bright as full ones.
          const std::uint64_t x1 = std::min((j + 1) * f, w);
          double sum = 0.0;
          std::uint64_t k = 0;
          for (std::uint64_t y = i * f; y < y1; ++y) {
            const float* row = plane.data() + y * w;
            for (std::uint64_t x = j * f; x < x1; ++x) {
              const float v = row[x];
              if (!std::isfinite(v)) continue;
              sum += static_cast<double>(v * gain + offset);
              ++k;
            }
          }
          if (k > 0) out[i * pw + j] += sum * wd / static_cast<double>(k);
        }
      }
    });
  }
  total_weight_ += weight;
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
    // Channels 0 and 2 are scaled towards channel 1's median, by at most a factor of 2 either way:
    // medians 0.1, 0.2 and 0.25 give g0 = 2 and g2 = 0.8. A median near 0 would make the ratios
    // meaningless, so then nothing is balanced.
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
  // Set only after a successful encode, so a failed snapshot leaves due() answering as if it had
  // not been tried.
  snapshot_time_ = clock_();
  frames_at_snapshot_ = frames_added_;
  return std::move(*url);
}

bool LivePreview::due() const {
  if (frames_added_ == 0 || frames_added_ == frames_at_snapshot_) return false;
  // The first snapshot is due with the first frame; later ones need both a new frame and the
  // elapsed interval.
  if (!snapshot_time_) return true;
  return clock_() - *snapshot_time_ >= preview_interval;
}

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
        const std::uint64_t y1 = std::min((i + 1) * f, h);
        for (std::size_t j = 0; j < pw; ++j) {
          const std::uint64_t x1 = std::min((j + 1) * f, w);
          double sum = 0.0;
          std::uint64_t k = 0;
          for (std::uint64_t y = i * f; y < y1; ++y) {
            const float* row = plane.data() + y * w;
            for (std::uint64_t x = j * f; x < x1; ++x) {
              if (!std::isfinite(row[x])) continue;
              sum += static_cast<double>(row[x]);
              ++k;
            }
          }
          dst[i * pw + j] = k > 0 ? static_cast<float>(sum / static_cast<double>(k)) : 0.0f;
        }
      }
    });
  }
  return out;
}

void planetary_preview_snapshot(PlanetaryPreview& context, const ImageBuf& image, std::uint64_t frames) {
  const auto now = [&] { return context.clock ? context.clock() : std::chrono::steady_clock::now(); };
  ImageBuf picture = planetary::stretch_to_disc(block_average_preview(image));
  if (context.sharpen && picture.width > 0 && picture.height > 0) {
    // Luminance and blur are taken once, before a channel changes, and the same difference is
    // added to each channel: a sample of 0.5 where the luminance is 0.6 and its blur 0.5 becomes
    // 0.5 + 0.1 * 0.8 = 0.58.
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
  std::lock_guard lock(context.mutex);
  context.last_update = now();
}

}  // namespace nightloom::pipeline

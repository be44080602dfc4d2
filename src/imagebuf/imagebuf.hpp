// The one picture type of the system and the small pixel operations that
// live with it.
//
// Samples are 32-bit floats, planar: plane c occupies [c*w*h, (c+1)*w*h),
// rows top to bottom, each row left to right. Readers scale so that the
// source format's white point is 1.0; nothing here clamps unless it says so,
// and samples may be outside 0..1 or non-finite between steps.
//
// An ImageBuf owns its samples; a copy is a deep copy (use clone() to make
// that visible at the call site). A step that writes every sample of its
// output asks for it with for_overwrite(), which skips the zero-fill.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "util/overwrite_buffer.hpp"

namespace nightloom {

namespace stars {
struct BackgroundGrid;
}

/// The samples of an ImageBuf. Growing it by size alone (the size
/// constructor, resize) leaves the new samples unset; they must be written
/// before they are read. It converts to and compares with a plain
/// std::vector<float> for callers that hold one (a conversion copies).
class SampleVector : public util::OverwriteVector<float> {
 public:
  using Base = util::OverwriteVector<float>;
  using Base::Base;
  SampleVector() = default;
  SampleVector(const std::vector<float>& samples)  // NOLINT(google-explicit-constructor)
      : Base(samples.begin(), samples.end()) {}
  operator std::vector<float>() const { return {begin(), end()}; }  // NOLINT(google-explicit-constructor)
  friend bool operator==(const SampleVector& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
};

struct ImageBuf {
  SampleVector data;
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t channels = 0;

  ImageBuf() = default;
  /// A zero-filled picture.
  ImageBuf(std::size_t w, std::size_t h, std::size_t c) : data(w * h * c, 0.0f), width(w), height(h), channels(c) {}
  /// Takes ownership of samples laid out as described above (size must be
  /// w*h*c); a plain std::vector<float> is copied.
  ImageBuf(SampleVector samples, std::size_t w, std::size_t h, std::size_t c)
      : data(std::move(samples)), width(w), height(h), channels(c) {}

  /// A picture whose samples are unset: for a caller that writes every one
  /// before anything reads it (no zero-fill, no serial first touch).
  [[nodiscard]] static ImageBuf for_overwrite(std::size_t w, std::size_t h, std::size_t c) {
    return ImageBuf(SampleVector(w * h * c), w, h, c);
  }

  [[nodiscard]] ImageBuf clone() const { return *this; }

  [[nodiscard]] std::size_t plane_size() const noexcept { return width * height; }
  [[nodiscard]] bool empty() const noexcept { return data.empty(); }

  /// Read-only view of the w*h samples of plane c.
  [[nodiscard]] std::span<const float> plane(std::size_t c) const;
  /// Writable view of the w*h samples of plane c.
  [[nodiscard]] std::span<float> plane_mut(std::size_t c);

  /// Sample (x, y) of plane c, unchecked.
  [[nodiscard]] float at(std::size_t c, std::size_t x, std::size_t y) const noexcept {
    return data[c * width * height + y * width + x];
  }
  [[nodiscard]] float& at(std::size_t c, std::size_t x, std::size_t y) noexcept {
    return data[c * width * height + y * width + x];
  }

  /// Three planes, each a copy of plane 0.
  [[nodiscard]] ImageBuf mono_to_rgb() const;
  /// Lanczos-3 resampling of every plane to the new size, then clamped to
  /// 0..1 (NaN stays); the same size gives an exact, unclamped copy.
  [[nodiscard]] ImageBuf resize_clamped(std::size_t new_width, std::size_t new_height) const;
  /// Bilinear sample of plane c at (x, y), coordinates clamped to the picture.
  [[nodiscard]] float sample_bilinear(std::size_t c, float x, float y) const;
  /// Catmull-Rom bicubic sample of plane c at (x, y), coordinates and taps clamped.
  [[nodiscard]] float sample_bicubic(std::size_t c, float x, float y) const;
};

/// Output centre, source centre, shift, scale and turn of a similarity warp.
struct SimilarityWarp {
  float out_centre_x = 0;
  float out_centre_y = 0;
  float src_centre_x = 0;
  float src_centre_y = 0;
  float shift_x = 0;
  float shift_y = 0;
  float scale = 1;
  float angle_deg = 0;
};

/// Every sample becomes 0 below 0 and 1 above 1; NaN stays. In place, on the pool.
void clamp01_par(std::span<float> samples);

/// The sky-level plane of the grid's picture size: the grid sampled at every pixel centre.
[[nodiscard]] std::vector<float> grid_to_plane_par(const stars::BackgroundGrid& grid);

namespace imagebuf {

/// The grey plane: (R*0.2126 + G*0.7152) + B*0.0722 per pixel, or a copy of a grey picture.
[[nodiscard]] std::vector<float> luminance(const ImageBuf& image);

/// The grey value of one pixel, in this order of operations.
[[nodiscard]] inline float luminance_of(float r, float g, float b) noexcept {
  const float rr = r * 0.2126f;
  const float gg = g * 0.7152f;
  const float bb = b * 0.0722f;
  return (rr + gg) + bb;
}

/// The grey plane without a copy where one is not needed: a grey picture's
/// own first plane, else `luminance` written into `scratch` (resized, not
/// cleared first). The span lives as long as the picture and the scratch.
[[nodiscard]] std::span<const float> luminance_plane(const ImageBuf& image, util::OverwriteVector<float>& scratch);

/// The grey plane of a picture of two or more planes (a two-plane picture
/// counts its second plane as blue too) written into `out` (width*height
/// samples, not read first); false, writing nothing, for any other shape.
bool luminance_into(const ImageBuf& image, std::span<float> out);

/// Similarity warp of `image`; points that fall outside it come from
/// `fallback` scaled to the output size.
[[nodiscard]] ImageBuf warp_similarity(const ImageBuf& image, const SimilarityWarp& warp,
                                       const ImageBuf& fallback);

/// v -> max(level + (v - level)*gain, 0) per sample (NaN becomes 0). In place, on the pool.
void scale_about_level(std::span<float> samples, float level, float gain);

/// 80th percentile of every third finite sample of plane c (0 when none).
[[nodiscard]] float plane_percentile80(const ImageBuf& image, std::size_t c);
/// Upper median of every third sample of plane c that is finite and above 0 (0 when none).
[[nodiscard]] float plane_median_positive(const ImageBuf& image, std::size_t c);
/// Upper median of the strided samples of plane c under a mask (> 0.5) that
/// are finite and not zero; none for a mask of the wrong length or fewer than 256 values.
[[nodiscard]] std::optional<float> masked_plane_median(const ImageBuf& image, std::size_t c,
                                                       std::span<const float> mask);
/// Upper median of the tile sky levels of plane c (0 when there are none).
[[nodiscard]] float plane_sky_median(const ImageBuf& image, std::size_t c);

}  // namespace imagebuf
}  // namespace nightloom

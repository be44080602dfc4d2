/*
 * Shifts the red and blue planes of a stack back onto green, and works out which rectangle about
 * nine tenths of the frames covered. For the shift, the planes are normalised by the statistics of
 * the disc box, matched against green by a block search and warped from the original samples. For
 * the rectangle, per-frame offsets give a covered span on each axis, which is trimmed, tested for
 * usefulness and scaled to output pixels. A last check ties that rectangle to the picture size it
 * was made for. The two paths share no state.
 */
#include "engine/planetary/dispersion_coverage.hpp"

#include <algorithm>
#include <cmath>

#include "engine/planetary/frame_alignment.hpp"
#include "engine/planetary/frame_resampling.hpp"
#include "util/numeric.hpp"

namespace nightloom::planetary {
namespace {

/// Dispersion is searched this far (pixels) round no shift.
constexpr std::int64_t dispersion_radius_px = 6;
/// Channels closer than this everywhere make a grey picture.
constexpr float grey_tolerance = 1e-6f;

// Reads three planes without a size check, so the caller tests the sample count first. The negated
// comparisons make a NaN count as a difference, so such a picture is not grey.
bool is_grey_picture(const ImageBuf& p) {
  const std::size_t n = p.plane_size();
  const float* r = p.data.data();
  const float* g = r + n;
  const float* b = g + n;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(std::fabs(r[i] - g[i]) <= grey_tolerance) || !(std::fabs(g[i] - b[i]) <= grey_tolerance)) {
      return false;
    }
  }
  return true;
}

// The crop and its later size check both go through this, so NaN and factors below 1 become 1 in
// both and the sizes agree.
float scale_of(float upscale) { return std::isnan(upscale) ? 1.0f : std::max(upscale, 1.0f); }

}  // namespace

std::vector<float> normalise_in_box(std::span<const float> plane, std::size_t width,
                                    std::size_t height, const CropRect& box) {
  std::vector<float> out(plane.begin(), plane.end());
  const std::size_t x1 = std::min(box.x1, width), y1 = std::min(box.y1, height);
  // An empty box or a short plane returns the samples as they came, not normalised.
  if (box.x0 >= x1 || box.y0 >= y1 || plane.size() < width * height) return out;
  double sum = 0.0;
  for (std::size_t y = box.y0; y < y1; ++y) {
    for (std::size_t x = box.x0; x < x1; ++x) sum += plane[y * width + x];
  }
  const double count = static_cast<double>((x1 - box.x0) * (y1 - box.y0));
  const auto m = static_cast<float>(sum / count);
  double sq = 0.0;
  for (std::size_t y = box.y0; y < y1; ++y) {
    for (std::size_t x = box.x0; x < x1; ++x) {
      const double d = static_cast<double>(plane[y * width + x]) - m;
      sq += d * d;
    }
  }
  // A flat box has zero deviation; the floor keeps the division below defined.
  const float s = num::fmax_nan(static_cast<float>(std::sqrt(sq / count)), 1e-6f);
  for (float& v : out) v = (v - m) / s;
  return out;
}

std::pair<ImageBuf, DispersionOffsets> measure_dispersion(const ImageBuf& picture, DiscMode mode) {
  DispersionOffsets offsets{};
  if (picture.channels < 3 || picture.data.size() < picture.plane_size() * 3 ||
      is_grey_picture(picture)) {
    return {picture.clone(), offsets};
  }
  const std::size_t w = picture.width, h = picture.height;
  const SubjectBox b = find_disc_box(picture.plane(1), w, h, mode);
  const CropRect box{b.x0, b.y0, b.x1, b.y1};
  const std::vector<float> green = normalise_in_box(picture.plane(1), w, h, box);
  ImageBuf out = picture.clone();
  // Green is the reference, so its slots 2 and 3 stay zero; red fills 0 and 1, blue 4 and 5.
  for (const std::size_t c : {std::size_t{0}, std::size_t{2}}) {
    const std::vector<float> plane = normalise_in_box(picture.plane(c), w, h, box);
    const BlockMatch m = block_search(green, plane, w, h, box, {0.0f, 0.0f}, dispersion_radius_px,
                                      Refine::zero_if_undefined);
    offsets[c * 2] = m.dx;
    offsets[c * 2 + 1] = m.dy;
    // The offsets are reported even when they are too small to be worth a warp, so a non-zero
    // offset does not prove that the plane was moved.
    if (std::fabs(m.dx) >= min_shift_px || std::fabs(m.dy) >= min_shift_px) {
      const ImageBuf one(SampleVector(std::vector<float>(picture.plane(c).begin(),
                                                         picture.plane(c).end())),
                         w, h, 1);
      const ImageBuf moved = warp_frame(one, m.dx, m.dy);
      std::copy(moved.data.begin(), moved.data.end(), out.plane_mut(c).begin());
    }
  }
  return {std::move(out), offsets};
}

// Sorts the first and the end position each frame covers and picks the k-th strictest demand that
// still leaves k frames covering that side. With length 100, share 0.9, nine offsets of -3 and one
// of -20, k is 9 and the result is (3, 100): the outlier is ignored.
std::pair<float, float> coverage_span(std::span<const float> offsets, float share,
                                      std::size_t length) {
  const auto s = static_cast<float>(length);
  const std::size_t n = offsets.size();
  if (n == 0) return {0.0f, s};
  std::vector<float> low(n), high(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float d = offsets[i];
    // A frame with offset d covers -d to s - d, cut to the reference. A NaN offset counts as full
    // cover and does not narrow the span.
    low[i] = std::isnan(d) ? 0.0f : std::max(-d, 0.0f);
    high[i] = std::isnan(d) ? s : std::min(s - d, s);
  }
  std::sort(low.begin(), low.end(), num::TotalOrderLess{});
  std::sort(high.begin(), high.end(), num::TotalOrderLess{});
  std::size_t k = std::min<std::size_t>(
      num::sat_cast<std::size_t>(std::ceil(share * static_cast<float>(n))), n);
  // At least one frame must count, or k - 1 would wrap round.
  if (k == 0) k = 1;
  return {low[k - 1], high[n - k]};
}

std::optional<CropRect> coverage_crop(std::span<const std::array<float, 2>> offsets,
                                      std::size_t width, std::size_t height, float upscale) {
  if (offsets.size() < 4 || width < 16 || height < 16) return std::nullopt;
  std::vector<float> dx(offsets.size()), dy(offsets.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    dx[i] = offsets[i][0];
    dy[i] = offsets[i][1];
  }
  const auto [lo_x, hi_x] = coverage_span(dx, 0.9f, width);
  const auto [lo_y, hi_y] = coverage_span(dy, 0.9f, height);
  const auto fw = static_cast<float>(width), fh = static_cast<float>(height);
  // A side that lost cover gives up two more pixels as a margin; an untouched side stays on the
  // border.
  const float left = lo_x > 0.0f ? lo_x + 2.0f : 0.0f;
  const float right = hi_x < fw ? hi_x - 2.0f : fw;
  const float top = lo_y > 0.0f ? lo_y + 2.0f : 0.0f;
  const float bottom = hi_y < fh ? hi_y - 2.0f : fh;
  const float sx = (left + (fw - right)) / fw;
  const float sy = (top + (fh - bottom)) / fh;
  // Small losses are not worth a crop: a width of 1000 with 52 columns lost gives 0.052, and if
  // the height is also below 0.08 nothing is cut.
  if (sx < 0.08f && sy < 0.08f) return std::nullopt;
  if (!(right > left) || !(bottom > top)) return std::nullopt;
  // Keeping at least half the area also keeps at least half of each side, so the starts found
  // below stay clear of the far border.
  if ((right - left) * (bottom - top) < fw * fh / 2.0f) return std::nullopt;
  const float j = scale_of(upscale);
  const std::size_t ow = num::round_sat<std::size_t>(j * fw);
  const std::size_t oh = num::round_sat<std::size_t>(j * fh);
  CropRect r;
  // Starts round up and ends round down so that no partly covered pixel gets in: at upscale 1.5, 5
  // to 95 becomes 8 to 142.
  r.x0 = std::min(ow, num::sat_cast<std::size_t>(std::ceil(j * left)));
  r.y0 = std::min(oh, num::sat_cast<std::size_t>(std::ceil(j * top)));
  r.x1 = num::clamp(num::sat_cast<std::size_t>(std::floor(j * right)), r.x0 + 1, ow);
  r.y1 = num::clamp(num::sat_cast<std::size_t>(std::floor(j * bottom)), r.y0 + 1, oh);
  return r;
}

std::optional<CropRect> fit_coverage_crop(std::optional<CropRect> crop, std::size_t picture_width,
                                          std::size_t picture_height, std::size_t width,
                                          std::size_t height, float upscale) {
  if (!crop) return std::nullopt;
  const float j = scale_of(upscale);
  // The rectangle is in pixels of the upscaled grid, so the same rounding as in coverage_crop must
  // reproduce the picture's size; otherwise it would cut in the wrong place.
  if (picture_width != num::round_sat<std::size_t>(j * static_cast<float>(width)) ||
      picture_height != num::round_sat<std::size_t>(j * static_cast<float>(height))) {
    return std::nullopt;
  }
  return crop;
}

}  // namespace nightloom::planetary

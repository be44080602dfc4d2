/*
 * Chooses which rectangle of a picture to keep and copies it out. One route peels edge lines by a
 * low-coverage mask and returns only the rectangle, without touching any samples. The other marks
 * the pixels finite in every channel, searches the largest rectangle of them and passes it to the
 * shared copying function itself. The source picture is only read, and no state survives a call.
 */
#include "engine/stacking/coverage_crop.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace nightloom::stack {

CropRect coverage_crop(std::span<const std::uint8_t> mask, std::size_t width, std::size_t height,
                       float threshold) {
  const CropRect full{0, 0, width, height};
  if (width == 0 || height == 0 || mask.size() != width * height) return full;
  if (width == 1 || height == 1) return full;

  CropRect r = full;
  // Fixed from the original size, not the shrinking rectangle: 100 columns allow 12 off each side,
  // and a width under 8 allows none.
  const std::size_t column_limit = width / 8;
  const std::size_t row_limit = height / 8;
  // Lines removed so far per side: left, right, top, bottom.
  std::array<std::size_t, 4> removed{};
  const std::array<std::size_t, 4> limit{column_limit, column_limit, row_limit, row_limit};

  // Sums only the rows still kept, so a bad corner already peeled off with another side no longer
  // counts here. That is why all four shares are measured again after every cut.
  const auto column_share = [&](std::size_t x) {
    std::uint64_t sum = 0;
    for (std::size_t y = r.top; y < r.bottom; ++y) sum += mask[y * width + x];
    return static_cast<float>(sum) / static_cast<float>(r.bottom - r.top);
  };
  const auto row_share = [&](std::size_t y) {
    std::uint64_t sum = 0;
    const std::uint8_t* row = mask.data() + y * width;
    for (std::size_t x = r.left; x < r.right; ++x) sum += row[x];
    return static_cast<float>(sum) / static_cast<float>(r.right - r.left);
  };

  while (r.right - r.left >= 2) {
    const std::array<float, 4> share{column_share(r.left), column_share(r.right - 1),
                                     row_share(r.top), row_share(r.bottom - 1)};
    int best = -1;
    for (int side = 0; side < 4; ++side) {
      // A side at its limit is passed over while the others may go on. The negated test also stops
      // all peeling when the threshold is NaN.
      if (removed[side] >= limit[side] || !(share[side] > threshold)) continue;
      // Strictly larger wins, so a tie stays with the earlier side.
      if (best < 0 || share[side] > share[best]) best = side;
    }
    if (best < 0) break;
    switch (best) {
      case 0:
        ++r.left;
        break;
      case 1:
        --r.right;
        break;
      case 2:
        ++r.top;
        break;
      default:
        --r.bottom;
        break;
    }
    ++removed[best];
    if (r.bottom - r.top < 2) break;
  }
  return r;
}

ImageBuf crop_to_rect(const ImageBuf& image, const CropRect& rect) {
  // Comparing sizes is enough to spot the full frame, because a rectangle inside the picture with
  // the same size can only start at (0, 0).
  if (rect.left >= rect.right || rect.top >= rect.bottom ||
      (rect.right - rect.left == image.width && rect.bottom - rect.top == image.height)) {
    return image.clone();
  }
  const std::size_t w = rect.right - rect.left;
  const std::size_t h = rect.bottom - rect.top;
  ImageBuf out = ImageBuf::for_overwrite(w, h, image.channels);
  float* dst = out.data.data();
  for (std::size_t c = 0; c < image.channels; ++c) {
    const std::span<const float> plane = image.plane(c);
    for (std::size_t y = rect.top; y < rect.bottom; ++y) {
      const float* row = plane.data() + y * image.width;
      // The write position runs on across rows and planes, so the loops must stay in channel, then
      // row order to fill the output without gaps.
      dst = std::copy(row + rect.left, row + rect.right, dst);
    }
  }
  return out;
}

std::optional<CoveredCrop> crop_to_largest_covered(const ImageBuf& image) {
  const std::size_t w = image.width, h = image.height;
  if (image.empty() || w == 0 || h == 0) return std::nullopt;

  // Valid pixel: finite in every channel.
  std::vector<std::uint8_t> valid(w * h, 1);
  for (std::size_t c = 0; c < image.channels; ++c) {
    const std::span<const float> plane = image.plane(c);
    for (std::size_t i = 0; i < w * h; ++i) {
      if (!std::isfinite(plane[i])) valid[i] = 0;
    }
  }
  std::uint64_t valid_count = 0;
  for (std::uint8_t v : valid) valid_count += v;

  // Largest all-valid rectangle: per row, the histogram of consecutive valid
  // pixels ending there, scanned with a stack of column indices.
  std::vector<std::size_t> heights(w, 0);
  std::vector<std::size_t> stack;
  stack.reserve(w + 1);
  std::uint64_t best_area = 0;
  CropRect best{};
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) heights[x] = valid[y * w + x] != 0 ? heights[x] + 1 : 0;
    stack.clear();
    // The extra step at x = w has height 0, which empties the stack and so measures rectangles
    // touching the right edge.
    for (std::size_t x = 0; x <= w; ++x) {
      const std::size_t current = x < w ? heights[x] : 0;
      // Heights 2, 3, 1: at x = 2 the 3 is popped with area 3 x 1, then the 2 with area 2 x 2,
      // reaching back to column 0.
      while (!stack.empty() && heights[stack.back()] > current) {
        const std::size_t height = heights[stack.back()];
        stack.pop_back();
        const std::size_t left = stack.empty() ? 0 : stack.back() + 1;
        const std::uint64_t area = static_cast<std::uint64_t>(height) * (x - left);
        if (area > best_area) {
          best_area = area;
          best = CropRect{left, y + 1 - height, x, y + 1};
        }
      }
      if (x < w) stack.push_back(x);
    }
  }
  if (best_area == 0 || best_area == static_cast<std::uint64_t>(w) * h ||
      best_area * 2 < valid_count) {
    return std::nullopt;
  }
  CoveredCrop out;
  out.image = crop_to_rect(image, best);
  out.rect = best;
  out.kept_share =
      static_cast<float>(best_area) / static_cast<float>(std::max<std::uint64_t>(valid_count, 1));
  return out;
}

}  // namespace nightloom::stack

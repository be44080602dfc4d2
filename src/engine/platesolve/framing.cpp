/*
 * Finds the largest bright patch in a picture and turns its box into a crop that gives it more of
 * the frame. The luminance is shrunk, blurred, thresholded against its own median and spread, and
 * split into connected patches, the biggest of which must pass size and density limits. Its box is
 * scaled back to full pixels and handed to the proposal step, which sizes and places the crop and
 * then decides whether it is worthwhile. Every refusal in that step returns the picture with a
 * note giving the reason.
 */
#include "engine/platesolve/framing.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "imagebuf/stats.hpp"
#include "util/parallel.hpp"

namespace nightloom::framing {

namespace {

/// Mean of the samples within +-r along each line (the window shrinks at
/// the ends), horizontally then vertically.
std::vector<float> box_blur(const std::vector<float>& plane, std::size_t w, std::size_t h, std::size_t r) {
  // Each window is summed afresh, so a NaN spoils just the windows that contain it; a running sum
  // would carry it along the rest of the line.
  std::vector<float> across(w * h);
  for (std::size_t y = 0; y < h; ++y) {
    const float* in = plane.data() + y * w;
    float* out = across.data() + y * w;
    for (std::size_t x = 0; x < w; ++x) {
      // Testing x against r first avoids unsigned wrap at the left edge. With r = 2, column 0
      // averages columns 0 to 2 and divides by 3, so edges are not darkened.
      const std::size_t lo = x >= r ? x - r : 0, hi = std::min(w - 1, x + r);
      float sum = 0.0f;
      for (std::size_t k = lo; k <= hi; ++k) sum += in[k];
      out[x] = sum / static_cast<float>(hi - lo + 1);
    }
  }
  std::vector<float> down(w * h);
  for (std::size_t y = 0; y < h; ++y) {
    const std::size_t lo = y >= r ? y - r : 0, hi = std::min(h - 1, y + r);
    for (std::size_t x = 0; x < w; ++x) {
      float sum = 0.0f;
      for (std::size_t k = lo; k <= hi; ++k) sum += across[k * w + x];
      down[y * w + x] = sum / static_cast<float>(hi - lo + 1);
    }
  }
  return down;
}

// The applied flag and both subject shares keep their defaults, which is how a caller tells a
// refusal from a crop.
FramingResult left_alone(const ImageBuf& image, std::string note) {
  FramingResult r;
  r.image = image;
  r.note = std::move(note);
  r.width = image.width;
  r.height = image.height;
  return r;
}

}  // namespace

std::optional<SubjectBox> locate_subject(const ImageBuf& image) {
  const std::size_t W = image.width, H = image.height;
  if (W == 0 || H == 0 || image.channels == 0) return std::nullopt;
  std::vector<float> lum = imagebuf::luminance(image);
  std::size_t w = W, h = H;
  std::vector<float> reduced;
  if (std::max(W, H) >= reduced_side + 1) {
    // Rounding up keeps the longer side within the limit: 6000 x 4000 gives blocks of 16 and a
    // reduced plane of 375 x 250.
    const std::size_t m = (std::max(W, H) + reduced_side - 1) / reduced_side;
    w = (W + m - 1) / m;
    h = (H + m - 1) / m;
    reduced.resize(w * h);
    par::for_rows(h, w * m * m, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t ry = y0; ry < y1; ++ry) {
        // Blocks at the right and bottom edges may be cut short, so the mean below divides by the
        // pixels really summed.
        const std::size_t ya = ry * m, yb = std::min(H, ya + m);
        for (std::size_t rx = 0; rx < w; ++rx) {
          const std::size_t xa = rx * m, xb = std::min(W, xa + m);
          float sum = 0.0f;
          for (std::size_t y = ya; y < yb; ++y)
            for (std::size_t x = xa; x < xb; ++x) sum += lum[y * W + x];
          reduced[ry * w + rx] = sum / static_cast<float>((yb - ya) * (xb - xa));
        }
      }
    });
  } else {
    reduced = std::move(lum);
  }
  // Tested after the reduction, so a long thin picture can fail as well: 6000 x 200 shrinks to a
  // height of 13.
  if (w < 16 || h < 16) return std::nullopt;

  // The radius follows the reduced size, with a floor of 2: a longer side of 384 gives 5, and one
  // of 100 gives 1.2, which is raised to 2.
  const auto r = static_cast<std::size_t>(
      std::max(std::round(static_cast<double>(std::max(w, h)) * 0.012), 2.0));
  const std::vector<float> blurred = box_blur(reduced, w, h, r);

  std::vector<float> finite;
  finite.reserve(blurred.size());
  for (const float v : blurred)
    if (std::isfinite(v)) finite.push_back(v);
  if (finite.empty()) return std::nullopt;
  const float median = stats::upper_median(finite);
  const float sigma = stats::mad_sigma(finite, median);
  // With a median of 0.1 and a spread of 0.01 a pixel must exceed 0.12. The blur has already
  // lowered single-pixel noise and small stars, which lets so low a limit work.
  const float threshold = median + 2.0f * std::max(sigma, 1e-9f);

  // 4-connected components of the mask in raster order of their first pixel.
  std::vector<std::uint8_t> seen(w * h, 0);
  // An explicit stack is used instead of recursion, whose depth could grow with the number of
  // pixels in a patch.
  std::vector<std::size_t> stack;
  std::size_t best_count = 0, c0 = 0, c1 = 0, r0 = 0, r1 = 0;
  for (std::size_t start = 0; start < w * h; ++start) {
    // The negated test leaves NaN pixels out of the mask, and the strict comparison leaves a
    // perfectly flat picture with no mask at all.
    if (seen[start] || !(blurred[start] > threshold)) continue;
    std::size_t count = 0, minx = w, maxx = 0, miny = h, maxy = 0;
    seen[start] = 1;
    stack.assign(1, start);
    while (!stack.empty()) {
      const std::size_t p = stack.back();
      stack.pop_back();
      ++count;
      const std::size_t x = p % w, y = p / w;
      minx = std::min(minx, x);
      maxx = std::max(maxx, x);
      miny = std::min(miny, y);
      maxy = std::max(maxy, y);
      const auto visit = [&](std::size_t q) {
        if (!seen[q] && blurred[q] > threshold) {
          // Marked when pushed, not when popped; otherwise two neighbours could push the same
          // pixel and it would be counted twice.
          seen[q] = 1;
          stack.push_back(q);
        }
      };
      // These edge tests stop the index from running on into the neighbouring row or outside the
      // plane.
      if (x > 0) visit(p - 1);
      if (x + 1 < w) visit(p + 1);
      if (y > 0) visit(p - w);
      if (y + 1 < h) visit(p + w);
    }
    // On equal counts the patch met first in raster order stays. The added 1 makes the upper
    // bounds exclusive.
    if (count > best_count) {
      best_count = count;
      c0 = minx;
      c1 = maxx + 1;
      r0 = miny;
      r1 = maxy + 1;
    }
  }
  if (best_count == 0) return std::nullopt;
  const double share = static_cast<double>(best_count) / static_cast<double>(w * h);
  const double fill = static_cast<double>(best_count) / static_cast<double>((c1 - c0) * (r1 - r0));
  // On a 384 x 256 plane the share limits admit 79 to 17694 pixels. The fill limit drops thin
  // slanting trails: 199 pixels stepping diagonally through a 100 x 100 box fill about 0.02 of it.
  if (!(share >= 0.0008 && share <= 0.18 && fill >= 0.1)) return std::nullopt;

  // The true ratio is used rather than the block size, because the reduced side was rounded up:
  // 385 px become 193 columns, a ratio of about 1.995.
  const float sx = static_cast<float>(W) / static_cast<float>(w);
  const float sy = static_cast<float>(H) / static_cast<float>(h);
  SubjectBox box;
  // Lower edges round down and upper edges round up, so the box does not lose part of the patch;
  // the upper ones are then limited to the picture in case the float product lands beyond it.
  box.x0 = static_cast<std::uint64_t>(std::floor(static_cast<float>(c0) * sx));
  box.y0 = static_cast<std::uint64_t>(std::floor(static_cast<float>(r0) * sy));
  box.x1 = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(static_cast<float>(c1) * sx)), W);
  box.y1 = std::min<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(static_cast<float>(r1) * sy)), H);
  return box;
}

FramingResult suggest_framing(const ImageBuf& image) { return propose_framing(image, locate_subject(image)); }

FramingResult propose_framing(const ImageBuf& image, const std::optional<SubjectBox>& subject) {
  if (!subject) {
    return left_alone(image,
                      "Framing left alone: no compact subject stands out from the field, so there is nothing to "
                      "centre on.");
  }
  const std::uint64_t W = image.width, H = image.height;
  // The box must have its upper edges at or beyond its lower ones, as locate_subject returns it,
  // since these unsigned differences would otherwise wrap.
  const float sw = static_cast<float>(subject->x1 - subject->x0);
  const float sh = static_cast<float>(subject->y1 - subject->y0);
  // At 2.2 times each side the subject fills about 45% of the crop's width and height, or some 21%
  // of its area, until the limits below change the shape.
  float cw = std::max(2.2f * sw, 1.0f), ch = std::max(2.2f * sh, 1.0f);
  if (cw / ch > 2.0f) {
    // The shorter side is widened, so no part of the subject is cut: a 500 x 100 subject asks for
    // 1100 x 220 and gets 1100 x 550.
    ch = cw / 2.0f;
  } else if (ch / cw > 2.0f) {
    cw = ch / 2.0f;
  }
  cw = std::min(cw, static_cast<float>(W));
  ch = std::min(ch, static_cast<float>(H));
  // Centres the crop on the subject and then slides it back inside the picture without shrinking
  // it. A subject at 100 to 300 with size 440 would start at -20, so it is placed at 0 to 440 and
  // sits off centre.
  const auto place = [](float lo_edge, float hi_edge, float size, float extent) {
    float left = (lo_edge + hi_edge) / 2.0f - size / 2.0f;
    if (left < 0.0f) left = 0.0f;
    const float last = std::max(extent - size, 0.0f);
    if (left > last) left = last;
    const auto a = static_cast<std::uint64_t>(std::round(left));
    const auto b = std::min(static_cast<std::uint64_t>(std::round(left + size)), static_cast<std::uint64_t>(extent));
    return std::pair{a, b};
  };
  const auto [X0, X1] = place(static_cast<float>(subject->x0), static_cast<float>(subject->x1), cw,
                              static_cast<float>(W));
  const auto [Y0, Y1] = place(static_cast<float>(subject->y0), static_cast<float>(subject->y1), ch,
                              static_cast<float>(H));
  if (X1 <= X0 || Y1 <= Y0) return left_alone(image, "Framing left alone: the composed crop was empty.");

  const std::uint64_t cw2 = X1 - X0, ch2 = Y1 - Y0;
  const double area = static_cast<double>(std::max<std::uint64_t>(W * H, 1));
  const double crop_area = static_cast<double>(std::max<std::uint64_t>(cw2 * ch2, 1));
  const double subject_area = static_cast<double>(sw) * static_cast<double>(sh);
  const double before = subject_area / area, after = subject_area / crop_area;
  const double zoom = std::sqrt(area / crop_area);
  // The zoom is a linear factor, so 1.25 means that the crop must leave at most 64% of the
  // picture's area.
  if (zoom < 1.25) {
    return left_alone(image,
                      fmt::format("Framing left alone: the subject already fills {:.0f}% of the frame, so cropping "
                                  "would gain little.",
                                  before * 100.0));
  }
  // Looks at the longer side alone. A 400 x 300 subject yields 880 x 660 and is refused, while 500
  // x 400 yields 1100 x 880 and passes.
  if (std::max(cw2, ch2) < 900) {
    return left_alone(image, fmt::format("Framing left alone: centring on the subject would leave only {}x{}, which "
                                         "is too small to be worth the pixels.",
                                         cw2, ch2));
  }
  FramingResult r;
  r.image = crop_image(image, {X0, Y0, X1, Y1});
  r.note = fmt::format("Framed on the subject: {}x{} from {}x{}, which takes it from {:.1f}% of the frame to {:.0f}%.",
                       cw2, ch2, W, H, before * 100.0, after * 100.0);
  r.applied = true;
  r.width = cw2;
  r.height = ch2;
  r.subject_before = static_cast<float>(before);
  r.subject_after = static_cast<float>(after);
  return r;
}

ImageBuf crop_image(const ImageBuf& image, const SubjectBox& box) {
  const std::size_t x0 = std::min<std::size_t>(box.x0, image.width);
  const std::size_t y0 = std::min<std::size_t>(box.y0, image.height);
  // The lower edges are limited first, so the range given to clamp is valid, and a reversed box
  // ends up empty instead of wrapping.
  const std::size_t x1 = std::clamp<std::size_t>(box.x1, x0, image.width);
  const std::size_t y1 = std::clamp<std::size_t>(box.y1, y0, image.height);
  const std::size_t w = x1 - x0, h = y1 - y0;
  ImageBuf out;
  out.width = w;
  out.height = h;
  out.channels = image.channels;
  out.data.resize(w * h * image.channels);
  for (std::size_t c = 0; c < image.channels; ++c) {
    // Samples are stored plane after plane and row by row, so each output row is one contiguous
    // copy.
    const float* src = image.data.data() + c * image.width * image.height;
    float* dst = out.data.data() + c * w * h;
    par::for_rows(h, w, [&](std::size_t ya, std::size_t yb) {
      for (std::size_t y = ya; y < yb; ++y)
        std::memcpy(dst + y * w, src + (y0 + y) * image.width + x0, w * sizeof(float));
    });
  }
  return out;
}

}  // namespace nightloom::framing

/*
 * Turns a decoded answer into a picture on the render's own pixel grid, or stops at the shape test
 * with only the check record filled. The content is first recovered from the canvas as RGB, then
 * stretched to the crop size. That crop either becomes the whole result or is written over an RGB
 * copy of the render, so pixels outside it change only by clamping.
 */
#include "enhance_align/place_answer.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/pixels/resample.hpp"
#include "enhance/answer_picture.hpp"
#include "util/parallel.hpp"

namespace nightloom::enhance_align {
namespace {

/// picture.resize_clamped(w, h), its planes resampled side by side: each
/// plane is resampled on its own, so the samples are the same.
ImageBuf sized_planes(const ImageBuf& picture, std::size_t w, std::size_t h) {
  if ((w == picture.width && h == picture.height) || picture.channels < 2) return picture.resize_clamped(w, h);
  const std::size_t channels = picture.channels;
  std::vector<std::vector<float>> planes(channels);
  par::for_each_index(channels, [&](std::size_t c) {
    planes[c] = planetary::resample_separable(picture.plane(c), picture.width, picture.height, w, h);
  });
  const std::size_t n = w * h;
  // A plane of unexpected length falls back to the whole-picture resize, because the copy below
  // reads exactly n samples from each.
  for (const auto& p : planes) {
    if (p.size() != n) return picture.resize_clamped(w, h);
  }
  ImageBuf out = ImageBuf::for_overwrite(w, h, channels);
  par::for_each_index(channels, [&](std::size_t c) {
    std::copy_n(planes[c].data(), n, out.data.data() + c * n);
    // Swapping with an empty vector frees each plane as soon as it is copied.
    std::vector<float>().swap(planes[c]);
  });
  clamp01_par(out.data);
  return out;
}

}  // namespace

Placement place_answer(const ImageBuf& answer, const enhance_request::PreparedPicture& prepared) {
  const enhance::PictureFrame& frame = prepared.frame;
  Placement out;
  const float aspect_in = static_cast<float>(frame.canvas_w) / static_cast<float>(std::max<std::uint64_t>(frame.canvas_h, 1));
  const float aspect_out =
      static_cast<float>(answer.width) / static_cast<float>(std::max<std::size_t>(answer.height, 1));
  out.check.aspectIn = aspect_in;
  out.check.aspectOut = aspect_out;
  // A 1024x1024 canvas accepts a 1040x1024 answer (off by 0.016) and refuses a 1056x1024 one (off
  // by 0.031).
  if (std::fabs(aspect_out / aspect_in - 1.0f) > 0.02f) {
    out.check.pass = false;
    out.check.why = fmt::format("the frame came back {:.3f}:1 against {:.3f}:1", aspect_out, aspect_in);
    return out;
  }
  const ImageBuf content = enhance::resample_rgb(answer, frame);
  ImageBuf sized = sized_planes(content, prepared.crop_w, prepared.crop_h);
  const ImageBuf& render = prepared.render;
  ImageBuf result;
  if (prepared.crop_x == 0 && prepared.crop_y == 0 && prepared.crop_w * prepared.crop_h == prepared.render_w * prepared.render_h) {
    result = std::move(sized);
  } else {
    result = enhance::to_rgb(render);
    const std::size_t rw = result.width, n = result.plane_size(), sw = sized.width;
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t j = 0; j < sized.height; ++j) {
        // The target offset is not checked here, so the crop must lie inside the render.
        std::copy_n(sized.data.data() + c * sized.plane_size() + j * sw, sw,
                    result.data.data() + c * n + (prepared.crop_y + j) * rw + prepared.crop_x);
      }
    }
  }
  clamp01_par(result.data);
  out.picture = std::move(result);
  out.check.pass = true;
  return out;
}

}  // namespace nightloom::enhance_align

#include "enhance_align/place_answer.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "enhance/answer_picture.hpp"
#include "util/parallel.hpp"

namespace nightloom::enhance_align {

Placement place_answer(const ImageBuf& answer, const enhance_request::PreparedPicture& prepared) {
  const enhance::PictureFrame& frame = prepared.frame;
  Placement out;
  const float aspect_in = static_cast<float>(frame.canvas_w) / static_cast<float>(std::max<std::uint64_t>(frame.canvas_h, 1));
  const float aspect_out =
      static_cast<float>(answer.width) / static_cast<float>(std::max<std::size_t>(answer.height, 1));
  out.check.aspectIn = aspect_in;
  out.check.aspectOut = aspect_out;
  if (std::fabs(aspect_out / aspect_in - 1.0f) > 0.02f) {
    out.check.pass = false;
    out.check.why = fmt::format("the frame came back {:.3f}:1 against {:.3f}:1", aspect_out, aspect_in);
    return out;
  }
  const ImageBuf content = enhance::resample_rgb(answer, frame);
  ImageBuf sized = content.resize_clamped(prepared.crop_w, prepared.crop_h);
  const ImageBuf& render = prepared.render;
  ImageBuf result;
  if (prepared.crop_x == 0 && prepared.crop_y == 0 && prepared.crop_w * prepared.crop_h == prepared.render_w * prepared.render_h) {
    result = std::move(sized);
  } else {
    result = enhance::to_rgb(render);
    const std::size_t rw = result.width, n = result.plane_size(), sw = sized.width;
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t j = 0; j < sized.height; ++j) {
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

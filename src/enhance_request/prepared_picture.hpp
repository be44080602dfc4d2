// What the preparation of an enhancement request keeps to map the answer
// back onto the render it came from.
#pragma once

#include <cstdint>
#include <vector>

#include "enhance/enhance_records.hpp"
#include "enhance_brief/brief_record.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::enhance_request {

struct PreparedPicture {
  enhance_brief::EnhanceBrief brief;  ///< geometry of the picture sent (no margins), faults of the render
  std::vector<std::uint8_t> png;  ///< the PNG file of frame.picture, uploaded as the request's image
  enhance::PictureFrame frame;    ///< the canvas and its geometry
  ImageBuf render;                ///< a copy of the whole style render the picture was taken from
  std::uint64_t crop_x = 0;       ///< the rectangle of the render that was sent
  std::uint64_t crop_y = 0;
  std::uint64_t crop_w = 0;
  std::uint64_t crop_h = 0;
  std::uint64_t render_w = 0;
  std::uint64_t render_h = 0;
};

}  // namespace nightloom::enhance_request

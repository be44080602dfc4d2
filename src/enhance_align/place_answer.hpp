// Placing a decoded answer into the render it was made from: the shape
// test against the canvas that was sent, the canvas undone, the content
// resized to the crop and copied into (a three-plane copy of) the render.
//
// Shape test:   |aspect_out / aspect_in - 1| > 0.02 places nothing; the
//               check record then says "the frame came back {:.3}:1 against
//               {:.3}:1" (answer's aspect, then the canvas's).
// Output:       render_w x render_h, three planes, clamped to [0, 1], and a
//               check record holding only pass, why and the two aspects.
// Determinism:  pure; the inputs are unchanged.
#pragma once

#include <optional>
#include <utility>

#include "enhance/enhance_records.hpp"
#include "enhance_request/prepared_picture.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::enhance_align {

struct Placement {
  std::optional<ImageBuf> picture;  ///< none when the answer's shape was refused
  enhance::EnhanceCheck check;
};

[[nodiscard]] Placement place_answer(const ImageBuf& answer, const enhance_request::PreparedPicture& prepared);

}  // namespace nightloom::enhance_align

// An accepted enhancement kept as a small correction and laid onto a render
// of any size: inside the covered rectangle the render's low frequencies
// take the answer's colour change, its fine detail is scaled by the kept
// gain, and the result is blended in across a feathered edge.
//
// Record:       the change (three planes) and the detail gain (one plane)
//               at the sent picture's resolution, frame_w x frame_h, sampled
//               bilinearly on the fly; the rectangle as fractions of the
//               render's width and height.
// Rule:         new = low + change + gain (orig - low), low a Gaussian of
//               sigma max(2 s, 0.5) (s render pixels per plane pixel);
//               result = orig + f (new - orig) clamped to [0, 1], f rising
//               linearly from 0 at the border to 1 at F = max(0.08 min(rw,
//               rh), 2) pixels inside (1 everywhere without feather). A
//               one- or two-plane picture takes the luminance mix of the
//               three changes.
// Refused:      a rectangle of 3 pixels or less either way, a picture
//               without planes, a fraction that is negative or not finite,
//               or planes shorter than frame_w x frame_h leave the picture
//               unchanged.
// Determinism:  bit-identical for any thread count (row bands, no reduction).
// Memory:       one rectangle-sized buffer (the low-pass's row pass), used for
//               every plane in turn; the low-pass is formed a row at a time
//               as the picture is rewritten.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/finishing/finishing_records.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::enhance {

struct RegionEnhance {
  std::array<std::vector<float>, 3> planes;  ///< change per colour (R, G, B), frame_w x frame_h each
  std::vector<float> weights;                ///< fine-detail gain, 0.35..1, frame_w x frame_h
  std::uint64_t frame_w = 0;
  std::uint64_t frame_h = 0;
  float x = 0;  ///< covered rectangle, fractions of the render's width (x, w) and height (y, h)
  float y = 0;
  float w = 0;
  float h = 0;
  bool feather = false;
  Style style = Style::natural;  ///< the style whose renders the record belongs to
};

/// Lays the correction onto `image`, in place (see above).
void apply_region(const RegionEnhance& region, ImageBuf& image);

}  // namespace nightloom::enhance

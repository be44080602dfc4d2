/*
 * Each case that needs a change ends in one clone or quarter-turn result plus at most one flip, so
 * the caller's image is left untouched.
 */
#include "imagebuf/orientation.hpp"

#include "engine/pixels/geometry.hpp"

namespace nightloom::imagebuf {

std::optional<ImageBuf> apply_exif_orientation(const ImageBuf& image, std::uint16_t orientation) {
  using geometry::Threads;
  switch (orientation) {
    case 2: {
      ImageBuf out = image.clone();
      geometry::flip_h(out, Threads::Caller);
      return out;
    }
    case 3: return geometry::turn(image, 2, Threads::Caller);
    case 4: {
      ImageBuf out = image.clone();
      geometry::flip_v(out);
      return out;
    }
    case 5:
    case 7: {
      // The turn must come first: flipping before a clockwise turn would give the result for 7
      // instead of 5.
      ImageBuf out = geometry::turn(image, orientation == 5 ? 1 : 3, Threads::Caller);
      geometry::flip_h(out, Threads::Caller);
      return out;
    }
    case 6: return geometry::turn(image, 1, Threads::Caller);
    case 8: return geometry::turn(image, 3, Threads::Caller);
    default: return std::nullopt;
  }
}

}  // namespace nightloom::imagebuf

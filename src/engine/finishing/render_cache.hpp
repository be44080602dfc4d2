// The render caches a finished deep-sky session keeps: reduced working
// copies of the master, the finished looks per style and the stars measured
// on a look. All empty when a session is made; filled and emptied by the
// render commands.
#pragma once

#include <map>
#include <vector>

#include "engine/finishing/finishing_records.hpp"
#include "engine/stars/stars.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom {

/// The master reduced to the working size of interactive renders.
struct RenderProxy {
  ImageBuf image;
};

/// The master reduced further, for the quickest previews.
struct QuickPreview {
  ImageBuf image;
};

/// The finished looks.
using RenderTable = std::map<Style, ImageBuf>;

/// The stars measured on a finished look.
struct RenderStars {
  std::vector<stars::StarRecord> stars;
};

}  // namespace nightloom

// Marks of earlier processing found in a frame (blotchy noise reduction,
// compression blocks, a drawn frame border).
#pragma once

#include <cstdint>

namespace nightloom {

struct ProcessingMarks {
  float blotch = 0.0f;
  float blocks = 0.0f;
  std::uint64_t frame_px = 0;
};

}  // namespace nightloom

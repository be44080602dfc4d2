// What the stacking steps report besides the master: the dither assessment
// and the frames left out of the stack.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nightloom {

/// Whether the frames were dithered enough for the stack to beat pattern noise.
struct DitherAssessment {
  float phase_spread = 0.0f;
  float excursion = 0.0f;
  std::uint64_t frames = 0;
  bool recommended = false;
  std::string reason;
};

/// One frame that the stack left out.
struct LeftOutFrame {
  std::uint64_t index = 0;  ///< the frame's index in the session
  std::string file_name;
  std::string group;
  std::string reason;
};

/// The left-out frames of one reason.
struct LeftOutGroup {
  std::string group;
  std::string summary;
  std::vector<std::uint64_t> indices;
};

}  // namespace nightloom

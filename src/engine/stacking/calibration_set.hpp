// A session's calibration frames: the dark, flat and bias files the analysis
// found, and the masters built from them once the session is stacked.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "imagebuf/imagebuf.hpp"

namespace nightloom {

struct CalibrationSet {
  std::vector<std::string> darks;  ///< file paths
  std::vector<std::string> flats;
  std::vector<std::string> bias;
  std::optional<ImageBuf> master_dark;
  std::optional<ImageBuf> master_flat;
  std::optional<ImageBuf> master_bias;
};

}  // namespace nightloom

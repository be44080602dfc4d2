// Dual-band (H-alpha and OIII) records: why a session counts as shot through
// a dual-band filter, and the colouring chosen for such a session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nightloom {

struct DualBandEvidence {
  bool dual_band = false;
  std::string source;  ///< what decided: the filter text or the pixels
  std::string text;
  std::optional<float> red_share;
  std::optional<float> green_blue_correlation;
};

/// The colouring of a dual-band session: natural (0), hoo (1), hubble (2).
enum class DualBandPalette : std::uint8_t { natural = 0, hoo = 1, hubble = 2 };

}  // namespace nightloom

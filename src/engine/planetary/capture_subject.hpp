// The solar or lunar subject a capture's words name (capture notes'
// Profile= and Object= lines, the camera, observer and telescope texts).
//
// Words:     each text is split at every character that is not an ASCII
//            letter, and the words are lower-cased; digits also split, so
//            "H-alpha" gives "h", "alpha".
// Solar:     a word sun, solar, sunspot, sunspots, halpha or hydrogenalpha,
//            or the word h or hydrogen followed by the word alpha.
// Lunar:     a word moon, luna or lunar.
// Matching whole words keeps "Sunny Hill Observatory" and "Lunatico" from
//            naming a body, while "Jupiter moons" names none either.
// Answer:    Sun when some text is solar and none lunar; Moon when some text
//            is lunar and none solar; none otherwise.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "engine/planetary/planetary_records.hpp"

namespace nightloom::planetary {

[[nodiscard]] std::optional<CaptureBody> subject_from_name(std::span<const std::string> texts);

}  // namespace nightloom::planetary

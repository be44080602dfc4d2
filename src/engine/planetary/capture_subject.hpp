// The solar or lunar subject a capture's words name (capture notes'
// Profile= and Object= lines, the camera, observer and telescope texts).
//
// Letters:   each text keeps only its ASCII letters and digits, lower-cased;
//            everything else (spaces, hyphens, non-ASCII letters) is dropped,
//            so "H-alpha" reads "halpha" and "Full Moon" reads "fullmoon".
// Solar:     the words hold "sun" or "suns", or the letters contain "solar",
//            "halpha", "hydrogenalpha" or "sunspot" ("Solarscope", "SunDisc").
// Lunar:     the words hold "moon", "moons", "luna" or "lunar" ("FullMoon").
// Named:     in the capture notes' lines, where the user names the target,
//            the short names count anywhere in the letters: "sun" without
//            "sunset" is solar, "moon" or "luna" lunar ("fullmoon",
//            "sunha"). In the camera, observer and telescope texts they
//            count as whole words only: an observer called Sunil, a "Sunny
//            Hill" observatory or a "Lunatico" mount name no body.
// Planets:   a text whose letters contain a planet's full name (jupiter,
//            saturn, mars, venus, mercury, uranus, neptune, pluto) names
//            neither, so "Jupiter moons" is no lunar capture. The planets'
//            short words are never matched inside others: "sat" would
//            find "saturday".
// Answer:    Sun when some text is solar and none lunar; Moon when some text
//            is lunar and none solar; none otherwise.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "engine/planetary/planetary_records.hpp"

namespace nightloom::planetary {

/// `texts`: the camera, observer and telescope texts; `notes`: the capture
/// notes' Profile= and Object= values.
[[nodiscard]] std::optional<CaptureBody> subject_from_name(std::span<const std::string> texts,
                                                           std::span<const std::string> notes = {});

}  // namespace nightloom::planetary

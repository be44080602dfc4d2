// The JSON forms of the planetary records at the command boundary: the
// options of every planetary command (read) and the facts of a stacking run
// (written).
//
// Options:  an object (keys in any order, unknown keys ignored, a key given
//           twice refused by the JSON parser with "duplicate field `{}`",
//           absent keys at their defaults) or an array of the values in
//           declaration order (shorter: trailing defaults; longer: the
//           reader's length error). Refusals are the JSON reader's
//           sentences naming "struct PlanetaryOptions" / "struct
//           WaveletParams".
// Result:   keys in declaration order; non-finite floats and absent
//           optional values written as null, never left out; the companion
//           picture is never written.
#pragma once

#include <expected>
#include <string>

#include "engine/planetary/planetary_options.hpp"
#include "util/json.hpp"

namespace nightloom::pipeline {

[[nodiscard]] std::expected<PlanetaryOptions, std::string> read_planetary_options(const Json& value);
[[nodiscard]] std::expected<WaveletParams, std::string> read_wavelet_params(const Json& value);

[[nodiscard]] Json planetary_result_json(const PlanetaryResult& result);
[[nodiscard]] Json planetary_options_json(const PlanetaryOptions& options);

}  // namespace nightloom::pipeline

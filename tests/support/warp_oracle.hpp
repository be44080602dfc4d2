// A plain reference for the derotation warp: every output pixel traced
// through latitude and longitude with the trigonometric functions and
// sampled with a Lanczos-3 kernel whose every weight is computed from
// sin(pi d) sin(pi d / 3) / (pi d)^2, one pixel after the other on the
// calling thread, with no box skipping. Slow on purpose; the tests compare
// the engine's warp against it and the benchmarks measure against it.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/derotate/globe.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::testsupport {

struct OracleWarp {
  ImageBuf picture;
  std::vector<float> coverage;
};

[[nodiscard]] OracleWarp oracle_warp(const ImageBuf& source, const derotate::PlanetDisc& from,
                                     const derotate::PlanetDisc& to, std::size_t width, std::size_t height,
                                     const derotate::PlanetRotation& rotation, double dt_s, double sense);

}  // namespace nightloom::testsupport

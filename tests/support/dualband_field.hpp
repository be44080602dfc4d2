// A finished dual-band colour field with known truth: an H-alpha map A
// (filaments on a broad envelope), an OIII map B (a thick shell partly over
// A), R = sky + A, G = B = sky + B + 0.2 A, Gaussian noise, coloured stars,
// a few bright stars off the nebula, one saturated star with a glow, a thin
// 3 x 40 px streak and a ragged band along the left edge.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::testsupport {

struct DualBandFieldOptions {
  std::size_t width = 720;
  std::size_t height = 480;
  double sky = 0.08;
  double noise_sigma = 0.004;
  std::size_t star_count = 400;
  std::size_t band_px = 20;  ///< ragged band along the left edge (0: none)
  bool nebula = true;
  bool stars = true;         ///< random stars, bright stars, saturated star, streak
  double scale = 1;          ///< nebula sizes (px) multiplied by this, for large fields
  std::uint64_t seed = 36;
};

/// A bright unsaturated star off the nebula and its colour gains.
struct ColouredStar {
  double x = 0;
  double y = 0;
  std::array<double, 3> colour{};
};

struct DualBandField {
  ImageBuf picture;
  std::vector<float> a;  ///< H-alpha map, noise-free
  std::vector<float> b;  ///< OIII map, noise-free
  std::vector<ColouredStar> bright;
  double saturated_x = 0, saturated_y = 0;  ///< the saturated star (glow sigma 8 px)
  std::size_t streak_x0 = 0, streak_y0 = 0;  ///< streak: 40 columns, 3 rows from here
  double streak_level = 0.3;
};

[[nodiscard]] DualBandField make_dual_band_field(const DualBandFieldOptions& options);

}  // namespace nightloom::testsupport

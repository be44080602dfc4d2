// A banded colour disc with small dark spots, for the finishing tests that
// judge sharpening and limb repairs against known truth: the truth picture
// (pixel-averaged, no blur, no noise) and the observed picture (the truth
// blurred by a Gaussian and given Gaussian noise). Spots are 2 to 6 px
// across and lie within 0.8 radii of the centre.
//
// Determinism: spot positions and noise come from testsupport::Rng streams
// (one per row for the noise), so the pictures are the same for any thread count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::testsupport {

struct SpottedDisc {
  ImageBuf truth;
  ImageBuf observed;
  double cx = 0;
  double cy = 0;
  double radius = 0;
};

[[nodiscard]] SpottedDisc render_spotted_disc(std::size_t width, std::size_t height, std::size_t channels,
                                              double radius, double blur_sigma, double noise_sigma,
                                              std::uint64_t seed = 7, double limb_darkening = 0.4);

/// A separable Gaussian (to 4 sigma, edges repeating the border sample) of every plane.
void blur_gaussian(ImageBuf& image, double sigma_px);

}  // namespace nightloom::testsupport

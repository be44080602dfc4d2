// Shared inputs for the registration tests and benchmarks: star records
// made from truth lists, star skies larger than a frame, rendered noisy
// frames and the error of a transform at the frame corners.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/registration/affine.hpp"
#include "engine/stars/stars.hpp"
#include "support/synth.hpp"

namespace nightloom::test {

/// A measured-looking star at (x, y): 20 px, FWHM 3, round.
inline stars::StarRecord star_record(double x, double y, double flux, bool saturated = false) {
  stars::StarRecord s;
  s.pixels = 20;
  s.x = static_cast<float>(x);
  s.y = static_cast<float>(y);
  s.flux = static_cast<float>(flux);
  s.peak = s.flux / 20.0f;
  s.fwhm = 3.0f;
  s.axis_ratio = 1.0f;
  s.saturated = saturated;
  return s;
}

/// Records of truth stars, in list order (exact centres).
inline std::vector<stars::StarRecord> star_records(const std::vector<testsupport::Star>& stars) {
  std::vector<stars::StarRecord> out;
  out.reserve(stars.size());
  for (const auto& s : stars) out.push_back(star_record(s.x, s.y, s.flux));
  return out;
}

/// Random stars over a w x h frame and a border of `border_px` around it,
/// so that dithered or turned frames still see stars up to their edges.
inline std::vector<testsupport::Star> sky_around(std::size_t w, std::size_t h,
                                                 std::size_t border_px, std::size_t count,
                                                 double fwhm_px, std::uint64_t seed) {
  testsupport::RandomStarOptions o;
  o.count = count;
  o.width = w + 2 * border_px;
  o.height = h + 2 * border_px;
  o.flux_min = 30;
  o.flux_max = 3000;
  o.fwhm_px = fwhm_px;
  o.min_separation_px = 10;
  auto sky = testsupport::random_stars(o, seed);
  for (auto& s : sky) {
    s.x -= static_cast<double>(border_px);
    s.y -= static_cast<double>(border_px);
  }
  return sky;
}

/// The sky as a w x h frame sees it through `to_frame`, on a flat
/// background of 0.05 with Gaussian noise of `noise_sigma`.
inline ImageBuf noisy_frame(std::size_t w, std::size_t h, const std::vector<testsupport::Star>& sky,
                            const testsupport::Affine& to_frame, double noise_sigma,
                            std::uint64_t seed) {
  auto field = testsupport::render_star_field(w, h, testsupport::transform_stars(sky, to_frame));
  testsupport::add_sky(field.image, {0.05, 0, 0, 0});
  testsupport::add_gaussian_noise(field.image, noise_sigma, seed);
  return std::move(field.image);
}

/// Largest distance between got(p) and truth(p) over the corners of a w x h frame.
inline double corner_error(const AffineTransform& got, const testsupport::Affine& truth, double w,
                           double h) {
  double worst = 0;
  for (double x : {0.0, w - 1}) {
    for (double y : {0.0, h - 1}) {
      const Point2f g = got.apply(static_cast<float>(x), static_cast<float>(y));
      const auto t = truth.apply(x, y);
      worst = std::max(worst, std::hypot(g.x - t[0], g.y - t[1]));
    }
  }
  return worst;
}

}  // namespace nightloom::test

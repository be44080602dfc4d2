/*
 * Stars are drawn from a seed and painted through a known projection, so that a solver's answer
 * can be checked against positions fixed beforehand. Each star is projected, turned back into
 * picture coordinates, mirrored if asked, recorded, and then drawn with its flux for each channel.
 * Checking a solution follows the same route with the solver's projection and transform, so its
 * result compares directly with the recorded positions.
 */
#include "support/sky_field.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/annotation/annotation.hpp"
#include "support/rng.hpp"
#include "support/synth.hpp"

namespace nightloom::testsupport {

namespace {
// Marks a star without a position; it compares unequal even to itself, so test for it with
// std::isnan.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double deg_to_rad = 0.017453292519943295;
}  // namespace

std::vector<photometric::CatalogueStar> synthetic_catalogue(double ra_deg, double dec_deg, double half_deg,
                                                            std::size_t count, std::uint64_t seed) {
  Rng rng(seed);
  std::vector<photometric::CatalogueStar> out;
  out.reserve(count);
  // RA offsets widen towards the poles: at declination 60 a half width of 1 degree becomes 2
  // degrees of RA. The floor takes over beyond about 89.4 degrees and keeps the division bounded.
  const double cos_dec = std::max(std::cos(dec_deg * deg_to_rad), 0.01);
  for (std::size_t i = 0; i < count; ++i) {
    double ra = ra_deg + rng.uniform(-half_deg, half_deg) / cos_dec;
    // The added turn makes small negative values positive before the remainder: -0.5 becomes
    // 359.5, and 361.2 becomes 1.2.
    ra = std::fmod(ra + 360.0, 360.0);
    const double dec = dec_deg + rng.uniform(-half_deg, half_deg);
    const double mag = rng.uniform(6.0, 11.5);
    const double bv = rng.uniform(-0.3, 2.0);
    out.push_back({static_cast<float>(ra), static_cast<float>(dec), static_cast<float>(mag),
                   static_cast<float>(bv)});
  }
  // A stable sort keeps stars of equal declination in drawn order, so the result does not depend
  // on the sort's implementation.
  std::stable_sort(out.begin(), out.end(), [](const auto& l, const auto& r) { return l.dec < r.dec; });
  return out;
}

std::array<double, 3> star_colour(double bv) {
  // An index of 1.65 gives red 1.58 and blue 0.58.
  return {std::pow(10.0, 0.2 * (bv - 0.65)), 1.0, std::pow(10.0, -0.24 * (bv - 0.65))};
}

SkyField render_sky_field(const std::vector<photometric::CatalogueStar>& catalogue, const SkyFieldOptions& o,
                          std::uint64_t seed) {
  SkyProjection truth;
  truth.kind = SkyProjection::Kind::pointing;
  truth.ra_deg = o.ra_deg;
  truth.dec_deg = o.dec_deg;
  truth.scale = o.scale_arcsec / 3600.0;
  truth.width = o.width;
  truth.height = o.height;
  const double cx = static_cast<double>(o.width) / 2.0, cy = static_cast<double>(o.height) / 2.0;
  const double th = o.rotation_deg * deg_to_rad;
  const double ct = std::cos(th), st = std::sin(th);
  SkyField field;
  field.positions.reserve(catalogue.size());
  std::array<std::vector<Star>, 3> planes;
  for (const auto& s : catalogue) {
    const auto p = annotate::project_to_pixel(truth, s.ra, s.dec);
    if (!p) {
      // The placeholder keeps positions index for index with the catalogue.
      field.positions.push_back({nan, nan});
      continue;
    }
    // The projection frame is the picture turned by the rotation: invert it.
    const double dx = p->first - cx, dy = p->second - cy;
    double x = cx + (dx * ct + dy * st);
    const double y = cy + (-dx * st + dy * ct);
    // Mirroring comes after the turn because it acts on picture columns: with a width of 3000, x =
    // 100 becomes 2900.
    if (o.mirrored) x = static_cast<double>(o.width) - x;
    field.positions.push_back({x, y});
    // Stars up to 20 px outside are still drawn, as their light can reach the edge. Those further
    // out keep their recorded position.
    if (x < -20 || y < -20 || x > static_cast<double>(o.width) + 20 || y > static_cast<double>(o.height) + 20)
      continue;
    // Each 2.5 magnitudes is a factor of ten: magnitude 9.5 gets ten times flux_unit.
    const double flux = o.flux_unit * std::pow(10.0, (12.0 - s.mag) / 2.5);
    const auto colour = o.coloured ? star_colour(s.colour) : std::array<double, 3>{1.0, 1.0, 1.0};
    for (std::size_t c = 0; c < std::min<std::size_t>(o.channels, 3); ++c) {
      Star star;
      star.x = x;
      star.y = y;
      star.flux = flux * colour[c] * o.gains[c];
      star.fwhm_px = o.fwhm_px;
      planes[c].push_back(star);
    }
  }
  field.image = ImageBuf(o.width, o.height, o.channels);
  for (std::size_t c = 0; c < std::min<std::size_t>(o.channels, 3); ++c) {
    ImageBuf plane(o.width, o.height, 1);
    add_stars(plane, planes[c]);
    std::copy(plane.data.begin(), plane.data.end(), field.image.plane_mut(c).begin());
  }
  // Sky comes after the plane copies, which would overwrite it.
  add_sky(field.image, Sky{o.sky, 0, 0, 0});
  if (o.noise > 0) add_gaussian_noise(field.image, o.noise, seed);
  return field;
}

std::array<double, 2> solved_position(const PlateSolution& solution, double ra_deg, double dec_deg) {
  const auto p = annotate::project_to_pixel(solution.projection, ra_deg, dec_deg);
  // The transform leads from picture to projection frame, hence the inverse; if it has none, the
  // result is NaN.
  const auto inverse = solution.transform.inverse();
  if (!p || !inverse) return {nan, nan};
  const Point2f q = inverse->apply(static_cast<float>(p->first), static_cast<float>(p->second));
  return {q.x, q.y};
}

}  // namespace nightloom::testsupport

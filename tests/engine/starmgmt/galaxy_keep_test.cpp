// Star removal on a field with uncatalogued galaxies of 20 to 80 px FWHM
// and stars of 2 to 4 px: the galaxies' light stays in the starless layer,
// the stars' light leaves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "engine/starmgmt/star_removal.hpp"
#include "engine/starmgmt/star_selection.hpp"
#include "imagebuf/imagebuf.hpp"
#include "support/galaxy_field.hpp"
#include "support/rng.hpp"

namespace nightloom::starmgmt {
namespace {

namespace ts = testsupport;

struct GalaxyFigure {
  double truth = 0;  ///< the galaxy's light inside its aperture
  double kept = 0;   ///< what the starless layer holds of it there
};

// The aperture of a galaxy: the pixels where its own light is at least a
// tenth of its peak.
GalaxyFigure galaxy_figure(const ts::GalaxyField& f, const ImageBuf& starless, const ts::Galaxy& g) {
  GalaxyFigure out;
  const std::size_t w = starless.width;
  const double reach = 2.5 * g.fwhm_px;
  const auto lo = [](double v) { return static_cast<std::size_t>(std::max(0.0, std::floor(v))); };
  const std::size_t x1 = std::min(w - 1, lo(g.x + reach)), y1 = std::min(starless.height - 1, lo(g.y + reach));
  for (std::size_t y = lo(g.y - reach); y <= y1; ++y) {
    for (std::size_t x = lo(g.x - reach); x <= x1; ++x) {
      const double own = ts::galaxy_light(g, static_cast<double>(x), static_cast<double>(y));
      if (own < 0.1 * g.peak) continue;
      const std::size_t i = y * w + x;
      out.truth += own;
      // The starless sample minus the truth's sky and noise.
      out.kept += static_cast<double>(starless.data[i]) - f.starless_truth.data[i] + f.galaxy_light[i];
    }
  }
  return out;
}

// The star's light left in the starless layer, as a share of its light
// within 1.5 FWHM + 1 px of its centre.
double star_left(const ts::GalaxyField& f, const ImageBuf& starless, const ImageBuf& with_stars, const ts::Star& s) {
  const double r = 1.5 * s.fwhm_px + 1.0;
  const std::size_t w = starless.width;
  double left = 0, light = 0;
  for (long long y = static_cast<long long>(std::floor(s.y - r)); y <= static_cast<long long>(std::ceil(s.y + r)); ++y) {
    for (long long x = static_cast<long long>(std::floor(s.x - r)); x <= static_cast<long long>(std::ceil(s.x + r)); ++x) {
      if (x < 0 || y < 0 || x >= static_cast<long long>(w) || y >= static_cast<long long>(starless.height)) continue;
      if (std::hypot(static_cast<double>(x) - s.x, static_cast<double>(y) - s.y) > r) continue;
      const std::size_t i = static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x);
      left += static_cast<double>(starless.data[i]) - f.starless_truth.data[i];
      light += static_cast<double>(with_stars.data[i]) - f.starless_truth.data[i];
    }
  }
  return light > 0 ? left / light : 0.0;
}

// The second pass sees the picture after the first removed its stars; the
// galaxies are then all that its detections measure, and judged by their
// own size they were no longer broad: the second pass painted out the
// galaxies the first had kept (the 20 px elliptical lost 99 % of its light,
// the 80 px spiral 19 %).
TEST(StarRemovalGalaxies, GalaxiesStayAndStarsGo) {
  const ts::GalaxyField f = ts::make_galaxy_field({}, ts::standard_galaxies(), 74);
  ASSERT_GE(f.stars.size(), 150u);
  const StarlessLayers layers = remove_stars(f.image, {});
  for (const ts::Galaxy& g : f.galaxies) {
    const GalaxyFigure fig = galaxy_figure(f, layers.starless, g);
    std::printf("[figures] galaxy of FWHM %.0f px: starless keeps %.4f of its light\n", g.fwhm_px,
                fig.kept / fig.truth);
    EXPECT_NEAR(fig.kept / fig.truth, 1.0, 0.05) << "galaxy of FWHM " << g.fwhm_px;
  }
  std::vector<double> left;
  for (const ts::Star& s : f.stars) left.push_back(star_left(f, layers.starless, f.image, s));
  std::sort(left.begin(), left.end());
  std::printf("[figures] %zu stars: share of light left median %.4f, p90 %.4f, max %.4f\n", left.size(),
              left[left.size() / 2], left[left.size() * 9 / 10], left.back());
  EXPECT_LE(left.back(), 0.15);
  EXPECT_LE(std::fabs(left[left.size() / 2]), 0.1);
}

// Two-armed spirals as a session's are (arms of amplitude 0.6 on a 300 px
// spiral, 0.3 on two of 100 px, small bulges), with stars over their outer
// discs too: each keeps its arms in the starless layer, and the stars go.
// The small ones are also seen inclined (axis ratio 0.55, eccentricity 0.84)
// and faint, and nearly edge-on (axis ratio 0.4) and bright: a broad, faint
// detection is kept however elongated it is, broad along its long axis.
TEST(StarRemovalGalaxies, SpiralArmsStayAndStarsGo) {
  ts::GalaxyFieldOptions o;
  o.width = 900;
  o.height = 640;
  o.star_count = 320;
  o.star_clearance = 0.4;
  std::vector<ts::Galaxy> inclined = ts::spiral_galaxies(), edge_on = ts::spiral_galaxies();
  for (std::size_t k = 1; k < inclined.size(); ++k) {
    inclined[k].axis_ratio = 0.55;
    inclined[k].peak = 0.04;
    edge_on[k].axis_ratio = 0.4;
  }
  for (const auto& galaxies : {ts::spiral_galaxies(), inclined, edge_on}) {
    const ts::GalaxyField f = ts::make_galaxy_field(o, galaxies, 83);
    ASSERT_GE(f.stars.size(), 250u);
    const StarlessLayers layers = remove_stars(f.image, {});
    for (const ts::Galaxy& g : f.galaxies) {
      const GalaxyFigure fig = galaxy_figure(f, layers.starless, g);
      std::printf("[figures] spiral of FWHM %.0f px: starless keeps %.4f of its light\n", g.fwhm_px,
                  fig.kept / fig.truth);
      EXPECT_GE(fig.kept / fig.truth, 0.9) << "spiral of FWHM " << g.fwhm_px;
    }
    std::vector<double> left;
    for (const ts::Star& s : f.stars) left.push_back(star_left(f, layers.starless, f.image, s));
    std::sort(left.begin(), left.end());
    std::printf("[figures] %zu stars: share of light left median %.4f, p90 %.4f, max %.4f\n",
                left.size(), left[left.size() / 2], left[left.size() * 9 / 10], left.back());
    EXPECT_LE(left[left.size() * 9 / 10], 0.1);
    EXPECT_LE(std::fabs(left[left.size() / 2]), 0.1);
  }
}

// Close pairs of stars, 5 to 14 px apart (FWHM 3 px, peaks 0.1 to 0.6 over
// a sky of 0.1), whose merged outline is long: they are stars, and leave.
TEST(StarRemovalGalaxies, ClosePairsOfStarsLeave) {
  for (const double apart : {5.0, 9.0, 14.0}) {
    ts::GalaxyFieldOptions o;
    o.width = 700;
    o.height = 500;
    o.star_count = 0;
    ts::GalaxyField f = ts::make_galaxy_field(o, {}, 5);
    std::vector<ts::Star> pairs;
    ts::Rng rng(3);
    for (int k = 0; k < 60; ++k) {
      const double x = 40 + (k % 10) * 62, y = 40 + (k / 10) * 75;
      for (int j = 0; j < 2; ++j) {
        ts::Star s;
        s.x = x + j * apart;
        s.y = y + j * 0.3 * apart;
        s.fwhm_px = 3.0;
        const double sigma = 3.0 / 2.3548;
        s.flux = (0.1 + 0.5 * rng.uniform()) * 2.0 * 3.14159265358979 * sigma * sigma;
        pairs.push_back(s);
      }
    }
    f.image = f.starless_truth.clone();
    ts::add_stars(f.image, pairs);
    for (float& v : f.image.data) v = std::clamp(v, 0.0f, 1.0f);
    const StarlessLayers layers = remove_stars(f.image, {});
    std::vector<double> left;
    for (const ts::Star& s : pairs) left.push_back(star_left(f, layers.starless, f.image, s));
    std::sort(left.begin(), left.end());
    EXPECT_LE(left.back(), 0.15) << apart << " px apart";
  }
}

// The field FWHM a selection judged by comes back with it, and a given one
// is used as it stands: on the first pass's result the galaxies are kept
// only when judged by the stars' size.
TEST(StarRemovalGalaxies, SecondPassJudgesByTheFirstPassFieldFwhm) {
  const ts::GalaxyField f = ts::make_galaxy_field({}, ts::standard_galaxies(), 74);
  const StarlessPass first = starless_pass(f.image, {}, 0.0f);
  EXPECT_GT(first.field_fwhm_px, 2.0f);
  EXPECT_LT(first.field_fwhm_px, 4.5f);
  const std::vector<float> lum(first.picture.data.begin(), first.picture.data.end());
  const auto covers_a_galaxy = [&](const StarSelection& sel) {
    return std::any_of(sel.discs.begin(), sel.discs.end(), [&](const StarDisc& d) {
      return std::any_of(f.galaxies.begin(), f.galaxies.end(), [&](const ts::Galaxy& g) {
        return std::hypot(d.x - g.x, d.y - g.y) < 0.5 * g.fwhm_px;
      });
    });
  };
  const StarSelection measured = select_stars_for_removal(lum, f.image.width, f.image.height, {});
  EXPECT_GT(measured.field_fwhm_px, 4.0f * first.field_fwhm_px);  // the galaxies measured themselves
  EXPECT_TRUE(covers_a_galaxy(measured));
  const StarSelection given =
      select_stars_for_removal(lum, f.image.width, f.image.height, {}, first.field_fwhm_px);
  EXPECT_EQ(given.field_fwhm_px, first.field_fwhm_px);
  EXPECT_FALSE(covers_a_galaxy(given));
  // A given value that is not a positive number is measured instead.
  for (const float bad : {0.0f, -3.0f, std::nanf("")}) {
    EXPECT_EQ(select_stars_for_removal(lum, f.image.width, f.image.height, {}, bad).field_fwhm_px,
              measured.field_fwhm_px);
  }
}

}  // namespace
}  // namespace nightloom::starmgmt

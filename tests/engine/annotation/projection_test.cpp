// The gnomonic projection of a sky position into a picture's pixel frame.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/annotation/annotation.hpp"

namespace nightloom::annotate {
namespace {

// One arcsecond per pixel with the centre at (2000, 1500), so offsets in pixels read as arcseconds
// near the centre.
SkyProjection pointing(bool mirrored) {
  SkyProjection p;
  p.kind = SkyProjection::Kind::pointing;
  p.ra_deg = 120.0;
  p.dec_deg = 30.0;
  p.scale = 1.0 / 3600.0;
  p.width = 4000;
  p.height = 3000;
  p.mirrored = mirrored;
  return p;
}

TEST(ProjectToPixel, PointingCentreNorthUpEastLeft) {
  const auto c = project_to_pixel(pointing(false), 120.0, 30.0);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->first, 2000.0);
  EXPECT_EQ(c->second, 1500.0);
  const auto north = project_to_pixel(pointing(false), 120.0, 30.1);
  EXPECT_NEAR(north->first, 2000.0, 1e-9);
  // 0.1 degree is 360 arcsec, so the point lies about 360 px higher; the bound leaves one pixel of
  // slack.
  EXPECT_LT(north->second, 1500.0 - 359.0) << "north is up";
  const auto east = project_to_pixel(pointing(false), 120.1, 30.0);
  const auto east_mirrored = project_to_pixel(pointing(true), 120.1, 30.0);
  EXPECT_LT(east->first, 2000.0) << "east is left";
  EXPECT_NEAR(east_mirrored->first - 2000.0, 2000.0 - east->first, 1e-9);
}

// On the equator the difference in right ascension is the angular distance. The gnomonic scale
// grows with its tangent and has no value at 90 degrees, so the cut-off comes earlier, between 87
// and 88.
TEST(ProjectToPixel, FarPointsHaveNoPosition) {
  SkyProjection p = pointing(false);
  p.ra_deg = 0.0;
  p.dec_deg = 0.0;
  EXPECT_FALSE(project_to_pixel(p, 88.0, 0.0).has_value());
  EXPECT_TRUE(project_to_pixel(p, 87.0, 0.0).has_value());
}

TEST(ProjectToPixel, WcsAgreesWithTheEquivalentPointing) {
  SkyProjection w;
  w.kind = SkyProjection::Kind::wcs;
  const double s = 1.0 / 3600.0;
  w.cd = {{{-s, 0.0}, {0.0, -s}}};
  // FITS counts pixels from 1 and the pointing from 0, so the centre (2000, 1500) is written as
  // (2001, 1501).
  w.crpix = {2001.0, 1501.0};
  w.crval = {120.0, 30.0};
  for (const auto [ra, dec] : {std::pair{120.2, 30.1}, std::pair{119.7, 29.6}}) {
    const auto a = project_to_pixel(w, ra, dec);
    const auto b = project_to_pixel(pointing(false), ra, dec);
    ASSERT_TRUE(a && b);
    EXPECT_NEAR(a->first, b->first, 1e-6);
    EXPECT_NEAR(a->second, b->second, 1e-6);
  }
  w.cd = {{{1e-10, 0.0}, {0.0, 1e-9}}};  // |det| = 1e-19
  // Even the reference point itself gets no position when the matrix is near singular.
  EXPECT_FALSE(project_to_pixel(w, 120.0, 30.0).has_value());
}

}  // namespace
}  // namespace nightloom::annotate

// The packed star catalogue, the block loader, the cone query and the
// precession routine.
#include "engine/platesolve/star_catalogue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace nightloom::photometric {
namespace {

// Builds catalogue blocks and an eight-star list by hand to check the block loader, the cone query
// and the precession, then turns to the built-in catalogue. block_of writes the byte layout that
// expand_star_block reads back, and small_catalogue feeds catalogue_stars_near. The tests of the
// built-in catalogue skip themselves when its block is empty; otherwise they check its size, order
// and value ranges and look up known stars through the same cone query.
constexpr double deg_to_rad = 0.017453292519943295;

// The layout is a 4-byte tag, a 4-byte count and 12 bytes per star: two floats, then magnitude and
// colour in thousandths as 16-bit integers. The count is a separate argument so that a test can
// let the header disagree with the data. Two stars take 8 + 24 = 32 bytes.
std::vector<unsigned char> block_of(std::uint32_t announced, const std::vector<CatalogueStar>& stars) {
  std::vector<unsigned char> b(8 + 12 * stars.size());
  std::memcpy(b.data(), "TEST", 4);
  std::memcpy(b.data() + 4, &announced, 4);
  for (std::size_t i = 0; i < stars.size(); ++i) {
    unsigned char* r = b.data() + 8 + 12 * i;
    // Rounded, not truncated, because 7.123f * 1000 may fall just below 7123. Magnitudes must lie
    // from 0 to 65.535 to fit; colours are signed, so -0.376 becomes -376.
    const auto mag = static_cast<std::uint16_t>(std::lround(stars[i].mag * 1000));
    const auto col = static_cast<std::int16_t>(std::lround(stars[i].colour * 1000));
    std::memcpy(r, &stars[i].ra, 4);
    std::memcpy(r + 4, &stars[i].dec, 4);
    std::memcpy(r + 8, &mag, 2);
    std::memcpy(r + 10, &col, 2);
  }
  return b;
}

TEST(StarCatalogueBlock, ExpandsRecordsAndRefusesSizesThatDisagreeWithTheHeader) {
  const std::vector<CatalogueStar> two = {{10.5f, -3.25f, 7.123f, -0.376f}, {359.9f, 45.0f, 11.5f, 2.5f}};
  const auto good = expand_star_block(block_of(2, two));
  ASSERT_TRUE(good.has_value()) << good.error();
  ASSERT_EQ(good->size(), 2u);
  EXPECT_EQ((*good)[0].ra, 10.5f);
  EXPECT_EQ((*good)[0].dec, -3.25f);
  // Written as a division of the stored integer, since the comparison is exact and a decimal
  // literal could differ in the last bit.
  EXPECT_EQ((*good)[0].mag, 7123.0f / 1000.0f);
  EXPECT_EQ((*good)[0].colour, -376.0f / 1000.0f);
  EXPECT_EQ((*good)[1].mag, 11.5f);

  auto short_block = block_of(2, two);
  short_block.pop_back();
  const struct {
    std::vector<unsigned char> bytes;
    const char* sentence;
  } bad[] = {
      {{'T', 'Y', 'C'}, "Internal error: the packed star catalogue is 3 bytes, shorter than its header."},
      {short_block,
       "Internal error: the packed star catalogue is 31 bytes, but its header announces 2 stars (32 bytes)."},
      {block_of(3, two),
       "Internal error: the packed star catalogue is 32 bytes, but its header announces 3 stars (44 bytes)."},
  };
  for (const auto& b : bad) {
    const auto r = expand_star_block(b.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), b.sentence);
  }
}

/// A small catalogue sorted by declination.
std::vector<CatalogueStar> small_catalogue() {
  // The values sit round the query's edges: right ascensions on both sides of zero, two stars near
  // the south pole, and magnitudes 11.5 and 11.6 on and just past the limit.
  return {
      {100.0f, -89.89f, 9.0f, 0.1f}, {280.0f, -89.5f, 5.0f, 0.2f}, {0.2f, -0.5f, 8.0f, 0.3f},
      {359.0f, 0.0f, 11.5f, 0.4f},   {1.0f, 0.2f, 11.6f, 0.5f},    {358.4f, 0.3f, 6.0f, 0.6f},
      {2.0f, 0.5f, 1.835f, 0.7f},    {0.0f, 1.2f, 7.0f, 0.8f},
  };
}

TEST(StarCatalogueQuery, WrapsAtZeroHoursAndKeepsCatalogueOrder) {
  const auto cat = small_catalogue();
  const auto near = catalogue_stars_near(cat, 359.5, 0.0, 1.0, 11.5f);
  // 0.2 is 0.7 away after wrapping; 1.0 is 1.5 away; 358.4 is 1.1 away;
  // 11.6 is too faint; 1.2 in Dec is outside the band.
  ASSERT_EQ(near.size(), 2u);
  EXPECT_EQ(near[0].ra, 0.2f);
  EXPECT_EQ(near[1].ra, 359.0f);
  EXPECT_EQ(near[1].mag, 11.5f) << "the limit itself is kept";
  // The brightest star has magnitude 1.835, so a limit of 1.8 leaves nothing. With the limit at
  // 1.835 it is found, 2.5 degrees away in right ascension across zero.
  EXPECT_TRUE(catalogue_stars_near(cat, 359.5, 0.0, 5.0, 1.8f).empty());
  EXPECT_EQ(catalogue_stars_near(cat, 359.5, 0.0, 5.0, 1.835f).size(), 1u);
}

TEST(StarCatalogueQuery, NearThePoleTheWindowIsTheWholeCircle) {
  const auto cat = small_catalogue();
  // The cone reaches past the pole, where right ascension no longer bounds distance: 1 / cos(89.9
  // degrees) is about 573 degrees, more than a full circle. The star at 280 is thus inside
  // although its right ascension is 80 degrees off.
  const auto polar = catalogue_stars_near(cat, 0.0, -89.9, 1.0, 11.5f);
  ASSERT_EQ(polar.size(), 2u);
  EXPECT_EQ(polar[0].dec, -89.89f);
  EXPECT_EQ(polar[1].ra, 280.0f);
  EXPECT_TRUE(catalogue_stars_near(cat, 40.0, 50.0, 1.0, 11.5f).empty());
  EXPECT_TRUE(catalogue_stars_near(std::span<const CatalogueStar>{}, 0.0, 0.0, 10.0, 11.5f).empty());
}

TEST(Precession, EpochTwoThousandIsTheIdentity) {
  // Zero right ascension must come back as zero: a result wrapped to just under 360 would fail.
  for (const auto [ra, dec] : {std::pair{10.0, 20.0}, std::pair{359.99, -89.0}, std::pair{0.0, 0.0}}) {
    const auto [r, d] = precess_to_j2000(ra, dec, 2000.0);
    EXPECT_NEAR(r, ra, 1e-12);
    EXPECT_NEAR(d, dec, 1e-12);
  }
}

TEST(Precession, MatchesTheIau1976MatrixAt2025_2) {
  // Reference: ERFA's pmat76 at Julian epoch 2025.2 (JD 2460749.3),
  // transposed and applied to the unit vector (python3-erfa 2.0.0.1:
  // erfa.c2s(erfa.pmat76(jd, 0).T @ erfa.s2c(ra, dec))).
  const struct {
    double ra, dec, ra2000, dec2000;
  } cases[] = {
      {10.0, 20.0, 9.668415967987, 19.861767410393},
      {250.5, -45.3, 250.043765132713, -45.252642658689},
      {37.95, 89.26, 31.858329628544, 89.144797428009},
      {180.0, 0.0, 179.677104185750, 0.140293493921},
      {359.9, -89.5, 359.475134108131, -89.640292020570},
  };
  for (const auto& c : cases) {
    const auto [ra, dec] = precess_to_j2000(c.ra, c.dec, 2025.2);
    // Scaling by cos(dec) turns a right ascension difference into an arc on the sky: at 89.14
    // degrees, 3.6 arcseconds shrink to about 0.05. The plain difference suffices since no case
    // crosses zero hours; one that did would need wrapping.
    const double dra = (ra - c.ra2000) * std::cos(c.dec2000 * deg_to_rad) * 3600.0;
    const double ddec = (dec - c.dec2000) * 3600.0;
    EXPECT_LT(std::hypot(dra, ddec), 0.001) << c.ra << " " << c.dec;
  }
}

// ------------------------------------------------ the packed catalogue

bool packed_present() { return !packed_star_block().empty(); }

TEST(PackedStarCatalogue, HoldsTheSelectedTychoStarsInDeclinationOrder) {
  if (!packed_present()) GTEST_SKIP() << "built without the star catalogue (run ./dev.sh deps)";
  ASSERT_FALSE(star_catalogue_fault().has_value()) << *star_catalogue_fault();
  // This is the 8 header bytes plus 12 x 1,480,260 bytes of records.
  EXPECT_EQ(packed_star_block().size(), 17'763'128u);
  const auto& cat = star_catalogue();
  ASSERT_EQ(cat.size(), 1'480'260u);
  float min_mag = 99, max_mag = 0, min_col = 99, max_col = -99;
  for (std::size_t i = 0; i < cat.size(); ++i) {
    if (i > 0) ASSERT_LE(cat[i - 1].dec, cat[i].dec) << i;
    ASSERT_TRUE(cat[i].ra >= 0.0f && cat[i].ra < 360.0f) << i;
    min_mag = std::min(min_mag, cat[i].mag);
    max_mag = std::max(max_mag, cat[i].mag);
    min_col = std::min(min_col, cat[i].colour);
    max_col = std::max(max_col, cat[i].colour);
  }
  EXPECT_EQ(min_mag, 1835.0f / 1000.0f) << "Vega and Sirius are absent";
  EXPECT_EQ(max_mag, 11.5f);
  EXPECT_EQ(min_col, -376.0f / 1000.0f);
  EXPECT_EQ(max_col, 2.5f);
  EXPECT_NEAR(cat.front().dec, -89.89, 0.01);
}

TEST(PackedStarCatalogue, KnownStarsAreWhereTheyShouldBe) {
  if (!packed_present()) GTEST_SKIP() << "built without the star catalogue (run ./dev.sh deps)";
  const struct {
    const char* name;
    double ra, dec;
    float vmag;
  } known[] = {
      {"Polaris", 37.954561, 89.264109, 1.98f},   {"Albireo", 292.680351, 27.959680, 3.07f},
      {"Schedar", 10.126838, 56.537331, 2.22f},   {"Alcyone", 56.871152, 24.105136, 2.84f},
      {"Atlas", 57.290597, 24.053415, 3.61f},     {"Electra", 56.218904, 24.113336, 3.68f},
      {"Maia", 56.456695, 24.367751, 3.86f},      {"Merope", 56.581552, 23.948348, 4.16f},
      {"Taygeta", 56.302066, 24.467280, 4.28f},   {"Pleione", 57.296738, 24.136710, 5.04f},
      {"Celaeno", 56.200893, 24.289468, 5.45f},
  };
  for (const auto& k : known) {
    const auto near = catalogue_stars_near(k.ra, k.dec, 2.0 / 3600.0, 11.5f);
    // The start value is huge so that an empty cone fails the 1 arcsecond check below.
    double best = 1e9;
    float mag = 0;
    for (const auto& s : near) {
      const double d = std::hypot((s.ra - k.ra) * std::cos(k.dec * deg_to_rad), s.dec - k.dec) * 3600.0;
      if (d < best) {
        best = d;
        mag = s.mag;
      }
    }
    EXPECT_LT(best, 1.0) << k.name;
    EXPECT_NEAR(mag, k.vmag, 0.05f) << k.name;
  }
}

TEST(PackedStarCatalogue, PolarConeReachesTheFirstRecord) {
  if (!packed_present()) GTEST_SKIP() << "built without the star catalogue (run ./dev.sh deps)";
  const auto polar = catalogue_stars_near(0.0, -89.9, 1.0, 11.5f);
  ASSERT_FALSE(polar.empty());
  // The query keeps catalogue order, and the southernmost star, near -89.89, is at most about 0.2
  // degrees from the cone's centre, so it must come first.
  EXPECT_EQ(polar.front().dec, star_catalogue().front().dec);
  bool east = false, west = false;
  for (const auto& s : polar) {
    east = east || s.ra > 180.0f;
    west = west || s.ra < 180.0f;
  }
  EXPECT_TRUE(east && west) << "the RA window is the whole circle";
}

}  // namespace
}  // namespace nightloom::photometric

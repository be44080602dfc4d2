/*
 * Builds synthetic pictures and checks what the still checks make of them: a solar system picture,
 * a star field, or neither. The render helpers use fixed seeds, so counts and verdicts repeat from
 * run to run. Some tests hand a picture straight to the measuring functions and inspect the
 * numbers; others write it as a FITS file into a temporary folder and call the job functions with
 * its path, which covers reading as well. The table tests fill in the evidence by hand, so a bound
 * can be probed on both sides without any picture.
 */
#include "pipeline/session/still_checks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "pipeline/session_fixture.hpp"
#include "support/fits_writer.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {
namespace {

namespace tf = testsupport::fits;
using testsupport::TempDir;

// Stores 32-bit floats, so samples are not rounded or clipped to an integer range on the way to
// disk. A failed ASSERT leaves only this helper, not the test that called it, so such a test still
// runs on without its file.
void write_float_fits(const std::filesystem::path& path, const ImageBuf& image) {
  tf::FitsFile file;
  file.primary = tf::image_hdu(image, {.bitpix = -32});
  const auto written = tf::write_file(path, file);
  ASSERT_TRUE(written.has_value()) << written.error();
}

// The disc is 80 px across in a 400 x 300 picture, with four moons close to its row. Several tests
// share this picture, and their expected disc centre and moon counts depend on its geometry.
ImageBuf jupiter_with_moons() {
  testsupport::Planet p;
  p.centre_x = 200;
  p.centre_y = 150;
  p.radius_px = 40;
  p.brightness = 0.8;
  p.band_count = 4;
  p.blur_sigma_px = 1.0;
  ImageBuf image = testsupport::render_planet(400, 300, 1, p);
  // The moons lie about 90, 60, 90 and 130 px from the disc centre. The second is close enough to
  // be left out of the count beside the body, so moving a moon can change the 3 expected in the
  // EdgeCases test.
  const std::vector<testsupport::Star> moons = {
      {110, 150, 3.0, 2.5}, {140, 152, 2.5, 2.5}, {290, 148, 3.0, 2.5}, {330, 151, 2.0, 2.5}};
  testsupport::add_stars(image, moons);
  // The sky level goes in before the noise: 0.01 is ten times the noise sigma of 0.001, so
  // background samples practically never fall below zero.
  for (float& v : image.data) v += 0.01f;
  testsupport::add_gaussian_noise(image, 0.001, 9);
  return image;
}

// 400 stars on 400 x 300 px, about one per 300 px, with no disc among them. It is the counterpart
// to the Jupiter picture: the solar system check must refuse it and the star field check must
// accept it.
ImageBuf star_field() {
  testsupport::RandomStarOptions o;
  o.count = 400;
  o.width = 400;
  o.height = 300;
  o.margin_px = 6;
  o.flux_min = 1.0;
  o.flux_max = 30.0;
  o.fwhm_px = 2.5;
  testsupport::StarField f = testsupport::random_star_field(o, {}, 4);
  for (float& v : f.image.data) v += 0.05f;
  testsupport::add_gaussian_noise(f.image, 0.002, 5);
  return f.image;
}

TEST(StillIsSolarSystem, JupiterWithMoonsIsSolarSystem) {
  TempDir dir;
  const auto path = dir.file("jupiter.fits");
  write_float_fits(path, jupiter_with_moons());
  EXPECT_TRUE(still_is_solar_system_job(path.string()));
}

TEST(StillIsSolarSystem, StarFieldIsNot) {
  TempDir dir;
  const auto path = dir.file("field.fits");
  write_float_fits(path, star_field());
  EXPECT_FALSE(still_is_solar_system_job(path.string()));
}

// The file exists and has the right extension, but its text is no valid FITS header. The job
// returns a plain bool, so a read failure has to come out as false and not as an exception.
TEST(StillIsSolarSystem, UnreadablePictureAnswersFalse) {
  TempDir dir;
  const auto path = dir.file("broken.fits");
  testsupport::write_text_file(path, "SIMPLE nothing");
  EXPECT_FALSE(still_is_solar_system_job(path.string()));
}

// One measured Jupiter frame is offered under different targets, so only the target decides the
// outcome. Galaxy, Sun and Milky Way must give no evidence even though a disc is there; unknown,
// solar system and no target at all must give some.
TEST(CheckPlanetLike, CataloguedTargetsAnswerNoneUnknownProceeds) {
  TempDir dir;
  const auto path = dir.file("jupiter.fits");
  write_float_fits(path, jupiter_with_moons());
  const FrameAnalysis a = measure_frame(path.string(), std::nullopt);
  ASSERT_TRUE(a.readable());
  const std::vector<std::size_t> usable = {0};
  const std::vector<std::string> paths = {path.string()};
  // The span views `a` without copying it, so `a` has to outlive every call below.
  const std::span<const FrameAnalysis> one(&a, 1);
  struct Case {
    TargetKind kind;
    bool answers;
  };
  for (const Case c : {Case{TargetKind::galaxy, false}, Case{TargetKind::sun, false},
                       Case{TargetKind::milkyWay, false}, Case{TargetKind::unknown, true},
                       Case{TargetKind::solarSystem, true}}) {
    Target t;
    t.kind = c.kind;
    const auto e = check_planet_like(one, usable, paths, t, std::nullopt, false);
    EXPECT_EQ(e.has_value(), c.answers) << target_kind_name(c.kind);
  }
  const auto e = check_planet_like(one, usable, paths, std::nullopt, std::nullopt, false);
  // Both the result and its disc are optional; the ASSERT stops the test before the lines below
  // dereference an empty one.
  ASSERT_TRUE(e && e->disc);
  EXPECT_NEAR(e->disc->cx, 200.0f, 2.0f);
  EXPECT_LT(e->bright_stars_outside_disc, 8u);
  // With no usable frame there is nothing to measure, so the answer is empty whatever the target.
  EXPECT_FALSE(check_planet_like(one, {}, paths, std::nullopt, std::nullopt, true).has_value());
}

// In a 2 x 2 picture every pixel lies on the border, and here two of them are bright. The count
// must still be 0, so a picture this small never passes for a subject cut off by the frame.
TEST(MeasureSubject, TinyPictureTouchesNoEdge) {
  ImageBuf tiny(2, 2, 1);
  tiny.data = std::vector<float>{0.0f, 1.0f, 1.0f, 0.0f};
  EXPECT_EQ(target::measure_subject(tiny).edges_touched, 0u);
}

TEST(MeasureSubject, LargeSubjectRule) {
  struct Case {
    float extent;
    float bright;
    std::uint64_t edges;
    std::size_t w, h;
    bool large;
  };
  // The first row shows that an extent of 1000 is enough alone, with no bright share, no edges and
  // a small picture. The second is large at an extent of 800 through its other values. The rest
  // each spoil one of those: bright share down to 0.29, edges down to 1, or the picture down to
  // 900 x 900, which fails even with higher share and edges.
  const Case cases[] = {
      {1000, 0, 0, 500, 500, true},   {800, 0.5f, 3, 4000, 3000, true},
      {800, 0.29f, 3, 4000, 3000, false}, {800, 0.5f, 1, 4000, 3000, false},
      {800, 0.9f, 4, 900, 900, false},
  };
  for (const auto& c : cases) {
    // The measure is filled by position with the edges first, unlike the column order of the
    // table.
    const target::SubjectMeasure m{c.edges, c.extent, c.bright};
    EXPECT_EQ(target::is_large_subject(m, c.w, c.h), c.large) << c.extent << " " << c.bright;
  }
}


// `count` equal stars on a grid, 48 x 80 px apart, on a dark sky; too low
// (180 rows) for a ground to be measured.
ImageBuf grid_stars(std::size_t count) {
  // Ten columns at x = 24 to 456 and two rows at y = 50 and 130 fit, so `count` may be at most 20.
  // Star 10 lands at (24, 130); star 20 would land at y = 210, below the last row.
  ImageBuf image(480, 180, 1);
  std::vector<testsupport::Star> stars;
  for (std::size_t i = 0; i < count; ++i)
    stars.push_back({24.0 + 48.0 * static_cast<double>(i % 10), 50.0 + 80.0 * static_cast<double>(i / 10), 4.0, 2.5});
  testsupport::add_stars(image, stars);
  for (float& v : image.data) v += 0.02f;
  testsupport::add_gaussian_noise(image, 0.001, 21);
  return image;
}

// A starry sky over the top rows and a dark, starless ground below.
ImageBuf sky_over_ground(double ground_share) {
  const std::size_t w = 1280, h = 960;
  const auto star_rows = static_cast<std::size_t>(static_cast<double>(h) * (1.0 - ground_share));
  testsupport::RandomStarOptions o;
  // Keeps the density at 25 stars per 64 x 64 px whatever the ground share. A share of 0.3 leaves
  // 672 sky rows and gives 25 * 1280 * 672 / 4096 = 5250 stars. Multiplying first keeps the
  // integer division from losing whole tiles.
  o.count = 25 * w * star_rows / (64 * 64);
  o.width = w;
  o.height = star_rows;
  o.margin_px = 2;
  o.flux_min = 0.4;
  o.flux_max = 6;
  o.fwhm_px = 3;
  o.min_separation_px = 5;
  // Positions are drawn for the sky rows only but rendered on the full height, which is what
  // leaves the ground without stars.
  testsupport::StarField f = testsupport::render_star_field(w, h, testsupport::random_stars(o, 1));
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) f.image.at(0, x, y) += y < star_rows ? 0.1f : 0.03f;
  testsupport::add_gaussian_noise(f.image, 0.002, 11);
  // A member of a local object is not moved implicitly on return, so without std::move the whole
  // picture would be copied.
  return std::move(f.image);
}

TEST(StarFieldVerdict, BoundsTable) {
  struct Case {
    std::uint64_t stars;
    bool body;
    std::uint64_t beside;
    float lit;
    bool verdict;
  };
  // Each bound is tested on both sides: 20 stars are enough and 19 are not; a lit share of 0.0499
  // passes and 0.05 itself does not. With a body, 8 bright stars beside it are needed and 7 fail
  // even though 30 stars were found. The last row shows that the lit bound still holds when a body
  // is present.
  const Case cases[] = {
      {19, false, 19, 0.01f, false}, {20, false, 20, 0.01f, true},  {500, false, 500, 0.05f, false},
      {500, false, 500, 0.0499f, true}, {30, true, 4, 0.01f, false}, {30, true, 7, 0.01f, false},
      {30, true, 8, 0.01f, true},     {30, true, 8, 0.3f, false},
  };
  for (const Case& c : cases) {
    StarFieldEvidence e;
    e.stars = c.stars;
    e.body = c.body;
    e.bright_beside_body = c.beside;
    e.lit_share = c.lit;
    EXPECT_EQ(looks_like_star_field(e), c.verdict) << c.stars << " " << c.beside << " " << c.lit;
  }
  StarFieldEvidence e;
  e.stars = 3;
  e.bright_beside_body = 3;
  e.lit_share = 0.25f;
  EXPECT_EQ(describe_evidence(e),
            "StarFieldEvidence { stars: 3, body: false, bright_beside_body: 3, lit_share: 0.25, lunar: false, "
            "exposure_sec: None }");
  e.exposure_sec = 2.5;
  EXPECT_TRUE(describe_evidence(e).ends_with("exposure_sec: Some(2.5) }"));
}

TEST(StarFieldEvidence, LitShareOfExactlyFivePercent) {
  // 500 of 10000 pixels at 1, the rest 0: the level is 0.25 and exactly
  // 0.05 of the picture lies above it.
  ImageBuf image(100, 100, 1);
  // Sets every 20th pixel, the last at index 9980. In sorted order 9500 zeros come first, so rank
  // 500 holds 0 and rank 9999 holds 1.
  for (std::size_t i = 0; i < 500; ++i) image.data[i * 20] = 1.0f;
  const StarFieldEvidence e = measure_still_evidence(image, 1.5);
  EXPECT_EQ(e.lit_share, 0.05f);
  EXPECT_EQ(e.exposure_sec, 1.5);
  EXPECT_FALSE(looks_like_star_field(e));
}

TEST(StarFieldEvidence, LitShareMatchesASortedReference) {
  // The level a quarter of the way from the value at rank 0.05 n to the one
  // at rank 0.9999 n of all luminance values in the IEEE total order (a
  // plain sort), and the share strictly above it; on pictures with ties,
  // signed zeros, negatives and, now and then, NaN.
  std::mt19937_64 rng(23);
  for (int round = 0; round < 12; ++round) {
    const std::size_t w = 40 + rng() % 300;
    const std::size_t h = 30 + rng() % 200;
    ImageBuf image(w, h, round % 2 == 0 ? 1 : 3);
    const float pool[] = {-0.0f, 0.0f, -1.0f, 0.25f, 1.0f, std::numeric_limits<float>::quiet_NaN()};
    std::uniform_real_distribution<float> spread(-0.5f, 2.0f);
    for (float& v : image.data) {
      const std::uint64_t roll = rng() % 10;
      // About four samples in ten come from the pool, which produces many ties. NaN, the sixth
      // entry, is within reach only in rounds 3, 7 and 11, all of them three-channel pictures.
      v = roll < 4 ? pool[rng() % (round % 4 == 3 ? 6 : 5)] : spread(rng);
    }
    std::vector<float> lum(w * h);
    if (image.channels == 1) {
      lum.assign(image.data.begin(), image.data.end());
    } else {
      const std::size_t n = w * h;
      for (std::size_t i = 0; i < n; ++i) {
        // Channels are stored as whole planes, so the three samples of pixel i lie n apart.
        lum[i] = imagebuf::luminance_of(image.data[i], image.data[n + i], image.data[2 * n + i]);
      }
    }
    std::vector<float> sorted = lum;
    // A plain `<` is not a valid ordering once NaN is present, and std::sort would then be
    // undefined. The total order also puts -0 before +0.
    std::sort(sorted.begin(), sorted.end(), num::TotalOrderLess{});
    const std::size_t n = lum.size();
    const float lo = sorted[static_cast<std::size_t>(static_cast<double>(n) * 0.05)];
    const float hi = sorted[std::min<std::size_t>(n - 1, static_cast<std::size_t>(static_cast<double>(n) * 0.9999))];
    const float t = lo + (hi - lo) * 0.25f;
    // If `hi` is NaN, so is `t`; every comparison is then false and the expected share is 0. The
    // smallest picture, 1200 px, uses ranks 60 and 1199.
    const auto above = static_cast<std::size_t>(std::count_if(lum.begin(), lum.end(), [&](float v) { return v > t; }));
    const float expected = static_cast<float>(above) / static_cast<float>(n);
    // The share must be the very same float with one thread and with eight, so splitting the work
    // may not change the result.
    for (const int threads : {1, 8}) {
      par::ThreadLimit limit(threads);
      EXPECT_EQ(measure_still_evidence(image, std::nullopt, EvidenceScope::without_lunar).lit_share, expected)
          << "round " << round << ", " << threads << " threads";
    }
  }
}

TEST(StillIsStarField, EdgeCases) {
  TempDir dir;
  struct Case {
    const char* name;
    ImageBuf image;
    bool expected;
  };
  std::vector<Case> cases;
  cases.push_back({"stars19.fits", grid_stars(19), false});
  cases.push_back({"stars20.fits", grid_stars(20), true});
  cases.push_back({"jupiter.fits", jupiter_with_moons(), false});
  cases.push_back({"field.fits", star_field(), true});
  cases.push_back({"ground30.fits", sky_over_ground(0.3), false});
  cases.push_back({"ground10.fits", sky_over_ground(0.1), true});
  {
    // A Moon filling the frame.
    testsupport::Planet moon;
    // With radius 170 around y = 150, the disc runs past the top and bottom of the 300 rows.
    moon.centre_x = 200;
    moon.centre_y = 150;
    moon.radius_px = 170;
    moon.brightness = 0.7;
    moon.blur_sigma_px = 1.0;
    ImageBuf image = testsupport::render_planet(400, 300, 1, moon);
    testsupport::add_gaussian_noise(image, 0.002, 3);
    cases.push_back({"moon.fits", std::move(image), false});
  }
  for (const Case& c : cases) {
    const auto path = dir.file(c.name);
    write_float_fits(path, c.image);
    // For the grid pictures the raw star count is checked before the verdict, so a failure shows
    // whether the detection or the bound of 20 went wrong.
    if (std::string_view(c.name).starts_with("stars")) {
      const StarFieldEvidence e = measure_still_evidence(c.image, std::nullopt);
      EXPECT_FALSE(e.body) << c.name;
      EXPECT_EQ(e.stars, std::string_view(c.name) == "stars19.fits" ? 19u : 20u) << c.name;
    }
    EXPECT_EQ(still_is_star_field_job(path.string()), c.expected) << c.name;
  }
  const StarFieldEvidence j = measure_still_evidence(jupiter_with_moons(), std::nullopt);
  EXPECT_TRUE(j.body);
  // Of the four moons, the one 60 px from the centre lies inside
  // 1.6 x 40 + 4 px: three count, fewer than 8.
  EXPECT_EQ(j.bright_beside_body, 3u);
}

TEST(StarFieldEvidence, LeavingOutTheLunarFlagChangesNothingElse) {
  // A Moon close-up wider than 1000 px: large, so the flag is set when measured.
  testsupport::Planet moon;
  // The disc spans x = 40 to 1160, which is 1120 px, and is cut off at the top and bottom.
  moon.centre_x = 600;
  moon.centre_y = 400;
  moon.radius_px = 560;
  moon.brightness = 0.7;
  moon.blur_sigma_px = 1.0;
  ImageBuf close_up = testsupport::render_planet(1200, 800, 3, moon);
  testsupport::add_gaussian_noise(close_up, 0.002, 3);
  std::vector<ImageBuf> pictures;
  pictures.push_back(std::move(close_up));
  pictures.push_back(star_field());
  pictures.push_back(jupiter_with_moons());
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const StarFieldEvidence full = measure_still_evidence(pictures[i], 2.0);
    const StarFieldEvidence part = measure_still_evidence(pictures[i], 2.0, EvidenceScope::without_lunar);
    EXPECT_EQ(part.stars, full.stars) << i;
    EXPECT_EQ(part.body, full.body) << i;
    EXPECT_EQ(part.bright_beside_body, full.bright_beside_body) << i;
    EXPECT_EQ(part.lit_share, full.lit_share) << i;
    EXPECT_EQ(part.exposure_sec, full.exposure_sec) << i;
    EXPECT_FALSE(part.lunar) << i;
    // Relies on the close-up being pushed first: only picture 0 may carry the flag.
    EXPECT_EQ(full.lunar, i == 0) << i;
  }
}

// Covers three ways to fail: a SER file that ends after its identifier, a malformed FITS header,
// and a path where nothing was written.
TEST(StillIsStarField, UnreadableFilesAnswerFalse) {
  TempDir dir;
  const auto ser = dir.file("capture.ser");
  testsupport::write_text_file(ser, "LUCAM-RECORDER");
  const auto broken = dir.file("broken.fits");
  testsupport::write_text_file(broken, "SIMPLE nothing");
  EXPECT_FALSE(still_is_star_field_job(ser.string()));
  EXPECT_FALSE(still_is_star_field_job(broken.string()));
  EXPECT_FALSE(still_is_star_field_job(dir.file("missing.png").string()));
}

}  // namespace
}  // namespace nightloom::pipeline

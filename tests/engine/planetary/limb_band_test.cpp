#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/planetary/limb_band.hpp"
#include "engine/planetary/late_stages.hpp"
#include "imagebuf/imagebuf.hpp"
#include "support/fixed_env.hpp"
#include "support/planet_scene.hpp"

namespace nightloom {
namespace {

namespace pl = planetary;
namespace ts = testsupport;
using ts::fixed_env;

constexpr std::size_t side = 128;
constexpr double centre = 64.0;
constexpr double radius = 24.0;

/// A blurred disc on a dark sky: the unsharpened input.
ImageBuf soft_disc() {
  ts::PlanetScene s = ts::disc_scene(centre, centre, radius);
  s.planet.blur_sigma_px = 1.2;
  return ts::render_scene(side, side, 1, s);
}

double distance_from_centre(std::size_t x, std::size_t y) {
  return std::hypot(static_cast<double>(x) - centre, static_cast<double>(y) - centre);
}

/// The input with a bright halo ring and a dark moat drawn outside the limb,
/// as an overshooting sharpening leaves them, and sky noise beyond.
ImageBuf haloed(const ImageBuf& input) {
  ImageBuf out = input;
  for (std::size_t y = 0; y < side; ++y) {
    for (std::size_t x = 0; x < side; ++x) {
      const double d = distance_from_centre(x, y) - radius;
      float& v = out.at(0, x, y);
      if (d > 0.5 && d <= 1.8) v += 0.12f;
      if (d > 1.8 && d <= 3.5) v -= 0.05f;
    }
  }
  return out;
}

TEST(LimbBand, SameSideEnvelopeNeverMixesDiscAndSky) {
  const std::size_t w = 8, h = 1;
  const std::vector<float> plane{0.0f, 0.1f, 0.0f, 0.9f, 1.0f, 0.8f, 0.0f, 0.05f};
  const std::vector<std::uint8_t> mask{0, 0, 0, 1, 1, 1, 0, 0};
  const pl::Envelope e = pl::same_side_envelope(plane, mask, w, h, 1);
  EXPECT_EQ(e.hi[2], 0.1f);  // the disc's 0.9 beside it is not seen
  EXPECT_EQ(e.lo[3], 0.9f);  // nor the sky's 0 from the disc
  EXPECT_EQ(e.hi[6], 0.05f);
  for (std::size_t i = 0; i < w; ++i) EXPECT_LE(e.lo[i], e.hi[i]);
}

TEST(LimbBand, RemovesHaloAndMoatAndOnlyFallsOutward) {
  const ImageBuf input = soft_disc();
  const ImageBuf sharpened = haloed(input);
  const float B = 2.0f;
  const ImageBuf out = pl::limit_limb_band(sharpened, input, B);
  const float sky = 0.02f;
  const float step = input.at(0, 64, 64) - sky;
  for (std::size_t y = 0; y < side; ++y) {
    for (std::size_t x = 0; x < side; ++x) {
      const double d = distance_from_centre(x, y) - radius;
      if (d < 2.5 || d > 10) continue;
      // Past the blurred limb no halo and no moat beyond 2 % of the step.
      ASSERT_LE(out.at(0, x, y), input.at(0, x, y) + 0.02f * step) << x << "," << y;
      ASSERT_GE(out.at(0, x, y), sky - 0.02f * step) << x << "," << y;
    }
  }
  // Inside the disc nothing changes.
  for (std::size_t y = 0; y < side; ++y) {
    for (std::size_t x = 0; x < side; ++x) {
      if (distance_from_centre(x, y) < radius - 3) ASSERT_EQ(out.at(0, x, y), sharpened.at(0, x, y));
    }
  }
}

TEST(LimbBand, GatesLeaveThePictureUnchanged) {
  const ImageBuf input = soft_disc();
  const ImageBuf sharpened = haloed(input);
  ImageBuf wider(std::vector<float>(side * (side + 1), 0.1f), side + 1, side, 1);
  EXPECT_EQ(pl::limit_limb_band(sharpened, wider, 2.0f).data, sharpened.data);
  ts::PlanetScene s = ts::disc_scene(4, 64, 30);  // touches the border
  const ImageBuf edge = ts::render_scene(side, side, 1, s);
  EXPECT_EQ(pl::limit_limb_band(haloed(edge), edge, 2.0f).data, haloed(edge).data);
  EXPECT_EQ(pl::limit_limb_band(sharpened, input, 0.0f).data, sharpened.data);
}

TEST(LimbBand, AWideBandLeavesTheFarSkyAlone) {
  // With a band of 6 px the 1.5 B fade reaches 9 px: sky pixels far beyond
  // it keep their values even below the sky median.
  const ImageBuf input = soft_disc();
  ImageBuf sharpened = input;
  ts::add_gaussian_noise(sharpened, 0.004, 7);
  const ImageBuf out = pl::limit_limb_band(sharpened, input, 6.0f);
  for (std::size_t y = 0; y < side; ++y) {
    for (std::size_t x = 0; x < side; ++x) {
      if (distance_from_centre(x, y) - radius < 20) continue;
      ASSERT_EQ(out.at(0, x, y), sharpened.at(0, x, y)) << x << "," << y;
    }
  }
}

TEST(LimbBand, KeepSkyGivesTheFarSkyBack) {
  ts::PlanetScene s = ts::disc_scene(centre, centre, 16);
  s.sky = 0.05;
  const ImageBuf reference = ts::render_scene(side, side, 1, s);
  ImageBuf result = reference;
  for (float& v : result.data) v = std::max(v - 0.03f, 0.0f);  // sharpening darkened everything
  const ImageBuf kept = pl::keep_sky(result, reference, 1.0f);
  EXPECT_NEAR(kept.at(0, 2, 2), 0.05f, 1e-3f);      // far sky follows the reference
  EXPECT_NEAR(kept.at(0, 64, 64), result.at(0, 64, 64), 0.0f);  // the planet itself untouched
  // A dark sky (median 0.002 or less) is left exactly as it is.
  ts::PlanetScene dark = s;
  dark.sky = 0.001;
  const ImageBuf dark_ref = ts::render_scene(side, side, 1, dark);
  ImageBuf dark_res = dark_ref;
  for (float& v : dark_res.data) v -= 0.0005f;
  EXPECT_EQ(pl::keep_sky(dark_res, dark_ref, 1.0f).data, dark_res.data);
  // A bright outline whose filled hull covers more than 60 % of the frame: no correction.
  ImageBuf big_ref(std::vector<float>(side * side, 0.05f), side, side, 1);
  for (std::size_t y = 10; y < 118; ++y) {
    for (std::size_t x = 10; x < 118; ++x) {
      if (x < 13 || x > 114 || y < 13 || y > 114) big_ref.at(0, x, y) = 0.8f;
    }
  }
  ImageBuf big_res = big_ref;
  for (float& v : big_res.data) v *= 0.9f;
  EXPECT_EQ(pl::keep_sky(big_res, big_ref, 1.0f).data, big_res.data);
}

TEST(LimbBand, StageGatesFollowTheEnvironmentAndPaths) {
  const ImageBuf input = soft_disc();
  const ImageBuf sharpened = haloed(input);
  pl::LimbStagesInputs in{&input, &input, 1.0f, false, false, 0.0f};
  const auto off_except = [](std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> v{{"NIGHTLOOM_LIMB_BAND", "0"},
                                         {"NIGHTLOOM_RIM_DEPTH", "0"},
                                         {"NIGHTLOOM_KEEP_SKY", "0"}};
    for (auto& [k, x] : extra) v[k] = x;
    return fixed_env(v);
  };
  EXPECT_EQ(pl::limb_stages(sharpened, in, off_except({})).data, sharpened.data);
  // The band alone gives the limb band's answer.
  EXPECT_EQ(pl::limb_stages(sharpened, in, off_except({{"NIGHTLOOM_LIMB_BAND", "2"}})).data,
            pl::limit_limb_band(sharpened, input, 2.0f).data);
  // The planet path and little sky switch the limb band off.
  pl::LimbStagesInputs planet = in;
  planet.planet_path = true;
  EXPECT_EQ(pl::limb_stages(sharpened, planet, fixed_env({})).data, sharpened.data);
  pl::LimbStagesInputs little = in;
  little.little_sky = true;
  EXPECT_EQ(pl::limb_stages(sharpened, little, fixed_env({})).data, sharpened.data);
  // Clipped disc: 0.03 is not above the limit; 0.031 holds to the reference within 8 %.
  pl::LimbStagesInputs clipped = in;
  clipped.clipped_share = 0.03f;
  EXPECT_EQ(pl::limb_stages(sharpened, clipped, off_except({})).data, sharpened.data);
  clipped.clipped_share = 0.031f;
  EXPECT_EQ(pl::limb_stages(sharpened, clipped, off_except({})).data,
            pl::limit_to_reference(sharpened, input.data, 0.08f).data);
  clipped.little_sky = true;  // little sky does not stop it
  EXPECT_EQ(pl::limb_stages(sharpened, clipped, fixed_env({})).data,
            pl::limit_to_reference(sharpened, input.data, 0.08f).data);
  EXPECT_EQ(pl::limb_stages(sharpened, clipped, fixed_env({{"NIGHTLOOM_CLIPPED_DISC", "0"}})).data, sharpened.data);
}

TEST(LimbBand, KeepSkyRunsUnlessExactlyZero) {
  ts::PlanetScene s = ts::disc_scene(centre, centre, 16);
  s.sky = 0.05;
  const ImageBuf reference = ts::render_scene(side, side, 1, s);
  ImageBuf result = reference;
  for (float& v : result.data) v = std::max(v - 0.03f, 0.0f);
  pl::LimbStagesInputs in{&reference, &reference, 1.0f, false, false, 0.0f};
  const auto env = [](const char* keep) {
    return fixed_env({{"NIGHTLOOM_LIMB_BAND", "0"}, {"NIGHTLOOM_RIM_DEPTH", "0.99"}, {"NIGHTLOOM_KEEP_SKY", keep}});
  };
  const ImageBuf kept = pl::keep_sky(result, reference, 1.0f);
  EXPECT_EQ(pl::limb_stages(result, in, env("00")).data, kept.data);
  EXPECT_EQ(pl::limb_stages(result, in, env("false")).data, kept.data);
  EXPECT_EQ(pl::limb_stages(result, in, env("0")).data, result.data);
}

}  // namespace
}  // namespace nightloom

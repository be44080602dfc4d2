/*
 * Checks how a planet picture's sky and span are measured and then used to map the disc to a fixed
 * brightness. Most scenes are synthetic discs whose levels are known, so the expected output
 * follows by hand from (value - sky) / span, clamped to 0..1. Around that mapping sit the sky
 * offsets per channel, the rebuilding of a clipped red plane, the disc mask, the colour gains and
 * the preparation of video frames. The limit on the disc's body comes from the process environment
 * at each use, so tests that depend on it hold a PlanetHiEnv for their whole scope.
 */
#include "engine/planetary/disc_levels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "engine/planes.hpp"
#include "engine/with_threads.hpp"
#include "support/planet_scene.hpp"
#include "util/numeric.hpp"

namespace nightloom::planetary {
namespace {

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

/// Sets NIGHTLOOM_PLANET_HI for a scope and restores what was there.
class PlanetHiEnv {
 public:
  // A null value unsets the variable. The environment belongs to the whole process, so an object
  // of this class must not live while another thread reads or changes it.
  explicit PlanetHiEnv(const char* value) {
    // The old text is copied before setenv runs, because the pointer from getenv need not stay
    // valid after a change.
    if (const char* old = std::getenv("NIGHTLOOM_PLANET_HI")) saved_ = old;
    had_ = std::getenv("NIGHTLOOM_PLANET_HI") != nullptr;
    if (value) setenv("NIGHTLOOM_PLANET_HI", value, 1);
    else unsetenv("NIGHTLOOM_PLANET_HI");
  }
  ~PlanetHiEnv() {
    if (had_) setenv("NIGHTLOOM_PLANET_HI", saved_.c_str(), 1);
    else unsetenv("NIGHTLOOM_PLANET_HI");
  }

 private:
  std::string saved_;
  // Tells a variable that was unset from one set to an empty string; saved_ is empty in both
  // cases.
  bool had_ = false;
};

/// A hard-edged disc of `level` with a square spot of `spot` at its centre,
/// on a black sky.
ImageBuf spotted_disc(std::size_t size, double radius, float level, float spot, std::size_t spot_side) {
  test::Plane p(size, size, 0.0f);
  const double c = static_cast<double>(size) / 2;
  for (std::size_t y = 0; y < size; ++y)
    for (std::size_t x = 0; x < size; ++x)
      if (std::hypot(static_cast<double>(x) - c, static_cast<double>(y) - c) < radius) p.at(x, y) = level;
  // For size 200 and side 6 the spot starts at 97, so (100, 100) lies in the spot, while (100,
  // 120) lies outside it but still on a disc of radius 30.
  const std::size_t s0 = size / 2 - spot_side / 2;
  p.fill(s0, s0, s0 + spot_side, s0 + spot_side, spot);
  return ImageBuf(p.v, size, size, 1);
}

TEST(PlanetaryDiscLevels, SmallDiscTopMapsTo0_8929UnlessItsBodyWouldPassTheLimit) {
  PlanetHiEnv env(nullptr);
  // Spot 1.0: the top maps to 0.8929, the disc (0.5) to 0.4464, under 0.58.
  const ImageBuf a = spotted_disc(200, 30, 0.5f, 1.0f, 6);
  const DiscLevels la = measure_levels(a);
  EXPECT_EQ(la.sky, 0.0f);
  const ImageBuf sa = stretch_to_disc(a);
  EXPECT_NEAR(sa.at(0, 100, 100), 0.8929f, 1e-4f);
  EXPECT_NEAR(sa.at(0, 100, 120), 0.5f * 0.8928571f, 1e-4f);
  // Spot 0.6: the disc's 90th percentile (0.5) would map to 0.744; the span
  // grows until it sits at exactly 0.58.
  const ImageBuf sb = stretch_to_disc(spotted_disc(200, 30, 0.5f, 0.6f, 6));
  EXPECT_NEAR(sb.at(0, 100, 120), 0.58f, 1e-5f);
  // The spot goes through the same widened span, 0.5 / 0.58 = 0.862, so it lands at 0.696 and no
  // longer at 0.8929.
  EXPECT_NEAR(sb.at(0, 100, 100), 0.6f / 0.5f * 0.58f, 1e-5f);
  EXPECT_EQ(sb.at(0, 2, 2), 0.0f);
}

TEST(PlanetaryDiscLevels, WideDiscTopMapsTo0_9434) {
  PlanetHiEnv env(nullptr);
  // This disc covers about 38% of the frame, against 7% in the small-disc test. Its body lands at
  // 0.472, below the 0.58 limit, so the limit plays no part in the result.
  const ImageBuf img = spotted_disc(100, 35, 0.5f, 1.0f, 8);
  const ImageBuf s = stretch_to_disc(img);
  EXPECT_NEAR(s.at(0, 50, 50), 0.9434f, 1e-4f);
  EXPECT_NEAR(s.at(0, 50, 70), 0.5f * 0.9433963f, 1e-4f);
}

TEST(PlanetaryDiscLevels, PlanetHiLimit) {
  const std::pair<const char*, float> cases[] = {
      {nullptr, 0.58f}, {"0.01", 0.05f}, {"1.5", 0.98f}, {"abc", 0.58f}, {"0.7", 0.7f},
      {" 0.7", 0.58f},  {"0.7 ", 0.58f}, {"", 0.58f},    {"nan", 0.58f}, {"+0.3", 0.3f},
      {"inf", 0.98f},   {"-2", 0.05f},   {"0.6x", 0.58f},
  };
  // The text must be a number from its first character to its last: spaces, trailing letters and
  // an empty string give the default 0.58, and so does "nan". A leading plus is accepted. Numbers
  // outside 0.05 to 0.98, infinity included, are brought to the nearer end.
  for (const auto& [text, expect] : cases) EXPECT_EQ(parse_planet_hi(text), expect) << (text ? text : "unset");
  // Read at each use: "0.01" acts as 0.05, so the small disc body maps to 0.05.
  PlanetHiEnv env("0.01");
  const ImageBuf s = stretch_to_disc(spotted_disc(200, 30, 0.5f, 0.6f, 6));
  // The span is 0.5 / 0.05 = 10 here, far wider than the spot alone would ask for.
  EXPECT_NEAR(s.at(0, 100, 120), 0.05f, 1e-6f);
}

TEST(PlanetaryDiscLevels, NoFiniteSamplesGiveSkyZeroSpanOneAndOnlyAClamp) {
  std::vector<float> v(40 * 30, 0.5f);
  // The NaNs stand at each index divisible by 5, so a measure that steps through the samples by
  // fives meets nothing finite, although 960 of the 1200 samples are.
  for (std::size_t i = 0; i < v.size(); i += 5) v[i] = nan_f;
  v[1] = 1.7f;
  v[2] = -0.2f;
  const ImageBuf img(v, 40, 30, 1);
  const DiscLevels l = measure_levels(img);
  EXPECT_EQ(l.sky, 0.0f);
  EXPECT_EQ(l.span, 1.0f);
  const ImageBuf s = stretch_to_disc(img);
  EXPECT_EQ(s.data[1], 1.0f);
  EXPECT_EQ(s.data[2], 0.0f);
  EXPECT_EQ(s.data[3], 0.5f);
  // The clamp must let NaN through and not turn it into 0 or 1.
  EXPECT_TRUE(std::isnan(s.data[0]));
}

TEST(PlanetaryDiscLevels, FrameFillingDiscKeepsItsSkyLow) {
  // Fewer than 10% dark samples: the sky is at most 0.9 times the 0.1% level.
  test::Plane p(100, 100, 0.0f);
  for (std::size_t y = 0; y < 100; ++y)
    for (std::size_t x = 0; x < 100; ++x) p.at(x, y) = 0.4f + 0.004f * static_cast<float>((x + 3 * y) % 50);
  EXPECT_TRUE(lacks_dark_sky(p.v));
  const DiscLevels l = measure_levels(ImageBuf(p.v, 100, 100, 1));
  EXPECT_LE(l.sky, 0.9f * 0.4f + 1e-6f);
  const std::vector<float> dark(1000, 0.0f);
  EXPECT_FALSE(lacks_dark_sky(dark));
  // Each third sample of 290 is read: indices 0, 3, ... 288 make 97. The picture has no dark
  // sample, so the count alone makes the answer false.
  EXPECT_FALSE(lacks_dark_sky(std::vector<float>(290, 0.5f)));  // 97 samples: too few
}

ImageBuf colour_scene(double cx, double cy, double radius, std::array<double, 3> colour, double sky = 0.02,
                      double noise = 0.002) {
  testsupport::PlanetScene s;
  s.planet.centre_x = cx;
  s.planet.centre_y = cy;
  s.planet.radius_px = radius;
  s.planet.brightness = 0.6;
  s.planet.limb_darkening = 0.4;
  s.planet.colour = colour;
  s.sky = sky;
  s.noise_sigma = noise;
  return testsupport::render_scene(256, 200, 3, s);
}

TEST(PlanetaryDiscLevels, ChannelSkyOffsetsOfASmallDiscClearOfTheEdge) {
  ImageBuf img = colour_scene(128, 100, 30, {1.0, 0.9, 0.7});
  // The planes' skies are lifted by 0, 0.01 and 0.02, so offsets taken against the luminance's sky
  // must rise from red to blue.
  for (std::size_t c = 0; c < 3; ++c)
    for (float& v : img.plane_mut(c)) v += 0.01f * static_cast<float>(c);
  const ChannelSkyOffsets off = channel_sky_offsets(img);
  ASSERT_TRUE(off.has_value());
  const std::vector<float> lum = imagebuf::luminance(img);
  const float sl = *sky_level(lum);
  for (std::size_t c = 0; c < 3; ++c) EXPECT_FLOAT_EQ((*off)[c], *sky_level(img.plane(c)) - sl);
  EXPECT_LT((*off)[0], (*off)[2]);
  // The mapping subtracts each plane's own sky.
  const ImageBuf m = map_levels(img, off, 0.02f, 0.5f);
  // The expected value has no clamp in it, so this sky sample has to land inside 0 to 1 for the
  // check to hold.
  EXPECT_NEAR(m.at(2, 3, 3), (img.at(2, 3, 3) - (0.02f + (*off)[2])) / 0.5f, 1e-6f);

  // With its centre at x = 10 and a radius of 60, the disc is cut by the left edge, and no offsets
  // are given.
  const ImageBuf edge = colour_scene(10, 100, 60, {1.0, 0.9, 0.7});
  EXPECT_TRUE(disc_reaches_edge(edge));
  EXPECT_FALSE(channel_sky_offsets(edge).has_value());
  EXPECT_FALSE(channel_sky_offsets(ImageBuf(test::noise_plane(50, 50), 50, 50, 1)).has_value());
}

TEST(PlanetaryDiscLevels, MonoPicturesAreMappedElementByElement) {
  const ImageBuf img(std::vector<float>{0.1f, 0.3f, nan_f, 2.0f}, 2, 2, 1);
  EXPECT_TRUE(test::same_bits(rebuild_clipped_channels(img).data, img.data));
  // Offsets do not apply to a single plane: 0.3 maps to (0.3 - 0.1) / 0.4 = 0.5. With the 0.5
  // offset taken off as well it would go negative and clamp to 0.
  const ImageBuf m = map_levels(img, std::array<float, 3>{0.5f, 0.5f, 0.5f}, 0.1f, 0.4f);
  EXPECT_EQ(m.data[0], 0.0f);
  EXPECT_FLOAT_EQ(m.data[1], 0.5f);
  EXPECT_TRUE(std::isnan(m.data[2]));
  EXPECT_EQ(m.data[3], 1.0f);
}

TEST(PlanetaryDiscLevels, ClippedRedPlateauIsRebuiltFromGreen) {
  // Green and blue are smooth; red is 1.3 times green, clipped at 1.
  ImageBuf img = colour_scene(128, 100, 50, {1.0, 0.9, 0.6}, 0.0);
  const std::size_t n = img.plane_size();
  // Red is 1.95 times green, so it clips where green passes 0.513. Green reaches about 0.54 at the
  // centre and falls towards the limb, which leaves a plateau in the middle with unclipped red
  // around it.
  for (std::size_t i = 0; i < n; ++i) img.data[i] = std::min(1.3f * img.data[n + i] / 0.9f * 1.35f, 1.0f);
  std::size_t plateau = 0;
  for (std::size_t i = 0; i < n; ++i) plateau += img.data[i] == 1.0f ? 1 : 0;
  // The checks below mean nothing without a real plateau, so the test stops here unless more than
  // 153 of the 51200 samples are clipped.
  ASSERT_GT(plateau, n * 3 / 1000);
  const ImageBuf r = rebuild_clipped_channels(img);
  // The ratio 1.3 * 1.35 / 0.9 = 1.95 is measured where red is unclipped.
  const std::size_t centre = 100 * 256 + 128;
  EXPECT_NEAR(r.data[centre], 1.95f * img.data[n + centre], 0.01f);
  // Rebuilt red may pass 1, here about 1.05; the rebuild does not clamp it.
  EXPECT_GT(r.data[centre], 1.0f);
  EXPECT_TRUE(test::same_bits(std::vector<float>(r.data.begin() + n, r.data.end()),
                              std::vector<float>(img.data.begin() + n, img.data.end())));
  // Green clipped as much: nothing is rebuilt.
  ImageBuf both = img.clone();
  // Doubled green clips wherever it was above 0.5, a wider area than red's plateau, so it can no
  // longer serve as the guide.
  for (std::size_t i = 0; i < n; ++i) both.data[n + i] = std::min(both.data[n + i] * 2.0f, 1.0f);
  EXPECT_TRUE(test::same_bits(rebuild_clipped_channels(both).data, both.data));
}

TEST(PlanetaryDiscLevels, DiscMaskNeedsSpreadAndEnoughValues) {
  EXPECT_FALSE(disc_mask(ImageBuf(test::Plane(40, 40, 0.3f).v, 40, 40, 1)).has_value());
  EXPECT_FALSE(disc_mask(ImageBuf(test::noise_plane(15, 15), 15, 15, 1)).has_value());  // 225 values
  // A picture that yields no mask counts as not reaching the edge.
  EXPECT_FALSE(disc_reaches_edge(ImageBuf(test::Plane(40, 40, 0.3f).v, 40, 40, 1)));
  const ImageBuf img = colour_scene(128, 100, 30, {1.0, 0.9, 0.7});
  const auto mask = disc_mask(img);
  ASSERT_TRUE(mask.has_value());
  EXPECT_EQ((*mask)[100 * 256 + 128], 1);
  EXPECT_EQ((*mask)[5 * 256 + 5], 0);
  EXPECT_FALSE(disc_reaches_edge(img));
}

TEST(PlanetaryDiscColourGains, GreyFlatAndColouredDiscs) {
  const std::array<float, 3> one{1.0f, 1.0f, 1.0f};
  // Without noise, a grey disc must give gains of exactly 1, not merely close to it.
  EXPECT_EQ(disc_colour_gains(colour_scene(128, 100, 30, {1, 1, 1}, 0.02, 0.0), false, false), one);
  EXPECT_EQ(disc_colour_gains(ImageBuf(200, 200, 3), true, true), one);
  EXPECT_EQ(disc_colour_gains(ImageBuf(test::noise_plane(50, 50), 50, 50, 1), false, false), one);

  // Flat disc R 0.3, G 0.5, B 0.5 on black.
  ImageBuf img(200, 200, 3);
  for (std::size_t y = 0; y < 200; ++y)
    for (std::size_t x = 0; x < 200; ++x)
      if (std::hypot(static_cast<double>(x) - 100, static_cast<double>(y) - 100) < 40) {
        img.at(0, x, y) = 0.3f;
        img.at(1, x, y) = 0.5f;
        img.at(2, x, y) = 0.5f;
      }
  // Green brought down to red (0.6); blue to 0.86 of the new green; then k
  // keeps the luminance: 0.45748 / 0.296968.
  const float gg = 0.3f / 0.5f, gb = 0.86f * 0.5f * gg / 0.5f;
  const float k = (0.2126f * 0.3f + 0.7152f * 0.5f + 0.0722f * 0.5f) /
                  (0.2126f * 0.3f + 0.7152f * 0.5f * gg + 0.0722f * 0.5f * gb);
  const auto g = disc_colour_gains(img, false, false);
  // gg is 0.6, gb is 0.516 and k is about 1.5405, so the gains are 1.5405, 0.9243 and 0.7949. Red
  // rises only through k, which brings the luminance back to 0.45748.
  EXPECT_NEAR(g[0], k, 1e-5f);
  EXPECT_NEAR(g[1], gg * k, 1e-5f);
  EXPECT_NEAR(g[2], gb * k, 1e-5f);
  // Forced neutral: red to 1/0.95 of green, blue to 0.9 of green, then k.
  const auto n = disc_colour_gains(img, true, false);
  // Ratios are compared because k cancels in them: 0.5 / 0.285 = 1.754 takes red from 0.3 to
  // 0.526, which is 0.5 / 0.95.
  EXPECT_NEAR(n[0] / n[1], 0.5f / (0.95f * 0.3f), 1e-4f);
  EXPECT_NEAR(n[2] / n[1], 0.9f, 1e-4f);
}

TEST(PlanetaryPrepareVideoFrames, MapsThenCropsByOriginAndSize) {
  EXPECT_TRUE(prepare_video_frames({}, 0.0f, 1.0f, std::nullopt, std::nullopt).empty());
  std::vector<ImageBuf> frames;
  for (int f = 0; f < 3; ++f) {
    ImageBuf img(64, 48, 1);
    // The pattern repeats after 97 samples, longer than a row of 64, so a crop shifted by a row or
    // a column would show up as different values.
    for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<float>(i % 97) / 100.0f + 0.01f * f;
    frames.push_back(img);
  }
  // The crop is an origin and a size, not two corners: columns 10 to 29 and rows 5 to 12.
  const auto out = prepare_video_frames(frames, 0.1f, 0.5f, std::nullopt, FrameCrop{10, 5, 20, 8});
  ASSERT_EQ(out.size(), 3u);
  for (int f = 0; f < 3; ++f) {
    ASSERT_EQ(out[f].width, 20u);
    ASSERT_EQ(out[f].height, 8u);
    for (std::size_t y = 0; y < 8; ++y)
      for (std::size_t x = 0; x < 20; ++x)
        EXPECT_EQ(out[f].at(0, x, y), num::clamp_keep_nan((frames[f].at(0, 10 + x, 5 + y) - 0.1f) / 0.5f, 0.0f, 1.0f));
  }
  const auto whole = prepare_video_frames(frames, 0.0f, 1.0f, std::nullopt, std::nullopt);
  EXPECT_EQ(whole[2].width, 64u);
}

TEST(PlanetaryDiscLevels, SameBitsForOneAndManyThreads) {
  const ImageBuf img = colour_scene(128, 100, 30, {1.0, 0.9, 0.7});
  const auto one = with_threads(1, [&] { return stretch_to_disc(img); });
  const auto many = with_threads(8, [&] { return stretch_to_disc(img); });
  EXPECT_TRUE(test::same_bits(one.data, many.data));
}

}  // namespace
}  // namespace nightloom::planetary

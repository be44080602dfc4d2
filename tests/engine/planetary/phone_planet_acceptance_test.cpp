// Acceptance of the phone-planet U-Net where the finishing chain runs it: the
// phone restoration (`planetary::restore_phone_planet`, with its answer check
// `planetary::check_phone_restoration`) on seeded synthetic phone stacks
// (support/phone_stack.hpp: small Jupiter- and Mars-like discs, 20-200 frames
// each jittered, seeing-blurred, 8-bit and JPEG 4:2:0 compressed, re-centred
// and averaged) that share no code with the training data's generator. Over
// ten stacks the check must pass (the answer applied) on at least nine, none
// may be refused for invented fine structure, and the stage's result must
// beat the plain stack by 2 dB in PSNR against the truth at camera scale, on
// the mean over the stacks (a refused stack counts as the stack itself, 0 dB).
// One stack alone spreads widely around the mean, so the bar is on the mean,
// as the acceptance benchmark BM_PhonePlanetAcceptance takes it over more.
// NIGHTLOOM_PHONE_PLANET_MODEL names a candidate file to judge in place of
// the packed model.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/planetary/phone_restoration.hpp"
#include "engine/finishing/bright_level.hpp"
#include "imagebuf/imagebuf.hpp"
#include "support/phone_stack.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;
namespace pl = planetary;

constexpr std::size_t fixtures = 10;
constexpr std::size_t min_applied = 9;  // 90 %
constexpr double bar_gain_db = 2.0;

TEST(PhonePlanetAcceptance, PackedModelPassesItsCheckAndBeatsThePlainStack) {
  const pl::PhoneModelChoice choice = pl::choose_phone_model(process_environment());
  if (choice.outcome == pl::PhoneOutcome::off) GTEST_SKIP() << "NIGHTLOOM_PHONE_PLANET_OFF is set";
  ASSERT_TRUE(choice.model) << "no phone-planet model: the packed one is missing, or the file "
                               "NIGHTLOOM_PHONE_PLANET_MODEL names is not a 3-in, 3-out U-Net";

  std::size_t applied = 0, fine = 0;
  double gain = 0, stack_db = 0, stage_db = 0;
  for (std::size_t i = 0; i < fixtures; ++i) {
    const ts::PhoneStack f = ts::make_phone_stack({96, 5100 + i, 0});
    ASSERT_EQ(f.stack.data.size(), 96u * 96u * 3u) << "the JPEG round trip failed";
    const ts::PhoneFixtureScore s = ts::score_phone_fixture(f, *choice.model);
    const bool ok = s.outcome == pl::PhoneOutcome::applied;
    applied += ok ? 1 : 0;
    fine += s.fine_refusal ? 1 : 0;
    gain += s.stage_db - s.stack_db;
    stack_db += s.stack_db;
    stage_db += s.stage_db;
    std::printf("phone stack %zu: %s r %.1f px, %zu frames, q %d: %s, %.2f -> %.2f dB%s%s\n", i, f.kind.c_str(),
                f.radius_px, f.frames, f.quality, ok ? "applied" : "refused", s.stack_db, s.stage_db,
                ok ? "" : ": ", s.reason.c_str());
  }
  const double n = fixtures;
  gain /= n, stack_db /= n, stage_db /= n;
  std::printf("phone acceptance: %zu of %zu applied, %zu fine-structure refusals, stack %.2f dB, stage %.2f dB, "
              "gain %+.2f dB\n",
              applied, fixtures, fine, stack_db, stage_db, gain);
  RecordProperty("applied", static_cast<int>(applied));
  RecordProperty("gain_db", std::to_string(gain));
  EXPECT_GE(applied, min_applied);
  EXPECT_EQ(fine, 0u);
  EXPECT_GE(gain, bar_gain_db);
}

// The fixtures themselves: seeded, compressed with halved chroma, soft and
// noisy against their truth, and sitting on it.
TEST(PhonePlanetAcceptance, FixturesAreSeededCompressedStacksOfTheirTruth) {
  const ts::PhoneStack a = ts::make_phone_stack({64, 42, 24});
  const ts::PhoneStack b = ts::make_phone_stack({64, 42, 24});
  const ts::PhoneStack c = ts::make_phone_stack({64, 43, 24});
  ASSERT_EQ(a.stack.data.size(), 64u * 64u * 3u);
  EXPECT_EQ(a.stack.data, b.stack.data);
  EXPECT_EQ(a.truth.data, b.truth.data);
  EXPECT_NE(a.stack.data, c.stack.data);
  EXPECT_EQ(a.frames, 24u);
  EXPECT_GE(a.quality, 50);
  EXPECT_LE(a.quality, 85);
  EXPECT_GE(2 * a.radius_px, 16.0);
  EXPECT_LE(2 * a.radius_px, 60.0);

  // 4:2:0: alternating columns of two colours of nearly the same luma lose
  // their chroma swing; alternating grey columns keep their luma swing.
  constexpr std::size_t side = 32;
  std::vector<std::uint8_t> colour(side * side * 3), grey(side * side * 3);
  for (std::size_t i = 0; i < side * side; ++i) {
    const bool even = (i % side) % 2 == 0;
    const std::uint8_t c[3] = {static_cast<std::uint8_t>(even ? 230 : 80), static_cast<std::uint8_t>(even ? 90 : 150),
                               static_cast<std::uint8_t>(even ? 110 : 140)};
    for (std::size_t k = 0; k < 3; ++k) {
      colour[i * 3 + k] = c[k];
      grey[i * 3 + k] = even ? 200 : 60;
    }
  }
  auto swing = [&](const std::vector<std::uint8_t>& p, bool chroma) {
    double s = 0;
    std::size_t count = 0;
    for (std::size_t y = 8; y < side - 8; ++y) {
      for (std::size_t x = 8; x + 1 < side - 8; ++x) {
        auto value = [&](std::size_t xx) {
          const double r = p[(y * side + xx) * 3], g = p[(y * side + xx) * 3 + 1], b = p[(y * side + xx) * 3 + 2];
          return chroma ? 0.5 * r - 0.4187 * g - 0.0813 * b : g;
        };
        s += std::abs(value(x + 1) - value(x));
        ++count;
      }
    }
    return s / static_cast<double>(count);
  };
  const double colour_before = swing(colour, true), grey_before = swing(grey, false);
  ASSERT_TRUE(ts::jpeg_420_round_trip(colour.data(), side, side, 85));
  ASSERT_TRUE(ts::jpeg_420_round_trip(grey.data(), side, side, 85));
  EXPECT_LT(swing(colour, true), 0.15 * colour_before);
  EXPECT_GT(swing(grey, false), 0.5 * grey_before);

  // Soft and noisy: the stack differs from the truth, but by far less than
  // the disc's own light, and its light sits where the truth's does.
  const float level = enhance::bright_level(imagebuf::luminance(a.stack));
  const double db = ts::level_psnr_db(a.stack.data, a.truth.data, level);
  EXPECT_GT(db, 15.0);
  EXPECT_LT(db, 45.0);
  auto centre = [](const ImageBuf& p) {
    const std::vector<float> lum = imagebuf::luminance(p);
    double sw = 0, sx = 0, sy = 0;
    for (std::size_t i = 0; i < lum.size(); ++i) {
      const double w = std::max(0.0, static_cast<double>(lum[i]) - 0.1);
      sw += w, sx += w * static_cast<double>(i % p.width), sy += w * static_cast<double>(i / p.width);
    }
    return std::array<double, 2>{sx / sw, sy / sw};
  };
  const auto cs = centre(a.stack), ct = centre(a.truth);
  EXPECT_LT(std::hypot(cs[0] - ct[0], cs[1] - ct[1]), 0.5);
}

}  // namespace
}  // namespace nightloom

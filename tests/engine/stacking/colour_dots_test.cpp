// Colour-dot repair: the gate, the dot tests against a hand-made picture,
// the clamp against its own median, and thread-count independence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "../with_threads.hpp"
#include "engine/stacking/colour_dots.hpp"
#include "support/rng.hpp"

namespace nightloom::stackdots {
namespace {

// The tests compare this text whole, so it fits just one repaired dot in a stack of 3 frames; both
// numbers are part of the sentence.
constexpr const char* few_frames_note =
    "Repaired 1 single-pixel colour dots: warm sensor pixels that a stack of 3 frames cannot reject. More frames, "
    "or dark frames, remove them.";
// Expected for stacks of 4 frames or more whose dither was judged poor. It names the dot count but
// no frame count.
constexpr const char* dither_note =
    "Repaired 1 single-pixel colour dots: warm sensor pixels that stayed in the same place because the frames "
    "barely moved between exposures. Dithering the mount between frames lets the stack remove them.";

// A smooth background of 0.2 with Gaussian noise 0.01 in every plane.
ImageBuf noisy_background(std::size_t w, std::size_t h, std::size_t channels = 3, std::uint64_t seed = 7) {
  ImageBuf image(w, h, channels);
  testsupport::Rng rng(seed);
  // Samples are drawn in storage order from a seeded generator, so two calls with the same size
  // and seed give the same picture.
  for (float& v : image.data) v = static_cast<float>(0.2 + 0.01 * rng.normal());
  return image;
}

EnvLookup env_with(std::optional<std::string> dots) {
  // The lambda holds its own copy of the value, since it is called after env_with has returned. An
  // empty optional stands for an unset variable.
  return [dots](std::string_view name) -> std::optional<std::string> {
    if (name == "NIGHTLOOM_STACK_DOTS") return dots;
    return std::nullopt;
  };
}

float ring2_median(const ImageBuf& image, std::size_t plane, std::size_t x, std::size_t y) {
  std::vector<float> ring;
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      // Keeps the 16 pixels at distance 2, the outline of the 5 x 5 window, so a dot and its eight
      // neighbours stay out. The pixel must lie at least 2 from every border, because nothing here
      // checks the range.
      if (std::max(std::abs(dx), std::abs(dy)) == 2) ring.push_back(image.at(plane, x + dx, y + dy));
    }
  }
  std::sort(ring.begin(), ring.end());
  // With 16 values this is index 8, the upper of the two middle ones. Nothing is averaged, so the
  // result is a real sample and can be compared exactly.
  return ring[ring.size() / 2];
}

DitherAssessment assessment(float phase_spread, float excursion, std::uint64_t frames) {
  DitherAssessment a;
  a.phase_spread = phase_spread;
  a.excursion = excursion;
  a.frames = frames;
  return a;
}

TEST(ColourDots, ThreeFrameRedDotIsClampedToItsRingMedian) {
  ImageBuf image = noisy_background(64, 64);
  // The dot stands 0.5 above a noise of 0.01, about fifty times the spread, and in the red plane
  // alone.
  image.at(0, 30, 30) += 0.5f;
  const ImageBuf before = image.clone();
  // Measured on the untouched copy, as the expected values must not depend on what the repair
  // wrote.
  const float r = ring2_median(before, 0, 30, 30);

  const auto note = repair_colour_dots(image, 3, std::nullopt, env_with(std::nullopt));
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(*note, few_frames_note);
  for (std::size_t y = 0; y < 64; ++y) {
    for (std::size_t x = 0; x < 64; ++x) {
      const bool block = x >= 29 && x <= 31 && y >= 29 && y <= 31;
      // The clamp covers the 3 x 3 block around the dot and can only lower a sample: a neighbour
      // at 0.19 under a median of 0.20 keeps 0.19, while the dot falls from about 0.7 to the
      // median. Outside the block, and in the other planes, samples must match exactly.
      const float expected = block ? std::min(before.at(0, x, y), r) : before.at(0, x, y);
      EXPECT_EQ(image.at(0, x, y), expected) << x << "," << y;
      EXPECT_EQ(image.at(1, x, y), before.at(1, x, y));
      EXPECT_EQ(image.at(2, x, y), before.at(2, x, y));
    }
  }
  EXPECT_EQ(image.at(0, 30, 30), r);
}

// Pictures that look like dots to a careless eye and are left alone.
struct NotADot {
  const char* name;
  // A plain function pointer is enough because the painting lambdas capture nothing.
  void (*paint)(ImageBuf&);
};

TEST(ColourDots, ShapesThatAreNotColourDots) {
  const NotADot cases[] = {
      {"also bright in green", [](ImageBuf& im) {
         im.at(0, 30, 30) += 0.5f;
         im.at(1, 30, 30) += 0.2f;
       }},
      {"a small red star", [](ImageBuf& im) {
         for (std::size_t y = 22; y <= 38; ++y) {
           for (std::size_t x = 22; x <= 38; ++x) {
             // The coordinates become double before the subtraction; in std::size_t, 22 - 30 would
             // wrap to a huge number.
             const double d2 = (double(x) - 30) * (double(x) - 30) + (double(y) - 30) * (double(y) - 30);
             // A Gaussian of sigma 1.5 with its peak at 0.5 still adds about 0.40 one pixel away
             // and 0.21 two pixels away. That spread of light into the neighbours separates it
             // from a single-pixel dot.
             im.at(0, x, y) += static_cast<float>(0.5 * std::exp(-d2 / (2 * 1.5 * 1.5)));
           }
         }
       }},
      {"a white hot pixel", [](ImageBuf& im) {
         for (std::size_t c = 0; c < 3; ++c) im.at(c, 30, 30) += 0.5f;
       }},
  };
  for (const NotADot& c : cases) {
    ImageBuf image = noisy_background(64, 64);
    c.paint(image);
    const ImageBuf before = image.clone();
    EXPECT_EQ(repair_colour_dots(image, 3, std::nullopt, env_with(std::nullopt)), std::nullopt) << c.name;
    EXPECT_TRUE(image.data == std::vector<float>(before.data)) << c.name;
  }
}

struct GateCase {
  const char* name;
  // An empty value means the variable is unset, which leaves the repair on.
  std::optional<std::string> env;
  std::uint64_t frames;
  std::optional<DitherAssessment> dither;
  bool repaired;
};

TEST(ColourDots, GateOnSwitchFramesAndDither) {
  // Only the exact text "0" switches the repair off, and a single frame is not repaired whatever
  // its dither. Two or three frames are repaired even when well dithered. At twenty frames an
  // assessment must show poor dither, where a low spread or a short excursion is enough by itself;
  // a NaN spread, no assessment, or one made from 3 frames does not count.
  const GateCase cases[] = {
      {"switched off", std::string("0"), 3, std::nullopt, false},
      {"two zeros leave it on", std::string("00"), 3, std::nullopt, true},
      {"a word leaves it on", std::string("off"), 3, std::nullopt, true},
      {"one frame", std::nullopt, 1, std::nullopt, false},
      {"one frame, poorly dithered", std::nullopt, 1, assessment(0.01f, 0.1f, 10), false},
      {"two frames", std::nullopt, 2, std::nullopt, true},
      {"three frames, well dithered", std::nullopt, 3, assessment(0.4f, 3.0f, 10), true},
      {"twenty frames, phase spread 0.4", std::nullopt, 20, assessment(0.4f, 3.0f, 20), false},
      {"twenty frames, phase spread 0.1", std::nullopt, 20, assessment(0.1f, 3.0f, 20), true},
      {"twenty frames, excursion 1 px", std::nullopt, 20, assessment(0.4f, 1.0f, 20), true},
      {"twenty frames, NaN spread", std::nullopt, 20, assessment(NAN, 3.0f, 20), false},
      {"twenty frames, no assessment", std::nullopt, 20, std::nullopt, false},
      {"twenty frames, assessment of 3 frames", std::nullopt, 20, assessment(0.01f, 0.1f, 3), false},
  };
  for (const GateCase& c : cases) {
    ImageBuf image = noisy_background(64, 64);
    image.at(0, 30, 30) += 0.5f;
    const auto note = repair_colour_dots(image, c.frames, c.dither, env_with(c.env));
    EXPECT_EQ(note.has_value(), c.repaired) << c.name;
    // The rows with 2 and 3 frames are checked for the presence of a note alone, since this fixed
    // text belongs to larger stacks.
    if (c.repaired && c.frames >= 4) {
      EXPECT_EQ(*note, dither_note) << c.name;
    }
  }
}

TEST(ColourDots, WrongShapesAndTooManyDotsLeaveThePictureAlone) {
  {
    ImageBuf narrow = noisy_background(7, 64);
    // Column 3 has three pixels on either side, so the ring at distance 2 would fit. The width of
    // 7 is what rules the picture out, not the place of the dot.
    narrow.at(0, 3, 30) += 0.5f;
    const ImageBuf before = narrow.clone();
    EXPECT_EQ(repair_colour_dots(narrow, 3, std::nullopt, env_with(std::nullopt)), std::nullopt);
    EXPECT_TRUE(narrow.data == std::vector<float>(before.data));
  }
  {
    // A single plane has no other colour to compare a dot with.
    ImageBuf mono = noisy_background(64, 64, 1);
    mono.at(0, 30, 30) += 0.5f;
    const ImageBuf before = mono.clone();
    EXPECT_EQ(repair_colour_dots(mono, 3, std::nullopt, env_with(std::nullopt)), std::nullopt);
    EXPECT_TRUE(mono.data == std::vector<float>(before.data));
  }
  {
    // 64 x 64 allows 8 dots; 9 well apart, spread over the three planes.
    ImageBuf crowded = noisy_background(64, 64);
    for (std::size_t k = 0; k < 9; ++k) {
      // The remainder picks both plane and column, the quotient picks the row: k = 5 lands in
      // plane 2 at (48, 28). Neighbouring dots are 20 pixels apart, so their blocks and rings
      // cannot touch.
      crowded.at(k % 3, 8 + (k % 3) * 20, 8 + (k / 3) * 20) += 0.5f;
    }
    const ImageBuf before = crowded.clone();
    EXPECT_EQ(repair_colour_dots(crowded, 3, std::nullopt, env_with(std::nullopt)), std::nullopt);
    EXPECT_TRUE(crowded.data == std::vector<float>(before.data));
    // Eight of them are repaired.
    ImageBuf eight = noisy_background(64, 64);
    // The same layout without its last dot, the one at (48, 48), so the count alone makes the
    // difference.
    for (std::size_t k = 0; k < 8; ++k) eight.at(k % 3, 8 + (k % 3) * 20, 8 + (k / 3) * 20) += 0.5f;
    const auto note = repair_colour_dots(eight, 3, std::nullopt, env_with(std::nullopt));
    ASSERT_TRUE(note.has_value());
    // The eleven characters include the space after the number, so a count such as 80 would not
    // pass.
    EXPECT_EQ(note->substr(0, 11), "Repaired 8 ");
  }
}

TEST(ColourDots, FlatPlaneNoiseFallsBackToTheQuietResiduals) {
  // A perfectly flat plane has no spread; its noise comes from the smallest
  // 99 % of the residuals, which are all 0, so it is not searched.
  ImageBuf image(200, 200, 3);
  std::fill(image.data.begin(), image.data.end(), 0.2f);
  EXPECT_EQ(plane_dot_noise(image, 0), 0.0f);
  // One raised pixel among 40000 disturbs far fewer than the 400 residuals that the largest 1 %
  // holds, so the noise must stay 0.
  image.at(0, 100, 100) = 0.7f;
  EXPECT_EQ(plane_dot_noise(image, 0), 0.0f);
  EXPECT_EQ(repair_colour_dots(image, 3, std::nullopt, env_with(std::nullopt)), std::nullopt);
}

TEST(ColourDots, SameResultForOneAndEightThreads) {
  auto run = [] {
    ImageBuf image = noisy_background(300, 260, 3, 11);
    for (std::size_t k = 0; k < 40; ++k) {
      // The multipliers 37 and 53 share no factor with 290 and 250, so the 40 dots have distinct
      // columns and rows. All stay at least 5 pixels from the border, with heights from 0.4 to
      // 0.79.
      image.at(k % 3, 5 + (k * 37) % 290, 5 + (k * 53) % 250) += 0.4f + 0.01f * static_cast<float>(k);
    }
    auto note = repair_colour_dots(image, 2, std::nullopt, env_with(std::nullopt));
    return std::make_pair(std::move(image), note);
  };
  const auto one = with_threads(1, run);
  const auto eight = with_threads(8, run);
  // Without this check, two runs that both declined to repair would compare equal and prove
  // nothing.
  ASSERT_TRUE(one.second.has_value());
  EXPECT_EQ(one.second, eight.second);
  EXPECT_TRUE(one.first.data == std::vector<float>(eight.first.data));
}

}  // namespace
}  // namespace nightloom::stackdots

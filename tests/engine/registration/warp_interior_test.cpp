// The warp's interior path against the per-pixel form it replaced, kept
// here verbatim as the reference: every output sample must have the same
// bits, for any thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/registration/affine.hpp"
#include "engine/with_threads.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

// The warp as it was: every output sample through ImageBuf::sample_bicubic.
ImageBuf reference_warp(const ImageBuf& source, const AffineTransform& transform, std::size_t out_width,
                        std::size_t out_height) {
  // The test is on the forward transform and the output size together, so an identity onto a
  // larger or smaller frame still goes through the sampler.
  if (transform == AffineTransform::identity() && out_width == source.width &&
      out_height == source.height)
    return source.clone();
  // Sampling runs backwards, from each output pixel to its place in the source, so the inverse is
  // what gets applied. Without one the result is a copy at the source's size, not at out_width x
  // out_height.
  const auto inv = transform.inverse();
  if (!inv) return source.clone();
  const std::size_t planes = source.channels;
  ImageBuf out(out_width, out_height, planes);
  if (out_width == 0 || out_height == 0 || planes == 0) return out;
  const AffineTransform t = *inv;
  // Pixel centres sit on whole coordinates, so the outer pixels reach half a pixel further: a
  // width of 37 accepts x from -0.5 to 36.5, both ends included.
  const float max_x = static_cast<float>(source.width) - 0.5f;
  const float max_y = static_cast<float>(source.height) - 0.5f;
  const float missing = std::numeric_limits<float>::quiet_NaN();
  // With a width of 0 the range shrinks to the single value -0.5 instead of vanishing, so an empty
  // source needs its own flag.
  const bool source_empty = source.width == 0 || source.height == 0;
  // One counter walks the rows of all planes in storage order. With out_height 19, r = 40 is row 2
  // of plane 2.
  for (std::size_t r = 0; r < planes * out_height; ++r) {
    const std::size_t k = r / out_height;
    const float y = static_cast<float>(r % out_height);
    float* row = out.data.data() + r * out_width;
    for (std::size_t i = 0; i < out_width; ++i) {
      const Point2f s = t.apply(static_cast<float>(i), y);
      // Written as a negated "inside" test so that a NaN coordinate, which fails every comparison,
      // also counts as outside.
      if (source_empty || !(s.x >= -0.5f && s.y >= -0.5f && s.x <= max_x && s.y <= max_y)) {
        row[i] = missing;
        continue;
      }
      const float v = source.sample_bicubic(k, s.x, s.y);
      // NaN is tested first because v > 0 is false for it and would turn a missing sample into 0.
      // Negative overshoot and -0 both become +0, and every NaN is replaced by the one constant,
      // which fixes the bits to match.
      row[i] = std::isnan(v) ? missing : (v > 0.0f ? v : 0.0f);
    }
  }
  return out;
}

// Noise about 0.5 reaching below 0 and above 1, with a few missing and
// infinite samples so that NaN neighbourhoods and inf*0 weights occur.
ImageBuf noisy_source(std::size_t w, std::size_t h, std::size_t c, bool with_holes, unsigned seed) {
  ImageBuf img(w, h, c);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.3f, 1.3f);
  for (float& v : img.data) v = u(rng);
  // On an empty image size() - 1 would wrap round to a huge index.
  if (with_holes && !img.data.empty()) {
    std::uniform_int_distribution<std::size_t> at(0, img.data.size() - 1);
    // Positions may repeat, so this is an upper bound: 851 samples get at most 9 holes. In a 1 x 1
    // image all draws hit the one sample, which ends as minus infinity.
    for (std::size_t i = 0; i < img.data.size() / 97 + 1; ++i) img.data[at(rng)] = std::numeric_limits<float>::quiet_NaN();
    img.data[at(rng)] = std::numeric_limits<float>::infinity();
    img.data[at(rng)] = -std::numeric_limits<float>::infinity();
  }
  return img;
}

// Rotation by angle_deg times scale, then the shift. The products are formed in double and rounded
// once, so turn(90) keeps a tiny non-zero p instead of an exact 0.
AffineTransform turn(float angle_deg, float scale, float tx, float ty) {
  const double a = angle_deg * std::numbers::pi / 180.0;
  const auto p = static_cast<float>(scale * std::cos(a));
  const auto q = static_cast<float>(scale * std::sin(a));
  return {p, -q, q, p, tx, ty};
}

::testing::AssertionResult same_bits(const ImageBuf& a, const ImageBuf& b) {
  // Equal sizes must be settled first, since the loop indexes both buffers with the same i.
  if (a.width != b.width || a.height != b.height || a.channels != b.channels || a.data.size() != b.data.size())
    return ::testing::AssertionFailure() << "shapes differ";
  for (std::size_t i = 0; i < a.data.size(); ++i) {
    // Bytes are compared because == would call +0 and -0 equal and would reject two identical
    // NaNs.
    if (std::memcmp(&a.data[i], &b.data[i], sizeof(float)) != 0) {
      return ::testing::AssertionFailure() << "sample " << i << " (x " << i % a.width << ", row "
                                           << i / a.width << "): " << a.data[i] << " vs " << b.data[i];
    }
  }
  return ::testing::AssertionSuccess();
}

// The name only labels a failure through SCOPED_TRACE.
struct WarpCase {
  std::string name;
  AffineTransform transform;
};

const std::vector<WarpCase>& cases() {
  // Undoing "tiny scale" moves 1000 source pixels per output pixel.
  static const std::vector<WarpCase> all{
      {"sub-pixel shift", {1, 0, 0, 1, 0.37f, -0.81f}},
      {"whole-pixel shift", {1, 0, 0, 1, 5, -3}},
      {"negative zero terms", {1, -0.0f, -0.0f, 1, 2.5f, 1.25f}},
      {"small turn", turn(0.4f, 1.0f, 3.3f, -2.1f)},
      {"turn of 30 degrees", turn(30, 1.0f, 10, -4)},
      {"quarter turn", turn(90, 1.0f, 40, 0)},
      {"half turn", turn(180, 1.0f, 60, 45)},
      {"enlarging", turn(-7, 2.0f, -20, -10)},
      {"shrinking", turn(12, 0.5f, 4, 9)},
      {"mirror", {-1, 0, 0, 1, 50, 0.5f}},
      {"shear", {1, 0.3f, -0.2f, 1, -3, 2}},
      {"far outside", {1, 0, 0, 1, 1e6f, 0}},
      {"huge coefficients", {1e20f, 0, 0, 1e20f, 0, 0}},
      {"tiny scale", {1e-3f, 0, 0, 1e-3f, 0, 0}},
  };
  return all;
}

// Source width, height and channels, then the output size, which may differ from the source's.
struct Shape {
  std::size_t w, h, c, out_w, out_h;
};

TEST(WarpInterior, SameBitsAsThePerPixelFormForEveryCaseAndThreadCount) {
  // Sources of 1 and 3 pixels a side cannot hold a 4 x 4 bicubic neighbourhood, and 4 x 4 holds
  // exactly one.
  const std::vector<Shape> shapes{{1, 1, 1, 3, 2},   {3, 3, 1, 5, 5},    {4, 4, 1, 4, 4},
                                  {5, 7, 2, 9, 6},   {37, 23, 1, 37, 23}, {37, 23, 3, 41, 19},
                                  {130, 90, 1, 131, 93}};
  for (const Shape& shape : shapes) {
    for (const bool holes : {false, true}) {
      // The holes are drawn after all the noise, so with one seed both variants agree outside the
      // holes.
      const ImageBuf src = noisy_source(shape.w, shape.h, shape.c, holes, 17);
      for (const WarpCase& c : cases()) {
        SCOPED_TRACE(c.name + " on " + std::to_string(shape.w) + "x" + std::to_string(shape.h) +
                     (holes ? " with holes" : ""));
        // Both thread counts are held against this one reference, so they must also agree with
        // each other.
        const ImageBuf want = reference_warp(src, c.transform, shape.out_w, shape.out_h);
        for (const int threads : {1, 8}) {
          const ImageBuf got =
              with_threads(threads, [&] { return reg::warp_affine(src, c.transform, shape.out_w, shape.out_h); });
          EXPECT_TRUE(same_bits(got, want)) << threads << " threads";
        }
      }
    }
  }
}

// A registration-sized case: most of the frame is interior, the rows cross
// the border at many different columns.
TEST(WarpInterior, LargeTurnedFrameMatchesBitForBit) {
  const ImageBuf src = noisy_source(1031, 677, 1, true, 5);
  const AffineTransform t = turn(1.7f, 1.003f, -13.6f, 8.2f);
  const ImageBuf want = reference_warp(src, t, 1031, 677);
  EXPECT_TRUE(same_bits(with_threads(1, [&] { return reg::warp_affine(src, t, 1031, 677); }), want));
  EXPECT_TRUE(same_bits(with_threads(8, [&] { return reg::warp_affine(src, t, 1031, 677); }), want));
}

}  // namespace
}  // namespace nightloom

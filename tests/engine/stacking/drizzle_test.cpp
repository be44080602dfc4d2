#include "engine/stacking/drizzle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/registration/affine.hpp"
#include "support/rng.hpp"
#include "support/synth.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;

ImageBuf random_image(std::size_t w, std::size_t h, std::size_t c, std::uint64_t seed) {
  ImageBuf img(w, h, c);
  ts::add_gaussian_noise(img, 1.0, seed);
  return img;
}

std::vector<std::uint8_t> all_poured(const ImageBuf& img) {
  return std::vector<std::uint8_t>(img.plane_size(), 1);
}

template <class A, class B>
bool same_bits(const A& a, const B& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The pouring written out one input pixel at a time in row order, the
// order in which every output sum must be accumulated.
void pour_sequentially(DrizzleAccumulator& acc, const ImageBuf& frame, const AffineTransform& t,
                       const std::vector<std::uint8_t>& mask, float offset, float gain) {
  const float s = acc.scale;
  const float h = s * std::max(acc.pixfrac * 0.5f, 0.01f);
  const std::size_t ow = acc.out_width, oh = acc.out_height, plane = ow * oh;
  for (std::size_t y = 0; y < frame.height; ++y) {
    for (std::size_t x = 0; x < frame.width; ++x) {
      if ((mask[y * frame.width + x] & 1) == 0) continue;
      const float xf = static_cast<float>(x), yf = static_cast<float>(y);
      const float cx = (((t.a * xf + t.b * yf) + t.tx) + 0.5f) * s;
      const float cy = (((t.c * xf + t.d * yf) + t.ty) + 0.5f) * s;
      const float l = cx - h, r = cx + h, tp = cy - h, b = cy + h;
      if (r <= 0 || b <= 0 || l >= static_cast<float>(ow) || tp >= static_cast<float>(oh)) continue;
      const float area = std::max((r - l) * (b - tp), 1e-9f);
      const auto r0 = static_cast<std::size_t>(std::max(std::floor(tp), 0.0f));
      const auto r1 = std::min(static_cast<std::size_t>(std::ceil(b)), oh);
      const auto c0 = static_cast<std::size_t>(std::max(std::floor(l), 0.0f));
      const auto c1 = std::min(static_cast<std::size_t>(std::ceil(r)), ow);
      for (std::size_t row = r0; row < r1; ++row) {
        const float rf = static_cast<float>(row);
        const float oy = std::max(std::min(rf + 1, b) - std::max(rf, tp), 0.0f);
        if (oy == 0) continue;
        for (std::size_t col = c0; col < c1; ++col) {
          const float cf = static_cast<float>(col);
          const float ox = std::max(std::min(cf + 1, r) - std::max(cf, l), 0.0f);
          if (ox == 0) continue;
          const float f = ox * oy / area;
          if (f <= 1e-6f) continue;
          acc.weights[row * ow + col] += f;
          for (std::size_t k = 0; k < acc.channels; ++k) {
            const float v = frame.at(k, x, y);
            if (std::isfinite(v)) acc.sums[k * plane + row * ow + col] += f * (v * gain + offset);
          }
        }
      }
    }
  }
  ++acc.frames_added;
}

TEST(Drizzle, CreationClampsScaleAndPixfrac) {
  const DrizzleAccumulator a = DrizzleAccumulator::create(10, 7, 3, 5.0f, 0.01f);
  EXPECT_EQ(a.scale, 3.0f);
  EXPECT_EQ(a.pixfrac, 0.05f);
  EXPECT_EQ(a.out_width, 30u);
  EXPECT_EQ(a.out_height, 21u);
  EXPECT_EQ(a.sums.size(), 30u * 21u * 3u);
  EXPECT_EQ(a.weights.size(), 30u * 21u);

  const DrizzleAccumulator b = DrizzleAccumulator::create(5, 3, 1, 1.5f, 0.7f);
  EXPECT_EQ(b.out_width, 8u);   // 7.5 rounds away from zero
  EXPECT_EQ(b.out_height, 5u);  // 4.5 likewise

  DrizzleAccumulator one = DrizzleAccumulator::create(1, 1, 1, 1.0f, 1.0f);
  ImageBuf px(std::vector<float>{0.25f}, 1, 1, 1);
  drizzle::add_frame(one, px, AffineTransform::identity(), all_poured(px), 0.0f, 1.0f);
  const ImageBuf out = drizzle::drizzle_frames(std::move(one));
  ASSERT_EQ(out.width, 1u);
  ASSERT_EQ(out.height, 1u);
  EXPECT_EQ(out.data[0], 0.25f);
}

TEST(Drizzle, ScaleOnePixfracOneIdentityReproducesTheInput) {
  const ImageBuf in = random_image(37, 23, 3, 11);
  DrizzleAccumulator acc = DrizzleAccumulator::create(in.width, in.height, 3, 1.0f, 1.0f);
  drizzle::add_frame(acc, in, AffineTransform::identity(), all_poured(in), 0.0f, 1.0f);
  EXPECT_EQ(acc.frames_added, 1u);
  for (float w : acc.weights) ASSERT_EQ(w, 1.0f);  // one output pixel, f = 1
  const ImageBuf out = drizzle::drizzle_frames(std::move(acc));
  ASSERT_EQ(out.width, in.width);
  ASSERT_EQ(out.height, in.height);
  ASSERT_EQ(out.channels, 3u);
  EXPECT_TRUE(same_bits(out.data, in.data));
}

TEST(Drizzle, LevelMatchingAndNonFiniteSamples) {
  ImageBuf in(4, 4, 2);
  for (std::size_t i = 0; i < in.data.size(); ++i) in.data[i] = static_cast<float>(i);
  in.at(1, 2, 2) = std::numeric_limits<float>::quiet_NaN();
  DrizzleAccumulator acc = DrizzleAccumulator::create(4, 4, 2, 1.0f, 1.0f);
  drizzle::add_frame(acc, in, AffineTransform::identity(), all_poured(in), 0.5f, 2.0f);
  // The weight counts even where a channel's sample is not finite.
  EXPECT_EQ(acc.weights[2 * 4 + 2], 1.0f);
  EXPECT_EQ(acc.sums[16 + 2 * 4 + 2], 0.0f);
  const ImageBuf out = drizzle::drizzle_frames(std::move(acc));
  EXPECT_EQ(out.at(0, 1, 3), in.at(0, 1, 3) * 2.0f + 0.5f);
  EXPECT_EQ(out.at(1, 2, 2), 0.0f);
}

TEST(Drizzle, FramesOfTheWrongShapeAreIgnored) {
  const ImageBuf in = random_image(8, 6, 1, 3);
  DrizzleAccumulator acc = DrizzleAccumulator::create(8, 6, 1, 2.0f, 0.7f);
  drizzle::add_frame(acc, in, AffineTransform::identity(),
                     std::vector<std::uint8_t>(in.plane_size() - 1, 1), 0.0f, 1.0f);
  const ImageBuf rgb = random_image(8, 6, 3, 4);
  drizzle::add_frame(acc, rgb, AffineTransform::identity(), all_poured(rgb), 0.0f, 1.0f);
  EXPECT_EQ(acc.frames_added, 0u);
  for (float w : acc.weights) ASSERT_EQ(w, 0.0f);
}

TEST(Drizzle, HolesTakeTheirNeighboursMeanOrZero) {
  // One tiny drop at the centre of a 3 x 3 output: the eight other pixels
  // are holes and take the only finite value in their 5 x 5 window.
  ImageBuf px(std::vector<float>{0.8f}, 1, 1, 1);
  DrizzleAccumulator acc = DrizzleAccumulator::create(1, 1, 1, 3.0f, 0.05f);
  drizzle::add_frame(acc, px, AffineTransform::identity(), all_poured(px), 0.0f, 1.0f);
  const ImageBuf out = drizzle::drizzle_frames(std::move(acc));
  ASSERT_EQ(out.data.size(), 9u);
  for (float v : out.data) EXPECT_FLOAT_EQ(v, 0.8f);

  // Nothing poured at all: every hole becomes 0.
  DrizzleAccumulator empty = DrizzleAccumulator::create(4, 4, 2, 2.0f, 1.0f);
  const ImageBuf in = random_image(4, 4, 2, 9);
  drizzle::add_frame(empty, in, AffineTransform::identity(), std::vector<std::uint8_t>(16, 0), 0.0f,
                     1.0f);
  EXPECT_EQ(empty.frames_added, 1u);
  const ImageBuf zero = drizzle::drizzle_frames(std::move(empty));
  for (float v : zero.data) EXPECT_EQ(v, 0.0f);
}

TEST(Drizzle, PouringEqualsTheSequentialOrderForAnyThreadCount) {
  // A turned, scaled frame of colour samples: every output sum must be
  // accumulated in input row order whatever the band split and threads.
  const ImageBuf in = random_image(300, 260, 3, 21);
  AffineTransform t;
  const float ang = 0.3f;
  t.a = 1.01f * std::cos(ang);
  t.b = -1.01f * std::sin(ang);
  t.c = 1.01f * std::sin(ang);
  t.d = 1.01f * std::cos(ang);
  t.tx = 60.3f;
  t.ty = -40.7f;
  std::vector<std::uint8_t> mask = all_poured(in);
  for (std::size_t i = 0; i < mask.size(); i += 7) mask[i] = 0;

  DrizzleAccumulator oracle = DrizzleAccumulator::create(300, 260, 3, 2.0f, 0.7f);
  pour_sequentially(oracle, in, t, mask, 0.1f, 1.2f);
  pour_sequentially(oracle, in, AffineTransform::identity(), mask, 0.1f, 1.2f);

  auto run = [&](int threads) {
    par::ThreadLimit limit(threads);
    DrizzleAccumulator acc = DrizzleAccumulator::create(300, 260, 3, 2.0f, 0.7f);
    drizzle::add_frame(acc, in, t, mask, 0.1f, 1.2f);
    drizzle::add_frame(acc, in, AffineTransform::identity(), mask, 0.1f, 1.2f);
    return acc;
  };
  const DrizzleAccumulator one = run(1);
  const DrizzleAccumulator many = run(8);
  EXPECT_EQ(one.frames_added, 2u);
  EXPECT_TRUE(same_bits(one.weights, oracle.weights));
  EXPECT_TRUE(same_bits(one.sums, oracle.sums));
  EXPECT_TRUE(same_bits(many.weights, oracle.weights));
  EXPECT_TRUE(same_bits(many.sums, oracle.sums));
  const ImageBuf a = drizzle::drizzle_frames(one);
  const ImageBuf b = drizzle::drizzle_frames(many);
  EXPECT_TRUE(same_bits(a.data, b.data));
}

// ------------------------------------------------------------ outlier mask

TEST(DrizzleOutlierMask, BrightPixelsAreLeftOutAndOutsidePixelsKept) {
  ImageBuf stack(20, 10, 1);
  std::fill(stack.data.begin(), stack.data.end(), 0.1f);
  ImageBuf frame = stack.clone();
  frame.at(0, 5, 5) = 0.5f;     // a satellite: far brighter than the stack
  frame.at(0, 6, 5) = 0.1005f;  // within the tolerance
  const auto tol = drizzle::outlier_tolerance(1.0f, 0.001f, 0.1f);
  EXPECT_FLOAT_EQ(tol.absolute, 0.003f);
  EXPECT_EQ(tol.relative, 0.35f);

  std::vector<std::uint8_t> row(20);
  drizzle::outlier_mask_row(frame, AffineTransform::identity(), stack, 1.0f, 0.0f, tol, 5, row);
  for (std::size_t x = 0; x < 20; ++x) EXPECT_EQ(row[x], x == 5 ? 0 : 1) << x;

  // Shifted so that the bright pixel maps beyond the stack: never masked.
  AffineTransform shift;
  shift.tx = 15.0f;
  drizzle::outlier_mask_row(frame, shift, stack, 1.0f, 0.0f, tol, 5, row);
  EXPECT_EQ(row[5], 1);

  // A star in the stack allows 0.35 of its height above the sky.
  stack.at(0, 5, 5) = 0.7f;
  drizzle::outlier_mask_row(frame, AffineTransform::identity(), stack, 1.0f, 0.0f, tol, 5, row);
  EXPECT_EQ(row[5], 1);  // |0.5 - 0.7| = 0.2 <= 0.003 + 0.35 * 0.6
  stack.at(0, 5, 5) = 0.9f;
  drizzle::outlier_mask_row(frame, AffineTransform::identity(), stack, 1.0f, 0.0f, tol, 5, row);
  EXPECT_EQ(row[5], 0);  // |0.5 - 0.9| = 0.4 > 0.003 + 0.35 * 0.8

  // A channel count other than the stack's gives a mask of all 1.
  const ImageBuf rgb = random_image(20, 10, 3, 5);
  const auto mask = drizzle::outlier_mask(rgb, AffineTransform::identity(), stack, 1, 0, tol);
  EXPECT_EQ(mask, std::vector<std::uint8_t>(200, 1));
}

// ------------------------------------------------------- turned 180 degrees

struct Centroid {
  double x = 0;
  double y = 0;
};

Centroid centroid(const ImageBuf& img, double cx, double cy, int radius) {
  double sum = 0, sx = 0, sy = 0;
  const int x0 = static_cast<int>(std::lround(cx)), y0 = static_cast<int>(std::lround(cy));
  for (int y = y0 - radius; y <= y0 + radius; ++y) {
    for (int x = x0 - radius; x <= x0 + radius; ++x) {
      const float v = img.at(0, static_cast<std::size_t>(x), static_cast<std::size_t>(y));
      sum += v;
      sx += v * x;
      sy += v * y;
    }
  }
  return {sx / sum, sy / sum};
}

TEST(Drizzle, AFrameTurned180DegreesLandsOnTheSameStars) {
  // After a meridian flip the frame sees the sky turned by 180 degrees:
  // frame pixel (x, y) shows reference pixel (W-1-x, H-1-y).
  constexpr std::size_t w = 96, h = 80;
  std::vector<ts::Star> stars;
  const double pos[][2] = {{20.3, 15.6}, {70.8, 22.2}, {33.1, 60.7}, {78.4, 64.9}, {48.0, 40.0}};
  for (const auto& p : pos) stars.push_back({p[0], p[1], 50.0, 2.2});
  const ImageBuf reference = ts::render_star_field(w, h, stars).image;
  const auto turn = ts::Affine::similarity(0, 0, 180.0, 1.0, (w - 1) / 2.0, (h - 1) / 2.0);
  const ImageBuf turned = ts::render_star_field(w, h, ts::transform_stars(stars, turn)).image;

  AffineTransform flip;  // turned frame -> reference
  flip.a = -1.0f;
  flip.d = -1.0f;
  flip.tx = static_cast<float>(w - 1);
  flip.ty = static_cast<float>(h - 1);

  // The outlier mask against the unturned stack leaves every star core in.
  const auto tol = drizzle::outlier_tolerance(1.0f, 1e-4f, 0.0f);
  const auto mask = drizzle::outlier_mask(turned, flip, reference, 1.0f, 0.0f, tol);
  EXPECT_EQ(mask, std::vector<std::uint8_t>(w * h, 1));

  auto drizzled = [&](const ImageBuf& frame, const AffineTransform& t) {
    DrizzleAccumulator acc = DrizzleAccumulator::create(w, h, 1, 2.0f, 0.7f);
    drizzle::add_frame(acc, frame, t, all_poured(frame), 0.0f, 1.0f);
    return drizzle::drizzle_frames(std::move(acc));
  };
  const ImageBuf plain = drizzled(reference, AffineTransform::identity());
  const ImageBuf flipped = drizzled(turned, flip);
  for (const auto& p : pos) {
    // Reference position p sits at 2 p + 0.5 in output pixel indices.
    const double ox = 2 * p[0] + 0.5, oy = 2 * p[1] + 0.5;
    const Centroid a = centroid(plain, ox, oy, 7);
    const Centroid b = centroid(flipped, ox, oy, 7);
    EXPECT_NEAR(a.x, b.x, 0.1) << p[0];
    EXPECT_NEAR(a.y, b.y, 0.1) << p[1];
    EXPECT_NEAR(b.x, ox, 0.1);
    EXPECT_NEAR(b.y, oy, 0.1);
  }
}

// ------------------------------------------------- recovering fine detail

TEST(Drizzle, BeatsABicubicUpsampledStackOnUndersampledDitheredFrames) {
  // A scene of sharp stars seen by 16 frames dithered over a 4 x 4 grid of
  // quarter-pixel offsets, each 2x undersampled. Truth: the same scene
  // integrated over the pixels of the 2x finer output grid.
  constexpr std::size_t w = 64, h = 64;
  ts::RandomStarOptions opt;
  opt.count = 60;
  opt.width = w;
  opt.height = h;
  opt.margin_px = 6;
  opt.flux_min = 2;
  opt.flux_max = 20;
  opt.fwhm_px = 1.1;
  const std::vector<ts::Star> stars = ts::random_stars(opt, 77);

  // Output pixel i is centred on reference coordinate (i - 0.5) / 2, so the
  // fine grid sees the scene through x_fine = 2 x_ref + 0.5 at a quarter of
  // the pixel area (x4 to compare per reference pixel).
  const auto to_fine = ts::Affine{2, 0, 0.5, 0, 2, 0.5};
  ImageBuf truth = ts::render_star_field(2 * w, 2 * h, ts::transform_stars(stars, to_fine)).image;
  for (float& v : truth.data) v *= 4.0f;

  DrizzleAccumulator acc = DrizzleAccumulator::create(w, h, 1, 2.0f, 0.6f);
  ImageBuf ordinary(w, h, 1);
  for (int k = 0; k < 16; ++k) {
    const double dx = 0.25 * (k % 4) + 1.0, dy = 0.25 * (k / 4) - 1.0;
    // The frame sees reference position p at p - d; its transform adds d back.
    const ImageBuf frame =
        ts::render_star_field(w, h, ts::transform_stars(stars, ts::Affine::translation(-dx, -dy)))
            .image;
    AffineTransform t;
    t.tx = static_cast<float>(dx);
    t.ty = static_cast<float>(dy);
    drizzle::add_frame(acc, frame, t, all_poured(frame), 0.0f, 1.0f);
    // The ordinary stack: each frame warped onto the reference, averaged.
    const ImageBuf aligned = reg::warp_affine(frame, t, w, h);
    for (std::size_t i = 0; i < ordinary.data.size(); ++i) {
      ordinary.data[i] += (std::isfinite(aligned.data[i]) ? aligned.data[i] : 0.0f) / 16.0f;
    }
  }
  const ImageBuf fine = drizzle::drizzle_frames(std::move(acc));
  ASSERT_EQ(fine.width, 2 * w);

  double err_drizzle = 0, err_bicubic = 0;
  std::size_t n = 0;
  for (std::size_t y = 12; y < 2 * h - 12; ++y) {
    for (std::size_t x = 12; x < 2 * w - 12; ++x) {
      const float up = ordinary.sample_bicubic(0, (static_cast<float>(x) - 0.5f) / 2.0f,
                                               (static_cast<float>(y) - 0.5f) / 2.0f);
      const double t = truth.at(0, x, y);
      err_drizzle += (fine.at(0, x, y) - t) * (fine.at(0, x, y) - t);
      err_bicubic += (up - t) * (up - t);
      ++n;
    }
  }
  const double rms_drizzle = std::sqrt(err_drizzle / n);
  const double rms_bicubic = std::sqrt(err_bicubic / n);
  EXPECT_LT(rms_drizzle, rms_bicubic * 0.8) << rms_drizzle << " vs " << rms_bicubic;
}

}  // namespace
}  // namespace nightloom

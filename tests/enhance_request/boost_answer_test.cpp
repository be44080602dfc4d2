/*
 * Runs boost_answer and boost_answer_measured on synthetic pictures whose damage is known, and
 * checks both the corrected picture and the record of what was corrected. Most tests share one
 * render that is built once and must stay unchanged: they clone it, spoil the clone in a chosen
 * way (extra stars, glow taken out, stronger red) and pass both in. Some then rebuild the expected
 * picture from the same blurs and demand equal floats, so the order of the arithmetic matters.
 * Others repeat a call on one and on eight threads and demand equal results. The rest cover the
 * blend at a crop's edge and the peak measure by itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/pixels/blur.hpp"
#include "engine/with_threads.hpp"
#include "enhance_request/boost_answer.hpp"
#include "imagebuf/stats.hpp"
#include "support/rng.hpp"
#include "support/synth.hpp"

namespace nightloom::enhance_request {
namespace {

namespace ts = testsupport;
using enhance::SubjectClass;

constexpr std::size_t W = 2000, H = 1500;
constexpr double kPeakPerFlux = 1.0 / (2.0 * 3.141592653589793 * 1.2740 * 1.2740);  // FWHM 3

/// A broad glow of amplitude `amp` (sigma 250 px) at the picture's centre, per plane gain.
void add_glow(ImageBuf& image, double amp, const std::array<double, 3>& gain) {
  // A negative amp takes glow away. The loops run over W x H and three planes whatever the
  // picture's own size, so it must have at least that many samples.
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 0; y < H; ++y) {
      for (std::size_t x = 0; x < W; ++x) {
        const double dx = static_cast<double>(x) - 1000.0, dy = static_cast<double>(y) - 750.0;
        image.at(c, x, y) += static_cast<float>(amp * gain[c] * std::exp(-(dx * dx + dy * dy) / (2.0 * 250.0 * 250.0)));
      }
    }
  }
}

// The star list is kept beside the render so that a test can place invented stars clear of the
// real ones and check that the real ones survive.
struct Scene {
  ImageBuf render;
  std::vector<ts::Star> real;
};

/// Sky 0.1, a coloured glow, 80 real stars and a little noise.
const Scene& scene() {
  // Built on the first call and shared by the tests that follow, hence the const reference: a test
  // clones the render before changing it. The fixed seeds give the same picture in each run.
  static const Scene s = [] {
    Scene out;
    out.render = ImageBuf(W, H, 3);
    std::fill(out.render.data.begin(), out.render.data.end(), 0.1f);
    add_glow(out.render, 0.08, {1.0, 0.75, 0.55});
    ts::RandomStarOptions o;
    o.count = 80;
    o.width = W;
    o.height = H;
    o.margin_px = 30;
    // With the peak per flux above, stars rise about 0.1 to 0.78 over the sky. Even on the
    // brightest glow that is 0.1 + 0.08 + 0.78 = 0.96, so a lone star's peak stays under the cap
    // at 1.
    o.flux_min = 1.0;
    o.flux_max = 8.0;
    o.min_separation_px = 60;
    out.real = ts::random_stars(o, 21);
    ts::add_stars(out.render, out.real);
    ts::add_gaussian_noise(out.render, 0.002, 22);
    return out;
  }();
  return s;
}

CropRect whole() { return {0, 0, W, H}; }

TEST(BoostAnswer, InventedFaintStarsArePaintedOver) {
  const Scene& s = scene();
  // 20 invented stars, at least 20 px from the real ones and the edges.
  std::vector<ts::Star> invented;
  ts::Rng rng(5);
  // Draws positions until 20 are far enough from the real stars and from each other; a candidate
  // that is too close is dropped, not moved.
  while (invented.size() < 20) {
    ts::Star st;
    st.x = 40 + rng.uniform() * (W - 80);
    st.y = 40 + rng.uniform() * (H - 80);
    // Dividing by the peak per flux turns a wanted peak of 0.05 to 0.40 into the flux that
    // add_stars takes.
    st.flux = (0.05 + rng.uniform() * 0.35) / kPeakPerFlux;
    bool clear = true;
    for (const auto& r : s.real) clear = clear && std::hypot(r.x - st.x, r.y - st.y) >= 20.0;
    for (const auto& r : invented) clear = clear && std::hypot(r.x - st.x, r.y - st.y) >= 20.0;
    if (clear) invented.push_back(st);
  }
  ImageBuf answer = s.render.clone();
  ts::add_stars(answer, invented);
  // The last argument equals the picture's width, a ratio of 1, so the detail pass for coarser
  // answers stays out of this test.
  const BoostOutcome out = boost_answer_measured(s.render, whole(), W, H, answer, SubjectClass::deepsky, W);
  ASSERT_TRUE(out.correction.has_value());
  // The count alone can't tell which stars went, so the loops below look at the places of the
  // invented and the real ones.
  EXPECT_EQ(out.correction->stars_removed, 20u);
  for (const auto& st : invented) {
    const double peak = st.flux * kPeakPerFlux;
    // The largest error in a 7 x 7 box over three planes is held against the star's own peak: a
    // star of peak 0.2 may leave 0.01 behind.
    float worst = 0;
    for (int dy = -3; dy <= 3; ++dy) {
      for (int dx = -3; dx <= 3; ++dx) {
        const auto x = static_cast<std::size_t>(std::lround(st.x) + dx), y = static_cast<std::size_t>(std::lround(st.y) + dy);
        for (std::size_t c = 0; c < 3; ++c) worst = std::max(worst, std::fabs(out.picture.at(c, x, y) - s.render.at(c, x, y)));
      }
    }
    EXPECT_LE(worst, 0.05 * peak) << st.x << "," << st.y;
  }
  for (const auto& r : s.real) {
    const auto x = static_cast<std::size_t>(std::lround(r.x)), y = static_cast<std::size_t>(std::lround(r.y));
    // At a real star the answer's own value must come through, capped at 1, and not the render's.
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(out.picture.at(c, x, y), std::min(answer.at(c, x, y), 1.0f), 1e-6f);
  }
  // The same bits on one and eight threads.
  auto run = [&] { return boost_answer(s.render, whole(), W, H, answer, SubjectClass::deepsky, W); };
  const ImageBuf one = with_threads(1, run), eight = with_threads(8, run);
  EXPECT_TRUE(one.data == std::vector<float>(eight.data));
}

TEST(BoostAnswer, RemovedGlowIsRestored) {
  const Scene& s = scene();
  ImageBuf answer = s.render.clone();
  // The same gains with the opposite amplitude cancel the scene's glow up to rounding, leaving
  // sky, stars and noise.
  add_glow(answer, -0.08, {1.0, 0.75, 0.55});
  const BoostOutcome out = boost_answer_measured(s.render, whole(), W, H, answer, SubjectClass::nightscape, W);
  ASSERT_TRUE(out.correction.has_value());
  EXPECT_GT(out.correction->glow_restored, 0.0f);
  EXPECT_EQ(out.correction->stars_removed, 0u);
  // Within 2 % of the glow's amplitude everywhere away from the stars.
  float worst = 0;
  // Samples plane 0 on a 50 px grid. Its gain is 1.0, so the amplitude is 0.08 and the error
  // allowed is 0.0016. The noise is the same in render and answer, so it doesn't use up that
  // margin.
  for (std::size_t y = 100; y < H - 100; y += 50) {
    for (std::size_t x = 100; x < W - 100; x += 50) {
      worst = std::max(worst, std::fabs(out.picture.at(0, x, y) - s.render.at(0, x, y)));
    }
  }
  EXPECT_LE(worst, 0.02f * 0.08f);
}

/// The render's bright pixels as the chroma rule picks them, and the median
/// saturation of a picture over them.
struct BrightSet {
  // Indices into a single plane, chosen once from the render. Measuring each picture over this
  // same set is what makes a ratio of two saturations meaningful.
  std::vector<std::size_t> pixels;
  explicit BrightSet(const ImageBuf& render) {
    // The selection reorders its input, so it works on a copy; g must keep pixel order for the
    // indices collected below.
    std::vector<float> g = imagebuf::luminance(render), work = g;
    const float m = stats::select_in_place(work, work.size() / 2);
    std::vector<float> dev;
    for (float v : g) {
      // Just the samples at or below the median count, so stars and glow don't widen the estimate
      // of the sky's spread.
      if (v <= m) dev.push_back(m - v);
    }
    // 1.4826 turns a median absolute deviation into a Gaussian sigma. The floor of 1e-4 keeps the
    // threshold at least 0.0003 above the median when the sky is perfectly flat.
    const float T = m + 3.0f * std::max(1.4826f * stats::upper_median(dev), 1e-4f);
    for (std::size_t i = 0; i < g.size(); ++i) {
      if (g[i] > T) pixels.push_back(i);
    }
  }
  [[nodiscard]] float saturation(const ImageBuf& p) const {
    std::vector<float> sat;
    const std::size_t n = p.plane_size();
    for (std::size_t i : pixels) {
      // Planes lie one after another, so the picture must have three and be the size of the render
      // that gave the indices.
      const float r = p.data[i], g = p.data[n + i], b = p.data[2 * n + i];
      const float mx = std::max({r, g, b}), mn = std::min({r, g, b});
      // (0.4, 0.3, 0.2) gives 0.5; a nearly black pixel counts as grey instead of dividing by
      // almost nothing.
      sat.push_back(mx <= 1e-4f ? 0.0f : (mx - mn) / mx);
    }
    return stats::upper_median(sat);
  }
};

/// The render with its red plane pushed up: no plane gets darker, so no
/// glow is added back; `a` chosen so that the saturation ratio is `ratio`.
ImageBuf redder(const ImageBuf& render, const BrightSet& set, float ratio) {
  const float base = set.saturation(render);
  auto make = [&](float a) {
    ImageBuf out = render.clone();
    const std::size_t n = out.plane_size();
    // At the glow's centre, red 0.18 and blue 0.144 with a = 1 give red 0.216, and the saturation
    // goes from 0.2 to 0.333. Pixels whose red is not above their blue stay as they are. Nothing
    // is clamped, so red may pass 1.
    for (std::size_t i = 0; i < n; ++i) out.data[i] += a * std::max(render.data[i] - render.data[2 * n + i], 0.0f);
    return out;
  };
  float lo = 0, hi = 20;
  // Bisection on a, which works because saturation doesn't fall as a grows. Forty halvings shrink
  // the range of 20 beyond float precision. A ratio out of reach would end near a = 20 without any
  // error, so callers check the ratio that results.
  for (int k = 0; k < 40; ++k) {
    const float mid = 0.5f * (lo + hi);
    (set.saturation(make(mid)) / base < ratio ? lo : hi) = mid;
  }
  return make(0.5f * (lo + hi));
}

TEST(BoostAnswer, OversaturatedColourIsPulledBack) {
  const Scene& s = scene();
  const BrightSet set(s.render);
  ASSERT_GE(set.pixels.size(), 64u);
  const float base = set.saturation(s.render);

  const ImageBuf loud = redder(s.render, set, 1.85f);
  const BoostOutcome a = boost_answer_measured(s.render, whole(), W, H, loud, SubjectClass::deepsky, W);
  ASSERT_TRUE(a.correction.has_value());
  // The record holds the ratio found before the correction, about 1.85, while the returned picture
  // measures 1.3 to 1.4.
  EXPECT_NEAR(a.correction->chroma_ratio, 1.85f, 0.02f);
  const float after = set.saturation(a.picture) / base;
  EXPECT_GE(after, 1.3f);
  EXPECT_LE(after, 1.4f);

  // A ratio of 1.25 lies below the 1.3 at which colour is pulled back, so the result must be the
  // answer itself, merely clamped.
  const ImageBuf mild = redder(s.render, set, 1.25f);
  const BoostOutcome b = boost_answer_measured(s.render, whole(), W, H, mild, SubjectClass::deepsky, W);
  EXPECT_EQ(b.correction->glow_restored, 0.0f);
  EXPECT_EQ(b.correction->stars_removed, 0u);
  ImageBuf kept = mild.clone();
  clamp01_par(kept.data);
  EXPECT_TRUE(b.picture.data == std::vector<float>(kept.data));
}

TEST(BoostAnswer, BlurOfTheDifferenceEqualsTheDifferenceOfBlurs) {
  const Scene& s = scene();
  ImageBuf answer = s.render.clone();
  add_glow(answer, -0.05, {1.0, 1.0, 1.0});
  const auto c = s.render.plane(0), a = answer.plane(0);
  std::vector<float> diff(c.size());
  for (std::size_t i = 0; i < diff.size(); ++i) diff[i] = c[i] - a[i];
  const float sigma = 2000.0f / 40.0f;
  const auto one = planetary::gaussian_blur(diff, W, H, sigma);
  const auto bc = planetary::gaussian_blur(c, W, H, sigma), ba = planetary::gaussian_blur(a, W, H, sigma);
  float worst = 0;
  // Blurring is linear, so the two forms agree up to float rounding, but not bit for bit. The
  // exact tests below therefore have to use the same form as the code they check.
  for (std::size_t i = 0; i < one.size(); ++i) worst = std::max(worst, std::fabs(one[i] - (bc[i] - ba[i])));
  EXPECT_LT(worst, 1e-5f);
}

/// The picture with every sample clamped to [0, 1], as the result is.
ImageBuf clamped(ImageBuf picture) {
  clamp01_par(picture.data);
  return picture;
}

TEST(BoostAnswer, DetailKeptFromTheRenderIsTheBlurFormulaBitForBit) {
  // A disc answer coarser than the render (s = 300 / 200 = 1.5): each plane
  // becomes blur(A, 0.75) + C - blur(C, 0.75), clamped.
  const std::size_t w = 300, h = 200;
  ImageBuf render(w, h, 3), answer(w, h, 3);
  ts::Rng rng(8);
  for (float& v : render.data) v = static_cast<float>(rng.uniform());
  // Values run from -0.1 to 1.1, so the final clamp has work at both ends.
  for (float& v : answer.data) v = static_cast<float>(rng.uniform() * 1.2 - 0.1);
  const ImageBuf out = boost_answer(render, {0, 0, w, h}, w, h, answer, SubjectClass::planet, 200.0f);
  ImageBuf expected(w, h, 3);
  for (std::size_t c = 0; c < 3; ++c) {
    const auto ba = planetary::gaussian_blur(answer.plane(c), w, h, 0.75f);
    const auto bc = planetary::gaussian_blur(render.plane(c), w, h, 0.75f);
    const auto cc = render.plane(c);
    auto e = expected.plane_mut(c);
    // Float addition is not associative: grouping this as ba + (cc - bc) could change last bits
    // and fail the exact comparison.
    for (std::size_t i = 0; i < e.size(); ++i) e[i] = ba[i] + cc[i] - bc[i];
  }
  EXPECT_TRUE(out.data == std::vector<float>(clamped(std::move(expected)).data));
}

TEST(BoostAnswer, RestoredGlowIsTheBlurFormulaBitForBit) {
  // Glow taken out of every plane; nothing else to repair. Each of the two
  // glow passes (sigma W/40, then W/160) adds d = blur(C - A) where positive,
  // capping at 1; the record sums d over chunks of 2^16 samples in order.
  const Scene& s = scene();
  ImageBuf answer = s.render.clone();
  add_glow(answer, -0.06, {1.0, 0.9, 0.8});
  const BoostOutcome out = boost_answer_measured(s.render, whole(), W, H, answer, SubjectClass::deepsky, W);
  ASSERT_TRUE(out.correction.has_value());
  // These two make sure that no colour or star repair took part; otherwise the glow formula alone
  // could not reproduce the picture.
  ASSERT_LE(out.correction->chroma_ratio, 1.3f);
  ASSERT_EQ(out.correction->stars_removed, 0u);

  // A carries over from the first sigma to the second, so the narrower pass measures what the
  // wider one left. Swapping the sigmas would change the result.
  ImageBuf A = answer.clone();
  const std::size_t n = W * H, chunk = std::size_t{1} << 16;
  double glow = 0;
  for (const float sigma : {2000.0f / 40.0f, 2000.0f / 160.0f}) {
    for (std::size_t c = 0; c < 3; ++c) {
      auto a = A.plane_mut(c);
      const auto cc = s.render.plane(c);
      std::vector<float> diff(n);
      for (std::size_t i = 0; i < n; ++i) diff[i] = cc[i] - a[i];
      const auto d = planetary::gaussian_blur(diff, W, H, sigma);
      double plane_sum = 0;
      // The 3,000,000 samples make 45 full chunks and a last one of 50,880. Adding the partial
      // sums in this order fixes the rounding of the total, which is compared exactly.
      for (std::size_t b = 0; b < n; b += chunk) {
        double part = 0;
        for (std::size_t i = b; i < std::min(n, b + chunk); ++i) {
          if (d[i] > 0.0f) {
            a[i] = std::min(a[i] + d[i], 1.0f);
            // The whole d is counted even where the cap at 1 cut the step short, so the record
            // measures the lift asked for. Where d is not positive the answer stays untouched and
            // is never darkened.
            part += d[i];
          }
        }
        plane_sum += part;
      }
      glow += plane_sum;
    }
  }
  // Both passes add to the sum, but it is divided by one picture's samples: the result is the mean
  // total lift per sample.
  EXPECT_EQ(out.correction->glow_restored, static_cast<float>(glow / (3.0 * static_cast<double>(n))));
  EXPECT_TRUE(out.picture.data == std::vector<float>(clamped(std::move(A)).data));
}

TEST(BoostAnswer, EveryPathGivesTheSameBitsOnOneAndEightThreads) {
  const Scene& s = scene();
  const BrightSet set(s.render);
  // Too saturated (the colour is pulled back), and glow lost and coarser
  // than the render (s = 1.6: the detail pass, then the glow passes).
  const ImageBuf loud = redder(s.render, set, 1.6f);
  ImageBuf answer = s.render.clone();
  add_glow(answer, -0.04, {1.0, 1.0, 1.0});
  ImageBuf grey(W, H, 1);
  std::copy_n(s.render.data.begin(), W * H, grey.data.begin());
  // Shrunk to 400 x 300 to match the size of the crop used in the last run below.
  const ImageBuf small_answer = answer.resize_clamped(400, 300);
  auto runs = [&] {
    std::vector<ImageBuf> out;
    const BoostOutcome colour = boost_answer_measured(s.render, whole(), W, H, loud, SubjectClass::deepsky, W);
    // Confirms that the colour path was really taken. It can't be an ASSERT, which returns without
    // a value and so doesn't compile in a lambda that returns one.
    EXPECT_GT(colour.correction->chroma_ratio, 1.3f);
    out.push_back(colour.picture);
    const BoostOutcome coarse = boost_answer_measured(s.render, whole(), W, H, answer, SubjectClass::deepsky, 1250.0f);
    EXPECT_GT(coarse.correction->glow_restored, 0.0f);
    out.push_back(coarse.picture);
    // A render with one plane against an answer with three.
    out.push_back(boost_answer(grey, whole(), W, H, answer, SubjectClass::nightscape, W));
    out.push_back(boost_answer(s.render, {800, 600, 400, 300}, W, H, small_answer, SubjectClass::moon, 250.0f));
    return out;
  };
  const auto one = with_threads(1, runs), eight = with_threads(8, runs);
  ASSERT_EQ(one.size(), eight.size());
  for (std::size_t k = 0; k < one.size(); ++k) EXPECT_TRUE(one[k].data == std::vector<float>(eight[k].data)) << k;
}

TEST(BoostAnswer, PlanetCropBlendsAcrossItsEdge) {
  ImageBuf render(400, 300, 1);
  std::fill(render.data.begin(), render.data.end(), 0.05f);
  for (std::size_t y = 130; y < 170; ++y) {
    for (std::size_t x = 180; x < 220; ++x) render.at(0, x, y) = 0.7f;
  }
  // The answer's sky is 0.08 and its body 0.9.
  ImageBuf answer(100, 100, 3);
  std::fill(answer.data.begin(), answer.data.end(), 0.08f);
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t y = 30; y < 70; ++y) {
      for (std::size_t x = 30; x < 70; ++x) answer.at(c, x, y) = 0.9f;
    }
  }
  // The crop starts at (150, 100), so the render's body at x 180 to 219, y 130 to 169 falls on 30
  // to 69 in the crop, just where the answer has its own.
  const CropRect crop{150, 100, 100, 100};
  const ImageBuf out = boost_answer(render, crop, 400, 300, answer, SubjectClass::planet, 100);
  // The output follows the render's single plane, not the answer's three.
  ASSERT_EQ(out.channels, 1u);
  EXPECT_NEAR(out.at(0, 10, 10), 0.08f, 1e-5f);   // the render's sky matched to the answer's
  EXPECT_NEAR(out.at(0, 150, 150), 0.08f, 1e-5f);  // crop border: the (matched) render
  EXPECT_NEAR(out.at(0, 200, 150), 0.9f, 1e-5f);   // F = 12.5 inside: the answer
}

TEST(PeakAboveRing, CannotMeasureIsInfinite) {
  std::vector<float> g(20 * 20, 0.1f);
  g[10 * 20 + 10] = 0.6f;
  // One pixel of 0.6 on a flat 0.1 stands 0.5 above its ring.
  EXPECT_NEAR(enhance::peak_above_ring(g, 20, 20, 10, 10, 2.5f), 0.5f, 1e-6f);
  EXPECT_TRUE(std::isinf(enhance::peak_above_ring(g, 20, 20, 10, 10, 0.4f)));  // no ring pixel
  EXPECT_TRUE(std::isinf(enhance::peak_above_ring(g, 20, 20, 100, 100, 2.5f)));  // empty box
  EXPECT_EQ(debug_text({0.25f, 0.0f, 3}), "DeepSkyCorrection { glow_restored: 0.25, chroma_ratio: 0, stars_removed: 3 }");
}

}  // namespace
}  // namespace nightloom::enhance_request
